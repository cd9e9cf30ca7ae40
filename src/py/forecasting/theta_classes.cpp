// ThetaForecaster and OptimizedThetaForecaster. Both take an optional seasonal adjustment; the
// optimized class picks θ and α from its grids on a held-out tail and reports an unfitted model
// before it looks at the horizon.

#include <optional>
#include <string>
#include <vector>

#include "core/forecasting/local/theta_forecasters.hpp"
#include "py/forecasting/local_family.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

core::ThetaForecaster make_theta(kit::Call& call) {
    const double theta = call.get("theta", kit::to_f64);
    const double alpha = call.get("alpha", kit::to_f64);
    const auto season_length = call.get("season_length", kit::optional(kit::to_u64));
    const auto seasonality = call.get("seasonality", kit::to_optional_str);
    const auto levels = call.get("prediction_interval_levels", to_interval_levels);
    check_interval_levels(levels);
    return core::ThetaForecaster::create(theta_seasonality_option(season_length, seasonality), theta, alpha);
}

core::OptimizedThetaForecaster make_optimized_theta(kit::Call& call) {
    auto theta_grid = call.get("theta_grid", kit::optional(kit::to_f64_list));
    auto alpha_grid = call.get("alpha_grid", kit::optional(kit::to_f64_list));
    const auto season_length = call.get("season_length", kit::optional(kit::to_u64));
    const auto seasonality = call.get("seasonality", kit::to_optional_str);
    const auto levels = call.get("prediction_interval_levels", to_interval_levels);
    check_interval_levels(levels);
    auto seasonal = theta_seasonality_option(season_length, seasonality);
    // An empty grid is the user's grid, refused by the model; only None means the default.
    return core::OptimizedThetaForecaster::create(
        theta_grid ? std::move(*theta_grid) : core::OptimizedThetaForecaster::default_theta_grid(),
        alpha_grid ? std::move(*alpha_grid) : core::OptimizedThetaForecaster::default_alpha_grid(), seasonal);
}

}  // namespace

void register_theta_classes(kit::ModuleBuilder& module) {
    module.add_class(forecaster_class<core::ThetaForecaster, make_theta>("ThetaForecaster"));
    module.add_class(forecaster_class<core::OptimizedThetaForecaster, make_optimized_theta>("OptimizedThetaForecaster"));
}

}  // namespace ferrolinde::py::forecasting
