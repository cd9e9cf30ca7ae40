// The term-by-term decomposition of the neural panel forecasts (future steps) and of the fit
// (every training row).

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "json/json.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "neural/forecasting/panel_features.hpp"
#include "neural/forecasting/panel_forecast.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/panel_terms.hpp"
#include "neural/forecasting/panel_values.hpp"

namespace ferrolinde::neural {

namespace {

// The feature part of one step: totals in scaled units, and each feature's contribution in target
// units (a later feature of the same name replaces the earlier entry; the totals count both).
struct FeatureContributions {
    // Both totals stay in scaled units and are added straight into the scaled median. Only the
    // per-feature map entries are already multiplied by scale.
    double additive_total = 0.0;
    double multiplicative_total = 0.0;
    json::Value::Object additive;
    json::Value::Object multiplicative;
};

// Walks future_feature_specs in order and indexes weights in parallel, so weights needs at least
// one entry per spec. A multiplicative feature is scaled by the step's trend level: value 1, trend
// 0.4 and weight 0.5 give 0.2 scaled and 0.2*scale in the map. Any feature lookup error aborts the
// whole decomposition as invalid input.
FeatureContributions feature_contributions_at(const NeuralPanelModel& model, const std::vector<double>& weights,
                                              core::ForecastTimestamp timestamp, double trend, double scale,
                                              const core::Covariates* known, const core::Covariates* statics) {
    FeatureContributions out;
    for (std::size_t index = 0; index < model.future_feature_specs.size(); ++index) {
        const FutureFeatureSpec& spec = model.future_feature_specs[index];
        FeatureOutcome outcome =
            future_feature_value_at(spec, timestamp, known, statics, model.config.custom_seasonality_conditions);
        if (outcome.error) core::throw_invalid_input(std::move(*outcome.error));
        if (spec.component_mode() == NeuralPanelComponentMode::Multiplicative) {
            const double contribution = outcome.value * trend * weights[index];
            out.multiplicative_total += contribution;
            out.multiplicative.insert_or_assign(spec.name(), json::Value(contribution * scale));
        } else {
            const double contribution = outcome.value * weights[index];
            out.additive_total += contribution;
            out.additive.insert_or_assign(spec.name(), json::Value(contribution * scale));
        }
    }
    return out;
}

// An absent network is an empty output, and it contributes zero here instead of failing; so does
// an output too short for the slot.
double slot_value(const std::vector<double>& output, std::size_t slot) {
    return slot < output.size() ? output[slot] : 0.0;
}

// Null means the series has no static covariates. Otherwise the pointer refers into the model, so
// the model must not change while it is used.
const core::Covariates* statics_of(const NeuralPanelModel& model, const std::string& series_id) {
    const auto found = model.static_future_covariates.find(series_id);
    return found == model.static_future_covariates.end() ? nullptr : &found->second;
}

// The members shared by the step and history objects.
void fill_terms(json::Value::Object& object, FeatureContributions&& features, double trend, double ar, double lagged,
                double prediction, const NeuralPanelModel& model) {
    // The scaler is dereferenced without a check; both public callers confirm it is present first.
    const double scale = model.scaler->scale;
    object.emplace("additive_total", features.additive_total * scale);
    object.emplace("ar_component", ar * scale);
    json::Value::Object contributions;
    contributions.emplace("additive", std::move(features.additive));
    contributions.emplace("multiplicative", std::move(features.multiplicative));
    object.emplace("feature_contributions", std::move(contributions));
    object.emplace("lagged_regressor_component", lagged * scale);
    object.emplace("multiplicative_total", features.multiplicative_total * scale);
    // The prediction arrives already in target units, unlike the other terms, which are multiplied
    // by scale here.
    object.emplace("prediction", prediction);
    object.emplace("quantiles", number_array(quantile_values(model.config.quantiles, prediction,
                                                             model.quantile_output_order,
                                                             model.quantile_residual_diffs, scale)));
    // Only the trend gets the mean back. That way trend + additive_total + multiplicative_total +
    // ar_component + lagged_regressor_component equals prediction in target units.
    object.emplace("trend", trend * scale + model.scaler->mean);
}

// Both public methods share this outer shape, which has the same two keys as quantiles_json.
json::Value document(const NeuralPanelModel& model, json::Value::Object series) {
    json::Value::Object out;
    out.emplace("quantile_levels", number_array(model.config.quantiles));
    out.emplace("series", std::move(series));
    return json::Value(std::move(out));
}

}  // namespace

json::Value NeuralPanelForecaster::components_json(std::uint64_t horizon) const {
    return components_json_with_frame(horizon, nullptr);
}

json::Value NeuralPanelForecaster::components_json_with_frame(std::uint64_t horizon,
                                                              const KnownFutureCovariates* known) const {
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    // Unlike predict, this also requires the scaler, because every term is unscaled with it.
    if (!model_.frequency || !model_.scaler) core::throw_invalid_input(std::string(kNeuralPanelNotFitted));
    const NeuralPanelConfig& config = model_.config;
    const std::size_t nq = config.quantiles.size();
    // A step object holds a dozen members and a map per feature kind.
    check_forecast_memory(model_.series_ids.size(), horizon,
                          saturating_sum(1024, saturating_product({model_.future_feature_specs.size() + nq, 128})));
    // The known map is indexed once, by series then timestamp, so each step needs a single lookup.
    // With no map the index is empty and known_here stays null.
    const KnownFutureIndex known_index = known == nullptr ? KnownFutureIndex{} : index_known_future(*known);
    const double mean = model_.scaler->mean;
    const double scale = model_.scaler->scale;

    json::Value::Object series_documents;
    for (const std::string& series_id : model_.series_ids) {
        const auto last = model_.last_rows.find(series_id);
        // Every step timestamp is advanced from the last fitted row, so a series without one
        // cannot be decomposed.
        if (last == model_.last_rows.end()) {
            core::throw_invalid_input(fmt::format("missing fitted timestamp tail for series '{}'", series_id));
        }
        std::vector<double> ar_output;
        if (model_.ar_net) {
            const auto tail = model_.target_tails.find(series_id);
            if (tail == model_.target_tails.end()) {
                core::throw_invalid_input(fmt::format("missing fitted target tail for series '{}'", series_id));
            }
            // Each network runs once per series, not once per step. Its output holds n_forecasts
            // blocks of nq values, and each step picks its block below.
            ar_output = forward_network_row(model_, *model_.ar_net, ar_forecast_input(model_, series_id, tail->second));
        }
        std::vector<double> lagged_output;
        if (model_.covar_net) {
            const auto tails = model_.lagged_covariate_tails.find(series_id);
            if (tails == model_.lagged_covariate_tails.end()) {
                core::throw_invalid_input(
                    fmt::format("missing fitted lagged covariate tail for series '{}'", series_id));
            }
            lagged_output = forward_network_row(model_, *model_.covar_net,
                                                gather_lagged_covariate_window(config, tails->second));
        }
        const core::Covariates* statics = statics_of(model_, series_id);
        const auto known_series = known_index.find(series_id);
        // These depend only on the series, so they are built once, outside the step loop.
        const SeriesTrend trend(model_, series_id);
        const std::vector<double> weights = effective_feature_weights(model_, series_id);
        const std::uint64_t length = fitted_length(model_, series_id);

        json::Value::Array steps;
        steps.reserve(horizon);
        for (std::uint64_t step = 1; step <= horizon; ++step) {
            const core::ForecastTimestamp timestamp =
                core::advance_forecast_timestamp(last->second.timestamp, *model_.frequency, step);
            const core::Covariates* known_here = nullptr;
            if (known_series != known_index.end()) {
                const auto found = known_series->second.find(timestamp);
                if (found != known_series->second.end()) known_here = found->second;
            }
            // Trend positions continue the fitted history: with length 10, step 1 sits at position
            // 10 and step 3 at 12. With no recorded length, step 1 sits at position 0.
            const double level = trend.at(length == 0 ? step - 1 : length - 1 + step);
            FeatureContributions features =
                feature_contributions_at(model_, weights, timestamp, level, scale, known_here, statics);
            // Beyond n_forecasts the last step's network block is reused, as the forecast does.
            const std::size_t slot = (std::min<std::uint64_t>(step, config.n_forecasts) - 1) * nq;
            const double ar = slot_value(ar_output, slot);
            const double lagged = slot_value(lagged_output, slot);
            // This sum is in scaled units; it is converted to target units with scale and mean
            // before fill_terms.
            const double median_scaled =
                level + features.additive_total + features.multiplicative_total + ar + lagged;
            json::Value::Object object;
            object.emplace("horizon", step);
            object.emplace("median_scaled", median_scaled);
            object.emplace("timestamp", core::format_forecast_timestamp(timestamp));
            fill_terms(object, std::move(features), level, ar, lagged, median_scaled * scale + mean, model_);
            steps.emplace_back(std::move(object));
        }
        // A series id listed twice in series_ids overwrites its earlier document.
        series_documents.insert_or_assign(series_id, std::move(steps));
    }
    return document(model_, std::move(series_documents));
}

// Rebuilds the fit on each stored training row. The trend is read at the row's own position, the
// row's own covariates feed the features, and the networks see the actual lagged values rather
// than forecasts.
json::Value NeuralPanelForecaster::history_components() const {
    if (!model_.frequency || !model_.scaler) core::throw_invalid_input(std::string(kNeuralPanelNotFitted));
    const NeuralPanelConfig& config = model_.config;
    const double mean = model_.scaler->mean;
    const double scale = model_.scaler->scale;

    json::Value::Object series_documents;
    for (const std::string& series_id : model_.series_ids) {
        const auto fitted = model_.fitted_rows.find(series_id);
        // A series listed in series_ids without stored rows is refused rather than skipped.
        if (fitted == model_.fitted_rows.end()) {
            core::throw_invalid_input(fmt::format("missing fitted rows for series '{}'", series_id));
        }
        const std::vector<core::ForecastRow>& rows = fitted->second;
        const core::Covariates* statics = statics_of(model_, series_id);
        const SeriesTrend trend(model_, series_id);
        const std::vector<double> weights = effective_feature_weights(model_, series_id);

        json::Value::Array entries;
        entries.reserve(rows.size());
        for (std::uint64_t position = 0; position < rows.size(); ++position) {
            const core::ForecastRow& row = rows[position];
            const double level = trend.at(position);
            FeatureContributions features =
                feature_contributions_at(model_, weights, row.timestamp, level, scale, &row.covariates, statics);
            double ar = 0.0;
            double lagged = 0.0;
            // Rows before position n_lags have no full window, so their network terms stay zero.
            // With n_lags 0, every row qualifies and the AR input is empty.
            if (position >= config.n_lags) {
                const std::uint64_t first = position - config.n_lags;
                if (model_.ar_net) {
                    std::vector<double> input;
                    input.reserve(config.n_lags);
                    for (std::uint64_t lag = 0; lag < config.n_lags; ++lag) {
                        // The AR input is the detrended scaled target of the n_lags rows just
                        // before this one, oldest first, matching the target tails used for
                        // forecasting.
                        input.push_back((rows[first + lag].target - mean) / scale - trend.at(first + lag));
                    }
                    // A history row uses only slot 0, the first value of the one-step block.
                    ar = slot_value(forward_network_row(model_, *model_.ar_net, input), 0);
                }
                if (model_.covar_net) {
                    std::vector<double> input;
                    for (const auto& [name, lags] : config.lagged_regressors) {
                        // Each regressor adds its own lag count of rows just before this one, in
                        // config order, and a missing covariate reads as 0. For example, lags 2 at
                        // position 5 reads rows 3 and 4.
                        for (std::uint64_t source = position > lags ? position - lags : 0; source < position; ++source) {
                            const auto found = rows[source].covariates.find(name);
                            input.push_back(found == rows[source].covariates.end() ? 0.0 : found->second);
                        }
                    }
                    lagged = slot_value(forward_network_row(model_, *model_.covar_net, input), 0);
                }
            }
            // This uses the same composition as the forecast median, so residual = actual - fitted
            // is in target units.
            const double fitted_value =
                (level + features.additive_total + features.multiplicative_total + ar + lagged) * scale + mean;
            json::Value::Object object;
            object.emplace("actual", row.target);
            object.emplace("fitted", fitted_value);
            object.emplace("index", position);
            object.emplace("residual", row.target - fitted_value);
            object.emplace("series_id", row.series_id);
            object.emplace("timestamp", core::format_forecast_timestamp(row.timestamp));
            fill_terms(object, std::move(features), level, ar, lagged, fitted_value, model_);
            entries.emplace_back(std::move(object));
        }
        series_documents.insert_or_assign(series_id, std::move(entries));
    }
    return document(model_, std::move(series_documents));
}

}  // namespace ferrolinde::neural
