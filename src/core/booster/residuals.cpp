/*
 * Implements the two element-wise boosting kernels with base::parallel_for over chunks of
 * row_grain rows. Neither allocates, and each uses the shortest span length, so inputs of unequal
 * length are cut short rather than read past their end.
 */
#include "core/booster/residuals.hpp"

#include <algorithm>
#include <cstddef>

#include "base/parallel.hpp"

namespace ferrolinde::core {

namespace {

// Large enough that a chunk amortises the task overhead, small enough to balance a few cores.
constexpr std::size_t row_grain = 8192;

}  // namespace

void compute_residuals(const LossConfig& loss, std::span<const double> targets,
                       std::span<const double> raw, std::span<double> out) {
    // With 1000 targets, 1000 raw scores and an out buffer of 800, only rows 0 to 799 are written.
    const std::size_t n = std::min({targets.size(), raw.size(), out.size()});
    base::parallel_for(n, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            out[row] = loss.negative_gradient(targets[row], raw[row]);
        }
    });
}

void add_scaled_predictions(std::span<double> raw, std::span<const double> values,
                            double learning_rate) {
    const std::size_t n = std::min(raw.size(), values.size());
    base::parallel_for(n, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            raw[row] = values[row] * learning_rate + raw[row];
        }
    });
}

}  // namespace ferrolinde::core
