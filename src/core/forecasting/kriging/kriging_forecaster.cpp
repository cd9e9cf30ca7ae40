/*
 * Forecaster built around the shared leave-one-out kriging. create() validates the configuration,
 * the backend name and the coordinates once. fit() checks the panel and records, per series, the
 * target of its last history row. predict() turns those targets into one observation per series,
 * kriges each from the others and repeats the result over the horizon. State passes from fit() to
 * predict() only through fitted_, which predict() reads without changing, and metadata() extends
 * the object built by kriging_config_metadata() with backend, model, series count and target
 * policy.
 */
#include "core/forecasting/kriging/kriging_forecaster.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/leave_one_out.hpp"
#include "core/forecasting/kriging/spatial_residuals.hpp"
#include "core/forecasting/kriging/system.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/piecewise/kriging_support.hpp"

namespace ferrolinde::core {

json::Value::Object kriging_config_metadata(const OrdinaryKrigingConfig& config) {
    json::Value::Object object;
    object.insert_or_assign("anisotropy_angle_degrees", json::Value(config.anisotropy_angle_degrees));
    object.insert_or_assign("anisotropy_scaling", json::Value(config.anisotropy_scaling));
    object.insert_or_assign("drift", json::Value(kriging_drift_name(config.drift)));
    // An unset option is written as a default-constructed json::Value rather than left out, so
    // both option keys are always present.
    object.insert_or_assign("max_distance", config.max_distance ? json::Value(*config.max_distance) : json::Value());
    object.insert_or_assign("max_neighbors", config.max_neighbors ? json::Value(*config.max_neighbors) : json::Value());
    object.insert_or_assign("min_neighbors", json::Value(config.min_neighbors));
    object.insert_or_assign("nugget", json::Value(config.nugget));
    object.insert_or_assign("range", json::Value(config.range));
    object.insert_or_assign("sill", json::Value(config.sill));
    object.insert_or_assign("variogram_model", json::Value(variogram_model_name(config.variogram_model)));
    return object;
}

void check_observed_targets(const ForecastFrame& frame, std::string_view model) {
    for (const ForecastRow& row : frame.rows()) {
        // A NaN target marks a missing row; the first one found refuses the whole frame.
        if (std::isnan(row.target)) {
            throw_invalid_input(fmt::format("{} requires observed finite targets; drop missing target rows or use a "
                                            "model that supports allow_missing_targets",
                                            model));
        }
    }
}

KrigingForecaster KrigingForecaster::create(KrigingCoordinates coordinates, const OrdinaryKrigingConfig& config,
                                            std::string_view backend) {
    // The checks run in this order: configuration, then backend name, then coordinates. A bad
    // configuration is therefore reported even when the coordinates are empty.
    OrdinaryKrigingConfig valid = config.validate();
    accelerator::BackendSelection selection = select_kriging_backend(backend);
    if (coordinates.empty()) throw_invalid_input("kriging coordinates must not be empty");
    // The map iterates in ascending id order, so the reported series is the smallest id with a
    // non-finite coordinate.
    for (const auto& [series_id, point] : coordinates) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
            throw_invalid_input(fmt::format("kriging coordinate for series {} must be finite", series_id));
        }
    }
    return KrigingForecaster(std::move(coordinates), std::move(valid), std::move(selection));
}

void KrigingForecaster::fit(const ForecastFrame& frame) {
    check_observed_targets(frame, kKrigingModelKey);
    check_common_panel_cutoff(frame, kKrigingModelKey);
    const FittedLocalState state = FittedLocalState::create(frame, frame.rows());
    // Built in a local and moved into fitted_ only after every series has passed, so any throw
    // below leaves the earlier fit in place.
    Fitted fitted{state.frame, {}};
    for (const auto& [series_id, rows] : state.history_by_series) {
        // Every fitted series needs a coordinate; coordinates of series absent from the frame are
        // not checked here.
        if (!coordinates_.contains(series_id)) {
            throw_invalid_input(fmt::format("missing kriging coordinate for series {}", series_id));
        }
        if (rows.empty()) throw_invalid_input("empty series history");
        fitted.last_target_by_series.emplace(series_id, rows.back().target);
    }
    fitted_ = std::move(fitted);
}

ForecastResult KrigingForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(horizon, fitted_.has_value());
    const std::vector<KrigingObservation> observations =
        kriging_forecast_observations(fitted_->last_target_by_series, coordinates_);
    std::vector<std::string_view> series_ids;
    series_ids.reserve(observations.size());
    for (const auto& [series_id, target] : fitted_->last_target_by_series) series_ids.push_back(series_id);
    // Leave-one-out refuses fewer than two observations, so a panel with a single series fails
    // here. kriged[index] is paired with series_ids[index], both taken from the ascending map,
    // which relies on kriging_forecast_observations keeping that order.
    const std::vector<KrigingPrediction> kriged = ordinary_kriging_leave_one_out(observations, config_, backend_.selected);
    forecast_row_count_of<ForecastPrediction>(series_ids.size(), horizon);
    // One task per series (grain 1). The string_views point into the keys of fitted_'s map, which
    // this const call leaves untouched.
    auto per_series = base::parallel_map<std::vector<ForecastPrediction>>(series_ids.size(), 1, [&](std::size_t index) {
        base::check_interrupt();
        return kriging_series_forecast(fitted_->frame, horizon, series_ids[index], kriged[index].mean);
    });
    return ForecastResult::from_predictions(collect_forecast_predictions(std::move(per_series)));
}

json::Value KrigingForecaster::metadata() const {
    json::Value::Object object = kriging_config_metadata(config_);
    object.insert_or_assign("backend", backend_selection_to_json_value(backend_));
    object.insert_or_assign("model", json::Value(kKrigingModelKey));
    // Counts the coordinates given to create(), which may be more than the fitted series.
    object.insert_or_assign("series_count", json::Value(static_cast<std::uint64_t>(coordinates_.size())));
    object.insert_or_assign("target_policy", json::Value("leave_one_series_out"));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
