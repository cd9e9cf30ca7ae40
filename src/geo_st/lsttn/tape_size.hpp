#pragma once

#include <cstdint>
#include <optional>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/lsttn/config.hpp"
#include "geo_st/lsttn/profile.hpp"

// The size of a tape before it is recorded. A tape node is 32 bytes and the gradient sweep adds an
// 8-byte adjoint per node; the attention designs grow with T²·N + T·N² dense layers, so a modest
// frame can ask for gigabytes. Fits and forecasts compute the exact node count of their tapes from
// the sizes alone and refuse a tape above the budget before recording anything.
namespace ferrolinde::geo_st::lsttn {

// The sizes that fix the node count of one forward pass.
struct TapeShape {
    GraphTransformerProfile profile = GraphTransformerProfile::HeterogeneousMoE;
    std::uint64_t nodes = 0;            // N
    std::uint64_t hidden = 0;           // H
    std::uint64_t horizons = 0;         // Z
    std::uint64_t experts = 0;          // E
    std::uint64_t graph_order = 0;      // K
    std::uint64_t heads = 0;            // divides H
    std::uint64_t steps = 0;            // T, the window length
    std::uint64_t edges = 0;            // adjacency entries
    std::uint64_t parameter_count = 0;  // the Parameter nodes every tape starts with
    bool held_out_active = false;       // the episodic step of spatial_shift_graphon_mo_e
    // long_short_fusion only.
    std::uint64_t recent_window = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t periodic_short_lag = 0;
    std::uint64_t self_loop_edges = 0;                  // the adjacency with a diagonal entry in every row
    std::optional<std::uint64_t> long_term_patches;     // present when the window brings patch states
    bool training = false;                              // dropout sites counted at their larger form
};

// The entries of the adjacency once every row without a diagonal entry gets one.
std::uint64_t self_loop_edge_count(const CsrAdjacency& adjacency, std::uint64_t nodes);

inline constexpr std::uint64_t kTapeNodeBytes = 32;
inline constexpr std::uint64_t kAdjointBytes = 8;

// The number of nodes `lsttn_forward` records for these sizes (saturating at 2^64 - 1). Exact
// without training; while training a dropped element records one node where a kept one records two,
// and the count takes two for every dropout site, so it bounds the tape from above.
std::uint64_t forward_tape_nodes(const TapeShape& shape);

// The nodes the long_short_fusion window loss adds when `included` entries take part.
std::uint64_t window_loss_nodes(std::uint64_t included);

// The largest tape one masked-patch pretraining chunk records: `chunk_nodes` nodes over a window of
// `patches` patches of `width` steps, every hidden value observed and every dropout site kept.
struct PretrainingTapeShape {
    std::uint64_t parameter_count = 0;
    std::uint64_t hidden = 0;
    std::uint64_t heads = 0;
    std::uint64_t width = 0;     // patch width
    std::uint64_t patches = 0;   // g >= 2
    std::uint64_t chunk_nodes = 0;
};
std::uint64_t pretraining_tape_nodes(const PretrainingTapeShape& shape);

// The nodes the supervised loss adds on top of the forward pass: the squared errors of
// `included` entries and, for heterogeneous_mo_e, the load-balancing term over 2N gate lists.
std::uint64_t supervised_loss_nodes(GraphTransformerProfile profile, std::uint64_t nodes, std::uint64_t experts,
                                    std::uint64_t included);

// The largest tape one training step of a plain fit records on a frame of `nodes` nodes, `horizons`
// horizons and `edges` adjacency entries: the forward pass (with the held-out copies of
// spatial_shift_graphon_mo_e) and a loss over every entry of the horizon grid.
std::uint64_t training_tape_nodes(const PaperGraphTransformerConfig& config, std::uint64_t nodes,
                                  std::uint64_t horizons, std::uint64_t edges, std::uint64_t periodic_short_lag = 0);

// min(2^28 nodes, half the physical memory / 40 bytes).
std::uint64_t default_tape_node_budget();

// InvalidFrame "LSTTN activation tape would hold {} nodes, above the budget of {} nodes" when the
// estimate exceeds the budget.
void check_tape_budget(std::uint64_t estimated_nodes, std::uint64_t budget);

}  // namespace ferrolinde::geo_st::lsttn
