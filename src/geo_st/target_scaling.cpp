/*
 * Computes the mean and floored population deviation of a target's finite cells in two passes,
 * then standardises the target with them, filling each non-finite cell with the mean first.
 */
#include "geo_st/target_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "geo_st/graph_numerics.hpp"

namespace ferrolinde::geo_st {

TargetScaling target_scaling(const Rows& target) {
    std::size_t count = 0;
    double sum = 0.0;
    for (const auto& row : target) {
        for (const double value : row) {
            if (!std::isfinite(value)) continue;
            sum += value;
            ++count;
        }
    }
    if (count == 0) return TargetScaling{};
    // For cells 1, 3 and NaN: count 2, sum 4, mean 2; squares (1−2)² + (3−2)² = 2, deviation
    // √(2/2) = 1, scale 1.
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (const auto& row : target) {
        for (const double value : row) {
            if (!std::isfinite(value)) continue;
            const double centred = value - mean;
            squares += centred * centred;
        }
    }
    const double deviation = std::sqrt(squares / static_cast<double>(count));
    // `max` keeps 1e-6 for a NaN deviation: the comparison with NaN is false.
    const double scale = deviation > 1e-6 ? deviation : 1e-6;
    return TargetScaling{mean, scale};
}

Rows standardized_history(const Rows& target, const TargetScaling& scaling) {
    const bool all_finite = std::all_of(target.begin(), target.end(), [](const std::vector<double>& row) {
        return std::all_of(row.begin(), row.end(), [](double value) { return std::isfinite(value); });
    });
    // The common all-finite target is standardised without a copy.
    if (all_finite) return standardize_rows(target, scaling.mean, scaling.scale);
    // A copy, because the target is read through a const reference and must stay unchanged.
    Rows filled = target;
    for (auto& row : filled) {
        for (double& value : row) {
            if (!std::isfinite(value)) value = scaling.mean;
        }
    }
    return standardize_rows(filled, scaling.mean, scaling.scale);
}

}  // namespace ferrolinde::geo_st
