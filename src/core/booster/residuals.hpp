#pragma once

#include <span>

#include "core/loss/loss_config.hpp"

namespace ferrolinde::core {

// The two element-wise kernels every boosting loop shares. Both run in parallel over fixed row
// chunks; each output element depends only on its own row, so results never depend on the pool.

// out[i] = negative gradient of the loss at (targets[i], raw[i]) over the shortest of the three.
void compute_residuals(const LossConfig& loss, std::span<const double> targets,
                       std::span<const double> raw, std::span<double> out);

// raw[i] = values[i] * learning_rate + raw[i] over the shorter of the two lengths.
void add_scaled_predictions(std::span<double> raw, std::span<const double> values,
                            double learning_rate);

}  // namespace ferrolinde::core
