/*
 * Turns a fitted panel model into per-series quantile forecasts over any horizon, and reduces
 * those to median predictions. For each series and step, panel_forecast builds the future feature
 * values from the step's timestamp, the known-future covariates and the series' static values, and
 * evaluates the trend at the step's position after the fitted data. It then adds a network part
 * that network_parts computes once from the stored scaled tails, unscales the sum, and spreads the
 * median into quantiles with the stored residual offsets. A NeuralError from network evaluation is
 * rethrown as a core invalid-input error.
 */
#include "neural/forecasting/panel_forecast.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "json/json.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/forecasting/panel_features.hpp"
#include "neural/forecasting/panel_network.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/panel_terms.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Runs body and rethrows a NeuralError as a core invalid-input error with the same message; other
// exceptions pass through unchanged, and decltype(auto) keeps the body's return type.
template <class Body>
decltype(auto) as_core_error(Body&& body) {
    try {
        return body();
    } catch (const NeuralError& error) {
        throw core::CoreError::invalid_input(error.what());
    }
}

// Per series position in series_ids, the network part of each step 1..n_forecasts; empty when the
// model has no network.
std::vector<std::vector<double>> network_parts(const NeuralPanelModel& model) {
    const NeuralPanelConfig& config = model.config;
    std::vector<std::vector<double>> parts;
    // With no networks the result is empty, and panel_forecast then adds no network part.
    if (!model.ar_net && !model.covar_net) return parts;
    // Zero-filled per series, so a series that is skipped below (no stored tail) gets a network
    // part of 0.
    parts.assign(model.series_ids.size(), std::vector<double>(config.n_forecasts, 0.0));
    const std::size_t nq = config.quantiles.size();
    const auto add_outputs = [&](const MlpState& network, const std::vector<std::size_t>& series,
                                 const std::vector<std::vector<double>>& inputs) {
        const auto outputs =
            as_core_error([&] { return mlp_forward_batch(network, inputs, config.backend); });
        for (std::size_t row = 0; row < series.size(); ++row) {
            std::vector<double>& part = parts[series[row]];
            for (std::uint64_t step = 0; step < config.n_forecasts; ++step) {
                // Only each step's first slot is used, in the same layout as in training.
                const std::size_t slot = step * nq;
                part[step] += slot < outputs[row].size() ? outputs[row][slot] : 0.0;
            }
        }
    };
    if (model.ar_net) {
        std::vector<std::size_t> series;
        std::vector<std::vector<double>> inputs;
        for (std::size_t index = 0; index < model.series_ids.size(); ++index) {
            const auto tail = model.target_tails.find(model.series_ids[index]);
            if (tail == model.target_tails.end()) continue;
            series.push_back(index);
            inputs.push_back(ar_forecast_input(model, model.series_ids[index], tail->second));
        }
        add_outputs(*model.ar_net, series, inputs);
    }
    // The two networks' parts are summed, matching training, where the covariate network learned
    // what the autoregressive one left.
    if (model.covar_net) {
        std::vector<std::size_t> series;
        std::vector<std::vector<double>> inputs;
        for (std::size_t index = 0; index < model.series_ids.size(); ++index) {
            const auto tails = model.lagged_covariate_tails.find(model.series_ids[index]);
            if (tails == model.lagged_covariate_tails.end()) continue;
            series.push_back(index);
            inputs.push_back(gather_lagged_covariate_window(config, tails->second));
        }
        add_outputs(*model.covar_net, series, inputs);
    }
    return parts;
}

}  // namespace

// Regroups the covariates keyed by (series, timestamp) into series, then timestamp, then a pointer
// into known; the index therefore must not outlive known.
KnownFutureIndex index_known_future(const KnownFutureCovariates& known) {
    KnownFutureIndex index;
    for (const auto& [key, covariates] : known) index[key.first].insert_or_assign(key.second, &covariates);
    return index;
}

std::uint64_t fitted_length(const NeuralPanelModel& model, std::string_view series_id) {
    const auto found = model.series_lengths.find(series_id);
    // Fitted lengths are at least 1, so 0 means the series was not fitted.
    return found == model.series_lengths.end() ? 0 : found->second;
}

std::vector<double> ar_forecast_input(const NeuralPanelModel& model, std::string_view series_id,
                                      const std::vector<double>& tail) {
    const std::uint64_t n_lags = model.config.n_lags;
    // Only the last n_lags tail values are used: with a tail of 5 and n_lags 3, skip is 2 and
    // tail[2..4] are read.
    const std::uint64_t skip = tail.size() > n_lags ? tail.size() - n_lags : 0;
    // The tail holds the series' last values, so its value j sits at position length - |tail| + j.
    const std::uint64_t length = fitted_length(model, series_id);
    // With length 100 and a tail of 5, first is 95, so tail[2] is detrended at position 97.
    const std::uint64_t first = length > tail.size() ? length - tail.size() : 0;
    const SeriesTrend trend(model, series_id);
    std::vector<double> input;
    input.reserve(tail.size() - skip);
    for (std::uint64_t index = skip; index < tail.size(); ++index) input.push_back(tail[index] - trend.at(first + index));
    return input;
}

std::vector<double> forward_network_row(const NeuralPanelModel& model, const MlpState& network,
                                        const std::vector<double>& row) {
    // Evaluates one row on the configured backend, with network errors turned into core errors.
    return as_core_error([&] { return mlp_forward_on_backend(network, row, model.config.backend); });
}

void check_forecast_memory(std::size_t series_count, std::uint64_t horizon, std::uint64_t bytes_per_step) {
    // Rejects a horizon above the core step limit, or a total of series times horizon times
    // bytes_per_step beyond the memory budget, with the core horizon message.
    if (horizon > core::kMaxForecastSteps ||
        !fits_memory_budget(saturating_product({series_count, horizon, bytes_per_step}))) {
        core::throw_invalid_input(std::string(core::kHorizonTooLarge));
    }
}

PanelQuantileForecast panel_forecast(const NeuralPanelModel& model, std::uint64_t horizon,
                                     const KnownFutureCovariates* known) {
    // Both fields are set by fit_panel_model, so their absence means the model was never fitted.
    if (!model.frequency || !model.scaler) core::throw_invalid_input(std::string(kNeuralPanelNotFitted));
    const NeuralPanelConfig& config = model.config;
    const std::size_t nq = config.quantiles.size();
    // Each step costs one step record plus nq quantile values.
    check_forecast_memory(model.series_ids.size(), horizon,
                          saturating_sum(sizeof(PanelForecastStep), saturating_product({nq, sizeof(double)})));
    const KnownFutureIndex known_index = known == nullptr ? KnownFutureIndex{} : index_known_future(*known);
    // Computed once before the loop, since the network part depends only on the stored tails and
    // not on the step's covariates.
    const std::vector<std::vector<double>> parts = network_parts(model);
    const double mean = model.scaler->mean;
    const double scale = model.scaler->scale;

    PanelQuantileForecast forecast;
    // Reused for every series and step; each spec's value is overwritten in turn.
    std::vector<double> values(model.future_feature_specs.size());
    for (std::size_t index = 0; index < model.series_ids.size(); ++index) {
        const std::string& series_id = model.series_ids[index];
        const auto last = model.last_rows.find(series_id);
        if (last == model.last_rows.end()) {
            core::throw_invalid_input(fmt::format("missing fitted timestamp tail for series '{}'", series_id));
        }
        const auto statics_entry = model.static_future_covariates.find(series_id);
        // Null when the series had no covariate that was constant over its rows.
        const core::Covariates* statics =
            statics_entry == model.static_future_covariates.end() ? nullptr : &statics_entry->second;
        const auto known_series = known_index.find(series_id);
        const SeriesTrend trend(model, series_id);
        const std::vector<double> weights = effective_feature_weights(model, series_id);
        const std::uint64_t origin_position = fitted_length(model, series_id);

        std::vector<PanelForecastStep> steps;
        steps.reserve(horizon);
        for (std::uint64_t step = 1; step <= horizon; ++step) {
            const core::ForecastTimestamp timestamp =
                core::advance_forecast_timestamp(last->second.timestamp, *model.frequency, step);
            const core::Covariates* known_here = nullptr;
            if (known_series != known_index.end()) {
                const auto found = known_series->second.find(timestamp);
                // Stays null when no known covariates were given for this series and timestamp.
                if (found != known_series->second.end()) known_here = found->second;
            }
            for (std::size_t spec = 0; spec < values.size(); ++spec) {
                FeatureOutcome outcome = future_feature_value_at(model.future_feature_specs[spec], timestamp, known_here,
                                                                 statics, config.custom_seasonality_conditions);
                // A feature that cannot be evaluated stops the whole forecast with its message.
                if (outcome.error) core::throw_invalid_input(std::move(*outcome.error));
                values[spec] = outcome.value;
            }
            const FeatureSums sums = feature_sums(model.future_feature_specs, values, weights);
            // Step h lies h positions after the last fitted row (position N - 1).
            const double level = trend.at(origin_position == 0 ? step - 1 : origin_position - 1 + step);
            double network = 0.0;
            if (!parts.empty() && config.n_forecasts > 0) {
                // Steps past n_forecasts reuse the last network step: with n_forecasts 3, step 5
                // reads parts[2].
                network = parts[index][std::min<std::uint64_t>(step, config.n_forecasts) - 1];
            }
            // The median is summed in scaled units and then returned to the original units with
            // scale and mean.
            const double median = (sums.multiplicative * level + sums.additive + level + network) * scale + mean;
            steps.push_back(PanelForecastStep{
                timestamp, quantile_values(config.quantiles, median, model.quantile_output_order,
                                           model.quantile_residual_diffs, scale)});
        }
        forecast.insert_or_assign(series_id, std::move(steps));
    }
    return forecast;
}

// Picks each step's quantile at median_position as its prediction, numbering steps from 1 in
// series order.
core::ForecastResult forecast_medians(const PanelQuantileForecast& forecast, std::size_t median_position,
                                      std::string_view model_key) {
    std::vector<core::ForecastPrediction> predictions;
    std::size_t count = 0;
    // The total step count sizes the reservation so the result is filled without reallocation.
    for (const auto& [series_id, steps] : forecast) count += steps.size();
    predictions.reserve(count);
    for (const auto& [series_id, steps] : forecast) {
        for (std::size_t step = 0; step < steps.size(); ++step) {
            const std::vector<double>& quantiles = steps[step].quantiles;
            predictions.push_back(core::ForecastPrediction{series_id, steps[step].timestamp, step + 1,
                                                           std::string(model_key), quantiles[median_position]});
        }
    }
    return core::ForecastResult::from_predictions(std::move(predictions));
}

}  // namespace ferrolinde::neural
