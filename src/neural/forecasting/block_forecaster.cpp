/*
 * Builds, fits and runs the block-stack forecasters that N-BEATS and N-HiTS share. A
 * `BlockForecasterKind` supplies the per-model pieces, and `BlockForecasterSettings` supplies the
 * sizes. Fitting turns every sliding window of the panel into one training sample, standardised by
 * a single scaler fitted on all targets. It trains the network and keeps the last window and last
 * row of each series. Prediction then walks forward one step at a time, batching every series into
 * one network call and sliding each prediction back into its series' window.
 */
#include "neural/forecasting/block_forecaster.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/core_error.hpp"
#include "base/interrupt.hpp"
#include "json/json.hpp"
#include "neural/finite_checks.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "neural/forecasting/panel_forecast.hpp"
#include "neural/forecasting/series_windows.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Runs `body` and rethrows any NeuralError as CoreError invalid input with the same text, so
// callers of this file see one error type; other exceptions pass through unchanged.
template <class Body>
decltype(auto) neural_errors_as_core(Body&& body) {
    try {
        return body();
    } catch (const NeuralError& error) {
        throw core::CoreError::invalid_input(error.what());
    }
}

}  // namespace

std::uint64_t BlockForecasterSettings::network_width() const {
    // Ceiling division without floating point: input_size 10 and pooling_size 3 give 3 + 1 = 4,
    // and input_size 9 gives exactly 3.
    return input_size / pooling_size + (input_size % pooling_size == 0 ? 0 : 1);
}

// The checks run in this order, so the first failing setting is the one reported.
void check_block_settings(const BlockForecasterSettings& settings) {
    if (settings.input_size == 0) throw_invalid_argument("input_size must be positive");
    if (settings.hidden_size == 0) throw_invalid_argument("hidden_size must be positive");
    if (settings.epochs == 0) throw_invalid_argument("epochs must be positive");
    if (!std::isfinite(settings.learning_rate) || !(settings.learning_rate > 0.0)) {
        throw_invalid_argument("learning_rate must be finite and positive");
    }
}

// Only standardises; the pooling size is accepted so this matches the `BlockWindowInput`
// signature, and the network then sees the full window length.
std::vector<double> standardized_window(std::span<const double> window, const StandardScaler& scaler,
                                        std::uint64_t /*pooling_size*/) {
    std::vector<double> values;
    values.reserve(window.size());
    for (const double value : window) values.push_back((value - scaler.mean) / scaler.scale);
    return values;
}

BlockForecasterState initial_block_state(const BlockForecasterKind& kind, const BlockForecasterSettings& settings) {
    BlockForecasterState state;
    // The network is sized by `network_width()`, not `input_size`, so a pooled window (N-HiTS)
    // lines up with the first layer's rows.
    state.parameters = init_block_parameters(settings.network_width(), settings.hidden_size, settings.backend,
                                             kind.frequency_constant);
    return state;
}

BlockForecasterState fit_block_forecaster(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                          const core::ForecastFrame& frame) {
    return neural_errors_as_core([&] {
        SeriesWindowSet windows = series_windows(frame, settings.input_size);
        std::vector<double> targets;
        targets.reserve(frame.rows().size());
        for (const core::ForecastRow& row : frame.rows()) targets.push_back(row.target);
        // One scaler over every row's target of every series, so all series share a single mean
        // and scale.
        const StandardScaler scaler = StandardScaler::fit(targets);

        std::vector<BlockTrainingSample> samples;
        samples.reserve(windows.windows.size());
        for (const SeriesWindow& window : windows.windows) {
            // The target is standardised with the same scaler as the inputs, so the network learns
            // in standardised units throughout.
            samples.push_back(BlockTrainingSample{kind.window_input(window.inputs, scaler, settings.pooling_size),
                                                  (window.target - scaler.mean) / scaler.scale});
        }
        BlockForecasterState state = initial_block_state(kind, settings);
        train_block_stack(state.parameters, samples, settings.epochs, settings.learning_rate);
        const BlockStackParameters& trained = state.parameters;
        // Runs after training and before any fitted field is set, so an overflowing fit throws
        // inside the wrapper and no state reaches the caller.
        require_finite_fit(accelerator::all_finite_nested(trained.input_weights) && accelerator::all_finite_nested(trained.hidden_bias) &&
                               accelerator::all_finite_nested(trained.output_weights) && std::isfinite(trained.output_bias),
                           kind.model_key, "parameters");
        // Setting `scaler` and `frequency` is what makes the state count as fitted for prediction.
        state.scaler = scaler;
        state.frequency = windows.frequency;
        state.tails = std::move(windows.tails);
        state.last_rows = last_rows_of(frame);
        return state;
    });
}

core::ForecastResult predict_block_forecaster(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                              const BlockForecasterState& state, std::uint64_t horizon) {
    // The order of these three checks fixes which error a caller sees when several apply.
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    if (!state.scaler || !state.frequency) core::throw_invalid_input(std::string(kind.not_fitted));
    check_forecast_memory(state.tails.size(), horizon, sizeof(core::ForecastPrediction));
    const StandardScaler& scaler = *state.scaler;

    // Pointers to the map's own keys avoid copying ids; they stay valid because `state` is only
    // read here.
    std::vector<const std::string*> series;
    std::vector<std::vector<double>> windows;
    series.reserve(state.tails.size());
    windows.reserve(state.tails.size());
    for (const auto& [series_id, tail] : state.tails) {
        series.push_back(&series_id);
        // Each tail is copied, so sliding the windows during prediction leaves the fitted state
        // untouched.
        windows.push_back(tail);
    }
    std::vector<std::vector<core::ForecastPrediction>> predictions(series.size());
    for (std::vector<core::ForecastPrediction>& list : predictions) list.reserve(horizon);
    std::vector<std::vector<double>> batch(series.size());
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        // Each step depends on the previous step's values, so steps cannot be batched; instead all
        // series of one step go through a single network call.
        base::check_interrupt();
        for (std::size_t index = 0; index < series.size(); ++index) {
            batch[index] = kind.window_input(windows[index], scaler, settings.pooling_size);
        }
        const std::vector<double> forecasts =
            neural_errors_as_core([&] { return block_stack_forecast(state.parameters, batch); });
        for (std::size_t index = 0; index < series.size(); ++index) {
            const auto last = state.last_rows.find(*series[index]);
            if (last == state.last_rows.end()) {
                core::throw_invalid_input(fmt::format("missing fitted timestamp tail for series '{}'", *series[index]));
            }
            const core::ForecastTimestamp timestamp =
                core::advance_forecast_timestamp(last->second.timestamp, *state.frequency, step);
            // Undoes the standardisation: with mean 10, scale 2 and a network output of 0.5, the
            // prediction is 11.
            const double value = forecasts[index] * scaler.scale + scaler.mean;
            predictions[index].push_back(
                core::ForecastPrediction{*series[index], timestamp, step, std::string(kind.model_key), value});
            std::vector<double>& window = windows[index];
            if (!window.empty()) {
                // Drops the oldest value and appends the raw prediction, keeping the window
                // length. `window_input` standardises it again on the next step.
                window.erase(window.begin());
                window.push_back(value);
            }
        }
    }
    std::vector<core::ForecastPrediction> all;
    all.reserve(series.size() * horizon);
    for (std::vector<core::ForecastPrediction>& list : predictions) {
        // Concatenating per-series lists orders the result by series first, then by step
        // 1..horizon.
        std::move(list.begin(), list.end(), std::back_inserter(all));
    }
    return core::ForecastResult::from_predictions(std::move(all));
}

json::Value block_forecaster_metadata(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                      bool with_pooling_size) {
    json::Value::Object metadata;
    metadata.emplace("model", std::string(kind.model_key));
    metadata.emplace("input_size", settings.input_size);
    metadata.emplace("hidden_size", settings.hidden_size);
    metadata.emplace("epochs", settings.epochs);
    metadata.emplace("learning_rate", settings.learning_rate);
    // The pooling size is written only when requested, so N-BEATS metadata carries no pooling key.
    if (with_pooling_size) metadata.emplace("pooling_size", settings.pooling_size);
    metadata.emplace("backend", json::to_value(settings.backend));
    return json::Value(std::move(metadata));
}

}  // namespace ferrolinde::neural
