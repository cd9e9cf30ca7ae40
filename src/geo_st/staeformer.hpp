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

struct STAEformerConfig {
    std::uint64_t lookback = 8;         // L: the window, and the length of every query and key row
    std::uint64_t attention_heads = 4;  // each head adds two features
    // Validated, stored and saved, but read by no computation: the attention parameters are drawn
    // from fixed seeds and only the read-outs are fitted, in closed form.
    std::uint64_t hidden_size = 8;
    std::uint64_t epochs = 120;
    double learning_rate = 0.02;
    double ridge = 0.0001;  // below 1e-8, and NaN, acts as 1e-8
    ComputeBackendSelection backend;

    bool operator==(const STAEformerConfig&) const = default;
};

// F = 2 · attention_heads + 3 values per node.
std::uint64_t staeformer_feature_width(const STAEformerConfig& config);

// Softmax attention of a window over its positions: the scores tanh(q[t]·x[t] + k[t]) weight the
// values x[t], over the first min(len x, len q, len k) positions (negative zero for none).
double window_attention(std::span<const double> values, std::span<const double> query, std::span<const double> key);

struct STAEformerForecaster;

// The feature rows of nodes 0 … N−1 (N = the width of the first window row), concatenated: the
// node's last value, its last neighbour aggregate, 1.0, then per head the attention summary of
// its own window and the weighted summary of its neighbour window.
std::vector<double> staeformer_features(const STAEformerForecaster& model, std::span<const std::vector<double>> window,
                                        const DiffusionGraph& graph);

// Temporal attention over each node's own and neighbour windows with fixed seeded queries and
// keys, and one ridge read-out per forecast step. The fields are the model's whole state, in the
// order of its JSON form.
struct STAEformerForecaster {
    STAEformerConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency;  // the frame's adjacency, row-normalised
    Rows weights;                           // H rows of F coefficients
    std::vector<double> intercepts;         // H zeros
    Rows temporal_queries;                  // heads rows of L values
    Rows temporal_keys;                     // heads rows of L values
    std::vector<double> spatial_weights;    // heads values
    Rows history;                           // the standardised target, T rows of N
    double target_mean = 0.0;
    double target_scale = 1.0;

    static STAEformerForecaster create(STAEformerConfig config);
    // The model this configuration trains on the frame; this one is left as it is.
    STAEformerForecaster trained(const GraphTemporalFrame& frame) const;
    void fit(const GraphTemporalFrame& frame) { *this = trained(frame); }
    Rows predict(std::uint64_t steps) const;
    double score(const Rows& actual) const;
    const std::string& backend() const noexcept { return config.backend.selected; }

    bool is_fitted() const noexcept { return !weights.empty() && adjacency.has_value(); }
    // InvalidFrame "invalid STAEformer state: {detail}".
    void check_state() const;

    std::string to_json() const;
    static STAEformerForecaster from_json(std::string_view text);
    void save_artifact_file(const std::string& path) const;
    static STAEformerForecaster load_artifact_file(const std::string& path);

    bool operator==(const STAEformerForecaster&) const = default;
};

}  // namespace ferrolinde::geo_st
