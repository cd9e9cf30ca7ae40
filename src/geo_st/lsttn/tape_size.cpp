#include "geo_st/lsttn/tape_size.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/layout.hpp"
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
    FL_ENSURE(shape.heads != 0, "an LSTTN tape estimate needs at least one head");
    const S h = s(shape.hidden);
    return Sizes{s(shape.nodes), h,           s(shape.horizons), s(shape.experts),
                 s(shape.graph_order), s(shape.heads), s(shape.steps), s(shape.edges),
                 s(shape.hidden / shape.heads), s(2) * h * h};
}

// Parameters, window and weight constants, neighbour aggregate, features and the embedding grid.
S embedding_nodes(const TapeShape& shape, const Sizes& z) {
    return s(shape.parameter_count) + z.t * z.n + s(2) * z.edges + z.t * (z.n + s(2) * z.edges) + s(3) * z.t +
           s(2) * z.n + s(20) * z.t * z.n * z.h;
}

// One query over `keys` keys with softmax attention, its dense projections included.
S softmax_query_nodes(const Sizes& z, S keys) {
    return (s(1) + s(2) * keys) * z.dense + s(4) * keys * z.h + z.h + z.heads * (s(6) * keys + s(3));
}

// One query over `keys` keys with a bias added to every logit.
S biased_query_nodes(const Sizes& z, S keys) {
    return (s(1) + s(2) * keys) * z.dense + s(4) * keys * z.h + z.h + z.heads * (s(7) * keys + s(3));
}

// The linear-attention summary of `keys` keys of head width d.
S linear_state_nodes(const Sizes& z, S keys) {
    return keys * (s(3) * z.d + s(2)) + z.d * (s(1) + keys) + z.d * z.d * (s(1) + s(2) * keys);
}

// One linear-attention read-out of head width d.
S linear_readout_nodes(const Sizes& z) { return s(2) * z.d * z.d + s(7) * z.d + s(5); }

S plain_head_nodes(const Sizes& z) { return z.n * z.z * s(2) * z.h; }

S heterogeneous_nodes(const Sizes& z) {
    const S temporal_pass = z.n * (z.t * (z.t + s(2)) * z.dense + s(2) * z.t * (z.t + s(1)) * z.h + z.t * z.h +
                                   s(3) * z.heads * z.t * (z.t + s(2)));
    const S spatial_pass = z.t * z.n * biased_query_nodes(z, z.n);
    const S stage = temporal_pass + spatial_pass + z.t * z.n * z.h;
    const S heads = z.n * (s(4) * z.e * z.h + s(10) * z.e + s(6) + z.z * (s(5) + z.e * (s(4) * z.h + s(4))));
    return s(3) * stage + heads;
}

S efficient_high_order_nodes(const Sizes& z) {
    const S temporal =
        z.n * ((s(1) + s(2) * z.t) * z.dense + z.heads * (linear_state_nodes(z, z.t) + linear_readout_nodes(z)));
    const S order = z.n * z.h + s(3) * z.n * z.dense + z.heads * linear_state_nodes(z, z.n) + s(1) +
                    z.n * z.heads * linear_readout_nodes(z) + s(1) + z.n * (z.dense + s(3) * z.h) + s(1) +
                    s(2) * z.edges * z.h;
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
    const S detached = held_out ? z.h : s(0);
    const S router = z.e * (s(3) * z.h + detached) + (held_out ? s(2) : s(0)) + s(5) * z.e + s(3);
    const S head = z.z * (s(1) + z.e * (s(3) * z.h + s(2) + detached));
    return temporal + spatial + s(1) + z.n * (s(10) * z.e * z.n * z.h + router + head);
}

}  // namespace

std::uint64_t forward_tape_nodes(const TapeShape& shape) {
    const Sizes z = sizes_of(shape);
    S total = embedding_nodes(shape, z);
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
            FL_ENSURE(false, "the long_short_fusion tape is not estimated by this build");
    }
    return total.value;
}

std::uint64_t supervised_loss_nodes(GraphTransformerProfile profile, std::uint64_t nodes, std::uint64_t experts,
                                    std::uint64_t included) {
    S total = s(2) + s(5) * s(included);
    if (profile == GraphTransformerProfile::HeterogeneousMoE && nodes > 0) {
        total += s(3) + s(experts) * (s(2) * s(nodes) + s(6));
    }
    return total.value;
}

std::uint64_t training_tape_nodes(const PaperGraphTransformerConfig& config, std::uint64_t nodes,
                                  std::uint64_t horizons, std::uint64_t edges) {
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
    shape.held_out_active = config.profile == GraphTransformerProfile::SpatialShiftGraphonMoE;
    const S loss{supervised_loss_nodes(config.profile, nodes, config.experts, (s(nodes) * s(horizons)).value)};
    return (s(forward_tape_nodes(shape)) + loss).value;
}

std::uint64_t default_tape_node_budget() {
    constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 28;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kMaxNodes;
    const S half_memory = s(static_cast<std::uint64_t>(pages) / 2) * s(static_cast<std::uint64_t>(page_size));
    return std::min(kMaxNodes, half_memory.value / (kTapeNodeBytes + kAdjointBytes));
}

void check_tape_budget(std::uint64_t estimated_nodes, std::uint64_t budget) {
    if (estimated_nodes <= budget) return;
    throw_invalid_frame(fmt::format("LSTTN activation tape would hold {} nodes, above the budget of {} nodes",
                                    estimated_nodes, budget));
}

}  // namespace ferrolinde::geo_st::lsttn
