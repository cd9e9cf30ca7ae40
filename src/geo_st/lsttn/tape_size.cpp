/*
 * Estimates, before any tape is built, how many nodes one LSTTN forward, training or pretraining
 * pass records, using closed-form counts kept in Saturating values and read out through .value.
 * forward_tape_nodes adds the embedding count to the count for the selected profile;
 * training_tape_nodes fills a TapeShape from the model config and adds a loss count;
 * pretraining_tape_nodes counts the masked-patch encoder on its own terms. The constants are
 * per-block node counts, so they stay right only while the recording blocks record the same nodes.
 * check_tape_budget compares an estimate with the memory-derived budget from
 * default_tape_node_budget.
 */
#include "geo_st/lsttn/tape_size.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/layout.hpp"
#include "geo_st/lsttn/pretrain.hpp"
#include "geo_st/lsttn/saturating.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

using S = Saturating;

S s(std::uint64_t value) { return S{value}; }

// The sizes of one forward pass as saturating counts.
struct Sizes {
    S n, h, z, e, k, heads, t, edges, d, dense;
};

Sizes sizes_of(const TapeShape& shape) {
    // The heads check runs first because d below divides hidden by heads. dense = 2H² is one H ->
    // H dense: a Mul and an Add per weight.
    FL_ENSURE(shape.heads != 0, "an LSTTN tape estimate needs at least one head");
    const S h = s(shape.hidden);
    return Sizes{s(shape.nodes), h,           s(shape.horizons), s(shape.experts),
                 s(shape.graph_order), s(shape.heads), s(shape.steps), s(shape.edges),
                 s(shape.hidden / shape.heads), s(2) * h * h};
}

// Parameters, window and weight constants, neighbour aggregate, features and the embedding grid;
// long_short_fusion with patch states masks every step and records neither aggregate nor grid.
S embedding_nodes(const TapeShape& shape, const Sizes& z) {
    const bool masked = shape.profile == GraphTransformerProfile::LongShortFusion &&
                        shape.long_term_patches.has_value() && shape.steps > 0;
    // The unmasked grid counts one node per node-step and two per edge-step, plus 20H per
    // node-step.
    const S grid = masked ? s(0) : z.t * (z.n + s(2) * z.edges) + s(20) * z.t * z.n * z.h;
    return s(shape.parameter_count) + z.t * z.n + s(2) * z.edges + s(3) * z.t + s(2) * z.n + grid;
}

// One query over `keys` keys with softmax attention, its dense projections included.
S softmax_query_nodes(const Sizes& z, S keys) {
    return (s(1) + s(2) * keys) * z.dense + s(4) * keys * z.h + z.h + z.heads * (s(6) * keys + s(3));
}

// One query over `keys` keys with a bias added to every logit.
S biased_query_nodes(const Sizes& z, S keys) {
    // Same as softmax_query_nodes except for one more node per key and head: the Add of the bias
    // to each logit.
    return (s(1) + s(2) * keys) * z.dense + s(4) * keys * z.h + z.h + z.heads * (s(7) * keys + s(3));
}

// The linear-attention summary of `keys` keys of head width d.
S linear_state_nodes(const Sizes& z, S keys) {
    return keys * (s(3) * z.d + s(2)) + z.d * (s(1) + keys) + z.d * z.d * (s(1) + s(2) * keys);
}

// One linear-attention read-out of head width d.
S linear_readout_nodes(const Sizes& z) { return s(2) * z.d * z.d + s(7) * z.d + s(5); }

// 2H nodes per node and horizon, the size of one H -> 1 dense.
S plain_head_nodes(const Sizes& z) { return z.n * z.z * s(2) * z.h; }

S heterogeneous_nodes(const Sizes& z) {
    const S temporal_pass = z.n * (z.t * (z.t + s(2)) * z.dense + s(2) * z.t * (z.t + s(1)) * z.h + z.t * z.h +
                                   s(3) * z.heads * z.t * (z.t + s(2)));
    const S spatial_pass = z.t * z.n * biased_query_nodes(z, z.n);
    const S stage = temporal_pass + spatial_pass + z.t * z.n * z.h;
    const S heads = z.n * (s(4) * z.e * z.h + s(10) * z.e + s(6) + z.z * (s(5) + z.e * (s(4) * z.h + s(4))));
    // The temporal and spatial stage is counted three times, the per-node expert heads once.
    return s(3) * stage + heads;
}

S efficient_high_order_nodes(const Sizes& z) {
    const S temporal =
        z.n * ((s(1) + s(2) * z.t) * z.dense + z.heads * (linear_state_nodes(z, z.t) + linear_readout_nodes(z)));
    const S order = z.n * z.h + s(3) * z.n * z.dense + z.heads * linear_state_nodes(z, z.n) + s(1) +
                    z.n * z.heads * linear_readout_nodes(z) + s(1) + z.n * (z.dense + s(3) * z.h) + s(1) +
                    s(2) * z.edges * z.h;
    // The temporal pass runs once per node; the order block runs graph_order times.
    return temporal + z.k * order + plain_head_nodes(z);
}

S gated_nodes(const Sizes& z) {
    const S temporal = z.n * softmax_query_nodes(z, z.t);
    const S convolution = z.n + s(2) * z.h * z.edges + z.n * z.dense;
    return temporal + convolution + s(15) * z.n * z.h + plain_head_nodes(z);
}

S graphon_nodes(const Sizes& z, bool held_out) {
    const S temporal = z.n * softmax_query_nodes(z, z.t);
    const S spatial = z.n * biased_query_nodes(z, z.n);
    // When held out is active, every expert also records H detached nodes in both the router and
    // the head.
    const S detached = held_out ? z.h : s(0);
    const S router = z.e * (s(3) * z.h + detached) + (held_out ? s(2) : s(0)) + s(5) * z.e + s(3);
    const S head = z.z * (s(1) + z.e * (s(3) * z.h + s(2) + detached));
    return temporal + spatial + s(1) + z.n * (s(10) * z.e * z.n * z.h + router + head);
}

// The adaptive weights of one graph: per edge the ReLU of a 10-wide dot product, per row a softmax.
S adaptive_rows_nodes(const Sizes& z, S self_loop_edges) { return s(28) * self_loop_edges + s(3) * z.n; }

// Two forward, two backward and two adaptive aggregations of one list of node vectors.
S six_aggregations_nodes(const Sizes& z, S self_loop_edges) {
    return z.h * (s(6) * z.n + s(8) * z.edges + s(4) * self_loop_edges);
}

// One convolution stage of the long-term trend and its pooling, on a sequence of `length` entries;
// returns the nodes and shortens `length`.
S trend_stage_nodes(const Sizes& z, std::uint64_t& length, std::uint64_t stage) {
    // Stage s dilates by 2^s. Outputs sit at even centres, so length L yields ceil(L/2) outputs,
    // each counting the centre plus the neighbours at centre ± dilation that fall inside. Example:
    // L 5, stage 0 gives centres 0, 2, 4 with 2, 3 and 2 taps.
    const std::uint64_t dilation = std::uint64_t{1} << stage;
    const std::uint64_t outputs = (length + 1) / 2;
    S total = s(1);
    for (std::uint64_t output = 0; output < outputs; ++output) {
        const std::uint64_t centre = 2 * output;
        const std::uint64_t taps = 1 + (centre >= dilation ? 1 : 0) + (centre + dilation < length ? 1 : 0);
        total += z.h * (s(2) * s(taps) * z.h + s(13));
    }
    // Mirrors tape_max_pool_stride2: each step after a window's first costs one Max per element.
    // outputs is at least 1 because the caller stops at length 0, so outputs - 1 does not wrap.
    const std::uint64_t pooled = (outputs + 1) / 2;
    for (std::uint64_t q = 0; q < pooled; ++q) {
        const std::uint64_t first = q == 0 ? 0 : 2 * q - 1;
        const std::uint64_t last = std::min(2 * q + 1, outputs - 1);
        total += s(last - first) * z.h;
    }
    // The pooled length feeds the next stage.
    length = pooled;
    return total;
}

S long_short_fusion_nodes(const TapeShape& shape, const Sizes& z) {
    const std::uint64_t width = patch_width(shape.periodicity);
    const std::uint64_t steps = shape.steps;
    const bool states = shape.long_term_patches.has_value();
    // Without frozen states the window is cut into ceil(steps / width) patches, the last possibly
    // partial.
    const std::uint64_t patches = states ? *shape.long_term_patches : (steps + width - 1) / width;
    const S dropout = shape.training ? s(2) : s(0);
    const S self_loops = s(shape.self_loop_edges);
    const std::uint64_t period = std::max<std::uint64_t>(shape.periodicity, 1);
    const std::uint64_t short_period =
        shape.periodic_short_lag == 0 ? period : std::max<std::uint64_t>(shape.periodic_short_lag, 1);

    // Previous-period states and their periodic graph states.
    S total = s(0);
    for (const std::uint64_t lag : {short_period, period}) {
        // A lag shorter than one patch still reaches back one patch; a lag reaching as far as the
        // patch count or further contributes nothing.
        const std::uint64_t distance = std::max<std::uint64_t>(lag / width, 1);
        if (distance >= patches) continue;
        if (states) {
            total += z.n * z.h;
        } else {
            // distance < patches keeps this from wrapping. Example: steps 10, width 4, patches 3,
            // distance 1 give begin 4 and rows min(10, 8) - 4 = 4.
            const std::uint64_t begin = (patches - 1 - distance) * width;
            const std::uint64_t rows = std::min(steps, begin + width) - begin;
            total += z.n * z.h * s(rows + 3);
        }
        total += adaptive_rows_nodes(z, self_loops) + six_aggregations_nodes(z, self_loops) +
                 z.n * (s(14) * z.h * z.h + dropout * z.h);
    }

    // Per node: the long-term sequence, its trend, the fusion.
    S per_node = states ? s(patches) * z.h : z.h * (s(steps) + s(5) * s(patches));
    std::uint64_t length = patches;
    // At most four trend stages, stopping early once pooling empties the sequence.
    for (std::uint64_t stage = 0; stage < 4 && length > 0; ++stage) per_node += trend_stage_nodes(z, length, stage);
    per_node += s(12) * z.h * z.h + s(2) * z.h + s(1);
    total += z.n * per_node;

    // The short-term branch.
    const std::uint64_t recent = std::min(steps, shape.recent_window);
    // At least 13 positions, so the eight dilated stages, which remove 1+2+1+2+1+2+1+2 = 12
    // positions, leave at least one output.
    std::uint64_t positions = std::max<std::uint64_t>(recent + 1, 13);
    total += s(2) + s(recent) * z.n * (s(1) + s(4) * z.h) + adaptive_rows_nodes(z, self_loops);
    for (const std::uint64_t dilation : {1, 2, 1, 2, 1, 2, 1, 2}) {
        const std::uint64_t outputs = positions - dilation;
        const S cells = s(outputs) * z.n;
        total += s(2) + cells * (s(10) * z.h * z.h + s(4) * z.h) + s(outputs) * six_aggregations_nodes(z, self_loops) +
                 cells * (s(14) * z.h * z.h + dropout * z.h + z.h) + z.h * (s(16) * cells + s(5));
        positions = outputs;
    }
    total += z.n * (s(4) * z.h * z.h + s(4) * z.h);
    return total + plain_head_nodes(z);
}

}  // namespace

// Counts the stored entries plus one for each of the first `nodes` rows with no diagonal entry,
// giving the edge count once missing self-loops are added. Rows that indptr does not describe are
// skipped. Example: 3 rows where only row 1 has its own index give entries + 2.
std::uint64_t self_loop_edge_count(const CsrAdjacency& adjacency, std::uint64_t nodes) {
    std::uint64_t count = adjacency.indices.size();
    for (std::uint64_t row = 0; row < nodes && row + 1 < adjacency.indptr.size(); ++row) {
        bool diagonal = false;
        for (std::uint64_t entry = adjacency.indptr[row]; entry < adjacency.indptr[row + 1]; ++entry) {
            diagonal = diagonal || adjacency.indices[entry] == row;
        }
        if (!diagonal) ++count;
    }
    return count;
}

// Two fixed nodes plus 12 per included entry.
std::uint64_t window_loss_nodes(std::uint64_t included) { return (s(2) + s(12) * s(included)).value; }

std::uint64_t pretraining_tape_nodes(const PretrainingTapeShape& shape) {
    FL_ENSURE(shape.heads != 0, "an LSTTN tape estimate needs at least one head");
    const S h = s(shape.hidden);
    const S width = s(shape.width);
    const std::uint64_t patches = shape.patches;
    const std::uint64_t masked = masked_patch_count(patches);
    const std::uint64_t visible = patches - masked;
    // One encoder layer over `tokens` tokens, every dropout site kept.
    const auto layer = [&](std::uint64_t tokens) {
        const S r = s(tokens);
        S heads = s(0);
        for (std::uint64_t head = 0; head < shape.heads; ++head) {
            // Head widths split hidden as evenly as integer division allows. Example: H 10 and 3
            // heads give widths 3, 3 and 4.
            const S d = s((head + 1) * shape.hidden / shape.heads - head * shape.hidden / shape.heads);
            heads += s(1) + r * (s(2) * d + s(2)) + s(5) * r + s(3) + s(2) * r + d * (s(1) + s(2) * r);
        }
        const S per_query = heads + s(18) * h * h + s(42) * h + s(12);
        return s(3) * r * s(2) * h * h + r * per_query;
    };
    S per_node = s(visible) * h * (s(3) * width + s(5));
    // Four encoder layers over the visible tokens, then one further layer over all patches.
    for (int encoder = 0; encoder < 4; ++encoder) per_node += layer(visible);
    per_node += s(1) + s(visible) * (s(2) * h * h + h) + s(masked) * s(4) * h + layer(patches);
    per_node += s(masked) * width * (s(2) * h + s(10));
    // Parameters and two fixed nodes, then the per-node count once for each chunk node.
    return (s(shape.parameter_count) + s(2) + s(shape.chunk_nodes) * per_node).value;
}

std::uint64_t forward_tape_nodes(const TapeShape& shape) {
    const Sizes z = sizes_of(shape);
    S total = embedding_nodes(shape, z);
    // With no matching case only the embedding count is returned.
    switch (shape.profile) {
        case GraphTransformerProfile::HeterogeneousMoE:
            total += heterogeneous_nodes(z);
            break;
        case GraphTransformerProfile::EfficientHighOrder:
            total += efficient_high_order_nodes(z);
            break;
        case GraphTransformerProfile::GatedGraphTemporal:
            total += gated_nodes(z);
            break;
        case GraphTransformerProfile::SpatialShiftGraphonMoE:
            total += graphon_nodes(z, shape.held_out_active);
            break;
        case GraphTransformerProfile::LongShortFusion:
            total += long_short_fusion_nodes(shape, z);
            break;
    }
    return total.value;
}

std::uint64_t supervised_loss_nodes(GraphTransformerProfile profile, std::uint64_t nodes, std::uint64_t experts,
                                    std::uint64_t included) {
    S total = s(2) + s(5) * s(included);
    // Only HeterogeneousMoE with at least one node adds per-expert terms.
    if (profile == GraphTransformerProfile::HeterogeneousMoE && nodes > 0) {
        total += s(3) + s(experts) * (s(2) * s(nodes) + s(6));
    }
    return total.value;
}

std::uint64_t training_tape_nodes(const PaperGraphTransformerConfig& config, std::uint64_t nodes,
                                  std::uint64_t horizons, std::uint64_t edges, std::uint64_t periodic_short_lag) {
    const LayoutDimensions dimensions{nodes,          config.hidden_size, horizons, config.experts,
                                      config.graph_order, config.periodicity, config.lookback};
    TapeShape shape;
    shape.profile = config.profile;
    shape.nodes = nodes;
    shape.hidden = config.hidden_size;
    shape.horizons = horizons;
    shape.experts = config.experts;
    shape.graph_order = config.graph_order;
    shape.heads = config.attention_heads;
    shape.steps = config.lookback;
    shape.edges = edges;
    shape.parameter_count = saturating_parameter_count(dimensions);
    // Held-out nodes are counted only for the graphon profile.
    shape.held_out_active = config.profile == GraphTransformerProfile::SpatialShiftGraphonMoE;
    const S entries = s(nodes) * s(horizons);
    if (config.profile == GraphTransformerProfile::LongShortFusion) {
        // A training window brings its frozen patch states; a self-loop is counted for every row.
        shape.recent_window = config.recent_window;
        shape.periodicity = config.periodicity;
        shape.periodic_short_lag = periodic_short_lag;
        shape.self_loop_edges = (s(edges) + s(nodes)).value;
        // Integer division keeps whole patches only.
        shape.long_term_patches = config.lookback / patch_width(config.periodicity);
        shape.training = true;
        // The window loss counts one entry per node and horizon.
        return (s(forward_tape_nodes(shape)) + s(window_loss_nodes(entries.value))).value;
    }
    const S loss{supervised_loss_nodes(config.profile, nodes, config.experts, entries.value)};
    return (s(forward_tape_nodes(shape)) + loss).value;
}

std::uint64_t default_tape_node_budget() {
    // The estimate is capped at 2^28 nodes.
    constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 28;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // When sysconf reports no memory size, the cap itself is the budget.
    if (pages <= 0 || page_size <= 0) return kMaxNodes;
    const S half_memory = s(static_cast<std::uint64_t>(pages) / 2) * s(static_cast<std::uint64_t>(page_size));
    // Half of physical memory, divided by the bytes of one node plus its adjoint.
    return std::min(kMaxNodes, half_memory.value / (kTapeNodeBytes + kAdjointBytes));
}

void check_tape_budget(std::uint64_t estimated_nodes, std::uint64_t budget) {
    // An estimate equal to the budget passes.
    if (estimated_nodes <= budget) return;
    throw_invalid_frame(fmt::format("LSTTN activation tape would hold {} nodes, above the budget of {} nodes",
                                    estimated_nodes, budget));
}

}  // namespace ferrolinde::geo_st::lsttn
