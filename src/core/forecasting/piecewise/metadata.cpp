// The metadata object of the piecewise model: every configuration field under its own name (enums
// as lower-case texts, absent options as null, timestamps to the whole second), the model key, and
// the root mean square of all in-sample residuals once fitted.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"

namespace ferrolinde::core {

namespace {

// An absent option becomes JSON null rather than being left out, so the key is still written.
json::Value optional_number(const std::optional<double>& value) { return value ? json::Value(*value) : json::Value(); }

json::Value optional_text(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }

// Keeps the values in their order; an empty vector gives an empty array, not null.
json::Value numbers(const std::vector<double>& values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (double value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

// Used for event timestamps; changepoint timestamps go through format_forecast_timestamp_fold
// instead.
json::Value timestamp_text(ForecastTimestamp timestamp) { return json::Value(format_forecast_timestamp_seconds(timestamp)); }

// Turns any key-value map into a JSON object, converting each value with `convert`; keys are
// copied into std::string so string_view keys also work, and insert_or_assign lets a repeated key
// overwrite the earlier one.
template <class Map, class Convert>
json::Value object_of(const Map& map, Convert&& convert) {
    json::Value::Object object;
    for (const auto& [key, value] : map) object.insert_or_assign(std::string(key), convert(value));
    return json::Value(std::move(object));
}

// Step keys are integers, so they become decimal text to serve as JSON object keys, e.g. {3: 1.1}
// becomes {"3": 1.1}.
json::Value step_object(const PiecewiseStepMultipliers& map) {
    json::Value::Object object;
    for (const auto& [step, multiplier] : map) object.insert_or_assign(std::to_string(step), json::Value(multiplier));
    return json::Value(std::move(object));
}

// A seasonality without its own mode reports null here, not the model's component_mode.
json::Value seasonality_object(const PiecewiseLinearSeasonality& seasonality) {
    return MetadataObject()
        .set("condition_name", optional_text(seasonality.condition_name))
        .set("fourier_order", json::Value(seasonality.fourier_order))
        .set("l2_regularization", optional_number(seasonality.l2_regularization))
        .set("mode", seasonality.mode ? json::Value(piecewise_component_mode_text(*seasonality.mode)) : json::Value())
        .set("name", json::Value(seasonality.name))
        .set("period_days", json::Value(seasonality.period_days))
        .build();
}

// An event reports its window bounds, name and timestamp.
json::Value event_object(const PiecewiseLinearEvent& event) {
    return MetadataObject()
        .set("lower_window", json::Value(event.lower_window))
        .set("name", json::Value(event.name))
        .set("timestamp", timestamp_text(event.timestamp))
        .set("upper_window", json::Value(event.upper_window))
        .build();
}

// sqrt(Σ r² / n) over every series' residuals; per-series sums run on the pool and are added in
// series order, so the value does not depend on the number of workers.
json::Value residual_rmse(const std::optional<FittedPiecewiseLinearSeasonalState>& fitted) {
    if (!fitted) return json::Value();
    // Pointers into the map fix the series order of the map's iteration, so task index i always
    // refers to the same series.
    std::vector<const FittedPiecewiseLinearSeasonalSeries*> series;
    series.reserve(fitted->series.size());
    for (const auto& [id, one] : fitted->series) series.push_back(&one);
    struct Sum {
        std::uint64_t count = 0;
        double squares = 0.0;
    };
    // Results come back indexed by series, so the serial sum below adds them in series order
    // whatever the scheduling.
    const std::vector<Sum> sums = base::parallel_map<Sum>(series.size(), 1, [&](std::size_t index) {
        Sum sum;
        for (double residual : series[index]->residuals) sum.squares += residual * residual;
        sum.count = series[index]->residuals.size();
        return sum;
    });
    Sum total;
    // Counts add as unsigned 64-bit integers and squares as doubles, one series after another.
    for (const Sum& sum : sums) {
        total.count += sum.count;
        total.squares += sum.squares;
    }
    // A fitted state without residuals reports 0.0 instead of dividing 0 by 0; e.g. residuals {1,
    // -1} and {2} give sqrt((1 + 1 + 4) / 3) = sqrt(2) ≈ 1.414.
    return json::Value(total.count == 0 ? 0.0 : std::sqrt(total.squares / static_cast<double>(total.count)));
}

}  // namespace

// Builds the list-valued fields into arrays first, then sets every key on one MetadataObject,
// written in ASCII key order.
json::Value PiecewiseLinearSeasonalForecaster::metadata() const {
    const PiecewiseLinearSeasonalConfig& c = state_.config;
    json::Value::Array seasonalities;
    // Custom seasonalities keep their configured order in the array.
    for (const PiecewiseLinearSeasonality& seasonality : c.custom_seasonalities) {
        seasonalities.push_back(seasonality_object(seasonality));
    }
    json::Value::Array events;
    for (const PiecewiseLinearEvent& event : c.events) events.push_back(event_object(event));
    std::vector<std::string> changepoint_texts;
    // All changepoint timestamps are formatted to text in one call, then copied into a JSON array
    // of strings.
    format_forecast_timestamp_fold(c.changepoint_timestamps, changepoint_texts);
    json::Value::Array changepoint_timestamps(changepoint_texts.begin(), changepoint_texts.end());
    json::Value::Array regressors;
    for (const std::string& name : c.extra_regressors) regressors.emplace_back(name);
    // Small converters passed to object_of for the map-valued fields.
    auto number = [](double value) { return json::Value(value); };
    auto mode_text = [](PiecewiseLinearComponentMode mode) { return json::Value(piecewise_component_mode_text(mode)); };
    // A future-regressor table maps each regressor name to its list of future values, written as
    // an array of numbers.
    auto future_table = [](const PiecewiseFutureRegressors& table) { return object_of(table, numbers); };

    // residual_rmse is the only value taken from the fitted state, so an unfitted model reports
    // the same keys with residual_rmse null; monotonic constraint signs are written as plain JSON
    // numbers.
    return MetadataObject()
        .set("auto_daily_seasonality", json::Value(c.auto_daily_seasonality))
        .set("auto_weekly_seasonality", json::Value(c.auto_weekly_seasonality))
        .set("auto_yearly_seasonality", json::Value(c.auto_yearly_seasonality))
        .set("cap", optional_number(c.cap))
        .set("cap_regressor", optional_text(c.cap_regressor))
        .set("changepoint_l1_regularization", json::Value(c.changepoint_l1_regularization))
        .set("changepoint_l2_regularization", json::Value(c.changepoint_l2_regularization))
        .set("changepoint_range", json::Value(c.changepoint_range))
        .set("changepoint_timestamps", json::Value(std::move(changepoint_timestamps)))
        .set("changepoints", json::Value(c.changepoints))
        .set("coefficient_uncertainty_scale", json::Value(c.coefficient_uncertainty_scale))
        .set("component_mode", mode_text(c.component_mode))
        .set("custom_seasonalities", json::Value(std::move(seasonalities)))
        .set("daily_fourier_order", json::Value(c.daily_fourier_order))
        .set("daily_l2_regularization", optional_number(c.daily_l2_regularization))
        .set("event_l2_regularization", json::Value(c.event_l2_regularization))
        .set("event_l2_regularization_by_name", object_of(c.event_l2_regularization_by_name, number))
        .set("event_mode", c.event_mode ? mode_text(*c.event_mode) : json::Value())
        .set("events", json::Value(std::move(events)))
        .set("extra_regressor_monotonic_constraints",
             object_of(c.extra_regressor_monotonic_constraints, [](std::int8_t sign) { return json::Value(sign); }))
        .set("extra_regressors", json::Value(std::move(regressors)))
        .set("fit_loss", json::Value(piecewise_fit_loss_text(c.fit_loss)))
        .set("floor", json::Value(c.floor))
        .set("floor_regressor", optional_text(c.floor_regressor))
        .set("future_regressors", future_table(c.future_regressors))
        .set("future_regressors_by_series", object_of(c.future_regressors_by_series, future_table))
        .set("growth", json::Value(piecewise_growth_text(c.growth)))
        .set("huber_delta", json::Value(c.huber_delta))
        .set("interval_levels", numbers(c.interval_levels))
        .set("irls_iterations", json::Value(c.irls_iterations))
        .set("model", json::Value(kPiecewiseModelKey))
        .set("quantile_levels", numbers(c.quantile_levels))
        .set("regressor_l2_regularization", json::Value(c.regressor_l2_regularization))
        .set("regressor_l2_regularization_by_name", object_of(c.regressor_l2_regularization_by_name, number))
        .set("regressor_modes", object_of(c.regressor_modes, mode_text))
        .set("regressor_standardization", json::Value(piecewise_regressor_standardization_text(c.regressor_standardization)))
        .set("residual_rmse", residual_rmse(state_.fitted))
        .set("residual_shock_decay", json::Value(c.residual_shock_decay))
        .set("residual_shock_scale", json::Value(c.residual_shock_scale))
        .set("residual_shock_window", json::Value(c.residual_shock_window))
        .set("seasonality_l2_regularization", json::Value(c.seasonality_l2_regularization))
        .set("trend_adjustments", step_object(c.trend_adjustments))
        .set("trend_adjustments_by_series", object_of(c.trend_adjustments_by_series, step_object))
        .set("trend_uncertainty_policy", json::Value(piecewise_trend_uncertainty_policy_text(c.trend_uncertainty_policy)))
        .set("trend_uncertainty_scale", json::Value(c.trend_uncertainty_scale))
        .set("uncertainty_samples", json::Value(c.uncertainty_samples))
        .set("uncertainty_seed", json::Value(c.uncertainty_seed))
        .set("weekly_fourier_order", json::Value(c.weekly_fourier_order))
        .set("weekly_l2_regularization", optional_number(c.weekly_l2_regularization))
        .set("yearly_fourier_order", json::Value(c.yearly_fourier_order))
        .set("yearly_l2_regularization", optional_number(c.yearly_l2_regularization))
        .build();
}

}  // namespace ferrolinde::core
