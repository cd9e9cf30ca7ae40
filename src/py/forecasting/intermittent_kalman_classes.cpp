// The intermittent-demand classes (CrostonForecaster, SbaForecaster, TsbForecaster) and the Kalman
// classes (KalmanForecaster, LocalLevelKalmanForecaster, AutoKalmanForecaster,
// AutoLocalLevelKalmanForecaster). Each follows the common pattern of the statistical classes; the
// model's validating constructor makes every option check, and the automatic classes put the
// default grid in place of a grid given as None.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/forecasting/intermittent/level_forecasters.hpp"
#include "core/forecasting/local/auto_kalman_forecasters.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"
#include "py/families.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// Croston takes a single alpha, passed straight to the model's create, which makes the option
// checks.
core::CrostonForecaster make_croston(kit::Call& call) {
    return core::CrostonForecaster::create(call.get("alpha", kit::to_f64));
}

// SBA takes the same single alpha as Croston.
core::SbaForecaster make_sba(kit::Call& call) { return core::SbaForecaster::create(call.get("alpha", kit::to_f64)); }

// alpha is read before beta, so a bad alpha is reported first.
core::TsbForecaster make_tsb(kit::Call& call) {
    const double alpha = call.get("alpha", kit::to_f64);
    const double beta = call.get("beta", kit::to_f64);
    return core::TsbForecaster::create(alpha, beta);
}

// The three variances are read in parameter order and handed to create in the same order: level,
// trend, observation.
core::KalmanForecaster make_kalman(kit::Call& call) {
    const double level = call.get("level_process_variance", kit::to_f64);
    const double trend = call.get("trend_process_variance", kit::to_f64);
    const double observation = call.get("observation_variance", kit::to_f64);
    return core::KalmanForecaster::create(level, trend, observation);
}

// The local-level variant has no trend variance, only level and observation.
core::LocalLevelKalmanForecaster make_local_level_kalman(kit::Call& call) {
    const double level = call.get("level_process_variance", kit::to_f64);
    const double observation = call.get("observation_variance", kit::to_f64);
    return core::LocalLevelKalmanForecaster::create(level, observation);
}

using Grid = std::optional<std::vector<double>>;

// The named keyword may be None or a list of floats; None comes back as an empty optional.
Grid grid_argument(kit::Call& call, const char* name) { return call.get(name, kit::optional(kit::to_f64_list)); }

// An empty grid is the caller's grid, refused by the model; only None means the default.
std::vector<double> or_default(Grid grid, std::vector<double> (*make_default)()) {
    // Moves out a grid that was given, so [] stays [] and is later refused by the model; only None
    // calls make_default for a fresh default grid.
    return grid ? std::move(*grid) : make_default();
}

core::AutoKalmanForecaster make_auto_kalman(kit::Call& call) {
    Grid level = grid_argument(call, "level_process_variance_grid");
    Grid trend = grid_argument(call, "trend_process_variance_grid");
    Grid observation = grid_argument(call, "observation_variance_grid");
    // validation_window stays optional and is passed through as given.
    const auto window = call.get("validation_window", kit::optional(kit::to_u64));
    using Auto = core::AutoKalmanForecaster;
    // Each grid falls back to its default on its own, so a caller may override just one, e.g. only
    // observation_variance_grid.
    return Auto::create(or_default(std::move(level), &Auto::default_level_grid),
                        or_default(std::move(trend), &Auto::default_trend_grid),
                        or_default(std::move(observation), &Auto::default_observation_grid), window);
}

core::AutoLocalLevelKalmanForecaster make_auto_local_level_kalman(kit::Call& call) {
    Grid level = grid_argument(call, "level_process_variance_grid");
    Grid observation = grid_argument(call, "observation_variance_grid");
    const auto window = call.get("validation_window", kit::optional(kit::to_u64));
    using Auto = core::AutoKalmanForecaster;
    return core::AutoLocalLevelKalmanForecaster::create(
        or_default(std::move(level), &Auto::default_level_grid),
        or_default(std::move(observation), &Auto::default_observation_grid), window);
}

}  // namespace

}  // namespace ferrolinde::py::forecasting

namespace ferrolinde::py {

void register_intermittent_kalman_forecasting(kit::ModuleBuilder& module) {
    using namespace forecasting;
    // Each class is built by forecaster_class from its model type and maker, and the classes are
    // registered in the order listed.
    module.add_class(forecaster_class<core::CrostonForecaster, make_croston>("CrostonForecaster"));
    module.add_class(forecaster_class<core::SbaForecaster, make_sba>("SbaForecaster"));
    module.add_class(forecaster_class<core::TsbForecaster, make_tsb>("TsbForecaster"));
    module.add_class(forecaster_class<core::KalmanForecaster, make_kalman>("KalmanForecaster"));
    module.add_class(
        forecaster_class<core::LocalLevelKalmanForecaster, make_local_level_kalman>("LocalLevelKalmanForecaster"));
    module.add_class(forecaster_class<core::AutoKalmanForecaster, make_auto_kalman>("AutoKalmanForecaster"));
    module.add_class(forecaster_class<core::AutoLocalLevelKalmanForecaster, make_auto_local_level_kalman>(
        "AutoLocalLevelKalmanForecaster"));
}

}  // namespace ferrolinde::py
