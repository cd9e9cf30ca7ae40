// The encoder of long_short_fusion: a long-term trend drawn from the long-term patch states by a
// four-stage dilated convolution, two previous-period states refined by graph convolutions, and the
// short-term state, fused by a small network into each node's decoder input. Without patch states
// (a window recorded for itself) the patches are the means of the embedding grid over each patch.

#include <algorithm>

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"
#include "geo_st/lsttn/tape_attention.hpp"
#include "geo_st/lsttn/tape_fusion.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// Each stage maps L rows to ceil(L/4): a stride-2 convolution, then a stride-2 pool. Four stages
// reduce up to 256 patches to one row; for example, 12 patches go to 3, 1, 1, 1.
constexpr std::size_t kTrendStages = 4;

std::uint64_t width_of(const Context& context) { return patch_width(context.state.periodicity); }

// NP: the long-term patches the window offers.
std::size_t long_term_patch_count(const Context& context) {
    // Recorded states fix the count directly. Otherwise it is ceil(T/width); for example, T 12 and
    // width 5 give 3 patches, the last holding two steps.
    if (context.input.long_term_states != nullptr) return context.input.long_term_states->size();
    const std::uint64_t width = width_of(context);
    return static_cast<std::size_t>((context.steps + width - 1) / width);
}

// The embedding-grid rows [begin, min(T, begin + width)).
TapeGrid grid_rows(const Context& context, const PreparedGraph& graph, std::size_t begin) {
    // The last patch is clipped to T. For example, T 12, width 5 and begin 10 give rows 10 and 11.
    const std::size_t end = std::min<std::size_t>(context.steps, begin + width_of(context));
    return TapeGrid(graph.embedding_grid.begin() + static_cast<std::ptrdiff_t>(begin),
                    graph.embedding_grid.begin() + static_cast<std::ptrdiff_t>(end));
}

// The GELU of one node in its tanh form, 13 nodes in a fixed order.
NodeId gelu(ActivationTape& tape, NodeId v) {
    const NodeId square = tape_mul(tape, v, v);
    const NodeId cube = tape_mul(tape, square, v);
    const NodeId root_two_over_pi = tape_constant(tape, 0.7978845608028654);
    const NodeId coefficient = tape_constant(tape, 0.044715);
    const NodeId cubic = tape_mul(tape, coefficient, cube);
    const NodeId inner = tape_add(tape, v, cubic);
    const NodeId argument = tape_mul(tape, root_two_over_pi, inner);
    const NodeId half = tape_constant(tape, 0.5);
    const NodeId one = tape_constant(tape, 1.0);
    const NodeId tanh = tape_tanh(tape, argument);
    const NodeId shifted = tape_add(tape, one, tanh);
    const NodeId scaled = tape_mul(tape, v, shifted);
    return tape_mul(tape, half, scaled);
}

// One stride-2 convolution stage with taps at -δ, 0 and +δ, then GELU and a stride-2 max pool.
TapeVectors trend_stage(Context& context, const TapeVectors& sequence, std::size_t stage) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    // The dilation doubles per stage: 1, 2, 4 and then 8.
    const std::size_t dilation = std::size_t{1} << stage;
    const std::size_t length = sequence.size();
    const std::size_t outputs = (length + 1) / 2;
    // Each stage's block holds three hidden×hidden tap matrices followed by hidden biases. Tap t,
    // input k and output unit u sit at (t·hidden + k)·hidden + u.
    const NodeId base = context.block(17) + stage * (3 * hidden * hidden + hidden);
    const NodeId biases = base + 3 * hidden * hidden;
    const NodeId zero = tape_constant(tape, 0.0);
    TapeVectors convolved(outputs, NodeIds(hidden, zero));
    for (std::size_t output = 0; output < outputs; ++output) {
        // Output o centres on input 2·o. For example, stage 1 (dilation 2) with o = 3 reads
        // positions 4, 6 and 8.
        const std::size_t centre = 2 * output;
        for (std::size_t unit = 0; unit < hidden; ++unit) {
            NodeId v = biases + unit;
            const auto add_tap = [&](std::size_t tap, std::size_t position) {
                for (std::size_t k = 0; k < hidden; ++k) {
                    const NodeId product = tape_mul(tape, base + (tap * hidden + k) * hidden + unit, sequence[position][k]);
                    v = tape_add(tape, v, product);
                }
            };
            // Taps that fall outside the sequence are skipped rather than padded, so outputs at
            // the edges sum fewer terms.
            if (centre >= dilation) add_tap(0, centre - dilation);
            add_tap(1, centre);
            if (centre + dilation < length) add_tap(2, centre + dilation);
            convolved[output][unit] = gelu(tape, v);
        }
    }
    // (outputs + 1) / 2 is ceil(outputs / 2); for example, 5 convolved rows pool to 3.
    return tape_max_pool_stride2(tape, convolved, (outputs + 1) / 2);
}

}  // namespace

// Returns zero, one or two periodic states in lag order, short period first. For each kept lag, a
// patch state is taken from recorded states or grid means and then fused from seven graph
// branches.
std::vector<TapeVectors> periodic_graph_states(Context& context, const PreparedGraph& graph) {
    ActivationTape& tape = context.tape;
    const ForwardInput& input = context.input;
    const std::size_t nodes = context.nodes;
    const std::size_t hidden = context.hidden;
    const std::uint64_t width = width_of(context);
    const std::size_t patches = long_term_patch_count(context);

    // The patch one short period back and the one a period back, when the window reaches them.
    std::vector<TapeVectors> previous;
    for (const std::uint64_t lag : {context.short_period, context.period}) {
        // The distance is lag / width patches back, at least 1. For example, period 24 with width
        // 6 gives 4, so with 10 patches the state comes from patch 10 - 1 - 4 = 5.
        const std::uint64_t distance = std::max<std::uint64_t>(lag / width, 1);
        // A lag that reaches past the first patch is dropped. m below counts kept lags, so a
        // dropped lag shifts the later one onto the earlier parameter blocks.
        if (distance >= patches) continue;
        const std::size_t index = patches - 1 - static_cast<std::size_t>(distance);
        TapeVectors states(nodes);
        if (input.long_term_states != nullptr) {
            const auto& patch = (*input.long_term_states)[index];
            // at() throws if a recorded patch holds fewer entries than nodes.
            for (std::size_t node = 0; node < nodes; ++node) states[node] = tape_constants_f32(tape, patch.at(node));
        } else {
            const TapeGrid rows = grid_rows(context, graph, index * width);
            for (std::size_t node = 0; node < nodes; ++node) states[node] = tape_mean_lists(tape, rows, node, hidden);
        }
        previous.push_back(std::move(states));
    }

    const CsrAdjacency& adjacency = *input.adjacency;
    const CsrAdjacency& self_loops = graph.self_loop_graph;
    std::vector<TapeVectors> periodic;
    for (std::size_t m = 0; m < previous.size(); ++m) {
        // Kept lag m has its own adaptive-adjacency parameters at blocks 20 + 2m and 21 + 2m. They
        // are used as one weight per entry of the self-loop graph.
        const NodeIds adaptive =
            adaptive_adjacency_rows(tape, self_loops.indptr, self_loops.indices, 0, nodes,
                                    context.block(20 + 2 * m), context.block(21 + 2 * m));
        const TapeVectors& x = previous[m];
        TapeVectors f1(nodes), f2(nodes), b1(nodes), b2(nodes), a1(nodes), a2(nodes);
        const auto aggregate = [&](const CsrAdjacency& graph_of, std::span<const NodeId> weights, const TapeVectors& in,
                                   TapeVectors& into) {
            for (std::size_t row = 0; row < nodes; ++row) {
                into[row] = tape_csr_aggregate(tape, graph_of.indptr, graph_of.indices, weights, in, row, hidden);
            }
        };
        // The branches are one-hop and two-hop sums over the forward, reverse and adaptive graphs.
        // Each second hop reads the first hop's output, so each pair must run in this order.
        aggregate(adjacency, graph.edge_weight_constants, x, f1);
        aggregate(adjacency, graph.edge_weight_constants, f1, f2);
        aggregate(graph.reverse_graph, graph.reverse_weight_constants, x, b1);
        aggregate(graph.reverse_graph, graph.reverse_weight_constants, b1, b2);
        aggregate(self_loops, adaptive, x, a1);
        aggregate(self_loops, adaptive, a1, a2);
        const SevenBranches branches{&x, &f1, &f2, &b1, &b2, &a1, &a2};
        TapeVectors fused;
        fused.reserve(nodes);
        for (std::size_t node = 0; node < nodes; ++node) {
            // The branch order is x, f1, f2, b1, b2, a1, a2. The fusion reads block 26 for lag m
            // and also receives the state's step count and the training flag.
            fused.push_back(fuse_seven_branches(tape, branches, node, context.block(26), m, hidden,
                                                context.state.steps, input.training));
        }
        periodic.push_back(std::move(fused));
    }
    return periodic;
}

// For one node, builds the patch sequence, reduces it to a trend and concatenates the trend with
// up to two periodic states. Two dense layers with a ReLU between them follow, then a final ReLU
// layer over the short state and that result.
NodeIds long_short_decoder_input(Context& context, const PreparedGraph& graph, std::size_t node,
                                 const std::vector<TapeVectors>& periodic, TapeVectors& short_states) {
    ActivationTape& tape = context.tape;
    const ForwardInput& input = context.input;
    const std::size_t hidden = context.hidden;
    const std::uint64_t width = width_of(context);
    const std::size_t patches = long_term_patch_count(context);

    TapeVectors sequence;
    sequence.reserve(patches);
    if (input.long_term_states != nullptr) {
        for (const auto& patch : *input.long_term_states) sequence.push_back(tape_constants_f32(tape, patch.at(node)));
    } else {
        // positions is the context window's patch count. It is passed with each patch index to the
        // periodic tanh mean, which also reads block 32.
        const std::uint64_t positions = patch_count(context.state.context_window, width);
        for (std::size_t patch = 0; patch < patches; ++patch) {
            const TapeGrid rows = grid_rows(context, graph, patch * width);
            sequence.push_back(tape_mean_periodic_tanh(tape, rows, node, hidden, context.block(32), patch, positions,
                                                       hidden));
        }
    }
    // With recorded states, this fails when the state list is empty.
    FL_ENSURE(!sequence.empty(), "an LSTTN long-term trend reads at least one patch");
    for (std::size_t stage = 0; stage < kTrendStages; ++stage) sequence = trend_stage(context, sequence, stage);
    const NodeIds& trend = sequence.back();

    const TapeVectors gathered = gather_at_index(periodic, node);
    // Short-term states are built only on node 0's call and reused for later nodes through the
    // caller's vector. Node 0 must therefore come first; short_states.at(node) throws if the
    // vector was never filled.
    if (node == 0) short_states = short_term_states(context, graph);
    const NodeId zero = tape_constant(tape, 0.0);
    const NodeIds missing(hidden, zero);
    // A missing lag becomes hidden zeros, so joined is always 3·hidden long.
    const NodeIds& first = gathered.size() > 0 ? gathered[0] : missing;
    const NodeIds& second = gathered.size() > 1 ? gathered[1] : missing;

    const NodeId fusion = context.block(27);
    NodeIds joined;
    joined.reserve(3 * hidden);
    joined.insert(joined.end(), trend.begin(), trend.end());
    joined.insert(joined.end(), first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    // Block 27 holds three layers back to back: 3·hidden→hidden, then hidden→hidden, then
    // 2·hidden→hidden. The later offsets skip (3·hidden + 1)·hidden and then (hidden + 1)·hidden
    // values; for example, hidden 4 gives 52 and 72.
    NodeIds y1 = tape_dense(tape, joined, fusion, 3 * hidden, hidden);
    // Taking the max with zero is a ReLU.
    for (NodeId& value : y1) value = tape_max(tape, value, zero);
    const NodeIds y2 = tape_dense(tape, y1, fusion + (3 * hidden + 1) * hidden, hidden, hidden);
    NodeIds tail;
    tail.reserve(2 * hidden);
    const NodeIds& short_state = short_states.at(node);
    // The short state comes first and y2 second, and the third layer's weight rows follow that
    // order.
    tail.insert(tail.end(), short_state.begin(), short_state.end());
    tail.insert(tail.end(), y2.begin(), y2.end());
    NodeIds out = tape_dense(tape, tail, fusion + (4 * hidden + 2) * hidden, 2 * hidden, hidden);
    for (NodeId& value : out) value = tape_max(tape, value, zero);
    return out;
}

}  // namespace ferrolinde::geo_st::lsttn::forward
