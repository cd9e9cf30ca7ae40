/*
 * Chooses one intermittent method per series by holdout validation and stores that method's
 * refitted flat level. fit checks the frame, finds the shortest series history and derives one
 * holdout length from it for every series. select_series then scores each candidate's
 * training-part forecast against the held-out tail with intermittent_validation_loss, and refits
 * the winner on the whole series at horizon 1. The per-series states, the frame and the holdout
 * length form the fitted state that predict, metadata and intermittent_series_forecast read.
 * Before any fit, predict passes a null frame and the not-fitted text to predict_fitted_histories.
 */
#include "core/forecasting/intermittent/selection.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/intermittent/level_forecasters.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/predict_dispatch.hpp"

namespace ferrolinde::core {

namespace {

// The label used for the frame checks, the name of every prediction and the metadata's "model"
// entry.
constexpr std::string_view kModel = "intermittent_demand";

// The holdout length shared by every series, from the shortest history m.
std::uint64_t holdout_length(std::optional<std::uint64_t> window, std::uint64_t shortest) {
    // An explicit window must stay below the shortest history, so that every series keeps at least
    // one training row; for example, shortest 10 with window 10 is refused.
    if (window) {
        if (*window >= shortest) {
            throw_invalid_input(fmt::format("intermittent demand validation_window must be smaller than every series "
                                            "history; minimum history is {}, got {}",
                                            shortest, *window));
        }
        return *window;
    }
    // Without a window the holdout is 1 for histories under 5; otherwise it is a fifth of the
    // shortest, capped at 8 (shortest 23 gives 4, shortest 100 gives 8). fit guarantees shortest ≥
    // 2, so this default is always below it.
    if (shortest < 5) return 1;
    return std::min<std::uint64_t>(shortest / 5, 8);
}

// Exact comparison, so −0.0 counts as zero; an empty span counts as all zero.
bool all_zero(std::span<const double> values) {
    for (double value : values) {
        if (value != 0.0) return false;
    }
    return true;
}

IntermittentSeriesState select_series(std::span<const double> targets, std::uint64_t holdout,
                                      const IntermittentDemandConfig& config) {
    const std::size_t count = targets.size();
    std::size_t zeros = 0;
    // Counts zeros over the whole series, holdout included, not just the training part.
    for (double value : targets) zeros += value == 0.0 ? 1 : 0;
    const double zero_fraction = static_cast<double>(zeros) / static_cast<double>(count);
    // With an explicit window these lengths were already checked in holdout_length; the checks
    // here also cover direct calls.
    if (holdout == 0) throw_invalid_input("intermittent demand selection requires a non-empty training split and a real holdout");
    if (count <= holdout) throw_invalid_input("not enough history for intermittent demand validation");
    const std::span<const double> training = targets.first(count - holdout);
    const std::span<const double> actual = targets.last(holdout);

    std::vector<IntermittentMethod> candidates;
    // A training part with no demand gets only the zero method, because the Croston-family
    // estimates need at least one demand.
    if (all_zero(training)) {
        candidates = {IntermittentMethod::Zero};
    } else {
        candidates = {IntermittentMethod::Zero, IntermittentMethod::Tsb, IntermittentMethod::Sba,
                      IntermittentMethod::Croston};
        // ADIDA is tried only when the training part fills at least one bucket; with bucket_size
        // 7, a 6-row training part leaves four candidates.
        if (training.size() >= config.bucket_size) candidates.push_back(IntermittentMethod::Adida);
    }
    IntermittentMethod best = candidates.front();
    double best_loss = std::numeric_limits<double>::quiet_NaN();
    // The flag makes the first candidate win unconditionally, since every comparison against the
    // NaN starting loss is false.
    bool first = true;
    for (IntermittentMethod method : candidates) {
        const std::vector<double> forecast = intermittent_method_forecast(method, training, holdout, config);
        const double loss = intermittent_validation_loss(actual, forecast, config.objective);
        // A single non-finite loss aborts the whole fit; the method is not just skipped.
        if (!std::isfinite(loss)) {
            throw_invalid_input(fmt::format("intermittent demand method {} produced a non-finite validation loss",
                                            intermittent_method_name(method)));
        }
        // Ties go to the earlier method of IntermittentMethod, whatever the order of evaluation.
        if (first || loss < best_loss || (loss == best_loss && method < best)) {
            best = method;
            best_loss = loss;
            first = false;
        }
    }
    // The winner is refit on every row, holdout included; its one-value forecast becomes the
    // stored level. The stored validation_loss stays the holdout score.
    const std::vector<double> refit = intermittent_method_forecast(best, targets, 1, config);
    const double level = intermittent_fitted_level(refit, best, "intermittent demand method");
    return IntermittentSeriesState{level, best_loss, zero_fraction, best};
}

}  // namespace

IntermittentDemandForecaster IntermittentDemandForecaster::create(IntermittentDemandConfig config) {
    // Beta is checked even though only tsb uses it.
    check_unit_interval(config.alpha, "alpha");
    check_unit_interval(config.beta, "beta");
    if (config.bucket_size == 0) throw_invalid_input("intermittent demand ADIDA bucket_size must be positive");
    // Only zero is refused here; the upper bound needs the histories and is checked in fit.
    if (config.validation_window && *config.validation_window == 0) {
        throw_invalid_input("intermittent demand validation_window must be positive");
    }
    return IntermittentDemandForecaster(config);
}

void IntermittentDemandForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, kModel);
    check_intermittent_targets(frame);
    const std::vector<SeriesRows> series = frame.series();
    if (series.empty()) throw_invalid_input("intermittent demand selection requires at least one series");
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (const SeriesRows& one : series) shortest = std::min<std::uint64_t>(shortest, one.rows.size());
    // Two rows are the least that leave one training row beside a holdout of one.
    if (shortest < 2) {
        throw_invalid_input("intermittent demand selection requires at least two rows per series for a real holdout");
    }
    const std::uint64_t holdout = holdout_length(config_.validation_window, shortest);

    SeriesMap<IntermittentSeriesState> states;
    for (const SeriesRows& one : series) {
        // Checked before each series, so a long fit can be interrupted between series.
        base::check_interrupt();
        const std::vector<double> targets = series_targets(one.rows);
        states.emplace_hint(states.end(), std::string(one.series_id), select_series(targets, holdout, config_));
    }
    // The state is replaced only after every series succeeded, so a fit that throws leaves the
    // earlier state in place.
    state_ = IntermittentDemandState{frame, std::move(states), holdout};
}

ForecastResult IntermittentDemandForecaster::predict(std::uint64_t horizon) const {
    const ForecastFrame* frame = state_ ? &state_->frame : nullptr;
    return predict_fitted_histories(frame, horizon, kIntermittentDemandNotFitted,
                                    [&](const SeriesRows& series, std::uint64_t steps) {
                                        return intermittent_series_forecast(series, *state_, steps);
                                    });
}

std::vector<ForecastPrediction> intermittent_series_forecast(const SeriesRows& series,
                                                             const IntermittentDemandState& state,
                                                             std::uint64_t horizon) {
    if (series.rows.empty()) throw_invalid_input("empty series history");
    // Series are matched by id, so a series absent from the fitted frame cannot be predicted.
    const auto found = state.series.find(series.series_id);
    if (found == state.series.end()) {
        throw_invalid_input(fmt::format("missing intermittent fitted state for series {}", series.series_id));
    }
    // Step 1 lies one frequency step after the last observed row.
    const ForecastTimestamp anchor = series.rows.back().timestamp;
    const ForecastFrequency frequency = state.frame.frequency();
    return series_step_predictions(horizon, [&](std::uint64_t step) {
        // Every step carries the same level; the forecast is flat.
        return ForecastPrediction{std::string(series.series_id), advance_forecast_timestamp(anchor, frequency, step),
                                  step, std::string(kModel), found->second.level};
    });
}

json::Value IntermittentDemandForecaster::metadata() const {
    json::Value series;
    // Before a fit, "series" and "validation_window" are written as JSON null.
    if (state_) {
        json::Value::Array rows;
        rows.reserve(state_->series.size());
        for (const auto& [series_id, one] : state_->series) rows.push_back(intermittent_series_json(series_id, one));
        series = json::Value(std::move(rows));
    }
    return MetadataObject()
        .set("model", kModel)
        .set("alpha", config_.alpha)
        .set("beta", config_.beta)
        .set("bucket_size", config_.bucket_size)
        .set("objective", forecast_objective_name(config_.objective))
        .set("validation_window", state_ ? json::Value(state_->validation_window) : json::Value())
        .set("series", std::move(series))
        .build();
}

json::Value intermittent_series_json(std::string_view series_id, const IntermittentSeriesState& state) {
    return MetadataObject()
        .set("series_id", series_id)
        .set("method", intermittent_method_name(state.method))
        .set("level", state.level)
        .set("validation_loss", state.validation_loss)
        .set("zero_fraction", state.zero_fraction)
        .build();
}

double intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                    ForecastObjective objective) {
    if (actual.size() != forecast.size()) throw_invalid_input("intermittent validation length mismatch");
    const double count = static_cast<double>(actual.size());
    double squared = 0.0;
    double absolute_error = 0.0;
    double absolute_actual = 0.0;
    double absolute_forecast = 0.0;
    for (std::size_t index = 0; index < actual.size(); ++index) {
        const double error = forecast[index] - actual[index];
        squared += error * error;
        absolute_error += std::fabs(error);
        absolute_actual += std::fabs(actual[index]);
        absolute_forecast += std::fabs(forecast[index]);
    }
    const double rmse = std::sqrt(squared / count);
    // When every actual is zero, the sum of |forecast| is used instead, so the zero forecast
    // scores 0 and actual [0, 0] against forecast [1, 1] scores 2.
    const double wape = absolute_actual == 0.0 ? absolute_forecast : absolute_error / absolute_actual;
    switch (objective) {
        case ForecastObjective::Rmse:
            return rmse;
        case ForecastObjective::Wape:
            return wape;
        // For example, actual [2, 0, 4] with forecast [2, 2, 2]: rmse = √(8/3) ≈ 1.633, mean |y| =
        // 2, scaled ≈ 0.816, wape = 4/6 ≈ 0.667, loss ≈ 0.742.
        case ForecastObjective::RmseWape: {
            const double scale = absolute_actual / count;
            double scaled = 0.0;
            if (scale > 0.0) {
                scaled = rmse / scale;
            } else if (rmse != 0.0) {
                // With all actuals zero, a non-zero rmse is divided by 1e-12, a very large but
                // finite penalty; a zero rmse keeps scaled at 0.
                scaled = rmse / 1e-12;
            }
            return 0.5 * (scaled + wape);
        }
    }
    // Reached only for a value outside the three enumerators.
    return rmse;
}

}  // namespace ferrolinde::core
