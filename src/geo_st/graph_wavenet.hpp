#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/diffusion_graph.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

struct GraphWaveNetConfig {
    std::uint64_t lookback = 8;        // L: rows in one feature window
    std::uint64_t dilation_depth = 3;  // d: level k looks back 2^k rows
    // Validated, stored and saved, but read by no computation: the features are fixed taps and
    // the read-outs are fitted in closed form.
    std::uint64_t hidden_size = 8;
    std::uint64_t epochs = 120;
    double learning_rate = 0.02;
    double ridge = 0.0001;  // below 1e-8, and NaN, acts as 1e-8
    ComputeBackendSelection backend;

    bool operator==(const GraphWaveNetConfig&) const = default;
};

// F = 3 + 4d values per node.
std::uint64_t graph_wavenet_feature_width(const GraphWaveNetConfig& config);

// The features of one window (its rows oldest first, N = the width of its first row) over the
// row-normalised adjacency held by `graph`: per node the last value, its diffusion, 1.0, then per dilation level
// the gated activation, the lagged value, its diffusion and its one-step difference. N·F values,
// node after node.
std::vector<double> graph_wavenet_features(const GraphWaveNetConfig& config,
                                           std::span<const std::vector<double>> window,
                                           const DiffusionGraph& graph);

// Dilated temporal taps, one hop of graph diffusion and gated activations, with one ridge
// read-out per forecast step. The fields are the model's whole state, in the order of its JSON.
struct GraphWaveNetForecaster {
    GraphWaveNetConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency;  // the frame's adjacency, row-normalised
    Rows weights;                           // H rows of F coefficients
    std::vector<double> intercepts;         // H zeros
    Rows history;                           // the standardised target, T rows of N
    double target_mean = 0.0;
    double target_scale = 1.0;

    static GraphWaveNetForecaster create(GraphWaveNetConfig config);
    // The model this configuration trains on the frame; this one is left as it is.
    GraphWaveNetForecaster trained(const GraphTemporalFrame& frame) const;
    void fit(const GraphTemporalFrame& frame) { *this = trained(frame); }
    Rows predict(std::uint64_t steps) const;
    // Root mean squared error of a forecast of len(actual) steps.
    double score(const Rows& actual) const;
    const std::string& backend() const noexcept { return config.backend.selected; }

    // Weights present and the adjacency present.
    bool is_fitted() const noexcept { return !weights.empty() && adjacency.has_value(); }
    // InvalidFrame "invalid GraphWaveNet state: {detail}".
    void check_state() const;

    std::string to_json() const;
    static GraphWaveNetForecaster from_json(std::string_view text);
    void save_artifact_file(const std::string& path) const;
    static GraphWaveNetForecaster load_artifact_file(const std::string& path);

    bool operator==(const GraphWaveNetForecaster&) const = default;
};

}  // namespace ferrolinde::geo_st
