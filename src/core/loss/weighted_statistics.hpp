#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrolinde::core {

// n weights of 1.0 when absent; otherwise a copy after checking the count and that every weight
// is finite and not negative. Throws CoreError::InvalidInput.
std::vector<double> resolve_sample_weights(std::optional<std::span<const double>> weights,
                                           std::size_t n);

// Weighted q-quantile without interpolation: the first value (ascending) at which the running
// weight reaches clamp(q, 0, 1) * total. Pairs with a non-finite value or a weight that is not
// finite and positive are ignored; 0.0 when nothing is left. Never fails.
double weighted_quantile(std::span<const double> values, std::span<const double> weights, double q);

// weighted_quantile at 0.5; weights default to 1.0.
double weighted_median(std::span<const double> values, std::optional<std::span<const double>> weights);

// Node losses over the rows listed in `rows` (indices into `values` and `weights`); 0 for no rows.
double weighted_sse(std::span<const double> values, std::span<const double> weights,
                    std::span<const std::uint64_t> rows);
double absolute_node_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::uint64_t> rows);
double quantile_node_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::uint64_t> rows, double alpha);

// Robust reweighting of the squared loss (Huber IRLS weights) with threshold delta x robust scale.
std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta);

}  // namespace ferrolinde::core
