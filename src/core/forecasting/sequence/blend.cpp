/*
 * Turns candidate predictions keyed by (series_id, row_id) into blend weights and blended rows.
 * Each public function that takes weights runs them through validate_sequence_blend_weights.
 * Derived weights come from aligning each candidate to the actual rows, taking 1 over each
 * candidate's mean squared error, and normalising. The constrained fit starts from those derived
 * weights and refines them by projected gradient descent. apply_sequence_blend keys each
 * candidate, checks it against the first candidate's rows and adds weight × value per key.
 */
#include "core/forecasting/sequence/blend.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

constexpr int kDescentSteps = 200;
constexpr double kDescentStepSize = 0.05;
// Floors the mean squared error so that a candidate matching every actual exactly gets weight 1e12
// instead of a division by zero.
constexpr double kErrorFloor = 1e-12;

// The same keys, position by position.
bool same_rows(const KeyedPredictionMap& a, const KeyedPredictionMap& b) {
    // Only keys are compared, not values. Because both maps are ordered, equal sizes plus equal
    // keys position by position mean identical key sets.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

// Each candidate's values in the actual rows' key order, by candidate name (a later candidate of
// the same name replaces an earlier one).
std::map<std::string, std::vector<double>> aligned_candidate_values(std::span<const SequenceCandidate> candidates,
                                                                    const KeyedPredictionMap& actual) {
    std::map<std::string, std::vector<double>> values;
    for (const SequenceCandidate& candidate : candidates) {
        // The keyed map orders predictions by key, so the column built below lines up row by row
        // with actual_values of the same actual map.
        const KeyedPredictionMap keyed = build_keyed_prediction_map(candidate.predictions);
        if (!same_rows(keyed, actual)) {
            throw_invalid_input(fmt::format("candidate '{}' is not aligned to validation actual rows", candidate.name));
        }
        std::vector<double> column;
        column.reserve(keyed.size());
        for (const auto& [key, value] : keyed) column.push_back(value);
        values.insert_or_assign(candidate.name, std::move(column));
    }
    return values;
}

std::vector<double> actual_values(const KeyedPredictionMap& actual) {
    std::vector<double> values;
    values.reserve(actual.size());
    for (const auto& [key, value] : actual) values.push_back(value);
    return values;
}

BlendWeights inverse_error_weights(const std::map<std::string, std::vector<double>>& columns,
                                   const std::vector<double>& actual) {
    BlendWeights weights;
    for (const auto& [name, column] : columns) {
        double sse = 0.0;
        for (std::size_t row = 0; row < actual.size(); ++row) {
            const double error = column[row] - actual[row];
            sse += error * error;
        }
        // The error sum is averaged over the rows. Example: mean squared errors of 0.5 and 2 give
        // weights 2 and 0.5, which normalise to 0.8 and 0.2.
        const double mse = sse / static_cast<double>(actual.size());
        weights.emplace(name, 1.0 / std::max(mse, kErrorFloor));
    }
    return weights;
}

}  // namespace

void validate_sequence_blend_weights(const BlendWeights& weights) {
    if (weights.empty()) throw_invalid_input("sequence blend weights must be nonempty");
    for (const auto& [name, weight] : weights) {
        if (is_blank_text(name)) throw_invalid_input("sequence blend candidate names must be non-empty");
        // The !isfinite test catches NaN and both infinities before the sign test runs.
        if (!std::isfinite(weight) || weight < 0.0) {
            throw_invalid_input("sequence blend weights must be finite and non-negative");
        }
    }
    double total = 0.0;
    for (const auto& [name, weight] : weights) total += weight;
    // Each weight is already known to be non-negative here, so this rejects a map whose weights
    // are all zero.
    if (!(total > 0.0)) throw_invalid_input("sequence blend requires at least one positive weight");
}

std::vector<SequenceCandidatePrediction> apply_sequence_blend(const BlendWeights& weights,
                                                              std::span<const SequenceCandidate> candidates) {
    validate_sequence_blend_weights(weights);
    // With no candidates, no weight can match one. The error names the first weight in name order,
    // which exists because validation refused an empty map.
    if (candidates.empty()) {
        throw_invalid_input(fmt::format("blend weight references unknown candidate '{}'", weights.begin()->first));
    }
    KeyedPredictionMap blended;
    KeyedPredictionMap reference;
    for (const SequenceCandidate& candidate : candidates) {
        const auto weight = weights.find(candidate.name);
        if (weight == weights.end()) {
            throw_invalid_input(fmt::format("missing blend weight for candidate '{}'", candidate.name));
        }
        KeyedPredictionMap keyed = build_keyed_prediction_map(candidate.predictions);
        // Comparing addresses identifies the span's first element. Its keys become the reference
        // that every later candidate must match.
        if (&candidate == &candidates.front()) {
            reference = keyed;
        } else if (!same_rows(keyed, reference)) {
            throw_invalid_input(fmt::format("candidate '{}' is not aligned to ensemble rows", candidate.name));
        }
        for (const auto& [key, value] : keyed) {
            // operator[] starts each key at 0.0, so the first candidate's term adds onto zero.
            // Example: weights a 0.25 and b 0.75 with values 4 and 8 give 1 + 6 = 7.
            double& sum = blended[key];
            sum = value * weight->second + sum;
        }
    }
    // This runs after blending, so a candidate without a weight is reported before a weight
    // without a candidate.
    for (const auto& entry : weights) {
        const auto& name = entry.first;  // a named reference: clang 14 refuses a lambda capturing a binding
        const bool named = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const SequenceCandidate& candidate) { return candidate.name == name; });
        if (!named) throw_invalid_input(fmt::format("blend weight references unknown candidate '{}'", name));
    }
    std::vector<SequenceCandidatePrediction> rows;
    rows.reserve(blended.size());
    // The blended map's key order makes the output come out in (series_id, row_id) byte order.
    for (const auto& [key, value] : blended) rows.push_back(SequenceCandidatePrediction{key.first, key.second, value});
    return rows;
}

BlendWeights fixed_blend_weights(const BlendWeights& weights) {
    validate_sequence_blend_weights(weights);
    return weights;
}

BlendWeights normalize_blend_weights(const BlendWeights& weights) {
    validate_sequence_blend_weights(weights);
    double total = 0.0;
    for (const auto& [name, weight] : weights) total += weight;
    BlendWeights normalized;
    // The hint at the end fits because the source map is already in name order. Example: {a: 1, b:
    // 3} becomes {a: 0.25, b: 0.75}.
    for (const auto& [name, weight] : weights) normalized.emplace_hint(normalized.end(), name, weight / total);
    return normalized;
}

BlendWeights validation_derived_blend_weights(std::span<const SequenceCandidate> candidates,
                                              std::span<const SequenceCandidatePrediction> actuals) {
    const KeyedPredictionMap actual = build_keyed_prediction_map(actuals);
    return normalize_blend_weights(inverse_error_weights(aligned_candidate_values(candidates, actual), actual_values(actual)));
}

BlendWeights constrained_nonnegative_blend_weights(std::span<const SequenceCandidate> candidates,
                                                   std::span<const SequenceCandidatePrediction> actuals) {
    // Any misalignment or invalid weight has already been raised inside this call. The alignment
    // below is repeated only to obtain the columns for the descent.
    BlendWeights weights = validation_derived_blend_weights(candidates, actuals);
    const KeyedPredictionMap actual_map = build_keyed_prediction_map(actuals);
    const std::map<std::string, std::vector<double>> columns = aligned_candidate_values(candidates, actual_map);
    const std::vector<double> actual = actual_values(actual_map);
    // The derivative of the mean over rows of (Σ w·c − actual)² with respect to weight k is (1/n)
    // Σ 2·residual·c_k. This share is the 1/n.
    const double row_share = 1.0 / static_cast<double>(actual.size());
    std::vector<double> residual(actual.size());
    for (int step = 0; step < kDescentSteps; ++step) {
        base::check_interrupt();
        // blend(r) - actual(r) with the weights at the start of the step, summed in name order.
        for (std::size_t row = 0; row < actual.size(); ++row) {
            double blend = 0.0;
            for (const auto& [name, weight] : weights) blend += weight * columns.at(name)[row];
            residual[row] = blend - actual[row];
        }
        BlendWeights stepped;
        for (const auto& [name, weight] : weights) {
            const std::vector<double>& column = columns.at(name);
            double sum = 0.0;
            // Every weight's gradient uses the residuals of the weights at the start of the step,
            // so all weights move together rather than one after another.
            for (std::size_t row = 0; row < actual.size(); ++row) sum += 2.0 * residual[row] * column[row];
            const double gradient = row_share * sum;
            // Clamping at 0 is the projection that keeps every weight non-negative.
            stepped.emplace_hint(stepped.end(), name, std::max(weight - kDescentStepSize * gradient, 0.0));
        }
        // A fixed step of 0.05 drives every weight to 0 as soon as all gradients exceed 20 times
        // the weights, which ordinary candidates near 10 already do; the descent stops there.
        const bool all_zero =
            std::all_of(stepped.begin(), stepped.end(), [](const auto& entry) { return entry.second == 0.0; });
        if (all_zero) return weights;
        // The weights are renormalised to sum to 1. At least one weight is positive here, so the
        // validation inside cannot fail on the total.
        weights = normalize_blend_weights(stepped);
    }
    return weights;
}

}  // namespace ferrolinde::core
