#include "core/forecasting/intermittent/level_forecasters.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

void check_intermittent_targets(const ForecastFrame& frame) {
    const std::vector<ForecastRow>& rows = frame.rows();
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
    config.beta = beta_.value_or(alpha_);
    config.bucket_size = 7;
    config.objective = ForecastObjective::Wape;
    SeriesMap<double> levels;
    for (const SeriesRows& series : frame.series()) {
        const std::vector<double> targets = series_targets(series.rows);
        const std::vector<double> forecast = intermittent_method_forecast(method_, targets, 1, config);
        levels.emplace_hint(levels.end(), std::string(series.series_id),
                            intermittent_fitted_level(forecast, method_, "intermittent method"));
    }
    fitted_ = IntermittentFittedState{frame, std::move(levels)};
}

ForecastResult IntermittentLevelForecaster::predict(std::uint64_t horizon) const {
    const std::string_view model = name();
    const std::string unfitted = fmt::format("{} forecaster must be fitted", model);
    const ForecastFrame* frame = fitted_ ? &fitted_->frame : nullptr;
    return predict_fitted_histories(frame, horizon, unfitted, [&](const SeriesRows& series, std::uint64_t steps) {
        if (series.rows.empty()) throw_invalid_input("empty series history");
        const auto level = fitted_->levels.find(series.series_id);
        if (level == fitted_->levels.end()) {
            throw_invalid_input(fmt::format("missing intermittent fitted level for series {}", series.series_id));
        }
        const ForecastTimestamp anchor = series.rows.back().timestamp;
        return series_step_predictions(steps, [&](std::uint64_t step) {
            return ForecastPrediction{std::string(series.series_id),
                                      advance_forecast_timestamp(anchor, frame->frequency(), step), step,
                                      std::string(model), level->second};
        });
    });
}

json::Value IntermittentLevelForecaster::metadata() const {
    MetadataObject object;
    object.set("model", name()).set("alpha", alpha_);
    if (beta_) object.set("beta", *beta_);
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
