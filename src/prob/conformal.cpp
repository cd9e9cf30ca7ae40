/*
 * Computes conformal residual quantiles in five forms: plain split, weighted, per group label, per
 * rolling cutoff, and per query over its nearest calibration points. Residuals are ordered by the
 * IEEE total order through total_order_key. The unweighted forms pick a rank with
 * conformal_position and find it with select_position, which on large inputs narrows the search to
 * one histogram bucket in parallel. checked_absolute_residuals builds the residuals and scans them
 * for finiteness in the same parallel pass. The nearest form computes distances either on the CPU
 * or through an accelerator, then takes a quantile per query.
 */
#include "prob/conformal.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "prob/prob_error.hpp"
#include "prob/reduction.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

namespace {

// This label goes with every refusal of a non-finite chosen quantile.
constexpr std::string_view kConformalQuantile = "conformal residual quantile";

// A key whose signed order is the IEEE total order of the double.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // When the sign bit is set, the arithmetic shift gives all ones; the unsigned shift then
    // clears the top bit. The XOR flips every bit except the sign, which reverses the order of
    // negative values. Positive values keep their bits. For example, -0.0 (bits
    // 0x8000000000000000) becomes -1, one below the key 0 of +0.0. NaNs with the sign set sort
    // below -inf, and positive NaNs above +inf.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The 32-bit form of the same key. It orders the float distances returned by the accelerator.
std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// 0-based position of the conformal quantile among n sorted residuals.
std::size_t conformal_position(std::size_t n, double alpha) {
    // For example, n = 3 and alpha = 0.5 give rank 2 and position 1. With alpha = 0.1 the rank is
    // ceil(3.6) = 4, which is clamped to the last position, 2. A rank of zero or less, or NaN,
    // gives k = 0 and position 0. The 2^64 guard keeps the conversion in range. n must be at least
    // 1, or n - 1 wraps.
    const double rank = std::ceil((1.0 - alpha) * static_cast<double>(n + 1));
    std::uint64_t k = 0;
    if (rank >= 18446744073709551616.0) {
        k = std::numeric_limits<std::uint64_t>::max();
    } else if (rank > 0.0) {
        k = static_cast<std::uint64_t>(rank);
    }
    return std::min<std::uint64_t>(n - 1, std::max<std::uint64_t>(k, 1) - 1);
}

// The value at `position` of the values in total order. Values equal under the total order are the
// same bits, so selecting the position gives exactly what a stable sort would put there.
double select_position(std::vector<double> values, std::size_t position) {
    // The values are taken by value because nth_element reorders them.
    constexpr std::size_t kGrain = 1 << 16;
    const auto by_total_order = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
    // The histogram counts in 32 bits; larger inputs than it can count are selected directly.
    if (values.size() <= kGrain || values.size() > std::numeric_limits<std::uint32_t>::max()) {
        const auto nth = values.begin() + static_cast<std::ptrdiff_t>(position);
        std::nth_element(values.begin(), nth, values.end(), by_total_order);
        return *nth;
    }
    // Large inputs: a parallel histogram of the top 16 bits of the order key finds the bucket that
    // holds the position, and only that bucket is selected from.
    const auto bucket_of = [](double value) {
        // Flipping the sign bit turns the signed key into an unsigned one with the same order. The
        // top 16 bits then give 65536 buckets in ascending value order.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(total_order_key(value)) ^ (1ull << 63)) >> 48);
    };
    using Histogram = std::vector<std::uint32_t>;
    // Each chunk of 262144 values fills its own histogram, and the histograms are summed. Because
    // the direct path above takes every input larger than the 32-bit maximum, no count can
    // overflow.
    const Histogram counts = base::parallel_reduce_ordered<Histogram>(
        values.size(), 4 * kGrain, Histogram(1 << 16, 0),
        [&](std::size_t begin, std::size_t end) {
            Histogram part(1 << 16, 0);
            for (std::size_t index = begin; index < end; ++index) ++part[bucket_of(values[index])];
            return part;
        },
        [](Histogram total, const Histogram& part) {
            for (std::size_t bucket = 0; bucket < total.size(); ++bucket) total[bucket] += part[bucket];
            return total;
        });
    std::size_t bucket = 0;
    std::size_t before = 0;
    while (before + counts[bucket] <= position) before += counts[bucket++];
    std::vector<double> members;
    members.reserve(counts[bucket]);
    // This second pass copies only the chosen bucket, so the final nth_element runs on a fraction
    // of the input.
    for (const double value : values) {
        if (bucket_of(value) == bucket) members.push_back(value);
    }
    const auto nth = members.begin() + static_cast<std::ptrdiff_t>(position - before);
    std::nth_element(members.begin(), nth, members.end(), by_total_order);
    return *nth;
}

// |actual - prediction| of every row, after the pair check (whose finiteness scans are done in the
// same parallel pass as the residuals).
std::vector<double> checked_absolute_residuals(std::span<const double> actual, std::span<const double> prediction) {
    // validate_paired_values runs up front only for a length mismatch or empty input. The
    // finiteness part of that check is folded into the loop below.
    if (actual.size() != prediction.size() || actual.empty()) {
        validate_paired_values(actual, prediction, "actual", "prediction");
    }
    std::vector<double> residuals(actual.size());
    // Each chunk writes only its own residual rows. The flag only ever goes from true to false, so
    // relaxed ordering is enough.
    std::atomic<bool> finite{true};
    base::parallel_for(actual.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        bool chunk_finite = true;
        for (std::size_t row = begin; row < end; ++row) {
            chunk_finite &= finite_bits(actual[row]);
            chunk_finite &= finite_bits(prediction[row]);
            // Finite inputs can still give an infinite residual, for example 1e308 - (-1e308).
            // This scan does not catch it.
            residuals[row] = std::fabs(actual[row] - prediction[row]);
        }
        if (!chunk_finite) finite.store(false, std::memory_order_relaxed);
    });
    // Re-running the full check on a non-finite input lets it raise its own error text, the same
    // as a caller that validated first would get.
    if (!finite.load()) validate_paired_values(actual, prediction, "actual", "prediction");
    return residuals;
}

// The first `count` residuals of the calibration points taken nearest first (distance by its key,
// then row), for one query.
template <class Key>
std::vector<double> nearest_residuals(std::vector<std::pair<Key, std::uint32_t>>& order, std::span<const double> residuals,
                                      std::size_t count) {
    // Pairs compare by key first and then by row index, so equal distances go to the lower row.
    // nth_element puts the count smallest entries first, in no set order, which is enough because
    // they are ranked again afterwards. The order vector is rewritten for each query.
    const auto cut = order.begin() + static_cast<std::ptrdiff_t>(count);
    if (cut != order.end()) std::nth_element(order.begin(), cut - 1, order.end());
    std::vector<double> chosen;
    chosen.reserve(count);
    for (auto entry = order.begin(); entry != cut; ++entry) chosen.push_back(residuals[entry->second]);
    return chosen;
}

}  // namespace

void ConformalSplit::validate() const {
    // Requires a nonzero training end and train_end ≤ calibration_start < calibration_end ≤
    // test_start. For example, {1, 1, 5, 5} passes.
    if (train_end_exclusive == 0) throw_invalid_input("training split must contain at least one row");
    if (calibration_start < train_end_exclusive) {
        throw_invalid_input("training rows must end before calibration rows start");
    }
    if (calibration_end_exclusive <= calibration_start) {
        throw_invalid_input("calibration split must contain at least one row");
    }
    if (test_start < calibration_end_exclusive) throw_invalid_input("calibration rows must end before test rows start");
}

// The finiteness check runs before the emptiness check. The residuals are copied because selection
// reorders its input.
double conformal_quantile_of_residuals(std::span<const double> residuals, double alpha) {
    validate_alpha(alpha);
    ensure_finite_values(residuals, "residuals");
    if (residuals.empty()) throw_invalid_input("residuals must contain at least one value");
    return select_position(std::vector<double>(residuals.begin(), residuals.end()),
                           conformal_position(residuals.size(), alpha));
}

// The split is only validated, and the residuals come from every row passed in.
double split_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                         double alpha, const ConformalSplit& split) {
    split.validate();
    validate_alpha(alpha);
    // No finiteness check on the residuals: an overflowing difference sorts last, and only when it
    // is the one chosen is the quantile refused.
    return require_finite_result(
        select_position(checked_absolute_residuals(actual, prediction), conformal_position(actual.size(), alpha)),
        kConformalQuantile);
}

// Unlike the split form, this one runs the full pair checks up front and sorts every residual.
double weighted_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                            std::span<const double> weights, double alpha,
                                            const ConformalSplit& split) {
    split.validate();
    validate_alpha(alpha);
    validate_paired_values(actual, prediction, "actual", "prediction");
    validate_paired_values(actual, weights, "actual", "weights");
    for (const double weight : weights) {
        // Written as !(weight > 0) so that NaN weights are refused along with zero and negative
        // ones.
        if (!(weight > 0.0)) throw_invalid_input("weights must be positive");
    }
    std::vector<std::pair<double, double>> pairs(actual.size());
    for (std::size_t row = 0; row < actual.size(); ++row) {
        pairs[row] = {std::fabs(actual[row] - prediction[row]), weights[row]};
    }
    // A stable sort keeps equal residuals in row order, so their weights add up in that order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return total_order_key(a.first) < total_order_key(b.first);
    });
    // -0.0 is the additive identity for doubles, so the sum starts at no weight at all.
    double total = -0.0;
    for (const auto& pair : pairs) total += pair.second;
    // The threshold is a share of the calibration weights alone: no weight stands for the test point.
    const double threshold = (1.0 - alpha) * total;
    // For example, weights [1, 1, 2] on sorted residuals [0.1, 0.2, 0.3] with alpha 0.5 give a
    // threshold of 2. The running sum reaches 2 at 0.2, so 0.2 is returned.
    double accumulated = 0.0;
    for (const auto& [residual, weight] : pairs) {
        accumulated += weight;
        if (threshold <= accumulated) return require_finite_result(residual, kConformalQuantile);
    }
    // This line is reached only if the running sum never reaches the threshold.
    throw_invalid_input("weighted conformal calibration failed");
}

std::map<std::string, double> group_conformal_residual_quantiles(std::span<const double> actual,
                                                                 std::span<const double> prediction,
                                                                 std::span<const std::string> groups, double alpha,
                                                                 const ConformalSplit& split) {
    split.validate();
    validate_alpha(alpha);
    validate_paired_values(actual, prediction, "actual", "prediction");
    if (groups.size() != actual.size()) throw_invalid_input("groups length must match actual length");
    // std::string compares its chars as unsigned, so the map iterates in byte order of the labels.
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> members;
    for (std::size_t row = 0; row < actual.size(); ++row) {
        auto& [group_actual, group_prediction] = members[groups[row]];
        group_actual.push_back(actual[row]);
        group_prediction.push_back(prediction[row]);
    }
    std::map<std::string, double> quantiles;
    for (const auto& [label, rows] : members) {
        // Each group runs the full split computation with the same alpha and split, so each group
        // raises its own validation and finiteness errors.
        quantiles.emplace(label, split_conformal_residual_quantile(rows.first, rows.second, alpha, split));
    }
    return quantiles;
}

std::vector<double> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                std::span<const double> prediction,
                                                                std::span<const std::uint64_t> cutoffs,
                                                                double alpha) {
    validate_alpha(alpha);
    validate_paired_values(actual, prediction, "actual", "prediction");
    if (cutoffs.empty()) throw_invalid_input("cutoffs must contain at least one cutoff");
    std::vector<double> quantiles;
    quantiles.reserve(cutoffs.size());
    for (const std::uint64_t cutoff : cutoffs) {
        // A cutoff of 0, or one beyond the number of rows, is refused. A cutoff c uses rows 0 to c
        // - 1.
        if (cutoff == 0 || cutoff > actual.size()) {
            throw_invalid_input("each cutoff must be inside the calibration history");
        }
        const ConformalSplit split{1, 1, cutoff, cutoff};
        quantiles.push_back(
            split_conformal_residual_quantile(actual.first(cutoff), prediction.first(cutoff), alpha, split));
    }
    return quantiles;
}

std::vector<double> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, double alpha, const ConformalSplit& split,
    const std::optional<std::string>& backend) {
    // The backend is resolved first, so a bad backend request is reported before any input error.
    const auto selection = resolve_score_backend(backend, accelerator::AcceleratorOperation::PairwiseDistance);
    split.validate();
    validate_alpha(alpha);
    validate_paired_values(actual, prediction, "actual", "prediction");
    validate_paired_values(calibration_x, calibration_y, "calibration_x", "calibration_y");
    validate_paired_values(calibration_x, actual, "calibration_x", "actual");
    validate_paired_values(query_x, query_y, "query_x", "query_y");
    if (neighbor_count == 0) throw_invalid_input("neighbor_count must be positive");

    const std::vector<double> residuals = checked_absolute_residuals(actual, prediction);
    const std::size_t points = calibration_x.size();
    const std::size_t queries = query_x.size();
    // count is at most the number of points, so nearest_residuals never cuts past the end of
    // order.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(neighbor_count, points));
    // Row indices are stored as 32-bit values in the order pairs, so the point count must fit in
    // 32 bits.
    FL_ENSURE(points <= std::numeric_limits<std::uint32_t>::max(), "calibration point count exceeds u32");

    std::uint64_t pair_count = 0;
    const bool overflowed = __builtin_mul_overflow(std::uint64_t{queries}, std::uint64_t{points}, &pair_count);
    // The CPU path runs when "cpu" is selected or when there are fewer than
    // kMinimumAcceleratedSize query-point pairs. An overflowing product counts as large.
    const bool on_cpu = selection.selected == "cpu" || (!overflowed && pair_count < kMinimumAcceleratedSize);

    std::vector<double> quantiles(queries);
    if (on_cpu) {
        // Each chunk of up to 16 queries allocates one order buffer and reuses it for every query
        // in the chunk.
        base::parallel_for(queries, 16, [&](std::size_t begin, std::size_t end) {
            std::vector<std::pair<std::int64_t, std::uint32_t>> order(points);
            for (std::size_t query = begin; query < end; ++query) {
                for (std::size_t point = 0; point < points; ++point) {
                    const double dy = calibration_y[point] - query_y[query];
                    const double dx = calibration_x[point] - query_x[query];
                    // The squared distance is computed in double and keyed in total order, so
                    // equal distances tie and go to the lower row.
                    order[point] = {total_order_key(dy * dy + dx * dx), static_cast<std::uint32_t>(point)};
                }
                // conformal_quantile_of_residuals checks finiteness again, so an infinite residual
                // among the neighbors refuses the query even when it is not the one chosen.
                quantiles[query] = conformal_quantile_of_residuals(nearest_residuals(order, residuals, count), alpha);
            }
        });
        return quantiles;
    }
    // The coordinates are narrowed to float here, so distances that differ in double can tie and
    // then go to the lower row.
    std::vector<std::vector<float>> query_rows(queries);
    std::vector<std::vector<float>> calibration_rows(points);
    for (std::size_t query = 0; query < queries; ++query) {
        query_rows[query] = {static_cast<float>(query_x[query]), static_cast<float>(query_y[query])};
    }
    for (std::size_t point = 0; point < points; ++point) {
        calibration_rows[point] = {static_cast<float>(calibration_x[point]), static_cast<float>(calibration_y[point])};
    }
    const std::vector<std::vector<float>> distances = carrying_lower_errors(
        [&] { return accelerator::dispatch_pairwise_squared_distances(selection, query_rows, calibration_rows); });
    base::parallel_for(queries, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<std::int32_t, std::uint32_t>> order(points);
        for (std::size_t query = begin; query < end; ++query) {
            for (std::size_t point = 0; point < points; ++point) {
                order[point] = {total_order_key(distances[query][point]), static_cast<std::uint32_t>(point)};
            }
            quantiles[query] = conformal_quantile_of_residuals(nearest_residuals(order, residuals, count), alpha);
        }
    });
    return quantiles;
}

}  // namespace ferrolinde::prob
