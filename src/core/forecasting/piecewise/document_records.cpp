/*
 * Builds the records of four piecewise documents for one fitted series at a time: future sample
 * draws, future quantiles, future component breakdowns and in-sample history rows. Each record
 * goes into a sink through a column table that maps record fields to cells. The three future loops
 * share for_each_future_step, which walks steps 1..horizon from the series' anchor and passes each
 * step its timestamp text, step number and elapsed days. Each loop keeps one
 * PiecewisePointEvaluator for the whole series, and the components are decomposed from that
 * evaluator's row as left by its latest evaluate call. The templates are explicitly instantiated
 * at the end for the text and value sinks.
 */
#include "core/forecasting/piecewise/document_records.hpp"

#include <cmath>
#include <fmt/format.h>
#include <string>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/piecewise/components.hpp"
#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/series_predictions.hpp"
#include "core/forecasting/piecewise/uncertainty.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core::piecewise_documents {

namespace {

template <class Record>
using Cells = Cell (*)(const Record&);

// Written into the component_scale column of component and history records:
// "logistic_linear_predictor" under logistic growth, "prediction" under any other growth.
std::string_view component_scale_text(const PiecewiseLinearSeasonalConfig& config) {
    return config.growth == PiecewiseLinearGrowth::Logistic ? "logistic_linear_predictor" : "prediction";
}

// step_body(timestamp text, step, t, timestamp) for steps 1..horizon from the series' anchor.
template <class StepBody>
void for_each_future_step(const FittedPiecewiseLinearSeasonalState& state, std::string_view series_id,
                          const FittedPiecewiseLinearSeasonalSeries& fitted, std::uint64_t horizon, StepBody&& step_body) {
    // The anchor and frequency are resolved once, so every step of the series counts from the same
    // origin.
    const ForecastTimestamp anchor = piecewise_anchor_timestamp(state, series_id, fitted);
    const ForecastFrequency frequency = state.frame.frequency();
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        // Checked once per step, before that step's work, so a long horizon can be interrupted
        // between steps.
        base::check_interrupt();
        piecewise_step_prediction(anchor, fitted.start_timestamp, frequency, step,
                                  [&](ForecastTimestamp timestamp, std::uint64_t at, double t) {
                                      // The view passed on points into this local string, which
                                      // dies when the callback returns, so any record holding it
                                      // must be fully consumed by the sink inside step_body.
                                      const std::string text = format_forecast_timestamp_seconds(timestamp);
                                      step_body(std::string_view(text), at, t, timestamp);
                                  });
    }
}

// Bounds, evaluation, point forecast and trend draws (in sample order) of one future step; r is the
// residual root mean square of the series.
PiecewisePointUncertainty future_point(const PiecewiseLinearSeasonalConfig& config, PiecewisePointEvaluator& evaluator,
                                       std::uint64_t seed, ForecastTimestamp timestamp, std::uint64_t step, double t,
                                       double residual_rms) {
    // Future bounds are looked up at this step, so per-step cap and floor regressors apply; the
    // same bounds feed evaluation, point forecast and uncertainty so all three agree.
    const GrowthBounds bounds = future_growth_bounds(evaluator.series_id(), step, config);
    const PiecewisePointEvaluation point = evaluator.evaluate_future(timestamp, step, t, bounds);
    const PiecewisePointForecast forecast = evaluator.point_forecast(point, bounds);
    return piecewise_point_uncertainty(config, evaluator.fitted(), seed, step, t, forecast, bounds, residual_rms);
}

}  // namespace

// One entry per output column, in output order: the column name, a flag, and an accessor turning
// the record field into a cell; the mean column repeats the step's point forecast mean on every
// sample.
const Table<SampleRecord, 9> kSampleTable({{
    {"series_id", true, [](const SampleRecord& r) -> Cell { return r.series_id; }},
    {"timestamp", true, [](const SampleRecord& r) -> Cell { return r.timestamp; }},
    {"horizon", true, [](const SampleRecord& r) -> Cell { return r.horizon; }},
    {"sample", true, [](const SampleRecord& r) -> Cell { return r.sample; }},
    {"prediction", true, [](const SampleRecord& r) -> Cell { return r.prediction; }},
    {"mean", true, [](const SampleRecord& r) -> Cell { return r.mean; }},
    {"residual_draw", true, [](const SampleRecord& r) -> Cell { return r.residual_draw; }},
    {"coefficient_draw", true, [](const SampleRecord& r) -> Cell { return r.coefficient_draw; }},
    {"trend_draw", true, [](const SampleRecord& r) -> Cell { return r.trend_draw; }},
}});

// One record per (step, level); prediction is the level's quantile of the sorted draws and mean
// repeats the point forecast.
const Table<QuantileRecord, 6> kQuantileTable({{
    {"series_id", true, [](const QuantileRecord& r) -> Cell { return r.series_id; }},
    {"timestamp", true, [](const QuantileRecord& r) -> Cell { return r.timestamp; }},
    {"horizon", true, [](const QuantileRecord& r) -> Cell { return r.horizon; }},
    {"quantile", true, [](const QuantileRecord& r) -> Cell { return r.quantile; }},
    {"prediction", true, [](const QuantileRecord& r) -> Cell { return r.prediction; }},
    {"mean", true, [](const QuantileRecord& r) -> Cell { return r.mean; }},
}});

// adjusted_trend, trend_adjustment_multiplier and trend_adjustment are derived in
// component_records rather than stored by the evaluator.
const Table<ComponentRecord, 13> kComponentTable({{
    {"series_id", true, [](const ComponentRecord& r) -> Cell { return r.series_id; }},
    {"timestamp", true, [](const ComponentRecord& r) -> Cell { return r.timestamp; }},
    {"horizon", true, [](const ComponentRecord& r) -> Cell { return r.horizon; }},
    {"prediction", true, [](const ComponentRecord& r) -> Cell { return r.prediction; }},
    {"trend", true, [](const ComponentRecord& r) -> Cell { return r.trend; }},
    {"adjusted_trend", true, [](const ComponentRecord& r) -> Cell { return r.adjusted_trend; }},
    {"trend_adjustment_multiplier", true, [](const ComponentRecord& r) -> Cell { return r.trend_adjustment_multiplier; }},
    {"trend_adjustment", true, [](const ComponentRecord& r) -> Cell { return r.trend_adjustment; }},
    {"residual_shock", true, [](const ComponentRecord& r) -> Cell { return r.residual_shock; }},
    {"linear_predictor", true, [](const ComponentRecord& r) -> Cell { return r.linear_predictor; }},
    {"components", true, [](const ComponentRecord& r) -> Cell { return r.components; }},
    {"trend_linear", false, [](const ComponentRecord& r) -> Cell { return r.trend_linear; }},
    {"component_scale", false, [](const ComponentRecord& r) -> Cell { return r.component_scale; }},
}});

// History rows carry no trend adjustment: adjusted_trend is the trend, the multiplier 1, the
// adjustment 0.
const Table<HistoryRecord, 16> kHistoryTable({{
    {"series_id", true, [](const HistoryRecord& r) -> Cell { return r.series_id; }},
    {"timestamp", true, [](const HistoryRecord& r) -> Cell { return r.timestamp; }},
    {"index", true, [](const HistoryRecord& r) -> Cell { return r.index; }},
    {"actual", true, [](const HistoryRecord& r) -> Cell { return r.actual; }},
    {"fitted", true, [](const HistoryRecord& r) -> Cell { return r.fitted; }},
    {"residual", true, [](const HistoryRecord& r) -> Cell { return r.residual; }},
    {"trend", true, [](const HistoryRecord& r) -> Cell { return r.trend; }},
    {"adjusted_trend", true, [](const HistoryRecord& r) -> Cell { return r.trend; }},
    {"trend_adjustment_multiplier", true, [](const HistoryRecord&) -> Cell { return 1.0; }},
    {"trend_adjustment", true, [](const HistoryRecord&) -> Cell { return 0.0; }},
    {"trend_movement", true, [](const HistoryRecord& r) -> Cell { return r.trend_movement; }},
    {"fitted_movement", true, [](const HistoryRecord& r) -> Cell { return r.fitted_movement; }},
    {"linear_predictor", true, [](const HistoryRecord& r) -> Cell { return r.linear_predictor; }},
    {"components", true, [](const HistoryRecord& r) -> Cell { return r.components; }},
    {"trend_linear", false, [](const HistoryRecord& r) -> Cell { return r.trend_linear; }},
    {"component_scale", false, [](const HistoryRecord& r) -> Cell { return r.component_scale; }},
}});

// Seed and residual RMS depend only on the series, so they are computed once and shared by every
// step and sample.
template <class Sink>
void sample_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                    std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted, std::uint64_t horizon,
                    Sink& sink) {
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const std::uint64_t seed = piecewise_series_seed(series_id);
    const double residual_rms = piecewise_residual_rms(fitted.residuals);
    for_each_future_step(state, series_id, fitted, horizon,
                         [&](std::string_view text, std::uint64_t step, double t, ForecastTimestamp timestamp) {
                             // The point and its trend draws are computed once per step and reused
                             // by all of that step's samples; this still runs, and can still
                             // throw, when uncertainty_samples is 0.
                             const PiecewisePointUncertainty point =
                                 future_point(config, evaluator, seed, timestamp, step, t, residual_rms);
                             // Samples are numbered 0..uncertainty_samples−1 and the step is
                             // emitted in that order; e.g. horizon 3 with 100 samples gives 300
                             // records, step-major.
                             for (std::uint64_t k = 0; k < config.uncertainty_samples; ++k) {
                                 // Passed k + 1 so the sample count handed to the interrupt check
                                 // is 1-based.
                                 check_interrupt_at_step(k + 1);
                                 const PiecewiseSample sample = piecewise_sample(config, fitted, seed, step, k, point);
                                 sink.add(kSampleTable, SampleRecord{series_id, text, step, k, sample.prediction,
                                                                     point.forecast.mean, sample.residual_draw,
                                                                     sample.coefficient_draw, sample.trend_draw});
                             }
                         });
}

template <class Sink>
void quantile_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                      std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted,
                      std::uint64_t horizon, std::span<const double> levels, Sink& sink) {
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const std::uint64_t seed = piecewise_series_seed(series_id);
    const double residual_rms = piecewise_residual_rms(fitted.residuals);
    for_each_future_step(state, series_id, fitted, horizon,
                         [&](std::string_view text, std::uint64_t step, double t, ForecastTimestamp timestamp) {
                             // Kept non-const because sort_draws reorders its draws in place.
                             PiecewisePointUncertainty point =
                                 future_point(config, evaluator, seed, timestamp, step, t, residual_rms);
                             // Sorted once per step so each level's quantile reads the same
                             // ordered draws; an empty levels span emits nothing for the step.
                             point.sort_draws();
                             for (const double level : levels) {
                                 sink.add(kQuantileTable,
                                          QuantileRecord{series_id, text, step, level,
                                                         piecewise_quantile_prediction(config, point, level),
                                                         point.forecast.mean});
                             }
                         });
}

template <class Sink>
void component_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                       std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted,
                       std::uint64_t horizon, Sink& sink) {
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const std::string_view scale = component_scale_text(config);
    for_each_future_step(state, series_id, fitted, horizon,
                         [&](std::string_view text, std::uint64_t step, double t, ForecastTimestamp timestamp) {
                             // No uncertainty here: only bounds and the point evaluation are
                             // needed.
                             const GrowthBounds bounds = future_growth_bounds(series_id, step, config);
                             // evaluate_future refreshes evaluator.row() with this step's design
                             // row, which the decomposition on the next line reads, so these two
                             // calls must stay in this order.
                             const PiecewisePointEvaluation point = evaluator.evaluate_future(timestamp, step, t, bounds);
                             // The record keeps the address of this local value, so the sink must
                             // consume it before the callback returns.
                             const json::Value components = decompose_piecewise_components(
                                 fitted.coefficients, evaluator.row(), fitted.changepoints.size(), config);
                             // The trend times the evaluator's multiplier; e.g. trend 10 with
                             // multiplier 1.2 gives adjusted 12 and trend_adjustment 2.
                             const double adjusted = point.trend * point.multiplier;
                             sink.add(kComponentTable,
                                      ComponentRecord{series_id, text, step, point.mean, point.trend, adjusted,
                                                      point.multiplier, adjusted - point.trend, point.residual_shock,
                                                      point.linear_predictor, point.trend_linear, scale, &components});
                         });
}

template <class Sink>
void history_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                     std::string_view series_id, std::span<const ForecastRow* const> rows, Sink& sink) {
    // The series must have been fitted; an unknown id is an invalid-input error before any record
    // is emitted.
    const auto found = state.series.find(series_id);
    if (found == state.series.end()) {
        throw_invalid_input(fmt::format("missing fitted piecewise linear seasonal state for series {}", series_id));
    }
    const FittedPiecewiseLinearSeasonalSeries& fitted = found->second;
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const std::string_view scale = component_scale_text(config);
    double previous_trend = std::nan("");
    double previous_fitted = std::nan("");
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const ForecastRow& row = *rows[index];
        // Elapsed days count from the series' own first training timestamp, the same origin the
        // fit used.
        const double t = elapsed_days(fitted.start_timestamp, row.timestamp);
        // History rows read cap and floor from the row's own training covariates (not future, step
        // 0), so a missing or non-finite covariate throws here.
        const GrowthBounds bounds = resolve_growth_bounds(series_id, &row.covariates, false, 0, config);
        // As with future steps, this refreshes evaluator.row(), which the decomposition below
        // reads.
        const PiecewisePointEvaluation point = evaluator.evaluate_history(row.timestamp, row.covariates, t, bounds);
        const json::Value components =
            decompose_piecewise_components(fitted.coefficients, evaluator.row(), fitted.changepoints.size(), config);
        const std::string text = format_forecast_timestamp_seconds(row.timestamp);
        // A movement needs the previous row's value as a number: NaN (written null) before the
        // first row and after a row whose value was not finite.
        const double trend_movement = std::isfinite(previous_trend) ? point.trend - previous_trend : std::nan("");
        const double fitted_movement = std::isfinite(previous_fitted) ? point.fitted - previous_fitted : std::nan("");
        // residual is actual minus fitted, and index is the row's position within this series'
        // rows, starting at 0.
        sink.add(kHistoryTable, HistoryRecord{series_id, text, index, row.target, point.fitted, row.target - point.fitted,
                                              point.trend, trend_movement, fitted_movement, point.linear_predictor,
                                              point.trend_linear, scale, &components});
        // Stored even when not finite; e.g. trends 5, 7, NaN, 9 give movements NaN, 2, NaN, NaN.
        previous_trend = point.trend;
        previous_fitted = point.fitted;
    }
}

// The templates are defined only in this file, so each sink type that other files use must be
// instantiated here; calling them with any other sink fails at link time.
#define FERROLINDE_PIECEWISE_RECORD_SINK(Sink)                                                                          \
    template void sample_records<Sink>(const PiecewiseLinearSeasonalConfig&, const FittedPiecewiseLinearSeasonalState&, \
                                       std::string_view, const FittedPiecewiseLinearSeasonalSeries&, std::uint64_t,    \
                                       Sink&);                                                                          \
    template void quantile_records<Sink>(const PiecewiseLinearSeasonalConfig&, const FittedPiecewiseLinearSeasonalState&, \
                                         std::string_view, const FittedPiecewiseLinearSeasonalSeries&, std::uint64_t,  \
                                         std::span<const double>, Sink&);                                               \
    template void component_records<Sink>(const PiecewiseLinearSeasonalConfig&,                                         \
                                          const FittedPiecewiseLinearSeasonalState&, std::string_view,                  \
                                          const FittedPiecewiseLinearSeasonalSeries&, std::uint64_t, Sink&);            \
    template void history_records<Sink>(const PiecewiseLinearSeasonalConfig&, const FittedPiecewiseLinearSeasonalState&, \
                                        std::string_view, std::span<const ForecastRow* const>, Sink&);

// The two sinks the header names: text output and value output.
FERROLINDE_PIECEWISE_RECORD_SINK(RecordText)
FERROLINDE_PIECEWISE_RECORD_SINK(RecordValues)

#undef FERROLINDE_PIECEWISE_RECORD_SINK

}  // namespace ferrolinde::core::piecewise_documents
