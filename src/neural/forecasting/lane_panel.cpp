/*
 * Wraps a neural panel forecaster with lane-level covariates, biases and fallbacks for
 * origin-destination series. A fit computes per-lane biases, hashed embeddings and lane features
 * into a fresh LaneTables. It then copies every training row with the generated covariates added,
 * registers those covariates as additive future regressors of a new inner forecaster and trains
 * it. Only after that does it derive the fallback and bias look-ups and swap the inner forecaster
 * and the tables in together. Prediction paths read the inner model's quantile forecasts and the
 * tables: a requested lane averages the forecasts of the fitted lanes named by its first matching
 * fallback key, plus its bias.
 */
#include "neural/forecasting/lane_panel.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/core_error.hpp"
#include "json/json.hpp"
#include "neural/forecasting/lane_keys.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/forecasting/panel_forecast.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/panel_values.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Seeds of the three embedding tables: origins, destinations and whole lanes get different
// vectors for the same text.
constexpr std::uint64_t kDestinationSeed = 0xd057;
// Origins hash with the configured seed itself, while destinations and whole lanes XOR it with
// kDestinationSeed and kLaneSeed. So one text used as origin, destination and lane id gets three
// different vectors.
constexpr std::uint64_t kLaneSeed = 0x1a9e;
// A generous estimate of one generated covariate in a row's map (node, name, value).
constexpr std::uint64_t kCovariateEntryBytes = 128;

// Three covariates per embedding dimension plus the four lane features, saturating instead of
// wrapping for a huge dimension; dimension 8 gives 3 × 8 + 4 = 28.
std::uint64_t generated_name_count(std::uint64_t embedding_dim) {
    return saturating_sum(saturating_product({3, embedding_dim}), 4);
}

// Mean target of the rows; an empty list gives 0.0 rather than dividing by zero.
double mean_of(const std::vector<const core::ForecastRow*>& rows) {
    if (rows.empty()) return 0.0;
    double sum = 0.0;
    for (const core::ForecastRow* row : rows) sum += row->target;
    return sum / static_cast<double>(rows.size());
}

// The (name, value) pairs every row of one lane receives, in generation order.
std::vector<std::pair<std::string, double>> lane_covariates(const LaneTables& tables, const std::string& series_id,
                                                            std::uint64_t embedding_dim) {
    // Every table must already hold this lane, so this runs only after fit has filled them. A
    // series id that is not a lane, or one missing from any table, throws here, and the whole fit
    // fails before any member changes.
    const auto lane = split_lane_id(series_id);
    if (!lane) {
        core::throw_invalid_input(
            fmt::format("lane neural panel expects series_id='origin:destination', got '{}'", series_id));
    }
    const auto origin = tables.origin_embeddings.find(lane->first);
    if (origin == tables.origin_embeddings.end()) {
        core::throw_invalid_input(fmt::format("missing origin embedding for '{}'", lane->first));
    }
    const auto destination = tables.destination_embeddings.find(lane->second);
    if (destination == tables.destination_embeddings.end()) {
        core::throw_invalid_input(fmt::format("missing destination embedding for '{}'", lane->second));
    }
    const auto whole = tables.lane_embeddings.find(series_id);
    if (whole == tables.lane_embeddings.end()) {
        core::throw_invalid_input(fmt::format("missing lane embedding for '{}'", series_id));
    }
    const auto features = tables.graph_directional_features.find(series_id);
    if (features == tables.graph_directional_features.end()) {
        core::throw_invalid_input(fmt::format("missing graph directional features for '{}'", series_id));
    }
    const std::vector<std::string> names = generated_lane_feature_names(embedding_dim);
    std::vector<std::pair<std::string, double>> values;
    values.reserve(names.size());
    // Interleaves origin, destination and lane values per dimension in the order of
    // generated_lane_feature_names, so indices 3d, 3d+1 and 3d+2 name dimension d's three values.
    // Each embedding vector must hold at least embedding_dim entries.
    for (std::uint64_t dimension = 0; dimension < embedding_dim; ++dimension) {
        values.emplace_back(names[3 * dimension], origin->second[dimension]);
        values.emplace_back(names[3 * dimension + 1], destination->second[dimension]);
        values.emplace_back(names[3 * dimension + 2], whole->second[dimension]);
    }
    for (std::size_t feature = 0; feature < std::size(kLaneGraphFeatures); ++feature) {
        const auto found = features->second.find(kLaneGraphFeatures[feature]);
        // The four lane features follow from index 3 × embedding_dim onwards; a feature absent
        // from the lane's map contributes 0.0.
        values.emplace_back(names[3 * embedding_dim + feature], found == features->second.end() ? 0.0 : found->second);
    }
    return values;
}

// The look-ups derived from the fitted tables.
void derive_lookups(LaneTables& tables) {
    // Maps each fallback key to the fitted ids that hold it, in the ordered iteration of
    // fallback_index. A key that every id holds, such as "global", lists them all.
    for (const auto& [series_id, keys] : tables.fallback_index) {
        for (const std::string& key : keys) tables.fallback_sources[key].push_back(series_id);
    }
    // Ids that do not split contribute to neither list; a lane's bias is appended once under its
    // origin and once under its destination.
    for (const auto& [series_id, bias] : tables.lane_biases) {
        if (const auto lane = split_lane_id(series_id)) {
            tables.origin_biases[lane->first].push_back(bias);
            tables.destination_biases[lane->second].push_back(bias);
        }
    }
}

}  // namespace

// For dimension 2 this yields lane_origin_embedding_0, lane_destination_embedding_0,
// lane_embedding_0 and the same three for 1. Then come lane_graph_origin_hash,
// lane_graph_destination_hash, lane_graph_direction_hash_delta and lane_graph_observed_lane_mean:
// ten names in all.
std::vector<std::string> generated_lane_feature_names(std::uint64_t embedding_dim) {
    std::vector<std::string> names;
    names.reserve(generated_name_count(embedding_dim));
    for (std::uint64_t dimension = 0; dimension < embedding_dim; ++dimension) {
        names.push_back(fmt::format("lane_origin_embedding_{}", dimension));
        names.push_back(fmt::format("lane_destination_embedding_{}", dimension));
        names.push_back(fmt::format("lane_embedding_{}", dimension));
    }
    for (const std::string_view feature : kLaneGraphFeatures) names.push_back(fmt::format("lane_graph_{}", feature));
    return names;
}

LaneNeuralPanelForecaster LaneNeuralPanelForecaster::create(NeuralPanelConfig config, std::uint64_t embedding_dim) {
    // A zero dimension is refused before the configuration is checked, so it is the error reported
    // even when the configuration is also bad.
    if (embedding_dim == 0) throw_invalid_argument("embedding_dim must be positive");
    NeuralPanelConfig::validate(config);
    NeuralPanelForecaster inner = NeuralPanelForecaster::create(config);
    return LaneNeuralPanelForecaster(std::move(inner), std::move(config), embedding_dim);
}

void LaneNeuralPanelForecaster::fit(const core::ForecastFrame& frame) {
    const std::vector<core::SeriesRows> all_series = frame.series();
    const std::uint64_t name_count = generated_name_count(embedding_dim_);
    // Estimates the generated covariates as (rows + series) × names × 128 bytes. For example, 1000
    // rows in 10 series at dimension 8 give 1010 × 28 × 128 = 3,619,840 bytes, compared with
    // physical memory before anything is built.
    if (!fits_memory_budget(saturating_product({frame.rows().size() + all_series.size(), name_count,
                                                kCovariateEntryBytes}))) {
        core::throw_invalid_input(fmt::format("embedding_dim {} over {} rows exceeds the memory budget",
                                              embedding_dim_, frame.rows().size()));
    }
    LaneTables tables;
    for (const core::SeriesRows& series : all_series) {
        tables.fallback_index.insert_or_assign(std::string(series.series_id), lane_fallback_keys(series.series_id));
    }
    tables.generated_lane_feature_names = generated_lane_feature_names(embedding_dim_);

    double target_sum = 0.0;
    for (const core::ForecastRow& row : frame.rows()) target_sum += row.target;
    // The mean over all rows is the reference for every lane bias; it is 0.0 for an empty frame.
    const double global_mean =
        frame.rows().empty() ? 0.0 : target_sum / static_cast<double>(frame.rows().size());
    const std::uint64_t seed = config_.seed;
    for (const core::SeriesRows& series : all_series) {
        const std::string series_id(series.series_id);
        const double lane_mean = mean_of(frame.rows_for_series(series_id));
        // Shrinks the lane's deviation by local_l2 + 1 and scales it by 0.05: lane mean 120, panel
        // mean 100 and local_l2 1 give 20 / 2 × 0.05 = 0.5.
        tables.lane_biases.insert_or_assign(series_id, (lane_mean - global_mean) / (config_.local_l2 + 1.0) * 0.05);
        const auto lane = split_lane_id(series_id);
        if (lane) {
            // One vector per distinct origin, shared by every lane starting there; the contains
            // check builds it only at the first such lane.
            if (!tables.origin_embeddings.contains(lane->first)) {
                tables.origin_embeddings.emplace(lane->first, lane_hash_embedding(lane->first, seed, embedding_dim_));
            }
            if (!tables.destination_embeddings.contains(lane->second)) {
                tables.destination_embeddings.emplace(
                    lane->second, lane_hash_embedding(lane->second, seed ^ kDestinationSeed, embedding_dim_));
            }
        }
        if (!tables.lane_embeddings.contains(series_id)) {
            tables.lane_embeddings.emplace(series_id, lane_hash_embedding(series_id, seed ^ kLaneSeed, embedding_dim_));
        }
        // Lane features exist only for ids that split, and lane_covariates later requires them, so
        // a non-lane id makes the fit fail there.
        if (lane) {
            const std::vector<double> values = lane_feature_values(lane->first, lane->second, lane_mean);
            NameMap<double> features;
            for (std::size_t feature = 0; feature < values.size(); ++feature) {
                features.emplace(kLaneGraphFeatures[feature], values[feature]);
            }
            tables.graph_directional_features.insert_or_assign(series_id, std::move(features));
        }
    }

    std::vector<core::ForecastRow> rows;
    rows.reserve(frame.rows().size());
    // Training rows are regrouped series by series in frame.series() order. A source covariate
    // carrying a generated name is overwritten by the generated value.
    for (const core::SeriesRows& series : all_series) {
        const auto generated = lane_covariates(tables, std::string(series.series_id), embedding_dim_);
        for (const core::ForecastRow& source : series.rows) {
            core::ForecastRow row = source;
            for (const auto& [name, value] : generated) row.covariates.insert_or_assign(name, value);
            rows.push_back(std::move(row));
        }
    }
    const core::ForecastFrame training = core::ForecastFrame::create(std::move(rows), frame.frequency(), frame.metadata());

    NeuralPanelConfig inner_config = config_;
    for (const std::string& name : tables.generated_lane_feature_names) {
        // try_emplace keeps any mode the configuration already sets for a generated name and adds
        // the rest as additive.
        inner_config.future_regressors.try_emplace(name, NeuralPanelComponentMode::Additive);
    }
    std::optional<NeuralPanelForecaster> inner;
    try {
        // Creation errors of the inner forecaster become CoreError invalid input carrying the
        // NeuralError text, so fit reports only CoreError.
        inner.emplace(NeuralPanelForecaster::create(std::move(inner_config)));
    } catch (const NeuralError& error) {
        throw core::CoreError::invalid_input(error.what());
    }
    // Fitting, deriving the look-ups and the two moves come last and in this order, so a throw
    // before the moves leaves inner_ and tables_ from the previous fit untouched.
    inner->fit(training);
    derive_lookups(tables);
    inner_ = std::move(*inner);
    tables_ = std::move(tables);
}

core::ForecastResult LaneNeuralPanelForecaster::predict(std::uint64_t horizon) const {
    // Only lanes the inner forecaster fitted appear. Each gets the lane model key and its own bias
    // added to the mean; nothing else is shifted.
    std::vector<core::ForecastPrediction> predictions = std::move(inner_.predict(horizon)).into_parts().predictions;
    for (core::ForecastPrediction& prediction : predictions) {
        prediction.model = std::string(kLaneModelKey);
        prediction.mean += lane_bias(prediction.series_id);
    }
    return core::ForecastResult::from_predictions(std::move(predictions));
}

core::ForecastResult LaneNeuralPanelForecaster::predict_with_known_future(std::uint64_t horizon,
                                                                          const KnownFutureCovariates& known) const {
    // The horizon is checked before the fit state, and a model without a frequency counts as
    // unfitted. The medians come straight from the inner model with the known covariates, with no
    // lane bias added.
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    if (!inner_.model().frequency) core::throw_invalid_input("LaneNeuralPanelForecaster must be fit before predict");
    return forecast_medians(panel_forecast(inner_.model(), horizon, &known), median_index(config_.quantiles),
                            kLaneModelKey);
}

double LaneNeuralPanelForecaster::lane_bias(std::string_view lane_id) const {
    if (const auto own = tables_.lane_biases.find(lane_id); own != tables_.lane_biases.end()) return own->second;
    // An unseen lane pools biases: origin biases [0.2, 0.4] and destination biases [0.6] give (0.2
    // + 0.4 + 0.6) / 3 = 0.4. This weights each list entry equally rather than averaging the two
    // means.
    if (const auto lane = split_lane_id(lane_id)) {
        double sum = 0.0;
        std::size_t count = 0;
        const auto add = [&](const NameMap<std::vector<double>>& lists, const std::string& key) {
            const auto found = lists.find(key);
            if (found == lists.end()) return;
            for (const double bias : found->second) sum += bias;
            count += found->second.size();
        };
        add(tables_.origin_biases, lane->first);
        add(tables_.destination_biases, lane->second);
        if (count > 0) return sum / static_cast<double>(count);
    }
    // With neither its own bias nor a shared origin or destination, a lane gets the average of
    // every fitted bias. Before any fit the table is empty and the bias is 0.0.
    if (tables_.lane_biases.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [series_id, bias] : tables_.lane_biases) sum += bias;
    return sum / static_cast<double>(tables_.lane_biases.size());
}

const std::vector<std::string>& LaneNeuralPanelForecaster::lane_fallback_forecast(std::string_view lane_id) const {
    // Keys are tried in the order lane_fallback_keys gives them, and the first key held by some
    // fitted id wins. The returned list lives in tables_ and is replaced by the next fit.
    for (const std::string& key : lane_fallback_keys(lane_id)) {
        const auto found = tables_.fallback_sources.find(key);
        if (found != tables_.fallback_sources.end() && !found->second.empty()) return found->second;
    }
    // Reached when no key of the lane has any fitted holder, as before any fit.
    core::throw_invalid_input(fmt::format("no fallback forecast available for lane '{}'", lane_id));
}

LaneForecastRows LaneNeuralPanelForecaster::expand_lane_forecasts(std::uint64_t horizon,
                                                                  const std::vector<std::string>& series_ids) const {
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    if (series_ids.empty()) core::throw_invalid_input("series_ids must contain at least one lane");
    const std::size_t levels = config_.quantiles.size();
    // Before forecasting, refuses a result of ids × horizon rows in which each row costs a vector
    // header plus one double per quantile level.
    check_forecast_memory(series_ids.size(), horizon,
                          saturating_sum(sizeof(std::vector<double>), saturating_product({levels, sizeof(double)})));
    // Forecasts every fitted lane without known future covariates.
    const PanelQuantileForecast forecast = panel_forecast(inner_.model(), horizon, nullptr);

    LaneForecastRows expanded;
    std::vector<const std::vector<PanelForecastStep>*> sources;
    for (const std::string& lane_id : series_ids) {
        // An id requested twice is expanded once.
        if (expanded.contains(lane_id)) continue;
        sources.clear();
        for (const std::string& source : lane_fallback_forecast(lane_id)) {
            const auto found = forecast.find(source);
            // A fallback source without a fitted forecast tensor throws rather than being skipped,
            // so the average never silently drops a lane.
            if (found == forecast.end()) {
                core::throw_invalid_input(fmt::format("missing fitted forecast tensor for fallback lane '{}'", source));
            }
            sources.push_back(&found->second);
        }
        const double bias = lane_bias(lane_id);
        const double count = static_cast<double>(sources.size());
        std::vector<std::vector<double>> rows;
        rows.reserve(horizon);
        for (std::uint64_t step = 0; step < horizon; ++step) {
            // The row width, one value per quantile level, is taken from the first source at each
            // step.
            const std::size_t width = (*sources.front())[step].quantiles.size();
            std::vector<double> row(width);
            for (std::size_t value = 0; value < width; ++value) {
                // Starting from -0.0 keeps a sum of only negative zeros negative, since -0.0 + x
                // is x for every x. Two sources holding 10 and 14 with bias 0.5 give 24 / 2 + 0.5
                // = 12.5.
                double sum = -0.0;
                for (const std::vector<PanelForecastStep>* steps : sources) sum += (*steps)[step].quantiles[value];
                row[value] = sum / count + bias;
            }
            rows.push_back(std::move(row));
        }
        expanded.emplace(lane_id, std::move(rows));
    }
    return expanded;
}

core::ForecastResult LaneNeuralPanelForecaster::predict_for_lanes(std::uint64_t horizon,
                                                                  const std::vector<std::string>& series_ids) const {
    const NeuralPanelModel& model = inner_.model();
    // The fit check comes before the expansion, which itself checks only the horizon and the ids.
    if (!model.frequency) core::throw_invalid_input("LaneNeuralPanelForecaster must be fit before predict_for_lanes");
    const LaneForecastRows expanded = expand_lane_forecasts(horizon, series_ids);
    const std::size_t median = median_index(config_.quantiles);

    std::vector<core::ForecastPrediction> predictions;
    predictions.reserve(series_ids.size() * horizon);
    for (const std::string& lane_id : series_ids) {
        // The forecast origin is the latest last-fitted timestamp among the lane's sources, so
        // steps continue after the most recent source history.
        std::optional<core::ForecastTimestamp> origin;
        for (const std::string& source : lane_fallback_forecast(lane_id)) {
            const auto last = model.last_rows.find(source);
            if (last != model.last_rows.end() && (!origin || *origin < last->second.timestamp)) {
                origin = last->second.timestamp;
            }
        }
        if (!origin) {
            core::throw_invalid_input(fmt::format("no fitted timestamp tail available for fallback lane '{}'", lane_id));
        }
        const auto rows = expanded.find(lane_id);
        if (rows == expanded.end()) {
            core::throw_invalid_input(fmt::format("missing expanded forecast tensor for lane '{}'", lane_id));
        }
        // Step index 0 becomes step 1, one period after the origin. A duplicate id adds its
        // predictions again, and from_predictions refuses them.
        for (std::size_t step = 0; step < rows->second.size(); ++step) {
            const std::vector<double>& row = rows->second[step];
            // The median level's position among the configured quantiles picks the point forecast
            // from each row.
            FL_ENSURE(median < row.size(), "a lane forecast row holds every quantile level");
            predictions.push_back(core::ForecastPrediction{
                lane_id, core::advance_forecast_timestamp(*origin, *model.frequency, step + 1), step + 1,
                std::string(kLaneModelKey), row[median]});
        }
    }
    return core::ForecastResult::from_predictions(std::move(predictions));
}

std::string LaneNeuralPanelForecaster::quantiles_json_for_lanes(std::uint64_t horizon,
                                                                const std::vector<std::string>& series_ids) const {
    const LaneForecastRows expanded = expand_lane_forecasts(horizon, series_ids);
    json::Value::Object series;
    // The expanded map is ordered by id, so series appear sorted and each requested id appears
    // once, whatever the request order.
    for (const auto& [lane_id, rows] : expanded) {
        json::Value::Array steps;
        steps.reserve(rows.size());
        for (const std::vector<double>& row : rows) steps.push_back(number_array(row));
        series.emplace(lane_id, std::move(steps));
    }
    json::Value::Object document;
    // The quantile levels give the meaning of each position in the step arrays.
    document.emplace("quantile_levels", number_array(config_.quantiles));
    document.emplace("series", std::move(series));
    return json::to_text(json::Value(std::move(document)), json::Style::Indented);
}

json::Value LaneNeuralPanelForecaster::metadata_json() const {
    // Writes the fitted tables but leaves out the derived fallback_sources and bias lists.
    // static_covariates repeats generated_lane_feature_names, and insert_or_assign replaces any
    // "lane_config" already in the inner metadata.
    const auto numbers = [](const std::vector<double>& values) { return number_array(values); };
    const auto number = [](double value) { return json::Value(value); };
    std::vector<std::string> graph_features(std::begin(kLaneGraphFeatures), std::end(kLaneGraphFeatures));
    json::Value::Object lane_config;
    lane_config.emplace("destination_embeddings", object_of(tables_.destination_embeddings, numbers));
    lane_config.emplace("embedding_dim", embedding_dim_);
    lane_config.emplace("fallback_index", object_of(tables_.fallback_index, text_array));
    lane_config.emplace("generated_lane_feature_names", text_array(tables_.generated_lane_feature_names));
    const auto features = [&](const NameMap<double>& values) { return object_of(values, number); };
    lane_config.emplace("graph_directional_features", object_of(tables_.graph_directional_features, features));
    lane_config.emplace("graph_features", text_array(graph_features));
    lane_config.emplace("lane_biases", object_of(tables_.lane_biases, number));
    lane_config.emplace("lane_embeddings", object_of(tables_.lane_embeddings, numbers));
    lane_config.emplace("origin_embeddings", object_of(tables_.origin_embeddings, numbers));
    lane_config.emplace("static_covariates", text_array(tables_.generated_lane_feature_names));
    json::Value report = inner_.metadata_json();
    report.as_object().insert_or_assign("lane_config", json::Value(std::move(lane_config)));
    return report;
}

}  // namespace ferrolinde::neural
