// The output methods of PiecewiseLinearSeasonalForecaster: predict (for a horizon or at given
// timestamps) and the four JSON documents. Every call but history_components_json works on a copy of
// the model whose configuration carries the call's overrides (checked again as a whole), so the
// object never changes and concurrent calls do not see each other's inputs. Conversions, the copy
// and timestamp parsing run with the interpreter lock held; the model's work without it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/piecewise/documents.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "py/forecasting/piecewise_outputs.hpp"
#include "py/forecasting/piecewise_rows.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Model = core::PiecewiseLinearSeasonalForecaster;

// The per-call replacements a method accepts, converted in the order of its signature.
core::PiecewisePredictionOverrides future_input_overrides(kit::Call& call) {
    // Only the two future-regressor fields are filled here; each converter is wrapped in
    // kit::optional, so each field holds an optional value rather than a required one.
    core::PiecewisePredictionOverrides overrides;
    overrides.future_regressors = call.get("future_regressors", kit::optional(to_future_table));
    overrides.future_regressors_by_series =
        call.get("future_regressors_by_series", kit::optional(to_series_future_tables));
    return overrides;
}

// Kept apart from future_input_overrides so each caller can convert its own arguments in between,
// in its signature order; predict, for example, reads interval levels and the sample count before
// the trend adjustments.
void convert_trend_adjustments(kit::Call& call, core::PiecewisePredictionOverrides& overrides) {
    overrides.trend_adjustments = call.get("trend_adjustments", kit::optional(to_step_map));
    overrides.trend_adjustments_by_series = call.get("trend_adjustments_by_series", kit::optional(to_series_step_maps));
}

// A deep copy of the model with the overrides in place (the configuration checked again).
Model configured_copy(const Model& model, const core::PiecewisePredictionOverrides& overrides) {
    // Copying first leaves the caller's model untouched, because apply_prediction_overrides
    // changes only the copy.
    Model copy = model;
    copy.apply_prediction_overrides(overrides);
    return copy;
}

// For example, 3 timestamps for horizon 4 raises ValueError, and the message shows both numbers.
void check_future_timestamps_length(std::size_t count, std::uint64_t horizon) {
    if (count != horizon) {
        kit::throw_value_error(
            fmt::format("future_timestamps length must match horizon; got {} timestamps for horizon {}", count, horizon));
    }
}

// timestamps is taken by value and moved into the model call, so the built per-series map is
// handed on rather than copied again.
kit::Owned predict_at(const Model& model, core::PiecewiseTimestampsBySeries timestamps) {
    core::ForecastResult result =
        kit::without_gil([&] { return model.predict_at_timestamps(std::move(timestamps)); });
    return kit::wrap(std::move(result));
}

}  // namespace

// Reads every argument before any check, so conversion errors surface first. Then it validates the
// interval levels and builds the configured copy. Finally it takes one of three paths: the shared
// future_timestamps, the per-series future_timestamps_by_series, or a plain forecast for horizon
// steps.
kit::Owned piecewise_predict(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    core::PiecewisePredictionOverrides overrides = future_input_overrides(call);
    overrides.interval_levels = call.get("prediction_interval_levels", kit::optional(kit::to_f64_list));
    overrides.uncertainty_samples = call.get("uncertainty_samples", kit::optional(kit::to_u64));
    convert_trend_adjustments(call, overrides);
    const auto future_timestamps = call.get("future_timestamps", kit::optional(kit::to_str_list));
    const auto future_timestamps_by_series = call.get(
        "future_timestamps_by_series", kit::optional([](kit::Borrowed object) {
            return name_map(kit::dict_of(kit::to_str, kit::to_str_list)(object));
        }));

    // Checked before the copy, so bad levels fail without copying the model.
    check_interval_levels(overrides.interval_levels);
    const Model copy = configured_copy(model, overrides);

    if (future_timestamps) {
        // Passing both timestamp arguments is refused only after both are converted and the copy
        // is built.
        if (future_timestamps_by_series) {
            kit::throw_value_error("pass either future_timestamps or future_timestamps_by_series, not both");
        }
        // Parsed once, then length-checked; for example, horizon 7 needs exactly 7 timestamp
        // texts.
        std::vector<core::ForecastTimestamp> timestamps = piecewise_timestamps(*future_timestamps);
        check_future_timestamps_length(timestamps.size(), horizon);
        core::PiecewiseTimestampsBySeries by_series;
        // Every fitted series, in fitted_series_ids order, gets its own copy of the same
        // timestamps; ids and vectors are moved from the copies list into the map.
        for (auto& [series_id, copies] : series_timestamp_copies(copy.fitted_series_ids(), timestamps)) {
            by_series.emplace(std::move(series_id), std::move(copies));
        }
        return predict_at(copy, std::move(by_series));
    }
    if (future_timestamps_by_series) {
        core::PiecewiseTimestampsBySeries by_series;
        // Each series' list is parsed and checked against horizon on its own; the first series
        // that fails stops the loop with its error.
        for (const auto& [series_id, texts] : *future_timestamps_by_series) {
            std::vector<core::ForecastTimestamp> timestamps = piecewise_timestamps(texts);
            check_future_timestamps_length(timestamps.size(), horizon);
            by_series.emplace(series_id, std::move(timestamps));
        }
        return predict_at(copy, std::move(by_series));
    }
    // With neither timestamp argument, the copy forecasts the next horizon steps without the lock.
    core::ForecastResult result = kit::without_gil([&] { return copy.predict(horizon); });
    return kit::wrap(std::move(result));
}

// Like predict without interval levels or timestamps: it applies future inputs, the sample count
// and trend adjustments, then writes the samples document for horizon steps.
kit::Owned piecewise_samples_json(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    core::PiecewisePredictionOverrides overrides = future_input_overrides(call);
    overrides.uncertainty_samples = call.get("uncertainty_samples", kit::optional(kit::to_u64));
    convert_trend_adjustments(call, overrides);
    const Model copy = configured_copy(model, overrides);
    std::string text = kit::without_gil([&] { return core::piecewise_samples_json(copy, horizon); });
    return kit::to_py(text);
}

kit::Owned piecewise_quantiles_json(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const auto quantile_levels = call.get("quantile_levels", kit::optional(kit::to_f64_list));
    core::PiecewisePredictionOverrides overrides = future_input_overrides(call);
    overrides.uncertainty_samples = call.get("uncertainty_samples", kit::optional(kit::to_u64));
    convert_trend_adjustments(call, overrides);
    // Quantile levels go through the same check as interval levels; they are stored in the
    // overrides and also passed straight to the document writer.
    check_interval_levels(quantile_levels);
    overrides.quantile_levels = quantile_levels;
    const Model copy = configured_copy(model, overrides);
    std::string text = kit::without_gil([&] { return core::piecewise_quantiles_json(copy, horizon, quantile_levels); });
    return kit::to_py(text);
}

// Takes no sample-count or level overrides, only future inputs and trend adjustments.
kit::Owned piecewise_components_json(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    core::PiecewisePredictionOverrides overrides = future_input_overrides(call);
    convert_trend_adjustments(call, overrides);
    const Model copy = configured_copy(model, overrides);
    std::string text = kit::without_gil([&] { return core::piecewise_components_json(copy, horizon); });
    return kit::to_py(text);
}

kit::Owned piecewise_history_components_json(const Model& model) {
    // Reads no call arguments and works on the model itself, not a copy, since there are no
    // overrides to apply.
    std::string text = kit::without_gil([&] { return core::piecewise_history_components_json(model); });
    return kit::to_py(text);
}

}  // namespace ferrolinde::py::forecasting
