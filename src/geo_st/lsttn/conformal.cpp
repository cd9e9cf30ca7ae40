/*
 * Builds split-conformal bands around a point forecast. For each forecast step it pools the
 * absolute residuals of every calibration origin and node. The residual at rank ceil((count +
 * 1)·(1 − alpha)) becomes that step's radius, and every node's median is widened by it on both
 * sides. predict_conformal runs predict first and passes its output here, so the calibration
 * arrays must have the same step and node counts as that forecast.
 */
#include "geo_st/lsttn/conformal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/forecaster.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

[[noreturn]] void refuse(const char* message) { throw_invalid_frame(std::string(message)); }

// The float's value converted to an unsigned count, saturating at both ends (NaN gives 0).
std::uint64_t saturating_count(double value) {
    // A negated comparison, so NaN returns 0 along with zero and negative values.
    if (!(value > 0.0)) return 0;
    // As a double this literal rounds to 2^64. Casting a value at or beyond it would be undefined,
    // so such values saturate instead.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

bool shaped(const Rows& rows, std::size_t steps, std::size_t nodes) {
    if (rows.size() != steps) return false;
    return std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return row.size() == nodes; });
}

}  // namespace

GraphTransformerConformalRadii lsttn_conformal_intervals(const std::vector<Rows>& calibration_actual,
                                                         const std::vector<Rows>& calibration_median,
                                                         const Rows& forecast, double alpha) {
    if (forecast.empty() || calibration_actual.size() != calibration_median.size() || calibration_actual.empty() ||
        !(alpha > 0.0 && alpha < 1.0)) {
        refuse("conformal calibration requires matching non-empty held-out actual and median arrays with alpha in "
               "(0, 1)");
    }
    const std::size_t nodes = forecast[0].size();
    // A forecast whose first row is empty fails here, because a zero node count marks the matrix
    // invalid.
    bool finite_matrix = nodes >= 1;
    for (const auto& row : forecast) {
        finite_matrix = finite_matrix && row.size() == nodes &&
                        std::all_of(row.begin(), row.end(), [](double value) { return std::isfinite(value); });
    }
    if (!finite_matrix) refuse("forecast median must be a finite non-empty horizon by node matrix");

    const std::size_t steps = forecast.size();
    GraphTransformerConformalRadii radii;
    std::vector<double> residuals;
    for (std::size_t step = 0; step < steps; ++step) {
        residuals.clear();
        for (std::size_t origin = 0; origin < calibration_actual.size(); ++origin) {
            const Rows& actual = calibration_actual[origin];
            const Rows& median = calibration_median[origin];
            // Every origin must match the forecast's [steps][nodes] shape exactly; one ragged
            // origin aborts the whole call.
            if (!shaped(actual, steps, nodes) || !shaped(median, steps, nodes)) {
                refuse("calibration arrays must have shape [origins, forecast_horizon, nodes]");
            }
            for (std::size_t node = 0; node < nodes; ++node) {
                const double a = actual[step][node];
                const double m = median[step][node];
                if (!std::isfinite(a) || !std::isfinite(m)) refuse("calibration actual and median values must be finite");
                residuals.push_back(std::abs(a - m));
            }
        }
        std::sort(residuals.begin(), residuals.end());
        const std::size_t count = residuals.size();
        // 1 - alpha first, then the product, then the ceiling: alpha 0.7 with nine residuals gives
        // ceil(10 × 0.30000000000000004) = 4.
        const double coverage_level = 1.0 - alpha;
        const std::uint64_t rank = saturating_count(std::ceil(static_cast<double>(count + 1) * coverage_level));
        // The rank is clamped to 1..count and shifted to a zero-based index. With nine residuals
        // at alpha 0.05, ceil(10 × 0.95) = 10, which is clamped to index 8, the largest residual.
        const std::size_t index = std::min<std::uint64_t>(count - 1, std::max<std::uint64_t>(rank, 1) - 1);
        const double radius = residuals[index];
        const auto covered = static_cast<std::size_t>(
            std::upper_bound(residuals.begin(), residuals.end(), radius) - residuals.begin());
        radii.radius_by_horizon.push_back(radius);
        radii.calibration_coverage_by_horizon.push_back(static_cast<double>(covered) / static_cast<double>(count));
        radii.calibration_count_by_horizon.push_back(count);
    }
    // lower and upper start as copies of the forecast and are then shifted by one radius per step,
    // the same for all nodes.
    radii.median = forecast;
    radii.lower = forecast;
    radii.upper = forecast;
    for (std::size_t step = 0; step < steps; ++step) {
        for (std::size_t node = 0; node < nodes; ++node) {
            radii.lower[step][node] = forecast[step][node] - radii.radius_by_horizon[step];
            radii.upper[step][node] = forecast[step][node] + radii.radius_by_horizon[step];
        }
    }
    return radii;
}

GraphTransformerConformalRadii PaperGraphTransformerForecaster::predict_conformal(
    std::uint64_t steps, const std::vector<Rows>& calibration_actual, const std::vector<Rows>& calibration_median,
    double alpha) const {
    const Rows forecast = predict(steps);
    // predict runs before any calibration argument is checked, so its own errors surface first.
    return lsttn_conformal_intervals(calibration_actual, calibration_median, forecast, alpha);
}

}  // namespace ferrolinde::geo_st::lsttn
