#pragma once

// Shared pieces of the objective implementations; included only by the objectives' own .cpp files.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "core/objectives/objective.hpp"

namespace ferrolinde::core::objective_detail {

std::unique_ptr<Objective> make_binary_logloss();
std::unique_ptr<Objective> make_multiclass_logloss(std::uint64_t class_count);
std::unique_ptr<Objective> make_pairwise_logit();
std::unique_ptr<Objective> make_lambdarank();

// Sigmoid that never exponentiates a positive number (x < 0 and NaN take the second branch).
inline double stable_sigmoid(double x) noexcept {
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// Running maximum from -infinity; NaN never compares greater, so it is skipped.
inline double row_maximum(std::span<const double> row) noexcept {
    double maximum = -std::numeric_limits<double>::infinity();
    for (double value : row) {
        if (value > maximum) maximum = value;
    }
    return maximum;
}

// A float converted to an unsigned integer the way a saturating cast does: NaN and negatives
// give 0, values from 2^64 up give the maximum, otherwise truncation.
inline std::uint64_t saturating_u64(double value) noexcept {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The input checks shared by the objectives; each throws CoreError::InvalidInput.
void check_finite_targets(std::span<const double> targets);
void check_binary_targets(std::span<const double> targets);
void check_class_targets(std::span<const double> targets, std::uint64_t class_count);
void check_raw_predictions(std::span<const double> raw, std::size_t target_count,
                           std::size_t output_dim);
void check_weights(OptionalWeights weights, std::size_t target_count);

// Flips every gradient's sign (0 becomes -0.0) and drops the hessians.
std::vector<double> negate_gradients(const std::vector<GradientPair>& pairs);

}  // namespace ferrolinde::core::objective_detail
