/*
 * Provides the weighted order and spread statistics of the losses: quantiles and medians of
 * weighted values, node losses over a subset of rows, sample-weight resolution and Huber
 * reweighting. Quantiles go through quantile_of_pairs after dropping pairs with a non-finite value
 * or weight or a non-positive weight; it selects directly on unit weights and otherwise sorts
 * stably by the IEEE total order. Node functions read values and weights through row index lists
 * without bound checks on those indices.
 */
#include "core/loss/weighted_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// IEEE 754 total order key of a double (-0.0 before +0.0).
std::int64_t total_order_key(double value) {
    std::int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // For a negative double the arithmetic shift gives all ones and the unsigned shift clears the
    // top bit, so the XOR flips every bit but the sign and larger magnitudes get smaller keys;
    // non-negative doubles keep their bits. -0.0 becomes -1, just below +0.0 at 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct WeightedValue {
    double value;
    double weight;
};

// The first value, in a stable sort by value under the total order, at which the running weight
// reaches clamp(q, 0, 1) x total. `fallback` answers a NaN target that is never reached.
double quantile_of_pairs(std::vector<WeightedValue>& pairs, double q, double fallback) {
    // Reached when every pair was filtered out, so input of only unusable values gives 0, not the
    // fallback.
    if (pairs.empty()) return 0.0;
    const auto by_value = [](const WeightedValue& a, const WeightedValue& b) {
        return total_order_key(a.value) < total_order_key(b.value);
    };
    // Unit weights: the running weight at sorted position p is exactly p + 1, so the answer is the
    // value at the first position where p + 1 reaches the target, a selection instead of a sort.
    // Equal keys are equal values, so which of them lands there does not matter.
    if (std::all_of(pairs.begin(), pairs.end(), [](const WeightedValue& pair) { return pair.weight == 1.0; })) {
        const double total = static_cast<double>(pairs.size());
        const double target = std::min(std::max(q, 0.0), 1.0) * total;
        // True for any q but NaN, since the clamp keeps target within [0, total]; a NaN q makes
        // target NaN and takes the sorting path, where no running weight reaches it and the
        // fallback is returned.
        if (target <= total) {
            // Four values with q 0.5 give target 2 and position 1, the second smallest, the value
            // the running-weight loop would also find. Targets up to 1, q 0 included, map to the
            // smallest.
            const std::size_t position = target <= 1.0 ? 0 : static_cast<std::size_t>(std::ceil(target)) - 1;
            std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(position), pairs.end(),
                             by_value);
            return pairs[position].value;
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), by_value);
    double total = 0.0;
    for (const auto& pair : pairs) total += pair.weight;
    // Same clamp as the selection path; weights 1 and 3 on values 10 and 20 with q 0.5 give target
    // 2, passed at the second pair, so the answer is 20.
    const double target = std::min(std::max(q, 0.0), 1.0) * total;
    double running = 0.0;
    for (const auto& pair : pairs) {
        running += pair.weight;
        if (running >= target) return pair.value;
    }
    return fallback;
}

bool usable(double value, double weight) { return std::isfinite(value) && std::isfinite(weight) && weight > 0.0; }

}  // namespace

std::vector<double> resolve_sample_weights(std::optional<std::span<const double>> weights, std::size_t n) {
    if (!weights) return std::vector<double>(n, 1.0);
    if (weights->size() != n) throw_invalid_input("sample_weight length must match y");
    for (double weight : *weights) {
        if (!std::isfinite(weight) || weight < 0.0) throw_invalid_input("sample weights must be finite and non-negative");
    }
    // The weights are copied out, so the caller gets its own vector.
    return std::vector<double>(weights->begin(), weights->end());
}

double weighted_quantile(std::span<const double> values, std::span<const double> weights, double q) {
    if (values.empty()) return 0.0;
    std::vector<WeightedValue> pairs;
    // Pairs beyond the shorter span are ignored; the fallback is still the last value, not the
    // last paired one.
    const std::size_t count = std::min(values.size(), weights.size());
    pairs.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        if (usable(values[index], weights[index])) pairs.push_back({values[index], weights[index]});
    }
    return quantile_of_pairs(pairs, q, values.back());
}

double weighted_median(std::span<const double> values, std::optional<std::span<const double>> weights) {
    if (weights) return weighted_quantile(values, *weights, 0.5);
    const std::vector<double> ones(values.size(), 1.0);
    return weighted_quantile(values, ones, 0.5);
}

double weighted_sse(std::span<const double> values, std::span<const double> weights,
                    std::span<const std::uint64_t> rows) {
    double total_weight = 0.0;
    double weighted_sum = 0.0;
    for (std::uint64_t row : rows) {
        total_weight += weights[row];
        weighted_sum += values[row] * weights[row];
    }
    // Written as a negated comparison so a NaN total also returns 0.
    if (!(total_weight > 0.0)) return 0.0;
    const double mean = weighted_sum / total_weight;
    double loss = 0.0;
    for (std::uint64_t row : rows) {
        const double d = values[row] - mean;
        loss += weights[row] * (d * d);
    }
    return loss;
}

namespace {

// The node rows' weighted q-quantile; the rows are gathered in index-list order.
double node_quantile(std::span<const double> values, std::span<const double> weights,
                     std::span<const std::uint64_t> rows, double q) {
    std::vector<WeightedValue> pairs;
    pairs.reserve(rows.size());
    for (std::uint64_t row : rows) {
        if (usable(values[row], weights[row])) pairs.push_back({values[row], weights[row]});
    }
    // rows.back() needs a non-empty list; both callers return 0 for empty rows before reaching
    // here.
    return quantile_of_pairs(pairs, q, values[rows.back()]);
}

}  // namespace

double absolute_node_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::uint64_t> rows) {
    if (rows.empty()) return 0.0;
    const double median = node_quantile(values, weights, rows, 0.5);
    double loss = 0.0;
    // Every row contributes, including rows node_quantile skipped as unusable.
    for (std::uint64_t row : rows) loss += std::fabs(values[row] - median) * weights[row];
    return loss;
}

double quantile_node_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::uint64_t> rows, double alpha) {
    if (rows.empty()) return 0.0;
    const double center = node_quantile(values, weights, rows, alpha);
    double loss = 0.0;
    for (std::uint64_t row : rows) {
        const double d = values[row] - center;
        // Pinball loss; for alpha in (0, 1) both branches are non-negative, since alpha - 1 < 0
        // multiplies d < 0.
        const double rho = d >= 0.0 ? alpha * d : (alpha - 1.0) * d;
        loss += rho * weights[row];
    }
    return loss;
}

std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta) {
    std::vector<double> magnitudes;
    magnitudes.reserve(residuals.size());
    for (double r : residuals) {
        if (std::isfinite(r)) magnitudes.push_back(std::fabs(r));
    }
    double scale = 1.0;
    bool have_scale = false;
    if (!magnitudes.empty()) {
        std::vector<double> sorted = magnitudes;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        if (median > 0.0) {
            // Median absolute residual times the usual 1.4826 factor, floored at 1e-12.
            scale = std::max(1.4826 * median, 1e-12);
            have_scale = true;
        }
    }
    // When more than half the finite residuals are zero the median is zero, so the root mean
    // square of the magnitudes is used; no finite residuals or all zero leaves scale 1.
    if (!have_scale) {
        double sum_squares = 0.0;
        for (double m : magnitudes) sum_squares += m * m;
        const auto count = static_cast<double>(magnitudes.size());
        scale = (!magnitudes.empty() && sum_squares > 0.0) ? std::max(std::sqrt(sum_squares / count), 1e-12) : 1.0;
    }
    const double threshold = delta * scale;
    std::vector<double> weights;
    weights.reserve(residuals.size());
    for (double r : residuals) {
        if (!std::isfinite(r) || std::fabs(r) <= threshold) {
            weights.push_back(1.0);
        } else {
            // Residuals {1, -2, 4} with delta 1 give median 2, scale 2.9652 and weight 2.9652 / 4
            // ≈ 0.741 for the 4; non-finite residuals keep weight 1.
            weights.push_back(threshold / std::fabs(r));
        }
    }
    return weights;
}

}  // namespace ferrolinde::core
