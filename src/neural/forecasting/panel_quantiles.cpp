/*
 * Builds the quantile bands of a forecast and the recency weights of training samples. The fit
 * turns in-sample residuals into per-level offsets with quantile_diffs_from_residuals, indexed
 * like build_quantile_output_order. At forecast time quantile_values shifts the median by those
 * offsets, scaled, and falls back to a fixed spread where no offset fits.
 */
#include "neural/forecasting/panel_quantiles.hpp"

#include <algorithm>
#include <cmath>

namespace ferrolinde::neural {

std::vector<double> build_quantile_output_order(std::span<const double> quantiles) {
    // 0.5 always takes slot 0; a level within epsilon of it is dropped so the median appears once,
    // e.g. {0.1, 0.5, 0.9} gives {0.5, 0.1, 0.9}.
    std::vector<double> order{0.5};
    for (const double level : quantiles) {
        if (std::fabs(level - 0.5) >= kMachineEpsilon) order.push_back(level);
    }
    return order;
}

std::size_t median_index(std::span<const double> quantiles) {
    for (std::size_t index = 0; index < quantiles.size(); ++index) {
        if (std::fabs(quantiles[index] - 0.5) < kMachineEpsilon) return index;
    }
    // 0 is returned both when the first level is the median and when no level is.
    return 0;
}

double interpolated_quantile(std::span<const double> sorted, double level) {
    if (sorted.size() == 1) return sorted.front();
    // Levels outside [0, 1] are clamped; e.g. five residuals at q = 0.3 give position 1.2, lo 1,
    // hi 2, fraction 0.2, so 0.2 * R[2] + 0.8 * R[1].
    const double position = static_cast<double>(sorted.size() - 1) * std::min(std::max(level, 0.0), 1.0);
    // A NaN position (a NaN level) counts as 0, as its floor and ceiling do.
    const double floor_value = std::floor(position);
    const double ceil_value = std::ceil(position);
    const std::size_t lo = floor_value > 0.0 ? static_cast<std::size_t>(floor_value) : 0;
    const std::size_t hi = ceil_value > 0.0 ? static_cast<std::size_t>(ceil_value) : 0;
    if (lo == hi) return sorted[lo];
    const double fraction = position - static_cast<double>(lo);
    return fraction * sorted[hi] + (1.0 - fraction) * sorted[lo];
}

std::vector<double> residual_quantile_diffs(std::span<const double> levels, std::span<const double> sorted,
                                            double median) {
    std::vector<double> diffs;
    diffs.reserve(levels.size());
    for (const double level : levels) {
        if (std::fabs(level - 0.5) < kMachineEpsilon) {
            diffs.push_back(0.0);
            continue;
        }
        // The offset is taken against the caller's median, not recomputed here.
        const double offset = interpolated_quantile(sorted, level) - median;
        if (level < 0.5) {
            // A lower level whose quantile sits above the median gets 0, so a band never crosses
            // the median.
            diffs.push_back(offset < 0.0 ? offset : 0.0);
        } else {
            diffs.push_back(offset > 0.0 ? offset : 0.0);
        }
    }
    return diffs;
}

std::vector<double> quantile_diffs_from_residuals(std::span<const double> levels, std::vector<double> residuals) {
    // Non-finite values are removed before sorting, since a NaN breaks the ordering std::sort
    // relies on.
    std::erase_if(residuals, [](double value) { return !std::isfinite(value); });
    if (residuals.empty()) return std::vector<double>(levels.size(), 0.0);
    std::sort(residuals.begin(), residuals.end());
    return residual_quantile_diffs(levels, residuals, interpolated_quantile(residuals, 0.5));
}

double quantile_from_median(double level, double median, std::span<const double> order, std::span<const double> diffs,
                            double scale) {
    if (std::fabs(level - 0.5) < kMachineEpsilon) return median;
    for (std::size_t index = 0; index < order.size(); ++index) {
        if (std::fabs(order[index] - level) < 1e-12) {
            // diffs runs parallel to the output order; a missing or non-finite offset drops to the
            // fallback spread below.
            if (index < diffs.size() && std::isfinite(diffs[index])) return diffs[index] * scale + median;
            break;
        }
    }
    // E.g. median 20, level 0.1: spread 20, offset 20 * 0.4 * -0.1 = -0.8, giving 19.2; median
    // 0.3, level 0.9: spread 1, giving 0.34.
    const double spread = std::max(std::fabs(median), 1.0);
    if (level < 0.5) return ((spread * (0.5 - level)) * (-0.1)) + median;
    return (((level - 0.5) * spread) * 0.1) + median;
}

std::vector<double> quantile_values(std::span<const double> quantiles, double median, std::span<const double> order,
                                    std::span<const double> diffs, double scale) {
    std::vector<double> values;
    values.reserve(quantiles.size());
    for (const double level : quantiles) values.push_back(quantile_from_median(level, median, order, diffs, scale));
    // Each value is raised to its predecessor, so {5, 4, 6} becomes {5, 5, 6}; this follows the
    // given order of levels.
    for (std::size_t index = 1; index < values.size(); ++index) {
        if (values[index - 1] > values[index]) values[index] = values[index - 1];
    }
    return values;
}

double sample_recency_weight(std::uint64_t index, std::uint64_t count, bool newer_sample_weight) {
    if (!newer_sample_weight || count < 2) return 1.0;
    constexpr double pi = 3.141592653589793;
    // E.g. count 5: index 0 gives 0, index 2 gives 0.5 (cos of pi / 2), index 4 gives 1.
    const double ratio = static_cast<double>(index) / static_cast<double>(count - 1);
    return 0.5 - std::cos(ratio * pi) * 0.5;
}

}  // namespace ferrolinde::neural
