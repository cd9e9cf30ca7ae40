/*
 * Records one forecast window on an activation tape. The two overloads share one path: the first
 * builds a fresh tape and hands it to the second, which clears the given storage, moves it into
 * the output and records into it. The parameters come first, then the prepared graph, then the
 * encoder stages the profile selects, then one decoder input per node for the profiles that need
 * one, and finally one head per node. The whole tape is reserved up front from the sizes alone, so
 * recording should not grow it.
 */
#include "geo_st/lsttn/forward.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"
#include "geo_st/lsttn/tape_size.hpp"

namespace ferrolinde::geo_st::lsttn {

ForwardOutput lsttn_forward(const TrainableGraphTransformerState& state, const ForwardInput& input) {
    // The fresh tape takes the input's defer flag; the second overload clears it again with the
    // same flag before recording.
    return lsttn_forward(state, input, ActivationTape(input.defer_values));
}

ForwardOutput lsttn_forward(const TrainableGraphTransformerState& state, const ForwardInput& input,
                            ActivationTape&& storage) {
    using Profile = GraphTransformerProfile;
    FL_ENSURE(input.adjacency != nullptr, "an LSTTN forward pass reads its graph");
    // Clearing first means a tape handed back from an earlier window starts empty, and its memory
    // is reused rather than reallocated.
    storage.clear(input.defer_values);
    ForwardOutput output{{}, {}, std::move(storage)};
    ActivationTape& tape = output.tape;

    // A periodicity of 0 is treated as 1. A short lag of 0 falls back to the period: periodicity
    // 24 with lag 0 gives short period 24, and lag 3 gives 3.
    const std::uint64_t period = std::max<std::uint64_t>(state.periodicity, 1);
    const std::uint64_t short_period =
        state.periodic_short_lag == 0 ? period : std::max<std::uint64_t>(state.periodic_short_lag, 1);
    forward::Context context{tape,
                             state,
                             input,
                             state.layout(),
                             static_cast<std::size_t>(state.nodes),
                             static_cast<std::size_t>(state.hidden),
                             static_cast<std::size_t>(state.horizons),
                             static_cast<std::size_t>(state.experts),
                             static_cast<std::size_t>(state.graph_order),
                             static_cast<std::size_t>(state.attention_heads),
                             static_cast<std::size_t>(input.window_length),
                             period,
                             short_period};
    // The stages address parameters through the layout's block offsets, so a vector of any other
    // length would shift every block.
    FL_ENSURE(state.parameters.size() == context.layout.parameter_count(),
              "an LSTTN forward pass reads a full parameter vector");
    // The tape's size is known from the sizes alone: one allocation instead of repeated growth, whose
    // copies would briefly hold the tape twice (gigabytes for the larger attention profiles). Room
    // for a training loss is included.
    TapeShape shape;
    shape.profile = input.profile;
    shape.nodes = state.nodes;
    shape.hidden = state.hidden;
    shape.horizons = state.horizons;
    shape.experts = state.experts;
    shape.graph_order = state.graph_order;
    shape.heads = state.attention_heads;
    shape.steps = input.window_length;
    shape.edges = input.adjacency->edge_count();
    shape.parameter_count = state.parameters.size();
    shape.held_out_active = input.held_out_active;
    shape.recent_window = state.recent_window;
    shape.periodicity = state.periodicity;
    shape.periodic_short_lag = state.periodic_short_lag;
    shape.self_loop_edges = self_loop_edge_count(*input.adjacency, state.nodes);
    if (input.long_term_states != nullptr) shape.long_term_patches = input.long_term_states->size();
    shape.training = input.training;
    // Output entries per window: 10 nodes × 12 horizons gives 120. long_short_fusion reserves its
    // window loss for these entries; the other profiles reserve a supervised loss that also
    // depends on the profile and the expert count.
    const std::uint64_t entries = state.nodes * state.horizons;
    const std::uint64_t loss_room = input.profile == Profile::LongShortFusion
                                        ? window_loss_nodes(entries)
                                        : supervised_loss_nodes(input.profile, state.nodes, state.experts, entries);
    // The reservation is the forward nodes plus the loss room, so a training caller can append its
    // loss without growing the tape.
    tape.reserve(static_cast<std::size_t>(forward_tape_nodes(shape) + loss_room));
    // The parameters become the tape's first nodes, so the block ids the stages read are tape node
    // ids.
    tape_parameters(tape, state.parameters, 0);

    forward::PreparedGraph graph = forward::prepare_graph(context);
    const Profile profile = input.profile;
    const std::size_t nodes = context.nodes;

    TapeVectors temporal;
    TapeVectors spatial;
    // heterogeneous_mo_e builds its own temporal states below, and long_short_fusion uses periodic
    // graph states instead. Only efficient_high_order takes the linear attention path.
    if (profile != Profile::HeterogeneousMoE && profile != Profile::LongShortFusion) {
        temporal = forward::temporal_states(context, graph, profile == Profile::EfficientHighOrder);
    }
    // Hop distances are computed only for the two profiles whose spatial attention is biased by
    // distance; both attention functions refuse to run without them.
    if (profile == Profile::HeterogeneousMoE || profile == Profile::SpatialShiftGraphonMoE) {
        graph.hop_distances = graph_hop_distances(*input.adjacency, nodes);
    }
    if (profile == Profile::SpatialShiftGraphonMoE) {
        spatial = forward::hop_biased_spatial_states(context, graph, temporal);
    }
    // The three-stage attention replaces both the temporal and the spatial states for this
    // profile.
    if (profile == Profile::HeterogeneousMoE) {
        std::tie(temporal, spatial) = forward::three_stage_attention(context, graph);
    }
    TapeVectors convolved;
    if (profile == Profile::GatedGraphTemporal) convolved = forward::graph_convolution_states(context, graph, temporal);
    TapeVectors high_order;
    if (profile == Profile::EfficientHighOrder) high_order = forward::high_order_propagation(context, graph, temporal);
    std::vector<TapeVectors> periodic;
    if (profile == Profile::LongShortFusion) periodic = forward::periodic_graph_states(context, graph);

    // Decoder inputs, node by node, then the heads.
    std::vector<NodeIds> decoder_inputs(nodes);
    std::vector<TapeVectors> graphons(nodes);
    if (profile == Profile::SpatialShiftGraphonMoE) {
        // One zero constant is recorded once and shared by every node's expert graphons.
        const NodeId zero = tape_constant(tape, 0.0);
        for (std::size_t node = 0; node < nodes; ++node) {
            graphons[node] = forward::expert_graphons(context, node, temporal, spatial, zero);
        }
    } else if (profile == Profile::GatedGraphTemporal) {
        for (std::size_t node = 0; node < nodes; ++node) {
            decoder_inputs[node] = forward::gated_update(context, temporal[node], convolved[node]);
        }
    } else if (profile == Profile::EfficientHighOrder) {
        decoder_inputs = std::move(high_order);
    } else if (profile == Profile::LongShortFusion) {
        // One short_states container is passed to every node's call rather than a fresh one per
        // node.
        TapeVectors short_states;
        for (std::size_t node = 0; node < nodes; ++node) {
            decoder_inputs[node] = forward::long_short_decoder_input(context, graph, node, periodic, short_states);
        }
    }

    output.predictions.reserve(nodes);
    // heterogeneous_mo_e also appends its router gates to gate_lists; the two mixture-of-experts
    // heads read the encoder states directly and ignore decoder_inputs.
    for (std::size_t node = 0; node < nodes; ++node) {
        switch (profile) {
            case Profile::HeterogeneousMoE:
                output.predictions.push_back(
                    forward::heterogeneous_head(context, temporal[node], spatial[node], output.gate_lists));
                break;
            case Profile::SpatialShiftGraphonMoE:
                output.predictions.push_back(forward::graphon_head(context, temporal[node], graphons[node]));
                break;
            default:
                output.predictions.push_back(forward::plain_head(context, decoder_inputs[node]));
                break;
        }
    }
    return output;
}

}  // namespace ferrolinde::geo_st::lsttn
