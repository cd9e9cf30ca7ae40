/*
 * Scores probabilistic forecasts: Brier score, pinball loss, interval coverage and width, a
 * quantile CRPS approximation and the weighted interval score. Most scores pair a `checks` lambda,
 * which names the first problem in a fixed order, with a fast unweighted CPU pass that checks and
 * sums at the same time and hands any problem to refuse_with(checks). Otherwise the checks run
 * first and the backend is resolved. Large workloads then get their differences from the
 * accelerator, and the sums go through ordered_sum or an ordered reduction, so results do not
 * depend on the number of workers.
 */
#include "prob/scores.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/parallel.hpp"
#include "prob/prob_error.hpp"
#include "prob/reduction.hpp"

namespace ferrolinde::prob {

namespace {

using accelerator::AcceleratorOperation;

constexpr const char* kBoundsOrder = "lower bounds must be less than or equal to upper bounds";
// Without levels the CRPS is 0 / 0, a NaN by definition; with levels a non-finite value can only
// come from an overflow, and is refused under this name.
constexpr std::string_view kCrps = "CRPS approximation";
constexpr std::string_view kWeightedIntervalScore = "weighted interval score";

// NaN comparisons are false, so a NaN bound does not fail this test; only a row with lower > upper
// does.
void check_bounds_order(std::span<const double> lower, std::span<const double> upper) {
    // The message names no row, so the rows are checked in parallel chunks.
    std::atomic<bool> ordered{true};
    // Chunks of 65536 rows; any chunk with an unordered row clears the shared flag.
    base::parallel_for(lower.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        bool chunk_ordered = true;
        for (std::size_t row = begin; row < end; ++row) chunk_ordered &= !(lower[row] > upper[row]);
        if (!chunk_ordered) ordered.store(false, std::memory_order_relaxed);
    });
    if (!ordered.load()) throw_invalid_input(kBoundsOrder);
}

// Differences first - second of two equally long columns, through the accelerator.
std::vector<double> column_differences(const accelerator::BackendSelection& selection, std::span<const double> first,
                                       std::span<const double> second) {
    // Each pair is (first, second); the accelerator returns first − second per pair, in the same
    // order.
    std::vector<std::pair<double, double>> pairs(first.size());
    for (std::size_t row = 0; row < first.size(); ++row) pairs[row] = {first[row], second[row]};
    return accelerated_differences(selection, pairs);
}

}  // namespace

// The mean of (p − t)²; for example, targets [1, 0] and probabilities [0.8, 0.3] give (0.04 +
// 0.09) / 2 = 0.065.
double brier_score(std::span<const double> targets, std::span<const double> probabilities, const Backend& backend,
                   Weights sample_weight) {
    const auto checks = [&] {
        validate_paired_values(targets, probabilities, "targets", "probabilities");
        for (const double target : targets) {
            if (target != 0.0 && target != 1.0) throw_invalid_input("targets must contain only zero and one");
        }
        for (const double probability : probabilities) {
            if (probability < 0.0 || probability > 1.0) {
                throw_invalid_input("probabilities must be between zero and one");
            }
        }
    };
    const std::size_t n = targets.size();
    // An empty input or a length mismatch skips the fast pass, so the ordered checks below report
    // it.
    if (!sample_weight && n != 0 && n == probabilities.size()) {
        // One parallel pass checks and sums; a problem found there is named by the ordered checks.
        const auto selection = resolve_after_checks(backend, checks);
        // The workload counts two values per row; only a workload that stays on the CPU takes the
        // fused pass.
        if (!takes_accelerated_path(selection, saturating_product(2, n))) {
            using Pass = std::pair<double, bool>;  // (Σ d², inputs valid)
            const Pass pass = base::parallel_reduce_ordered<Pass>(
                n, kReductionGrain, Pass{-0.0, true},
                [&](std::size_t begin, std::size_t end) {
                    double sum = -0.0;
                    bool valid = true;
                    for (std::size_t row = begin; row < end; ++row) {
                        const double target = targets[row];
                        const double probability = probabilities[row];
                        // Bitwise operators keep the loop free of branches; invalid rows are still
                        // summed, but the result is then thrown away.
                        valid &= (target == 0.0) | (target == 1.0);
                        valid &= (probability >= 0.0) & (probability <= 1.0);
                        const double d = probability - target;
                        sum += d * d;
                    }
                    return Pass{sum, valid};
                },
                [](Pass total, Pass part) { return Pass{total.first + part.first, total.second && part.second}; });
            if (!pass.second) refuse_with(checks);
            return pass.first / static_cast<double>(n);
        }
    }
    checks();
    // A weighted score divides by the value validate_sample_weight returns, and an unweighted
    // score divides by n.
    const double denominator =
        sample_weight ? validate_sample_weight(targets, "targets", *sample_weight) : static_cast<double>(n);
    const auto selection = resolve_score_backend(backend, AcceleratorOperation::Affine);
    std::vector<double> differences;
    // Below the accelerator threshold the vector stays empty and each difference is computed
    // inline.
    if (takes_accelerated_path(selection, saturating_product(2, n))) {
        differences = column_differences(selection, probabilities, targets);
    }
    const auto difference = [&](std::size_t row) {
        return differences.empty() ? probabilities[row] - targets[row] : differences[row];
    };
    double sum = 0.0;
    if (sample_weight) {
        const std::span<const double> weights = *sample_weight;
        sum = ordered_sum(n, [&](std::size_t row) {
            const double d = difference(row);
            return d * d * weights[row];
        });
    } else {
        sum = ordered_sum(n, [&](std::size_t row) {
            const double d = difference(row);
            return d * d;
        });
    }
    return sum / denominator;
}

// For example, level 0.9, actual 10 and prediction 8 give u = 2 and max(1.8, −0.2) = 1.8.
double mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile) {
    if (!(std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0)) {
        throw_invalid_input("quantile must be finite and in (0, 1)");
    }
    validate_paired_values(actual, prediction, "actual", "prediction");
    double sum = -0.0;
    // The sum is taken in row order from −0.0, the same order as the fused pass in
    // pinball_loss_of, so the two paths agree.
    for (std::size_t row = 0; row < actual.size(); ++row) sum += pinball(quantile, actual[row] - prediction[row]);
    return sum / static_cast<double>(actual.size());
}

namespace {

double pinball_loss_of(std::span<const double> actual, std::span<const double> prediction, double quantile,
                       const Backend& backend, Weights sample_weight) {
    const auto checks = [&] {
        validate_paired_values(actual, prediction, "actual", "prediction");
        if (!(std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0)) {
            throw_invalid_input("quantile must be finite and strictly between zero and one");
        }
    };
    const std::size_t n = actual.size();
    const bool valid_quantile = std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0;
    // An invalid level skips the fast pass, so the checks report it in their order.
    if (!sample_weight && valid_quantile && n != 0 && n == prediction.size()) {
        const auto selection = resolve_after_checks(backend, checks);
        if (!takes_accelerated_path(selection, saturating_product(2, n))) {
            // mean_pinball_loss in one pass: the sum in row order, the finiteness checked alongside.
            double sum = -0.0;
            // Finiteness is checked alongside the sum; a non-finite input goes to refuse_with,
            // which reports the first problem through the checks.
            bool finite = true;
            for (std::size_t row = 0; row < n; ++row) {
                finite &= finite_bits(actual[row]);
                finite &= finite_bits(prediction[row]);
                sum += pinball(quantile, actual[row] - prediction[row]);
            }
            if (!finite) refuse_with(checks);
            return sum / static_cast<double>(n);
        }
    }
    checks();
    const auto selection = resolve_score_backend(backend, AcceleratorOperation::Affine);
    // Whether the accelerated path is taken is decided before the weights are checked.
    const bool accelerated = takes_accelerated_path(selection, saturating_product(2, n));
    // The backend is resolved before the weights are checked, so a backend refusal comes first.
    const double denominator =
        sample_weight ? validate_sample_weight(actual, "actual", *sample_weight) : static_cast<double>(n);
    // An unweighted CPU workload is handed to mean_pinball_loss, which checks the inputs again and
    // sums them in row order.
    if (!accelerated && !sample_weight) return mean_pinball_loss(actual, prediction, quantile);
    std::vector<double> differences;
    if (accelerated) differences = column_differences(selection, actual, prediction);
    const auto residual = [&](std::size_t row) {
        return differences.empty() ? actual[row] - prediction[row] : differences[row];
    };
    double sum = 0.0;
    if (sample_weight) {
        const std::span<const double> weights = *sample_weight;
        sum = ordered_sum(n, [&](std::size_t row) { return pinball(quantile, residual(row)) * weights[row]; });
    } else {
        sum = ordered_sum(n, [&](std::size_t row) { return pinball(quantile, residual(row)); });
    }
    return sum / denominator;
}

}  // namespace

// A weighted or accelerated sum can still overflow; such a result is refused here.
double pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile,
                    const Backend& backend, Weights sample_weight) {
    return require_finite_result(pinball_loss_of(actual, prediction, quantile, backend, sample_weight),
                                 "pinball loss");
}

// Returns (coverage, mean width). For example, actual 5 with bounds [3, 7] gives differences 2 and
// −2: the row is covered and the width is 4.
std::pair<double, double> interval_metric(std::span<const double> actual, std::span<const double> lower,
                                          std::span<const double> upper, const Backend& backend,
                                          Weights sample_weight) {
    const auto checks = [&] {
        validate_paired_values(actual, lower, "actual", "lower");
        validate_paired_values(actual, upper, "actual", "upper");
        check_bounds_order(lower, upper);
    };
    const std::size_t n = actual.size();
    using Sums = std::pair<double, double>;  // (covered weight, width sum)
    if (!sample_weight && n != 0 && n == lower.size() && n == upper.size()) {
        const auto selection = resolve_after_checks(backend, checks);
        // The workload counts two pairs (four values) per row.
        if (!takes_accelerated_path(selection, saturating_product(4, n))) {
            struct Pass {
                double covered;
                double width;
                bool valid;
            };
            const Pass pass = base::parallel_reduce_ordered<Pass>(
                n, kReductionGrain, Pass{0.0, -0.0, true},
                [&](std::size_t begin, std::size_t end) {
                    Pass part{0.0, -0.0, true};
                    for (std::size_t row = begin; row < end; ++row) {
                        const double above_lower = actual[row] - lower[row];
                        const double above_upper = actual[row] - upper[row];
                        part.valid &= finite_bits(actual[row]);
                        part.valid &= finite_bits(lower[row]);
                        part.valid &= finite_bits(upper[row]);
                        part.valid &= !(lower[row] > upper[row]);
                        // Adds 1 for each covered row, without a branch.
                        part.covered += static_cast<double>((above_lower >= 0.0) & (above_upper <= 0.0));
                        part.width += above_lower - above_upper;
                    }
                    return part;
                },
                [](Pass total, Pass part) {
                    return Pass{total.covered + part.covered, total.width + part.width, total.valid && part.valid};
                });
            if (!pass.valid) refuse_with(checks);
            return {pass.covered / static_cast<double>(n), pass.width / static_cast<double>(n)};
        }
    }
    checks();
    const double denominator =
        sample_weight ? validate_sample_weight(actual, "actual", *sample_weight) : static_cast<double>(n);
    const auto selection = resolve_score_backend(backend, AcceleratorOperation::Affine);
    std::vector<double> differences;
    if (takes_accelerated_path(selection, saturating_product(4, n))) {
        // Pairs with the lower bounds come first, then pairs with the upper bounds, so row r's
        // differences sit at r and n + r.
        std::vector<std::pair<double, double>> pairs(2 * n);
        for (std::size_t row = 0; row < n; ++row) {
            pairs[row] = {actual[row], lower[row]};
            pairs[n + row] = {actual[row], upper[row]};
        }
        differences = accelerated_differences(selection, pairs);
    }
    const std::span<const double> weights = sample_weight ? *sample_weight : std::span<const double>();
    const Sums sums = base::parallel_reduce_ordered<Sums>(
        n, kReductionGrain, Sums{0.0, -0.0},
        [&](std::size_t begin, std::size_t end) {
            Sums part{0.0, -0.0};
            for (std::size_t row = begin; row < end; ++row) {
                const double above_lower = differences.empty() ? actual[row] - lower[row] : differences[row];
                const double above_upper = differences.empty() ? actual[row] - upper[row] : differences[n + row];
                // An unweighted row counts with weight 1, so the denominator n turns the sums into
                // means.
                const double weight = weights.empty() ? 1.0 : weights[row];
                if (above_lower >= 0.0 && above_upper <= 0.0) part.first += weight;
                // The width as (actual - lower) - (actual - upper), the form the accelerator returns.
                const double width = above_lower - above_upper;
                part.second += weights.empty() ? width : width * weight;
            }
            return part;
        },
        [](Sums total, Sums part) { return Sums{total.first + part.first, total.second + part.second}; });
    return {sums.first / denominator, sums.second / denominator};
}

double interval_coverage(std::span<const double> actual, std::span<const double> lower, std::span<const double> upper,
                         const Backend& backend, Weights sample_weight) {
    return require_finite_result(interval_metric(actual, lower, upper, backend, sample_weight).first,
                                 "interval coverage");
}

// Passing lower as the actual values makes the width (lower − lower) − (lower − upper), that is
// upper − lower per row; the coverage half of the result is ignored.
double mean_interval_width(std::span<const double> lower, std::span<const double> upper, const Backend& backend,
                           Weights sample_weight) {
    return require_finite_result(interval_metric(lower, lower, upper, backend, sample_weight).second,
                                 "mean interval width");
}

// Twice the mean pinball loss over all n · m (row, level) pairs; for example, one row with level
// 0.5, actual 4 and value 2 gives 2 · 1 / 1 = 2.
double crps_approximation(std::span<const double> actual, std::span<const double> quantiles, ValueRows predictions,
                          const Backend& backend) {
    validate_quantile_forecasts(actual, quantiles, predictions);
    const std::size_t n = actual.size();
    const std::size_t m = quantiles.size();
    const auto selection = resolve_score_backend(backend, AcceleratorOperation::Affine);
    // n · m cannot overflow here: every one of the n · m values exists in memory.
    const double count = static_cast<double>(static_cast<std::uint64_t>(n) * m);
    // Pairs are counted twice, once for each of their two values, the same measure used by the
    // histogram.
    if (!takes_accelerated_path(selection, saturating_product(2, saturating_product(n, m)))) {
        double total = 0.0;
        for (std::size_t row = 0; row < n; ++row) {
            const std::span<const double> values = predictions[row];
            for (std::size_t level = 0; level < m; ++level) {
                total += 2.0 * pinball(quantiles[level], actual[row] - values[level]);
            }
        }
        return m == 0 ? total / count : require_finite_result(total / count, kCrps);
    }
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(n * m);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t level = 0; level < m; ++level) pairs.emplace_back(actual[row], predictions[row][level]);
    }
    const std::vector<double> residuals = accelerated_differences(selection, pairs);
    // The residuals are laid out row by row, so index % m is the level of each residual.
    const double sum =
        ordered_sum(residuals.size(), [&](std::size_t index) { return pinball(quantiles[index % m], residuals[index]); });
    // Levels exist here: the workload of no levels never leaves the CPU.
    return require_finite_result((sum + sum) / count, kCrps);
}

// The weighted interval score: half the absolute median error plus α/2 times each interval's
// score, divided by (0.5 + Σα/2) · n. For example, α = 0.2, actual 5, median 5 and bounds [3, 7]
// give 0.4 / 0.6 ≈ 0.667.
double weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                               std::span<const CentralInterval> intervals, const Backend& backend) {
    const auto checks = [&] {
        validate_paired_values(actual, median, "actual", "median");
        if (intervals.empty()) throw_invalid_input("intervals must contain at least one central interval");
        for (const CentralInterval& interval : intervals) {
            validate_alpha(interval.alpha);
            validate_paired_values(actual, interval.lower, "actual", "lower");
            validate_paired_values(actual, interval.upper, "actual", "upper");
            check_bounds_order(interval.lower, interval.upper);
        }
    };
    const std::size_t n = actual.size();
    // Every value is checked in one parallel pass; any problem is then named by the ordered checks.
    bool shapes_valid = n != 0 && median.size() == n && !intervals.empty();
    for (const CentralInterval& interval : intervals) {
        shapes_valid = shapes_valid && interval.lower.size() == n && interval.upper.size() == n &&
                       std::isfinite(interval.alpha) && interval.alpha > 0.0 && interval.alpha < 1.0;
    }
    if (!shapes_valid) refuse_with(checks);
    std::atomic<bool> values_valid{true};
    base::parallel_for(n, 1 << 16, [&](std::size_t begin, std::size_t end) {
        bool valid = true;
        for (std::size_t row = begin; row < end; ++row) {
            valid &= finite_bits(actual[row]);
            valid &= finite_bits(median[row]);
        }
        for (const CentralInterval& interval : intervals) {
            for (std::size_t row = begin; row < end; ++row) {
                valid &= finite_bits(interval.lower[row]);
                valid &= finite_bits(interval.upper[row]);
                valid &= !(interval.lower[row] > interval.upper[row]);
            }
        }
        if (!valid) values_valid.store(false, std::memory_order_relaxed);
    });
    if (!values_valid.load()) refuse_with(checks);
    // Each row contributes 2K + 1 pairs for K intervals (the median, then each lower and upper
    // bound), with two values per pair.
    const std::uint64_t rows_per_call = saturating_product(2, intervals.size()) + 1;
    const auto selection = resolve_score_backend(backend, AcceleratorOperation::Affine);
    const double row_count = static_cast<double>(n);
    if (!takes_accelerated_path(selection, saturating_product(2 * n, rows_per_call))) {
        double median_error = -0.0;
        for (std::size_t row = 0; row < n; ++row) median_error += std::fabs(actual[row] - median[row]);
        double sum = 0.5 * median_error;
        double weight = 0.5;
        for (const CentralInterval& interval : intervals) {
            const double alpha = interval.alpha;
            for (std::size_t row = 0; row < n; ++row) {
                const double lower = interval.lower[row];
                const double upper = interval.upper[row];
                // Both penalties are computed and selected without a branch.
                const double below_penalty = ((lower - actual[row]) * 2.0) / alpha;
                const double above_penalty = ((actual[row] - upper) * 2.0) / alpha;
                // For example, actual 2, lower 3 and α 0.2 give a below penalty of 2 · 1 / 0.2 =
                // 10; the penalty is kept only when actual lies below the lower bound.
                const double below = actual[row] < lower ? below_penalty : 0.0;
                const double above = actual[row] > upper ? above_penalty : 0.0;
                const double score = ((upper - lower) + below) + above;
                sum = sum + score * (alpha * 0.5);
            }
            weight = weight + alpha * 0.5;
        }
        return require_finite_result(sum / (weight * row_count), kWeightedIntervalScore);
    }
    // Layout: the n median pairs, then for each interval its n lower pairs followed by its n upper
    // pairs; the offsets below follow this layout.
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(n * (2 * intervals.size() + 1));
    for (std::size_t row = 0; row < n; ++row) pairs.emplace_back(actual[row], median[row]);
    for (const CentralInterval& interval : intervals) {
        for (std::size_t row = 0; row < n; ++row) pairs.emplace_back(actual[row], interval.lower[row]);
        for (std::size_t row = 0; row < n; ++row) pairs.emplace_back(actual[row], interval.upper[row]);
    }
    const std::vector<double> differences = accelerated_differences(selection, pairs);
    double sum = 0.5 * ordered_sum(n, [&](std::size_t row) { return std::fabs(differences[row]); });
    double weight = 0.5;
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        const double alpha = intervals[k].alpha;
        const double* above_lower = differences.data() + n + 2 * k * n;
        const double* above_upper = above_lower + n;
        const double score = ordered_sum(n, [&](std::size_t row) {
            const double u = above_lower[row];
            const double v = above_upper[row];
            // u = actual − lower and v = actual − upper, so −u is lower − actual, u − v is the
            // width, and v is actual − upper.
            return 2.0 * std::fmax(-u, 0.0) / alpha + (u - v) + 2.0 * std::fmax(v, 0.0) / alpha;
        });
        sum = sum + score * (alpha * 0.5);
        weight = weight + alpha * 0.5;
    }
    return require_finite_result(sum / (weight * row_count), kWeightedIntervalScore);
}

}  // namespace ferrolinde::prob
