#pragma once

// Quantile bands and sample weights of the neural panel forecaster. The networks train only the
// median slot of each output block, so the other levels come from offsets of the in-sample
// residual quantiles around their median; a level without a usable offset falls back to a spread
// of 0.1 * max(|m|, 1) per unit of distance from 0.5. The exact operation order of these formulas
// is kept: a rebuilt model must reproduce its quantiles bit for bit.

#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::neural {

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

// 0.5 first, then every level at least machine epsilon away from it, in the given order.
std::vector<double> build_quantile_output_order(std::span<const double> quantiles);

// Position of the first level within machine epsilon of 0.5, or 0.
std::size_t median_index(std::span<const double> quantiles);

// The interpolated quantile of ascending residuals (at least one): position (n - 1) * clamp(q, 0, 1),
// f * R[hi] + (1 - f) * R[lo] between neighbours.
double interpolated_quantile(std::span<const double> sorted, double level);

// One offset per level: 0 at the median, else the level's residual quantile minus `median`, kept
// only on its own side (never positive below 0.5, never negative above).
std::vector<double> residual_quantile_diffs(std::span<const double> levels, std::span<const double> sorted,
                                            double median);

// The offsets stored by the fit: the finite residuals sorted, their median by interpolation, then
// residual_quantile_diffs; one 0.0 per level when no residual is finite.
std::vector<double> quantile_diffs_from_residuals(std::span<const double> levels, std::vector<double> residuals);

// The value of level q around the median m (data units): m at the median; m plus the level's
// stored offset times `scale` when the level is stored (within 1e-12) with a finite offset;
// otherwise m -+ 0.1 * max(|m|, 1) * |q - 0.5|.
double quantile_from_median(double level, double median, std::span<const double> order, std::span<const double> diffs,
                            double scale);

// Every level of `quantiles` around m, raised where needed so that the list never decreases.
std::vector<double> quantile_values(std::span<const double> quantiles, double median, std::span<const double> order,
                                    std::span<const double> diffs, double scale);

// The recency weight of sample i of n (counted within one series, oldest first): with the flag and
// n >= 2, 0.5 - 0.5 * cos((i / (n - 1)) * pi), rising from 0 for the oldest to 1 for the newest;
// otherwise 1.
double sample_recency_weight(std::uint64_t index, std::uint64_t count, bool newer_sample_weight);

}  // namespace ferrolinde::neural
