/*
 * Scores a return-predicting model two ways and joins them in one loss: it ranks actual and
 * predicted returns into buckets and rates calibrated bucket probabilities with the ranked
 * probability score, and it builds a long-short portfolio from the extreme predictions and sums
 * its realised return. rank_probability_calibration builds the predicted-by-observed probability
 * table and shrinkage that rank_scored_assets reads through calibrated_rank_bucket_probabilities.
 * rank_portfolio_summary runs scoring, portfolio selection, portfolio_summary and rank_hit_rates
 * over the same rows, and rank_portfolio_decision_loss reduces that summary to one number.
 */
#include "core/metrics/rank_portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/core_error.hpp"
#include "core/metrics/text_checks.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::string_view bucket_count_message = "bucket_count must be positive";
constexpr std::uint64_t kMaxCalibrationBuckets = 8192;  // 8192 x 8192 = 2^26 cells

// Ranked probability score of a distribution over ordered buckets against the observed bucket.
double ranked_probability_score(std::span<const double> probabilities, std::uint64_t observed) {
    // Compares the cumulative predicted distribution with a step that is 0 below the observed
    // bucket and 1 from it on, averaging squared gaps over the first K - 1 buckets; the last is
    // skipped because both equal 1 there. {0.2, 0.5, 0.3} with observed 1 gives (0.04 + 0.09) / 2
    // = 0.065.
    if (probabilities.empty()) throw_invalid_input("probabilities must not be empty");
    double total = 0.0;
    for (double p : probabilities) {
        if (!std::isfinite(p) || p < 0.0) {
            throw_invalid_input("probabilities must be finite and non-negative");
        }
    }
    for (double p : probabilities) total += p;
    // The finiteness pass runs first, so a NaN cannot slip through this comparison, which is false
    // for NaN.
    if (std::abs(total - 1.0) > 1e-9) throw_invalid_input("probabilities must sum to 1");
    if (observed >= probabilities.size()) throw_invalid_input("observed_rank must be inside probabilities");
    // One bucket would divide by zero below; its score is 0 because that bucket must be the
    // observed one.
    if (probabilities.size() == 1) return 0.0;
    double cumulative = 0.0;
    double score = 0.0;
    for (std::size_t bucket = 0; bucket + 1 < probabilities.size(); ++bucket) {
        cumulative += probabilities[bucket];
        const double step = bucket >= observed ? 1.0 : 0.0;
        score += (cumulative - step) * (cumulative - step);
    }
    return score / static_cast<double>(probabilities.size() - 1);
}

// Shared by rank_scored_assets and extreme_portfolio_decisions, each passing its own messages; ids
// are tested with is_blank_text and both returns must be finite.
void check_asset_rows(std::span<const RankAssetRow> rows, std::string_view id_message,
                      std::string_view return_message) {
    for (const auto& row : rows) {
        if (is_blank_text(row.series_id)) throw_invalid_input(std::string(id_message));
        if (!std::isfinite(row.actual_return) || !std::isfinite(row.predicted_return)) {
            throw_invalid_input(std::string(return_message));
        }
    }
}

}  // namespace

std::string_view portfolio_side_name(PortfolioSide side) {
    return side == PortfolioSide::Long ? "long" : "short";
}

std::vector<std::uint64_t> rank_buckets(std::span<const double> values, std::uint64_t bucket_count) {
    if (bucket_count == 0) throw_invalid_input(std::string(bucket_count_message));
    for (double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("rank bucket values must be finite");
    }
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so values with equal keys keep input order and the earlier row gets the
    // lower rank.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(values[a]) < total_order_key(values[b]);
    });
    std::vector<std::uint64_t> buckets(n);
    for (std::size_t rank = 0; rank < n; ++rank) {
        // 128-bit product: rank x bucket_count may exceed 64 bits for huge bucket counts.
        const auto scaled = static_cast<unsigned __int128>(rank) * bucket_count / n;
        buckets[order[rank]] = static_cast<std::uint64_t>(
            std::min<unsigned __int128>(scaled, bucket_count - 1));
    }
    return buckets;
}

RankHitRates rank_hit_rates(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                            std::uint64_t bucket_count) {
    if (bucket_count == 0) throw_invalid_input(std::string(bucket_count_message));
    RankHitRates rates;
    // Empty input returns all-zero rates, after bucket_count is checked but before any division by
    // the count.
    if (pairs.empty()) return rates;
    std::uint64_t exact = 0;
    std::uint64_t within_one = 0;
    std::uint64_t extreme = 0;
    std::uint64_t extreme_hits = 0;
    for (const auto& [observed, predicted] : pairs) {
        if (observed >= bucket_count || predicted >= bucket_count) {
            throw_invalid_input("observed and predicted buckets must be inside bucket_count");
        }
        const std::uint64_t distance = observed > predicted ? observed - predicted : predicted - observed;
        exact += observed == predicted;
        within_one += distance <= 1;
        // An extreme prediction is the lowest or highest bucket, so with K = 1 every pair counts;
        // directional_extreme_rate is the exact-hit share among those, 0 when there are none.
        if (predicted == 0 || predicted == bucket_count - 1) {
            ++extreme;
            extreme_hits += observed == predicted;
        }
    }
    const auto count = static_cast<double>(pairs.size());
    rates.asset_count = pairs.size();
    rates.exact_bucket_rate = static_cast<double>(exact) / count;
    rates.within_one_bucket_rate = static_cast<double>(within_one) / count;
    rates.directional_extreme_count = extreme;
    rates.directional_extreme_rate =
        extreme == 0 ? 0.0 : static_cast<double>(extreme_hits) / static_cast<double>(extreme);
    return rates;
}

PortfolioSummary portfolio_summary(std::span<const PortfolioDecision> decisions) {
    for (const auto& decision : decisions) {
        if (!std::isfinite(decision.weight) || !std::isfinite(decision.actual_return) ||
            !std::isfinite(decision.predicted_return)) {
            throw_invalid_input("rank portfolio decision weights and returns must be finite");
        }
    }
    PortfolioSummary summary;
    for (const auto& decision : decisions) {
        // Short decisions carry negative weights, so a short whose actual return is negative adds
        // a positive contribution. Gross exposure sums absolute weights and net exposure signed
        // ones; an empty list yields all zeros.
        const double contribution = decision.actual_return * decision.weight;
        if (decision.side == PortfolioSide::Long) {
            ++summary.long_count;
            summary.long_return += contribution;
        } else {
            ++summary.short_count;
            summary.short_return += contribution;
        }
        summary.gross_exposure += std::abs(decision.weight);
        summary.net_exposure += decision.weight;
    }
    summary.net_return = summary.short_return + summary.long_return;
    return summary;
}

std::vector<RankScoredAsset> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                std::uint64_t bucket_count, CalibrationRows calibration,
                                                double shrinkage) {
    // Empty rows return before any check, so bucket_count and calibration are not validated here
    // in that case.
    if (rows.empty()) return {};
    check_asset_rows(rows, "rank portfolio rank-scored asset ids must be non-empty",
                     "rank portfolio rank-scored asset returns must be finite");
    std::vector<double> actual(rows.size());
    std::vector<double> predicted(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        actual[index] = rows[index].actual_return;
        predicted[index] = rows[index].predicted_return;
    }
    // Observed buckets rank the actual returns among themselves and predicted buckets rank the
    // predictions among themselves, over the same rows.
    const auto observed_buckets = rank_buckets(actual, bucket_count);
    const auto predicted_buckets = rank_buckets(predicted, bucket_count);
    std::vector<RankScoredAsset> assets;
    assets.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        RankScoredAsset asset;
        asset.series_id = rows[index].series_id;
        asset.actual_return = rows[index].actual_return;
        asset.predicted_return = rows[index].predicted_return;
        asset.observed_rank_bucket = observed_buckets[index];
        asset.predicted_rank_bucket = predicted_buckets[index];
        // The predicted bucket's calibration row is validated on each call, so a bad row fails at
        // the first asset predicted into it.
        asset.rank_probabilities = calibrated_rank_bucket_probabilities(
            asset.predicted_rank_bucket, bucket_count, calibration, shrinkage);
        asset.rps = ranked_probability_score(asset.rank_probabilities, asset.observed_rank_bucket);
        assets.push_back(std::move(asset));
    }
    return assets;
}

std::vector<RankPortfolioDecision> extreme_portfolio_decisions(std::span<const RankAssetRow> rows) {
    if (rows.empty()) return {};
    check_asset_rows(rows, "rank portfolio portfolio asset ids must be non-empty",
                     "rank portfolio portfolio asset returns must be finite");
    std::vector<const RankAssetRow*> sorted;
    sorted.reserve(rows.size());
    for (const auto& row : rows) sorted.push_back(&row);
    // Ascending by predicted return with ties broken by series id, so selection among equal
    // predictions does not depend on input order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const RankAssetRow* a, const RankAssetRow* b) {
        const auto key_a = total_order_key(a->predicted_return);
        const auto key_b = total_order_key(b->predicted_return);
        if (key_a != key_b) return key_a < key_b;
        return a->series_id < b->series_id;
    });
    const std::size_t n = sorted.size();
    // k = max(1, floor(n / 5)) per side, each decision weighing 0.5 / k: n = 12 gives k = 2 and
    // weights of 0.25, n = 4 gives k = 1 and 0.5. k never exceeds n, so side_count equals k; with
    // a single row that row is taken on both sides.
    const std::size_t k = std::max<std::size_t>(1, n / 5);
    const std::size_t side_count = std::min(k, n);
    const double side_weight = 0.5 / static_cast<double>(k);
    std::vector<RankPortfolioDecision> decisions;
    decisions.reserve(2 * side_count);
    const auto decide = [&](const RankAssetRow& row, PortfolioSide side, double weight) {
        decisions.push_back({row.series_id, side, weight, row.actual_return, row.predicted_return});
    };
    for (std::size_t index = 0; index < side_count; ++index) {
        // Shorts come from the low end with negative weight and longs from the high end, so the
        // two sides' weights cancel in net exposure.
        decide(*sorted[index], PortfolioSide::Short, -side_weight);
    }
    for (std::size_t taken = 0; taken < side_count; ++taken) {
        decide(*sorted[n - 1 - taken], PortfolioSide::Long, side_weight);
    }
    std::stable_sort(decisions.begin(), decisions.end(),
                     [](const RankPortfolioDecision& a, const RankPortfolioDecision& b) {
                         if (a.side != b.side) return a.side == PortfolioSide::Long;
                         return a.series_id < b.series_id;
                     });
    return decisions;
}

RankPortfolioSummary rank_portfolio_summary(std::span<const RankAssetRow> rows,
                                            std::uint64_t bucket_count, CalibrationRows calibration,
                                            double shrinkage) {
    RankPortfolioSummary summary;
    summary.assets = rank_scored_assets(rows, bucket_count, calibration, shrinkage);
    double rps_sum = 0.0;
    for (const auto& asset : summary.assets) rps_sum += asset.rps;
    // With no assets the mean is 0 / 0: NaN by design, which the decision loss refuses.
    summary.mean_rps = rps_sum / static_cast<double>(summary.assets.size());
    summary.decisions = extreme_portfolio_decisions(rows);
    std::vector<PortfolioDecision> plain;
    plain.reserve(summary.decisions.size());
    // Drops series ids so portfolio_summary sees only side, weight and returns.
    for (const auto& decision : summary.decisions) {
        plain.push_back({decision.side, decision.weight, decision.actual_return, decision.predicted_return});
    }
    summary.portfolio = portfolio_summary(plain);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(summary.assets.size());
    for (const auto& asset : summary.assets) {
        pairs.emplace_back(asset.observed_rank_bucket, asset.predicted_rank_bucket);
    }
    summary.rank_hit_rates = rank_hit_rates(pairs, bucket_count);
    summary.asset_count = summary.assets.size();
    return summary;
}

double rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                    CalibrationRows calibration, double shrinkage,
                                    double rps_tiebreak_weight) {
    // Example: tie-break weight 0.1, mean RPS 0.2 and net return 0.03 give 0.02 - 0.03 = -0.01; a
    // weight of 0 ranks on portfolio return alone.
    if (!std::isfinite(rps_tiebreak_weight) || rps_tiebreak_weight < 0.0) {
        throw_invalid_input("rank portfolio RPS tie-break weight must be finite and non-negative");
    }
    const auto summary = rank_portfolio_summary(rows, bucket_count, calibration, shrinkage);
    // Sums of finite returns can still overflow to infinity.
    if (!std::isfinite(summary.portfolio.net_return)) {
        throw_invalid_input("rank portfolio investment decision return must be finite");
    }
    if (!std::isfinite(summary.mean_rps)) {
        throw_invalid_input("rank portfolio rank probability score must be finite");
    }
    return rps_tiebreak_weight * summary.mean_rps - summary.portfolio.net_return;
}

RankProbabilityCalibration rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                        std::span<const std::uint64_t> predicted_buckets,
                                                        std::uint64_t bucket_count,
                                                        std::uint64_t validation_support) {
    if (bucket_count == 0) throw_invalid_input(std::string(bucket_count_message));
    if (actual_buckets.size() != predicted_buckets.size()) {
        throw_invalid_input("actual and predicted bucket lists must have the same length");
    }
    // Validate before allocating K x K cells, so a huge bucket count with a bad pair fails cleanly.
    for (std::size_t index = 0; index < actual_buckets.size(); ++index) {
        if (actual_buckets[index] >= bucket_count || predicted_buckets[index] >= bucket_count) {
            throw_invalid_input("actual and predicted buckets must be inside bucket_count");
        }
    }
    // The result holds K x K cells, each written out as JSON; K is refused before they are made
    // once that table would pass 2^26 cells (half a GiB of doubles), where it used to fill memory
    // row by row until the process was killed.
    if (bucket_count > kMaxCalibrationBuckets) throw_invalid_input("bucket_count is too large");
    const auto k = static_cast<std::size_t>(bucket_count);
    // Each cell starts at 1.0, the Dirichlet prior of one per cell, so every row sums to at least
    // K, normalisation never divides by zero and unseen pairs keep non-zero probability.
    std::vector<std::vector<double>> counts(k, std::vector<double>(k, 1.0));
    for (std::size_t index = 0; index < actual_buckets.size(); ++index) {
        // Row is the predicted bucket, column the observed one. With K = 2 and two pairs of actual
        // 1, predicted 0, row 0 becomes {1, 3} / 4 = {0.25, 0.75} and row 1 stays {0.5, 0.5}.
        counts[predicted_buckets[index]][actual_buckets[index]] += 1.0;
    }
    for (auto& row : counts) {
        double sum = 0.0;
        for (double value : row) sum += value;
        for (double& value : row) value /= sum;
    }
    RankProbabilityCalibration calibration;
    calibration.probabilities = std::move(counts);
    const double support = static_cast<double>(validation_support);
    // Weight on the confusion row grows with support s as s / (20K + s): K = 5, s = 100 gives 0.5.
    // Zero support gives 0, so calibrated probabilities become fully uniform.
    calibration.shrinkage =
        validation_support > 0 ? support / (20.0 * static_cast<double>(bucket_count) + support) : 0.0;
    calibration.metadata.method = "dirichlet_confusion_with_uniform_shrinkage";
    calibration.metadata.bucket_count = bucket_count;
    calibration.metadata.validation_support = validation_support;
    calibration.metadata.dirichlet_prior = 1.0;
    calibration.metadata.shrinkage_to_confusion = calibration.shrinkage;
    calibration.metadata.fallback =
        validation_support > 0 ? "none" : "uniform_when_no_validation_support";
    return calibration;
}

std::vector<double> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                         std::uint64_t bucket_count,
                                                         CalibrationRows calibration, double shrinkage) {
    if (bucket_count == 0) throw_invalid_input(std::string(bucket_count_message));
    if (predicted_bucket >= bucket_count) throw_invalid_input("predicted_bucket must be inside bucket_count");
    // shrinkage is the weight on the calibration row: 1 returns the row unchanged, 0 returns the
    // uniform distribution.
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
        throw_invalid_input("shrinkage must be finite and between 0 and 1");
    }
    // Only the row count and the predicted bucket's own row are checked; other rows are not read.
    if (calibration.size() != bucket_count) {
        throw_invalid_input("calibration probability rows must match bucket_count");
    }
    const auto& row = calibration[predicted_bucket];
    if (row.size() != bucket_count) {
        throw_invalid_input("calibration probability columns must match bucket_count");
    }
    double sum = 0.0;
    for (double value : row) {
        if (!std::isfinite(value) || value < 0.0) {
            throw_invalid_input("calibration probabilities must be finite and non-negative");
        }
    }
    // Same two-pass check as in ranked_probability_score: finiteness first, then the sum within
    // 1e-9 of 1.
    for (double value : row) sum += value;
    if (std::abs(sum - 1.0) > 1e-9) throw_invalid_input("calibration probability rows must sum to 1");
    return rank_calibration_values(row, shrinkage);
}

std::vector<double> rank_calibration_values(std::span<const double> probabilities, double weight) {
    std::vector<double> out;
    out.reserve(probabilities.size());
    const double uniform = 1.0 / static_cast<double>(probabilities.size());
    // Mixing with uniform keeps the sum at 1: {0.7, 0.3} with weight 0.5 gives {0.35 + 0.25, 0.15
    // + 0.25} = {0.6, 0.4}.
    for (double p : probabilities) out.push_back(weight * p + (1.0 - weight) * uniform);
    return out;
}

}  // namespace ferrolinde::core
