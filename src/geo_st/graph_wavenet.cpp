/*
 * Turns each lookback window of the standardised target into per-node features and fits one ridge
 * read-out per forecast step on them. check_config guards both create and every fit, so a state
 * read from JSON is held to the same rules. graph_wavenet_features reads the last row and one row
 * per dilation level, diffuses all of them in a single call over the graph, then lays out F = 3 +
 * 4d values per node. Training and forecasting share the window machinery and differ only in the
 * feature callback they pass, so both see identical features.
 */
#include "geo_st/graph_wavenet.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"
#include "geo_st/window_forecast.hpp"

namespace ferrolinde::geo_st {

namespace {

// The least ridge the read-out fit applies; a configured ridge below it, or NaN, is raised to
// this.
constexpr double kRidgeFloor = 1e-8;
constexpr std::string_view kModel = "GraphWaveNet";

// hidden_size and epochs are checked although no feature or fit step reads them.
void check_config(const GraphWaveNetConfig& config) {
    if (config.lookback == 0 || config.dilation_depth == 0 || config.hidden_size == 0 || config.epochs == 0) {
        throw_invalid_frame("lookback, dilation_depth, hidden_size, and epochs must be positive");
    }
    // Written as a negated conjunction so that a NaN learning rate fails as well.
    if (!(std::isfinite(config.learning_rate) && config.learning_rate > 0.0)) {
        throw_invalid_frame("learning_rate must be positive");
    }
    // With d = 3 the width is 15, so 225 values are counted against the budget, and the error
    // names dilation_depth as the setting to lower.
    const std::uint64_t width = graph_wavenet_feature_width(config);
    check_value_budget(saturating_product({width, width}), "dilation_depth");
}

// The window row that dilation level `level` reads: 2^level rows before the step after the
// window, or row 0 when that lies before the window (also when 2^level does not fit 64 bits).
std::size_t level_row(std::size_t rows, std::uint64_t level) {
    // Stops the shift before it reaches 64, where shifting a 64-bit value would be undefined.
    if (level >= 64) return 0;
    const std::uint64_t offset = std::uint64_t{1} << level;
    // With 8 rows: level 0 reads row 7, level 1 row 6, level 2 row 4, and level 3 (offset 8) falls
    // back to row 0.
    return offset >= rows ? 0 : rows - offset;
}

}  // namespace

std::uint64_t graph_wavenet_feature_width(const GraphWaveNetConfig& config) {
    return saturating_sum(3, saturating_product({4, config.dilation_depth}));
}

std::vector<double> graph_wavenet_features(const GraphWaveNetConfig& config,
                                           std::span<const std::vector<double>> window,
                                           const DiffusionGraph& graph) {
    FL_ENSURE(!window.empty(), "a feature window holds at least one row");
    const std::size_t rows = window.size();
    const std::size_t nodes = window.front().size();
    for (const auto& row : window) {
        // Only rows shorter than the first row fail; values past N in a longer row are ignored.
        if (row.size() < nodes) throw_invalid_frame("window rows must hold one value per node");
    }
    const std::size_t levels = config.dilation_depth;
    const std::size_t width = graph_wavenet_feature_width(config);

    // Channel 0 is the last row; channel k + 1 the row of level k.
    std::vector<std::size_t> channel_rows(levels + 1);
    // Level 0 also resolves to rows - 1, so channels 0 and 1 diffuse the same row.
    channel_rows[0] = rows - 1;
    for (std::size_t level = 0; level < levels; ++level) channel_rows[level + 1] = level_row(rows, level);

    // diffused[c * N + i]: channel c diffused at node i.
    const std::vector<double> diffused = graph.diffuse_rows(window, channel_rows, nodes);

    std::vector<double> features(nodes * width);
    for (std::size_t node = 0; node < nodes; ++node) {
        double* row = features.data() + node * width;
        row[0] = window[rows - 1][node];
        row[1] = diffused[node];
        row[2] = 1.0;
        for (std::size_t level = 0; level < levels; ++level) {
            const std::size_t lag = channel_rows[level + 1];
            // At lag 0 there is no earlier row, so the difference is 0 and the gate sits at 0.5.
            const std::size_t before = lag == 0 ? 0 : lag - 1;
            const double lagged = window[lag][node];
            const double difference = lagged - window[before][node];
            const double lag_diffusion = diffused[(level + 1) * nodes + node];
            // A logistic gate on the one-step change: a rise opens it above 0.5 and a fall closes
            // it below.
            const double gate = 1.0 / (1.0 + std::exp(-difference));
            // Each level fills four consecutive slots starting at 3 + 4k, after the last value,
            // its diffusion and the constant 1.0 bias.
            row[3 + 4 * level] = std::tanh(lag_diffusion + lagged) * gate;
            row[4 + 4 * level] = lagged;
            row[5 + 4 * level] = lag_diffusion;
            row[6 + 4 * level] = difference;
        }
    }
    return features;
}

GraphWaveNetForecaster GraphWaveNetForecaster::create(GraphWaveNetConfig config) {
    check_config(config);
    GraphWaveNetForecaster model;
    model.config = std::move(config);
    return model;
}

void GraphWaveNetForecaster::check_state() const {
    const StateCheck state(kModel);
    state.run([&] { check_config(config); });
    // An unfitted model passes once its configuration is valid; the remaining checks apply only
    // after a fit.
    if (!is_fitted()) return;
    if (node_ids.empty()) state.fail("node_ids must not be empty");
    state.adjacency(*adjacency, node_ids.size(), "adjacency");
    state.readouts(horizon, weights, intercepts, graph_wavenet_feature_width(config));
    // History is checked against lookback + horizon rows and one column per node id.
    state.history(history, saturating_sum(config.lookback, horizon), node_ids.size());
    state.scaling(target_mean, target_scale);
}

GraphWaveNetForecaster GraphWaveNetForecaster::trained(const GraphTemporalFrame& frame) const {
    // The frame and configuration are checked again here, because fields can be changed after
    // create or loaded from JSON.
    frame.validate();
    check_config(config);
    const std::size_t width = graph_wavenet_feature_width(config);
    return fit_window_model(
        *this, frame, width, kRidgeFloor,
        [&](GraphWaveNetForecaster&, std::size_t nodes) {
            // Refuses a frame whose N·F feature row would exceed the value budget, before any
            // feature is built.
            check_value_budget(saturating_product({nodes, width}), "read-out feature row");
        },
        [](const GraphWaveNetForecaster& next, auto window, const DiffusionGraph& graph) {
            return graph_wavenet_features(next.config, window, graph);
        });
}

Rows GraphWaveNetForecaster::predict(std::uint64_t steps) const {
    return forecast_by_windows(*this, steps, [&](auto window, const DiffusionGraph& graph) {
        return graph_wavenet_features(config, window, graph);
    });
}

// The forecast covers actual.size() steps, so each actual row lines up with the step of the same
// index.
double GraphWaveNetForecaster::score(const Rows& actual) const { return forecast_rmse(predict(actual.size()), actual, kScoreRowWidths); }

}  // namespace ferrolinde::geo_st
