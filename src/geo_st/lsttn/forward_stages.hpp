#pragma once

// The stages of `lsttn_forward`, shared by its source files only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "geo_st/hop_distances.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/layout.hpp"
#include "geo_st/lsttn/tape_blocks.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

// What every stage reads: the tape being recorded, the state, the input and the sizes.
struct Context {
    ActivationTape& tape;
    const TrainableGraphTransformerState& state;
    const ForwardInput& input;
    LsttnParameterLayout layout;
    std::size_t nodes;        // N
    std::size_t hidden;       // H
    std::size_t horizons;     // Z
    std::size_t experts;      // E
    std::size_t graph_order;  // K
    std::size_t heads;
    std::size_t steps;        // T, the window length
    std::uint64_t period;
    std::uint64_t short_period;

    // The node of the first parameter of layout block `block` (parameter k is node k).
    NodeId block(std::size_t index) const { return layout[index]; }
};

// The derived graphs, the window's constants and the embedding grid (graph preparation and input
// embedding), in recording order.
struct PreparedGraph {
    CsrAdjacency reverse_graph;
    CsrAdjacency self_loop_graph;
    TapeVectors window_constants;        // [t][i]
    NodeIds edge_weight_constants;       // one per adjacency entry
    NodeIds reverse_weight_constants;    // one per reverse_graph entry
    std::vector<bool> step_mask;
    TapeVectors neighbour_aggregate;     // [t][i]; node 0 at masked steps
    std::vector<std::uint64_t> column_degree;
    std::vector<std::uint64_t> row_degree;
    NodeIds time_positions;
    std::vector<std::pair<NodeId, NodeId>> step_features;
    std::vector<std::pair<NodeId, NodeId>> node_features;
    TapeGrid embedding_grid;             // [t][i] -> H ids; node 0 at masked steps
    std::optional<HopDistances> hop_distances;
};

PreparedGraph prepare_graph(Context& context);

// The last step's attention over the window, per node: linear for efficient_high_order, softmax
// otherwise.
TapeVectors temporal_states(Context& context, const PreparedGraph& graph, bool linear);

// spatial_shift_graphon_mo_e: each node attends to every node with the hop-distance bias.
TapeVectors hop_biased_spatial_states(Context& context, const PreparedGraph& graph, const TapeVectors& temporal);

// heterogeneous_mo_e: three stages of causal temporal then spatial attention; the last step's
// outputs become the temporal and spatial states.
std::pair<TapeVectors, TapeVectors> three_stage_attention(Context& context, const PreparedGraph& graph);

// gated_graph_temporal: the graph aggregation of the temporal states and its affine map, per node.
TapeVectors graph_convolution_states(Context& context, const PreparedGraph& graph, const TapeVectors& temporal);

// gated_graph_temporal: the reset/update-gated mix of a node's temporal state x and convolved g.
NodeIds gated_update(Context& context, const NodeIds& x, const NodeIds& g);

// efficient_high_order: the running sum of the retained propagation orders, per node.
TapeVectors high_order_propagation(Context& context, const PreparedGraph& graph, const TapeVectors& temporal);

// spatial_shift_graphon_mo_e: node i's E input-conditioned graphon states (H ids each); `zero` is
// the Constant 0 every state starts from.
TapeVectors expert_graphons(Context& context, std::size_t node, const TapeVectors& temporal,
                            const TapeVectors& spatial, NodeId zero);

// The three forecast heads; each returns the node's Z prediction nodes.
NodeIds heterogeneous_head(Context& context, const NodeIds& temporal, const NodeIds& spatial,
                           std::vector<NodeIds>& gate_lists);
NodeIds graphon_head(Context& context, const NodeIds& temporal, const TapeVectors& graphons);
NodeIds plain_head(Context& context, const NodeIds& decoder_input);

// long_short_fusion: the previous-period states (one short period and one period back, those the
// long-term patches reach) refined by the forward, backward and adaptive graph convolutions; at
// most two lists G_m of per-node vectors, in lag order. Recorded once per forward pass.
std::vector<TapeVectors> periodic_graph_states(Context& context, const PreparedGraph& graph);

// long_short_fusion: the eight-layer causal gated temporal convolution over the newest
// recent_window steps of the signal and the time of day, with three graph convolutions after every
// layer; one short-term state per node. Recorded once per forward pass.
TapeVectors short_term_states(Context& context, const PreparedGraph& graph);

// long_short_fusion: node i's decoder input, the fusion of its long-term trend, its periodic states
// and its short-term state. The first node records the short-term branch into `short_states`.
NodeIds long_short_decoder_input(Context& context, const PreparedGraph& graph, std::size_t node,
                                 const std::vector<TapeVectors>& periodic, TapeVectors& short_states);

}  // namespace ferrolinde::geo_st::lsttn::forward
