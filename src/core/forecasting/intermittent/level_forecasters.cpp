/*
 * Fits and forecasts the croston, sba and tsb panel models. fit checks the frame and its targets,
 * runs the chosen method once per series for a single step, and keeps that step as the series'
 * level together with its last timestamp. predict replays each level at every requested step, with
 * timestamps advanced from that last one.
 */
#include "core/forecasting/intermittent/level_forecasters.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

void check_intermittent_targets(const ForecastFrame& frame) {
    const std::vector<ForecastRow>& rows = frame.rows();
    // Checking stops at the first bad row. Within a row, finiteness is tested first, so a NaN
    // reports as not finite (NaN < 0 is false anyway).
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!std::isfinite(rows[index].target)) {
            throw_invalid_input(fmt::format("intermittent demand target at row {} must be finite", index));
        }
        if (rows[index].target < 0.0) {
            throw_invalid_input(fmt::format("intermittent demand target at row {} must be non-negative", index));
        }
    }
}

double intermittent_fitted_level(const std::vector<double>& forecast, IntermittentMethod method,
                                 std::string_view empty_prefix) {
    const std::string_view name = intermittent_method_name(method);
    if (forecast.empty()) throw_invalid_input(fmt::format("{} {} returned no fitted forecast", empty_prefix, name));
    // fit asks for horizon 1, so this first value is the whole forecast that is kept.
    const double level = forecast.front();
    if (!std::isfinite(level) || level < 0.0) {
        throw_invalid_input(
            fmt::format("intermittent method {} produced an invalid fitted level {}", name, message_float_text(level)));
    }
    return level;
}

void IntermittentLevelForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    check_intermittent_targets(frame);
    IntermittentDemandConfig config;
    config.alpha = alpha_;
    // Without its own beta, as for croston and sba, beta follows alpha. The dispatch reads beta
    // only for tsb and bucket_size only for adida, so the bucket and objective set here do not
    // change these three methods.
    config.beta = beta_.value_or(alpha_);
    config.bucket_size = 7;
    config.objective = ForecastObjective::Wape;
    const std::vector<SeriesRows> series = frame.series();
    std::vector<IntermittentSeriesLevel> fitted =
        map_in_item_order<IntermittentSeriesLevel>(series.size(), [&](std::size_t index) {
            const std::vector<double> targets = series_targets(series[index].rows);
            const std::vector<double> forecast = intermittent_method_forecast(method_, targets, 1, config);
            // The last row's timestamp is the point that predict counts steps from.
            return IntermittentSeriesLevel{intermittent_fitted_level(forecast, method_, "intermittent method"),
                                           series[index].rows.back().timestamp};
        });
    SeriesMap<IntermittentSeriesLevel> levels;
    for (std::size_t index = 0; index < series.size(); ++index) {
        // Levels are inserted in frame.series() order, with an end hint.
        levels.emplace_hint(levels.end(), std::string(series[index].series_id), fitted[index]);
    }
    // fitted_ is assigned only after every series has fitted, so a fit that throws leaves the
    // previous state in place.
    fitted_ = IntermittentFittedState{frame.frequency(), std::move(levels)};
}

ForecastResult IntermittentLevelForecaster::predict(std::uint64_t horizon) const {
    const std::string_view model = name();
    check_predict_request(horizon, fitted_.has_value(), fmt::format("{} forecaster must be fitted", model));
    using Item = std::pair<std::string_view, const IntermittentSeriesLevel*>;
    std::vector<Item> series;
    series.reserve(fitted_->levels.size());
    // The pointers into fitted_->levels stay valid because predict is const and nothing changes
    // the map while it runs.
    for (const auto& [series_id, one] : fitted_->levels) series.emplace_back(series_id, &one);
    const ForecastFrequency frequency = fitted_->frequency;
    return predict_series_forecasts(std::span<const Item>(series), horizon, [&](const Item& item, std::uint64_t steps) {
        const IntermittentSeriesLevel& one = *item.second;
        return series_step_predictions(steps, [&](std::uint64_t step) {
            // Step s gets the last timestamp advanced by s periods and the same level. For
            // example, a daily series last seen on day d with level 2.5 forecasts 2.5 at d+1 …
            // d+H.
            return ForecastPrediction{std::string(item.first),
                                      advance_forecast_timestamp(one.last_timestamp, frequency, step), step,
                                      std::string(model), one.level};
        });
    });
}

json::Value IntermittentLevelForecaster::metadata() const {
    MetadataObject object;
    object.set("model", name()).set("alpha", alpha_);
    if (beta_) object.set("beta", *beta_);
    // series_count is null before a fit and the number of fitted series after one.
    object.set("series_count", fitted_ ? json::Value(fitted_->levels.size()) : json::Value());
    return object.build();
}

CrostonForecaster CrostonForecaster::create(double alpha) {
    check_unit_interval(alpha, "alpha");
    return CrostonForecaster(alpha);
}

SbaForecaster SbaForecaster::create(double alpha) {
    check_unit_interval(alpha, "alpha");
    return SbaForecaster(alpha);
}

TsbForecaster TsbForecaster::create(double alpha, double beta) {
    check_unit_interval(alpha, "alpha");
    check_unit_interval(beta, "beta");
    return TsbForecaster(alpha, beta);
}

}  // namespace ferrolinde::core
