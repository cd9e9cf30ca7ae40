#pragma once

// The checks that keep a boosting fit from returning a model it cannot use: weights with nothing
// to learn from, and values that overflowed while the rounds ran (finite but extreme targets,
// weights or learning rates reach infinity within a round or two). Each throws
// CoreError::InvalidInput naming what failed. Internal to the booster.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/interrupt.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::core::fit_detail {

// `zero_message` when no weight is positive (every row would be ignored: a model of nothing);
// "the sum of the {name} overflows" when the total is not finite.
void check_weight_total(std::span<const double> weights, std::string_view name, std::string_view zero_message);

// "the initial prediction overflowed" (the regressor's, the ranker's score, the classifier's margins).
void check_initial_values(std::span<const double> values);

// "leaf values overflowed in boosting round {}": a constant leaf, a linear leaf's intercept or
// coefficient that is not finite.
void check_tree_leaves(const Tree& tree, std::uint64_t round);

// "raw predictions overflowed in boosting round {}" (checked in parallel over fixed chunks).
void check_raw_predictions(std::span<const double> raw, std::uint64_t round);

// "training metric {} overflowed in boosting round {}".
void check_training_metric(std::string_view name, double value, std::uint64_t round);

// Where a fit may be stopped (base/interrupt.hpp): before each round, so an interrupted fit leaves
// no model behind.
inline void before_round() { base::check_interrupt(); }

}  // namespace ferrolinde::core::fit_detail
