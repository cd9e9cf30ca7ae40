/*
 * Computes STAEformer features and fits and forecasts with them. For every node, the features are
 * the last own value, the last graph-diffused neighbour value, a constant 1, and per attention
 * head a softmax-weighted summary of the node's own lookback and of its diffused lookback.
 * Training lets fit_window_model drive the windows: its first callback draws the per-head queries,
 * keys and spatial weights once per fit, and its second turns each window into features for the
 * ridge read-outs. predict reuses the same feature function through forecast_by_windows, so
 * fitting and forecasting see identical layouts.
 */
#include "geo_st/staeformer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"
#include "geo_st/window_forecast.hpp"

namespace ferrolinde::geo_st {

namespace {

constexpr std::uint64_t kQuerySeed = 0x94D049BB133111EBULL;
constexpr std::uint64_t kKeySeed = 0x2545F4914F6CDD1DULL;
// The smallest ridge the read-out solve uses, whatever the configuration asks for.
constexpr double kRidgeFloor = 1e-8;
constexpr std::string_view kModel = "STAEformer";

void check_config(const STAEformerConfig& config) {
    if (config.lookback == 0 || config.attention_heads == 0 || config.hidden_size == 0 || config.epochs == 0) {
        // One message covers all four counts; any single zero fails.
        throw_invalid_frame("lookback, attention_heads, hidden_size, and epochs must be positive");
    }
    // The negated form also rejects NaN, which fails every comparison.
    if (!(std::isfinite(config.learning_rate) && config.learning_rate > 0.0)) {
        throw_invalid_frame("learning_rate must be positive");
    }
    const std::uint64_t width = staeformer_feature_width(config);
    // Guards the squared feature width, e.g. 11² for 4 heads, before any fit allocates by it.
    check_value_budget(saturating_product({width, width}), "attention_heads");
}

}  // namespace

std::uint64_t staeformer_feature_width(const STAEformerConfig& config) {
    // Three fixed columns plus two per head: 4 heads give 2·4 + 3 = 11. The saturating arithmetic
    // keeps a huge head count from wrapping.
    return saturating_sum(saturating_product({2, config.attention_heads}), 3);
}

// Softmax attention over one lookback: each position scores tanh(query·value + key), the scores
// are normalised, and the values are averaged with those weights. Example: values [1, 2] with zero
// query and key score 0 each, weigh 0.5 each and summarise to 1.5.
double window_attention(std::span<const double> values, std::span<const double> query, std::span<const double> key) {
    // Mismatched lengths are cut to the shortest, so extra positions are ignored.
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
        // Subtracting the largest score keeps every exponent at or below 0, so exp cannot
        // overflow.
        score = std::exp(score - highest);
        total += score;
    }
    // A NaN total keeps the floor as divisor, as the maximum passes NaN over.
    const double divisor = total > 1e-12 ? total : 1e-12;
    // Starting from -0.0, the exact additive identity, a single term is returned unchanged, sign
    // of zero included. An empty window returns -0.0.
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
        // Only shorter rows are refused; longer rows have their extra values ignored, as the node
        // count comes from the first row.
        if (row.size() < nodes) throw_invalid_frame("window rows must hold one value per node");
    }
    const std::size_t heads = model.config.attention_heads;
    // Checked before indexing so that a state holding too few heads fails with a message rather
    // than reading out of range.
    if (model.temporal_queries.size() < heads || model.temporal_keys.size() < heads ||
        model.spatial_weights.size() < heads) {
        throw_invalid_frame("invalid STAEformer state: attention parameters must cover every head");
    }
    const std::size_t width = staeformer_feature_width(model.config);
    // diffused[t * N + v]: window row t at node v.
    std::vector<std::size_t> all_rows(rows);
    std::iota(all_rows.begin(), all_rows.end(), std::size_t{0});
    // All window rows are diffused in one call rather than row by row.
    const std::vector<double> diffused = graph.diffuse_rows(window, all_rows, nodes);

    std::vector<double> features(nodes * width, 0.0);
    std::vector<double> own(rows);
    std::vector<double> neighbours(rows);
    for (std::size_t node = 0; node < nodes; ++node) {
        for (std::size_t row = 0; row < rows; ++row) {
            own[row] = window[row][node];
            neighbours[row] = diffused[row * nodes + node];
        }
        double* out = features.data() + node * width;
        // The most recent row is the last one, so the first two columns are the latest own and
        // neighbour values.
        out[0] = own[rows - 1];
        out[1] = neighbours[rows - 1];
        // The constant column acts as the intercept inside the ridge solve.
        out[2] = 1.0;
        for (std::size_t head = 0; head < heads; ++head) {
            const auto& query = model.temporal_queries[head];
            const auto& key = model.temporal_keys[head];
            out[3 + 2 * head] = window_attention(own, query, key);
            // Each head's neighbour summary is scaled by its spatial weight; the own summary is
            // not.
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
    // Configuration errors are reported through the state check, so a bad loaded state gets the
    // state message.
    state.run([&] { check_config(config); });
    // An unfitted model carries only its configuration, so nothing else is checked.
    if (!is_fitted()) return;
    if (node_ids.empty()) state.fail("node_ids must not be empty");
    const std::uint64_t heads = config.attention_heads;
    state.adjacency(*adjacency, node_ids.size(), "adjacency");
    state.readouts(horizon, weights, intercepts, staeformer_feature_width(config));
    state.matrix(temporal_queries, heads, config.lookback, "temporal_queries");
    state.matrix(temporal_keys, heads, config.lookback, "temporal_keys");
    if (spatial_weights.size() != heads) state.fail("spatial_weights must hold one value per head");
    state.finite(spatial_weights, "spatial_weights");
    // History must hold lookback + horizon rows of N values each.
    state.history(history, saturating_sum(config.lookback, horizon), node_ids.size());
    state.scaling(target_mean, target_scale);
}

STAEformerForecaster STAEformerForecaster::trained(const GraphTemporalFrame& frame) const {
    // The frame is validated before the configuration is checked, so frame errors are reported
    // first.
    frame.validate();
    check_config(config);
    const std::size_t lookback = config.lookback;
    const std::size_t heads = config.attention_heads;
    const std::size_t width = staeformer_feature_width(config);
    return fit_window_model(
        *this, frame, width, kRidgeFloor,
        [&](STAEformerForecaster& next, std::size_t nodes) {
            // Both size limits are checked before any parameter is drawn, so an oversized request
            // fails without allocating.
            check_value_budget(saturating_product({heads, lookback}), "attention_heads times lookback");
            check_value_budget(saturating_product({nodes, std::max<std::size_t>(width, lookback)}),
                               "read-out feature row");
            // The draws use scale 1/sqrt(lookback), e.g. 0.25 for lookback 16.
            const double scale = 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(lookback, 1)));
            // Each fit starts both draws from fixed states. The states sit in separate variables,
            // so the key draw does not continue from where the query draw stopped.
            std::uint64_t query_state = kQuerySeed;
            next.temporal_queries = seeded_uniform_rows(heads, lookback, query_state, scale);
            std::uint64_t key_state = kKeySeed;
            next.temporal_keys = seeded_uniform_rows(heads, lookback, key_state, scale);
            next.spatial_weights.resize(heads);
            for (std::size_t head = 0; head < heads; ++head) {
                // Weights rise evenly from 0.5: 4 heads give 0.5, 0.75, 1.0 and 1.25.
                next.spatial_weights[head] = static_cast<double>(head) / static_cast<double>(heads) + 0.5;
            }
        },
        [](const STAEformerForecaster& next, auto window, const DiffusionGraph& graph) {
            return staeformer_features(next, window, graph);
        });
}

Rows STAEformerForecaster::predict(std::uint64_t steps) const {
    return forecast_by_windows(*this, steps, [&](auto window, const DiffusionGraph& graph) {
        return staeformer_features(*this, window, graph);
    });
}

double STAEformerForecaster::score(const Rows& actual) const {
    // Refused before predicting, so an empty actual never reaches predict's zero-step check.
    if (actual.empty()) throw_invalid_frame("actual horizon cannot be empty");
    return forecast_rmse(predict(actual.size()), actual, kScoreRowWidths);
}

}  // namespace ferrolinde::geo_st
