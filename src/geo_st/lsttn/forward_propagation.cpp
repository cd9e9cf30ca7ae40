// The encoders of gated_graph_temporal (graph convolution with reset and update gates) and of
// efficient_high_order (retained propagation orders with shared linear attention). Both gather
// into each row node from the column nodes of its row, with the fit's row-normalised weights.

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"
#include "geo_st/lsttn/tape_attention.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// The weight of propagation order k in the running sum.
double order_weight(std::size_t order) {
    // Order 0 keeps full weight, order 1 is scaled by 0.01, and every higher order shares 0.001.
    if (order == 0) return 1.0;
    if (order == 1) return 0.01;
    return 0.001;
}

// out[u] = const 0 + sum over the entries of row u of weight · x[column], one fresh Constant 0
// shared by every slot.
TapeVectors propagate(Context& context, const PreparedGraph& graph, const TapeVectors& x) {
    ActivationTape& tape = context.tape;
    const CsrAdjacency& adjacency = *context.input.adjacency;
    // All slots start as the same zero id. Each add replaces only its own slot's id, so the other
    // slots are untouched.
    const NodeId zero = tape_constant(tape, 0.0);
    TapeVectors out(context.nodes, NodeIds(context.hidden, zero));
    for (std::size_t node = 0; node < context.nodes; ++node) {
        // Each row node gathers from its columns: out[u] = Σ w_e · x[column_e]. For example,
        // weights 0.5 and 0.5 on columns 1 and 2 average their vectors.
        for (std::uint64_t entry = adjacency.indptr[node]; entry < adjacency.indptr[node + 1]; ++entry) {
            const NodeIds& source = x[adjacency.indices[entry]];
            for (std::size_t unit = 0; unit < context.hidden; ++unit) {
                const NodeId product = tape_mul(tape, graph.edge_weight_constants[entry], source[unit]);
                out[node][unit] = tape_add(tape, out[node][unit], product);
            }
        }
    }
    return out;
}

}  // namespace

// Applies one hop of the forward graph over temporal, then a shared hidden→hidden dense map at
// block 10.
TapeVectors graph_convolution_states(Context& context, const PreparedGraph& graph, const TapeVectors& temporal) {
    ActivationTape& tape = context.tape;
    const CsrAdjacency& adjacency = *context.input.adjacency;
    const std::size_t hidden = context.hidden;
    TapeVectors states;
    states.reserve(context.nodes);
    for (std::size_t node = 0; node < context.nodes; ++node) {
        // Each node gets one fresh zero constant, shared by all of its units.
        NodeIds acc(hidden, tape_constant(tape, 0.0));
        for (std::uint64_t entry = adjacency.indptr[node]; entry < adjacency.indptr[node + 1]; ++entry) {
            const NodeIds& source = temporal[adjacency.indices[entry]];
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                const NodeId product = tape_mul(tape, graph.edge_weight_constants[entry], source[unit]);
                acc[unit] = tape_add(tape, acc[unit], product);
            }
        }
        states.push_back(tape_dense(tape, acc, context.block(10), hidden, hidden));
    }
    return states;
}

NodeIds gated_update(Context& context, const NodeIds& x, const NodeIds& g) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    // Block 16 is read from offset 1: hidden reset weights first, then hidden update biases at +
    // hidden. Offset 0 is not read here.
    const NodeId gates = context.block(16) + 1;
    NodeIds out;
    out.reserve(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        const NodeId reset_input = tape_mul(tape, gates + unit, g[unit]);
        // reset = σ(x + w_r·g), update = σ(g + b_u), and the candidate is tanh(x + reset·g).
        const NodeId reset = tape_sigmoid(tape, tape_add(tape, x[unit], reset_input));
        const NodeId update = tape_sigmoid(tape, tape_add(tape, g[unit], gates + hidden + unit));
        const NodeId gated = tape_mul(tape, reset, g[unit]);
        const NodeId candidate = tape_tanh(tape, tape_add(tape, x[unit], gated));
        // h = u·x + (1 - u)·c
        const NodeId kept = tape_mul(tape, update, x[unit]);
        // 1 - u is built as 1 + (-1)·u from fresh constants. For example, u 0.25, x 2 and c 0.5
        // give h = 0.5 + 0.375 = 0.875.
        const NodeId one = tape_constant(tape, 1.0);
        const NodeId minus_one = tape_constant(tape, -1.0);
        const NodeId negated = tape_mul(tape, minus_one, update);
        const NodeId complement = tape_add(tape, one, negated);
        const NodeId replaced = tape_mul(tape, complement, candidate);
        out.push_back(tape_add(tape, kept, replaced));
    }
    return out;
}

// Starts from the last grid step. Each order attends over x + temporal, and the attended result
// times a dense map of the previous order's attention is added, weighted, to running. x then moves
// one hop.
TapeVectors high_order_propagation(Context& context, const PreparedGraph& graph, const TapeVectors& temporal) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    const std::size_t nodes = context.nodes;
    FL_ENSURE(context.steps > 0, "LSTTN propagation starts from the window's last step");
    // x, previous and running start as the same ids, so order 0 maps the grid row itself. With
    // graph_order 0, the last grid row is returned unchanged.
    TapeVectors x = graph.embedding_grid[context.steps - 1];
    TapeVectors previous = x;
    TapeVectors running = x;
    for (std::size_t order = 0; order < context.graph_order; ++order) {
        TapeVectors mixed(nodes, NodeIds(hidden, 0));
        for (std::size_t node = 0; node < nodes; ++node) {
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                mixed[node][unit] = tape_add(tape, x[node][unit], temporal[node][unit]);
            }
        }
        const TapeVectors queries = tape_dense_over_list(tape, mixed, 0, nodes, context.block(5), hidden);
        const TapeVectors keys = tape_dense_over_list(tape, mixed, 0, nodes, context.block(6), hidden);
        const TapeVectors values = tape_dense_over_list(tape, mixed, 0, nodes, context.block(7), hidden);
        // Keys and values are summarised per head once per order; each node's query then reads its
        // own head's summary.
        const std::vector<LinearAttentionState> summaries = split_heads(tape, keys, values, context.heads, hidden);

        TapeVectors attended(nodes, NodeIds(hidden, tape_constant(tape, 0.0)));
        for (std::size_t node = 0; node < nodes; ++node) {
            for (std::size_t head = 0; head < context.heads; ++head) {
                // Each head owns the unit range [begin, end), and its output is copied into the
                // same range of attended.
                const std::size_t begin = head_begin(head, hidden, context.heads);
                const std::size_t end = head_end(head, hidden, context.heads);
                const NodeIds output = tape_linear_attention(
                    tape, std::span<const NodeId>(queries[node]).subspan(begin, end - begin), summaries[head],
                    std::span<const NodeId>(values[node]).subspan(begin, end - begin));
                std::copy(output.begin(), output.end(), attended[node].begin() + static_cast<std::ptrdiff_t>(begin));
            }
        }

        const NodeId weight = tape_constant(tape, order_weight(order));
        // Order k's hidden→hidden layer sits at block 19 + k·hidden·(hidden + 1).
        const NodeId order_map = context.block(19) + order * hidden * (hidden + 1);
        for (std::size_t node = 0; node < nodes; ++node) {
            const NodeIds mapped = tape_dense(tape, previous[node], order_map, hidden, hidden);
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                const NodeId interaction = tape_mul(tape, attended[node][unit], mapped[unit]);
                const NodeId weighted = tape_mul(tape, weight, interaction);
                running[node][unit] = tape_add(tape, running[node][unit], weighted);
            }
        }
        // previous takes this order's attention, and x moves one hop out, so order k + 1 attends
        // over (k + 1)-hop states.
        previous = std::move(attended);
        x = propagate(context, graph, x);
    }
    return running;
}

}  // namespace ferrolinde::geo_st::lsttn::forward
