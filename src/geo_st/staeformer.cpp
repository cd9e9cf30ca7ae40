#include "geo_st/staeformer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"

namespace ferrolinde::geo_st {

namespace {

constexpr std::uint64_t kQuerySeed = 0x94D049BB133111EBULL;
constexpr std::uint64_t kKeySeed = 0x2545F4914F6CDD1DULL;
constexpr double kRidgeFloor = 1e-8;
constexpr std::string_view kModel = "STAEformer";

void check_config(const STAEformerConfig& config) {
    if (config.lookback == 0 || config.attention_heads == 0 || config.hidden_size == 0 || config.epochs == 0) {
        throw_invalid_frame("lookback, attention_heads, hidden_size, and epochs must be positive");
    }
    if (!(std::isfinite(config.learning_rate) && config.learning_rate > 0.0)) {
        throw_invalid_frame("learning_rate must be positive");
    }
    const std::uint64_t width = staeformer_feature_width(config);
    check_value_budget(saturating_product({width, width}), "attention_heads");
}

// The window's rows diffused over the graph: diffused[t * N + v] is row t at node v.
std::vector<double> diffused_window(std::span<const std::vector<double>> window, std::size_t nodes,
                                    const DiffusionGraph& graph) {
    const std::size_t rows = window.size();
    std::vector<double> diffused(rows * nodes, 0.0);
    if (graph.accelerates(saturating_product({nodes, rows}))) {
        // One call for the whole window: node-major, the window's rows as channels.
        std::vector<float> values(nodes * rows);
        for (std::size_t node = 0; node < nodes; ++node) {
            for (std::size_t row = 0; row < rows; ++row) values[node * rows + row] = static_cast<float>(window[row][node]);
        }
        const std::vector<double> out = graph.accelerated(values, rows);
        for (std::size_t node = 0; node < std::min(nodes, out.size() / rows); ++node) {
            for (std::size_t row = 0; row < rows; ++row) diffused[row * nodes + node] = out[node * rows + row];
        }
        return diffused;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        graph.multiply(std::span<const double>(window[row]).first(nodes),
                       std::span<double>(diffused).subspan(row * nodes, nodes));
    }
    return diffused;
}

}  // namespace

std::uint64_t staeformer_feature_width(const STAEformerConfig& config) {
    return saturating_sum(saturating_product({2, config.attention_heads}), 3);
}

double window_attention(std::span<const double> values, std::span<const double> query, std::span<const double> key) {
    const std::size_t count = std::min({query.size(), values.size(), key.size()});
    double highest = -std::numeric_limits<double>::infinity();
    std::vector<double> scores(count);
    for (std::size_t position = 0; position < count; ++position) {
        scores[position] = std::tanh(query[position] * values[position] + key[position]);
        // NaN scores are passed over by the maximum.
        if (scores[position] > highest) highest = scores[position];
    }
    double total = 0.0;
    for (double& score : scores) {
        score = std::exp(score - highest);
        total += score;
    }
    // A NaN total keeps the floor as divisor, as the maximum passes NaN over.
    const double divisor = total > 1e-12 ? total : 1e-12;
    double summary = -0.0;
    for (std::size_t position = 0; position < count; ++position) summary += (scores[position] / divisor) * values[position];
    return summary;
}

std::vector<double> staeformer_features(const STAEformerForecaster& model, std::span<const std::vector<double>> window,
                                        const DiffusionGraph& graph) {
    FL_ENSURE(!window.empty(), "non-empty neighbor lookback window");
    const std::size_t rows = window.size();
    const std::size_t nodes = window.front().size();
    for (const auto& row : window) {
        if (row.size() < nodes) throw_invalid_frame("window rows must hold one value per node");
    }
    const std::size_t heads = model.config.attention_heads;
    if (model.temporal_queries.size() < heads || model.temporal_keys.size() < heads ||
        model.spatial_weights.size() < heads) {
        throw_invalid_frame("invalid STAEformer state: attention parameters must cover every head");
    }
    const std::size_t width = staeformer_feature_width(model.config);
    const std::vector<double> diffused = diffused_window(window, nodes, graph);

    std::vector<double> features(nodes * width, 0.0);
    std::vector<double> own(rows);
    std::vector<double> neighbours(rows);
    for (std::size_t node = 0; node < nodes; ++node) {
        for (std::size_t row = 0; row < rows; ++row) {
            own[row] = window[row][node];
            neighbours[row] = diffused[row * nodes + node];
        }
        double* out = features.data() + node * width;
        out[0] = own[rows - 1];
        out[1] = neighbours[rows - 1];
        out[2] = 1.0;
        for (std::size_t head = 0; head < heads; ++head) {
            const auto& query = model.temporal_queries[head];
            const auto& key = model.temporal_keys[head];
            out[3 + 2 * head] = window_attention(own, query, key);
            out[4 + 2 * head] = window_attention(neighbours, query, key) * model.spatial_weights[head];
        }
    }
    return features;
}

STAEformerForecaster STAEformerForecaster::create(STAEformerConfig config) {
    check_config(config);
    STAEformerForecaster model;
    model.config = std::move(config);
    return model;
}

void STAEformerForecaster::check_state() const {
    const StateCheck state(kModel);
    state.run([&] { check_config(config); });
    if (!is_fitted()) return;
    if (node_ids.empty()) state.fail("node_ids must not be empty");
    const std::uint64_t heads = config.attention_heads;
    state.adjacency(*adjacency, node_ids.size(), "adjacency");
    state.readouts(horizon, weights, intercepts, staeformer_feature_width(config));
    state.matrix(temporal_queries, heads, config.lookback, "temporal_queries");
    state.matrix(temporal_keys, heads, config.lookback, "temporal_keys");
    if (spatial_weights.size() != heads) state.fail("spatial_weights must hold one value per head");
    state.finite(spatial_weights, "spatial_weights");
    state.history(history, saturating_sum(config.lookback, horizon), node_ids.size());
    state.scaling(target_mean, target_scale);
}

void STAEformerForecaster::fit(const GraphTemporalFrame& frame) {
    frame.validate();
    check_config(config);
    const Rows& target = frame.target();
    const std::size_t times = target.size();
    const std::size_t steps = frame.horizon();
    const std::size_t lookback = config.lookback;
    if (times <= saturating_sum(lookback, steps)) throw_invalid_frame("target length must exceed lookback plus horizon");
    const std::size_t nodes = frame.node_count();
    const std::size_t heads = config.attention_heads;
    const std::size_t width = staeformer_feature_width(config);
    check_value_budget(saturating_product({heads, lookback}), "attention_heads times lookback");
    check_value_budget(saturating_product({nodes, std::max<std::size_t>(width, lookback)}), "read-out feature row");

    const TargetScaling scaling = target_scaling(target);
    const Rows z = standardized_history(target, scaling);
    CsrAdjacency normalized = frame.adjacency().row_normalized();

    STAEformerForecaster next;
    next.config = config;
    const double scale = 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(lookback, 1)));
    std::uint64_t query_state = kQuerySeed;
    next.temporal_queries = seeded_uniform_rows(heads, lookback, query_state, scale);
    std::uint64_t key_state = kKeySeed;
    next.temporal_keys = seeded_uniform_rows(heads, lookback, key_state, scale);
    next.spatial_weights.resize(heads);
    for (std::size_t head = 0; head < heads; ++head) {
        next.spatial_weights[head] = static_cast<double>(head) / static_cast<double>(heads) + 0.5;
    }

    const std::size_t windows = times - lookback - steps + 1;
    const double penalty = ridge_penalty(config.ridge, kRidgeFloor);
    {
        const DiffusionGraph graph(normalized, next.config.backend);
        next.weights = fit_step_readouts(
            windows, steps, nodes, width, penalty,
            [&](std::size_t start) {
                const auto window = std::span<const std::vector<double>>(z).subspan(start, lookback);
                return Rows{staeformer_features(next, window, graph)};
            },
            [&](std::size_t start, std::size_t step) -> const std::vector<double>& { return z[start + lookback + step]; });
    }
    require_finite_coefficients(next.weights);
    require_finite_coefficients(std::vector<double>{scaling.mean, scaling.scale});

    next.intercepts.assign(steps, 0.0);
    next.node_ids = frame.node_ids();
    next.frequency = frame.frequency();
    next.horizon = steps;
    next.adjacency = std::move(normalized);
    next.history = z;
    next.target_mean = scaling.mean;
    next.target_scale = scaling.scale;
    *this = std::move(next);
}

Rows STAEformerForecaster::predict(std::uint64_t steps) const {
    check_prediction_horizon(steps);
    if (!is_fitted()) throw GeoStError::not_fit();
    check_state();
    const std::size_t lookback = config.lookback;
    check_prediction_budget(steps, history.size(), node_ids.size());

    Rows working = history;
    working.reserve(history.size() + steps);
    Rows forecasts;
    forecasts.reserve(steps);
    const DiffusionGraph graph(*adjacency, config.backend);
    for (std::uint64_t step = 0; step < steps; ++step) {
        const auto window = std::span<const std::vector<double>>(working).last(lookback);
        const std::vector<double> features = staeformer_features(*this, window, graph);
        const std::size_t index = std::min<std::uint64_t>(step, weights.size() - 1);
        std::vector<double> scores = affine_readout(config.backend, features, weights[index], intercepts[index]);
        working.push_back(scores);
        for (double& score : scores) score = score * target_scale + target_mean;
        forecasts.push_back(std::move(scores));
    }
    return forecasts;
}

double STAEformerForecaster::score(const Rows& actual) const {
    if (actual.empty()) throw_invalid_frame("actual horizon cannot be empty");
    const Rows forecasts = predict(actual.size());
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t row = 0; row < forecasts.size(); ++row) {
        if (forecasts[row].size() != actual[row].size()) {
            throw_invalid_frame("prediction and actual rows must have the same width");
        }
        for (std::size_t node = 0; node < actual[row].size(); ++node) {
            const double difference = forecasts[row][node] - actual[row][node];
            sum += difference * difference;
        }
        count += actual[row].size();
    }
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
}

}  // namespace ferrolinde::geo_st
