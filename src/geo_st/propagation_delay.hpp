#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/delay_features.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

struct DelayAwareGraphConfig {
    std::uint64_t horizon = 1;  // the fit needs more rows than the largest delay plus this
    // One delay (in steps) per directed edge in the CSR order of the fitted frame's adjacency;
    // empty means delay 1 on every edge.
    std::vector<std::uint64_t> edge_delay_prior;
    double ridge = 0.000001;  // on the own-value and graph-signal coefficients; floored at 1e-12
    ComputeBackendSelection backend;

    bool operator==(const DelayAwareGraphConfig&) const = default;
};

// For each distinct edge delay, how many edges carry it (ascending by delay), and the fitted
// graph-signal coefficient.
struct EdgeDelaySensitivity {
    double graph_signal_coefficient = 0.0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> delay_counts;

    bool operator==(const EdgeDelaySensitivity&) const = default;
};

// One delay per edge: a copy of a prior of the right length, or 1 everywhere for an empty prior
// ("edge_delay_prior must match edge count" for any other length).
std::vector<std::uint64_t> resolve_edge_delays(std::span<const std::uint64_t> prior, std::size_t edge_count);

// The propagation-delay graph forecaster: the next standardised value of every node from its own
// value and the delayed neighbour signal, through three coefficients shared by all nodes. The
// fields are the model's whole state, in the order of its JSON form.
struct DelayAwareGraphTransformer {
    DelayAwareGraphConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::vector<DirectedEdge> edges;    // every stored entry of the frame's adjacency, CSR order
    std::vector<double> edge_weights;   // the stored weights, aligned with `edges`
    std::vector<double> coefficients;   // empty, or intercept, own value, graph signal
    Rows history;                       // the standardised target, T rows of N
    double target_mean = 0.0;
    double target_scale = 1.0;

    // Checks "horizon must be positive", "ridge must be finite and non-negative", then
    // "edge_delay_prior values must be positive".
    static DelayAwareGraphTransformer create(DelayAwareGraphConfig config);
    // The model this configuration trains on the frame; this one is left as it is.
    DelayAwareGraphTransformer trained(const GraphTemporalFrame& frame) const;
    void fit(const GraphTemporalFrame& frame) { *this = trained(frame); }
    // Forecasts in target units, each rounded to 12 decimal places.
    Rows predict(std::uint64_t steps) const;
    double score(const Rows& actual) const;
    // Never fails: the delays that cannot be resolved give no counts.
    EdgeDelaySensitivity edge_delay_sensitivity() const;
    const std::string& backend() const noexcept { return config.backend.selected; }

    bool is_fitted() const noexcept { return !coefficients.empty(); }
    // InvalidFrame "invalid propagation-delay state: {detail}".
    void check_state() const;

    std::string to_json() const;
    static DelayAwareGraphTransformer from_json(std::string_view text);
    void save_artifact_file(const std::string& path) const;
    static DelayAwareGraphTransformer load_artifact_file(const std::string& path);

    bool operator==(const DelayAwareGraphTransformer&) const = default;
};

}  // namespace ferrolinde::geo_st
