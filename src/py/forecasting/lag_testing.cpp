// Test-only entries over the lag feature rows: the training rows of a frame and the prediction row
// of one series at one timestamp, under the full option set (absent lists empty, trend_features
// off by default).

#include <string>
#include <vector>

#include "core/forecasting/lag_features/rows.hpp"
#include "core/forecasting/timestamp.hpp"
#include "py/forecasting/lag_family.hpp"
#include "py/forecasting/lag_options.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// Keyword tail appended to both entries' own parameters in register_lag_testing, so training rows
// and prediction rows are built from one option set through layout_from.
constexpr const char* kOptionParameters =
    "lags=None, rolling_windows=None, partial_rolling_mean_windows=None, rolling_std_windows=None, "
    "rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, difference_lags=None, "
    "rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, "
    "covariate_calendar_interactions=False, calendar_features=False, rich_calendar_features=False, "
    "elapsed_calendar_features=False, elapsed_calendar_periods=None, trend_features=False";

// Builds the feature layout both entries share. The full option set is read first, then
// trend_features is read on its own and overwrites that field, and the config is completed with a
// default-constructed LagDefaults.
core::LagFeatureLayout layout_from(kit::Call& call) {
    FullLagOptions options = full_lag_options(call);
    options.trend_features = call.get("trend_features", kit::to_bool);
    return core::LagFeatureLayout::build(full_lag_feature_config(options, LagDefaults{}));
}

// (feature names, [(series_id, timestamp, target, features)]).
kit::Owned lag_training_rows(kit::Call& call) {
    // Held as a shared handle so the frame stays alive while the interpreter lock is released
    // below.
    kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const core::LagFeatureLayout layout = layout_from(call);
    // Only the row building runs without the interpreter lock; turning rows into Python tuples
    // needs the lock, so it happens after the section returns.
    const auto rows = kit::without_gil([&] { return core::build_lag_training_rows(layout, *frame); });
    std::vector<kit::Owned> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        // Each row becomes a four-tuple whose timestamp is written back as text by
        // format_forecast_timestamp.
        items.push_back(kit::to_py_tuple(row.series_id, core::format_forecast_timestamp(row.timestamp), row.target,
                                         row.features));
    }
    // The names come from the same layout that built the rows, and they are paired with the list
    // of row tuples.
    return kit::to_py_tuple(layout.feature_names(), items);
}

// The features of `series_id` at `timestamp` over that series' rows of `frame`.
kit::Owned lag_prediction_row(kit::Call& call) {
    kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const std::string series_id = call.get("series_id", kit::to_str);
    const std::string timestamp = call.get("timestamp", kit::to_str);
    // None and an empty dict differ here: None passes no covariates at all, while an empty dict
    // passes a pointer to an empty map.
    const auto known = call.get("known_covariates", kit::optional(kit::dict_of(kit::to_str, kit::to_f64)));
    const core::LagFeatureLayout layout = layout_from(call);
    std::vector<core::ForecastRow> history;
    // The series' rows are copied out of the frame by value, because lag_feature_row takes a
    // vector of rows rather than the pointers rows_for_series yields.
    for (const core::ForecastRow* row : frame->rows_for_series(series_id)) history.push_back(*row);
    core::Covariates covariates;
    if (known) covariates.insert(known->begin(), known->end());
    // The timestamp is parsed only after the options and history are gathered, so a bad option is
    // reported before a bad timestamp.
    const core::ForecastTimestamp target = core::parse_forecast_timestamp(timestamp);
    return kit::to_py(core::lag_feature_row(layout, series_id, history, target, known ? &covariates : nullptr));
}

}  // namespace

void register_lag_testing(kit::ModuleBuilder& module) {
    // Each entry's signature is its own leading parameters followed by the shared option keywords.
    module.function<lag_training_rows>("lag_training_rows", std::string("frame, ") + kOptionParameters);
    module.function<lag_prediction_row>("lag_prediction_row", std::string("frame, series_id, timestamp, known_covariates=None, ") +
                                                                  kOptionParameters);
}

}  // namespace ferrolinde::py::forecasting
