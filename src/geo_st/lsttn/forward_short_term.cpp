// The short-term branch of long_short_fusion: a causal gated temporal convolution of eight layers
// (dilations 1, 2, 1, 2, ...) over the newest recent_window steps of two channels per node, the
// signal and its time of day. After every layer each position passes two forward, two backward and
// two adaptive graph convolutions, a seven-branch fusion with a residual, and a normalisation over
// all positions and nodes; a skip path collects every layer and feeds the per-node head.

#include <algorithm>

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"
#include "geo_st/lsttn/tape_attention.hpp"
#include "geo_st/lsttn/tape_fusion.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// Layer count; it sets the length of kDilations and the per-layer parameter stride used for the
// head offsets at the end.
constexpr std::size_t kLayers = 8;
// Each layer removes as many positions as its dilation, so 13 positions shrink 13 → 12 → 10 → 9 →
// 7 → 6 → 4 → 3 → 1 over the eight layers.
constexpr std::size_t kDilations[kLayers] = {1, 2, 1, 2, 1, 2, 1, 2};
// Positions are padded to at least this many, so that one output remains after the eight layers
// (their dilations add up to 12).
constexpr std::size_t kMinimumPositions = 13;

using Sequence = std::vector<TapeVectors>;  // [position][node] -> H ids

// The offsets of layer l inside block 18.
struct LayerOffsets {
    NodeId filter;        // tap 0 at k·H + o, tap 1 at (H + k)·H + o
    NodeId gate;
    NodeId filter_bias;
    NodeId gate_bias;
    NodeId fusion;        // 7H -> H
    NodeId skip;          // H -> H
    NodeId gain;
    NodeId shift;
};

// Each layer takes 12H²+6H parameters after the 3H used by the two-channel input map at the block
// start: filter and gate each have two H×H taps (4H² together), then two H-long biases, the 7H→H
// fusion with bias (7H²+H), the H→H skip with bias (H²+H), then gain and shift. With H = 4 the
// stride is 216, so layer 1 starts at block + 12 + 216.
LayerOffsets layer_offsets(NodeId block, std::size_t hidden, std::size_t layer) {
    const NodeId h = hidden;
    const NodeId start = block + 3 * h + layer * (12 * h * h + 6 * h);
    return LayerOffsets{start,
                        start + 2 * h * h,
                        start + 4 * h * h,
                        start + 4 * h * h + h,
                        start + 4 * h * h + 2 * h,
                        start + 11 * h * h + 3 * h,
                        start + 12 * h * h + 4 * h,
                        start + 12 * h * h + 5 * h};
}

// Normalises every unit over all positions and nodes of `out`, in place. Every term records its own
// constants, so the recorded graph is the same whatever the values.
void normalise_over_positions(ActivationTape& tape, Sequence& out, const LayerOffsets& offsets, std::size_t hidden) {
    // count is positions times nodes, the number of values each unit is averaged over.
    const std::size_t count = out.size() * (out.empty() ? 0 : out[0].size());
    const double inverse = 1.0 / static_cast<double>(count);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        // The mean is built as a sum of value × (1/count) terms, with one recorded constant per
        // term.
        NodeId mean = tape_constant(tape, 0.0);
        for (const TapeVectors& position : out) {
            for (const NodeIds& values : position) {
                const NodeId share = tape_constant(tape, inverse);
                mean = tape_add(tape, mean, tape_mul(tape, values[unit], share));
            }
        }
        // This is the population variance: squared deviations are weighted by 1/count, not
        // 1/(count − 1).
        NodeId variance = tape_constant(tape, 0.0);
        for (const TapeVectors& position : out) {
            for (const NodeIds& values : position) {
                const NodeId minus_one = tape_constant(tape, -1.0);
                const NodeId deviation = tape_add(tape, values[unit], tape_mul(tape, mean, minus_one));
                const NodeId square = tape_mul(tape, deviation, deviation);
                const NodeId share = tape_constant(tape, inverse);
                variance = tape_add(tape, variance, tape_mul(tape, square, share));
            }
        }
        // The 1e-5 keeps the square root positive when every value of a unit is equal, so the
        // division below never has a zero spread.
        const NodeId epsilon = tape_constant(tape, 1e-5);
        const NodeId spread = tape_sqrt(tape, tape_add(tape, variance, epsilon));
        for (TapeVectors& position : out) {
            for (NodeIds& values : position) {
                const NodeId minus_one = tape_constant(tape, -1.0);
                const NodeId centred = tape_add(tape, values[unit], tape_mul(tape, mean, minus_one));
                const NodeId scaled = tape_div(tape, centred, spread);
                // gain + unit and shift + unit are parameter node ids used directly as operands,
                // since parameter k is node k.
                values[unit] = tape_add(tape, tape_mul(tape, scaled, offsets.gain + unit), offsets.shift + unit);
            }
        }
    }
}

}  // namespace

// Everything is recorded on context.tape, and the result holds tape ids, one H-long list per node,
// produced by node_head_mlp from the newest skip position.
TapeVectors short_term_states(Context& context, const PreparedGraph& graph) {
    ActivationTape& tape = context.tape;
    const ForwardInput& input = context.input;
    const CsrAdjacency& adjacency = *input.adjacency;
    const std::size_t nodes = context.nodes;
    const std::size_t hidden = context.hidden;
    const std::size_t steps = context.steps;
    const std::uint64_t recent = context.state.recent_window;
    const NodeId block = context.block(18);

    // Only the newest recent_window steps are used, and a shorter window is used whole; with steps
    // = 20 and recent = 12, start = 8 and length = 12.
    const std::size_t start = steps > recent ? steps - recent : 0;
    const std::size_t length = steps - start;
    // The + 1 keeps at least one zero position before the window: length 12 gives 13 positions and
    // length 40 gives 41.
    const std::size_t positions = std::max(length + 1, kMinimumPositions);

    // The embedded window sits at the end of the positions; the padding before it is zero.
    const NodeId padding = tape_constant(tape, 0.0);
    // Every slot starts as the one zero constant id, so the padding adds a single tape node.
    Sequence sequence(positions, TapeVectors(nodes, NodeIds(hidden, padding)));
    for (std::size_t step = start; step < steps; ++step) {
        for (std::size_t node = 0; node < nodes; ++node) {
            double time_of_day = 0.0;
            // Given time-of-day rows are read per step and node; otherwise the time of day is the
            // fraction of the period at the absolute step, e.g. period 288, origin_step 100 and
            // step 200 give 300 % 288 = 12, so 12/288.
            if (input.time_of_day_rows) {
                FL_ENSURE(step < input.time_of_day_rows->size(), "LSTTN time-of-day rows cover the window");
                time_of_day = (*input.time_of_day_rows)[step].at(node);
            } else {
                time_of_day = static_cast<double>((input.origin_step + step) % context.period) /
                              static_cast<double>(context.period);
            }
            const NodeId channels[2] = {graph.window_constants[step][node], tape_constant(tape, time_of_day)};
            // Step start lands at position positions − length and step steps − 1 at the last
            // position, so the newest step is always at the end.
            sequence[positions - length + (step - start)][node] = tape_dense(tape, channels, block, 2, hidden);
        }
    }
    const NodeId skip_zero = tape_constant(tape, 0.0);
    // The skip grid starts all zero and shrinks along with the sequence in every layer.
    Sequence skip(positions, TapeVectors(nodes, NodeIds(hidden, skip_zero)));

    const CsrAdjacency& self_loops = graph.self_loop_graph;
    // The adaptive weights over the self-loop graph come from blocks 24 and 25; they are recorded
    // once and shared by every layer.
    const NodeIds adaptive =
        adaptive_adjacency_rows(tape, self_loops.indptr, self_loops.indices, 0, nodes, context.block(24),
                                context.block(25));

    const std::uint64_t steps_counter = context.state.steps;
    for (std::size_t layer = 0; layer < kLayers; ++layer) {
        const std::size_t dilation = kDilations[layer];
        // A layer yields one output per pair (p, p + dilation), hence dilation fewer positions.
        const std::size_t outputs = sequence.size() - dilation;
        const LayerOffsets offsets = layer_offsets(block, hidden, layer);
        const NodeId gated_zero = tape_constant(tape, 0.0);
        const NodeId next_skip_zero = tape_constant(tape, 0.0);
        Sequence gated(outputs, TapeVectors(nodes, NodeIds(hidden, gated_zero)));
        Sequence next_skip(outputs, TapeVectors(nodes, NodeIds(hidden, next_skip_zero)));

        for (std::size_t position = 0; position < outputs; ++position) {
            for (std::size_t node = 0; node < nodes; ++node) {
                // Output p reads the input at p and at p + dilation and is aligned to the later
                // one, so no output sees a step after its own.
                const NodeIds& earlier = sequence[position][node];
                const NodeIds& later = sequence[position + dilation][node];
                NodeIds& z = gated[position][node];
                for (std::size_t unit = 0; unit < hidden; ++unit) {
                    // Filter and gate start from their bias parameter ids, then accumulate tap 0
                    // over earlier and tap 1 over later.
                    NodeId filter = offsets.filter_bias + unit;
                    NodeId gate = offsets.gate_bias + unit;
                    for (std::size_t k = 0; k < hidden; ++k) {
                        filter = tape_add(tape, filter, tape_mul(tape, offsets.filter + k * hidden + unit, earlier[k]));
                        gate = tape_add(tape, gate, tape_mul(tape, offsets.gate + k * hidden + unit, earlier[k]));
                    }
                    for (std::size_t k = 0; k < hidden; ++k) {
                        // Tap 1 weights lie H² after tap 0's, at row H + k of the 2H×H matrix.
                        const NodeId tap = (hidden + k) * hidden + unit;
                        filter = tape_add(tape, filter, tape_mul(tape, offsets.filter + tap, later[k]));
                        gate = tape_add(tape, gate, tape_mul(tape, offsets.gate + tap, later[k]));
                    }
                    const NodeId activated = tape_tanh(tape, filter);
                    const NodeId opened = tape_sigmoid(tape, gate);
                    // tanh(filter) × sigmoid(gate): the gate scales each unit between 0 and the
                    // filter output.
                    z[unit] = tape_mul(tape, activated, opened);
                }
                const NodeIds y = tape_dense(tape, z, offsets.skip, hidden, hidden);
                for (std::size_t unit = 0; unit < hidden; ++unit) {
                    // The previous skip is read at p + dilation, the same alignment as the output,
                    // so skip and sequence keep equal lengths.
                    next_skip[position][node][unit] = tape_add(tape, skip[position + dilation][node][unit], y[unit]);
                }
            }
        }

        Sequence out(outputs);
        for (std::size_t position = 0; position < outputs; ++position) {
            const TapeVectors& z = gated[position];
            TapeVectors f1(nodes), f2(nodes), b1(nodes), b2(nodes), a1(nodes), a2(nodes);
            // Aggregates every node's row of x over one CSR graph with the given per-entry
            // weights.
            const auto aggregate = [&](const CsrAdjacency& graph_of, std::span<const NodeId> weights,
                                       const TapeVectors& x, TapeVectors& into) {
                for (std::size_t row = 0; row < nodes; ++row) {
                    into[row] = tape_csr_aggregate(tape, graph_of.indptr, graph_of.indices, weights, x, row, hidden);
                }
            };
            // f2, b2 and a2 apply the same graph again to the one-hop results, giving the two-hop
            // terms.
            aggregate(adjacency, graph.edge_weight_constants, z, f1);
            aggregate(adjacency, graph.edge_weight_constants, f1, f2);
            aggregate(graph.reverse_graph, graph.reverse_weight_constants, z, b1);
            aggregate(graph.reverse_graph, graph.reverse_weight_constants, b1, b2);
            aggregate(self_loops, adaptive, z, a1);
            aggregate(self_loops, adaptive, a1, a2);
            const SevenBranches branches{&z, &f1, &f2, &b1, &b2, &a1, &a2};
            out[position].resize(nodes);
            for (std::size_t node = 0; node < nodes; ++node) {
                // The residual is the layer input at p + dilation, the position this output is
                // aligned to; layer, steps_counter and training are passed on to the fusion.
                out[position][node] = fuse_seven_branches_residual(
                    tape, branches, node, position, nodes, offsets.fusion, hidden,
                    sequence[position + dilation][node], layer, steps_counter, input.training);
            }
        }
        // Normalisation runs after the fusion in every layer, so the next layer reads normalised
        // outputs.
        normalise_over_positions(tape, out, offsets, hidden);
        sequence = std::move(out);
        skip = std::move(next_skip);
    }

    // The head parameters follow all eight layer blocks; head_b skips the first head layer's H×H
    // weights and H biases.
    const NodeId head_a = block + 3 * hidden + kLayers * (12 * hidden * hidden + 6 * hidden);
    const NodeId head_b = head_a + hidden * (hidden + 1);
    // Only the last skip position, the one aligned with the newest step, feeds the head; with 13
    // positions it is the only one left.
    const TapeGrid last{skip.back()};
    TapeVectors states;
    states.reserve(nodes);
    for (std::size_t node = 0; node < nodes; ++node) {
        states.push_back(node_head_mlp(tape, last, node, head_a, head_b, hidden));
    }
    return states;
}

}  // namespace ferrolinde::geo_st::lsttn::forward
