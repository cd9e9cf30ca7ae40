// The attention encoders: single-layer attention of the last step over the window, hop-biased
// attention over the nodes, and the three-stage causal attention of heterogeneous_mo_e. Keys and
// values are recorded again for every query; nothing is shared between query nodes or steps.

#include <algorithm>

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"
#include "geo_st/lsttn/tape_attention.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// Writes a head's output over its columns of the state.
void place_head(NodeIds& state, const NodeIds& output, std::size_t begin) {
    // The output fills columns begin through begin + output.size() - 1. The state must already
    // have those slots, which the callers allocate at full hidden width.
    std::copy(output.begin(), output.end(), state.begin() + static_cast<std::ptrdiff_t>(begin));
}

// Softmax attention of one query over keys and values, head by head, optionally with one bias node
// per key added to its logit.
NodeIds softmax_attention(Context& context, const NodeIds& query, const TapeVectors& keys,
                          const TapeVectors& values, const NodeIds* biases) {
    ActivationTape& tape = context.tape;
    // The zero entries are placeholders until a head writes its columns.
    NodeIds state(context.hidden, 0);
    for (std::size_t head = 0; head < context.heads; ++head) {
        const std::size_t begin = head_begin(head, context.hidden, context.heads);
        const std::size_t end = head_end(head, context.hidden, context.heads);
        // Each logit compares the query's head columns with one key's head columns. In the biased
        // form, each key's bias node is added to its own logit.
        const NodeIds logits = biases == nullptr ? head_logits(tape, query, keys, begin, end)
                                                 : head_logits_with_bias(tape, query, keys, *biases, begin, end);
        const NodeIds weights = softmax_logits(tape, logits);
        // The head's output is the softmax-weighted sum of the values' columns for this head, end
        // - begin wide.
        place_head(state, tape_weighted_sum(tape, weights, slice_columns(values, begin, end), end - begin), begin);
    }
    return state;
}

// One bias node per other node, read from the table at block 11, indexed by hop distance capped at
// N. With N = 5, distance 2 reads table entry 2, and any distance of 5 or more reads entry 5, so
// the table spans entries 0 through N.
NodeIds hop_biases(const Context& context, const HopDistances& hops, std::size_t node) {
    const NodeId bias_table = context.block(11);
    NodeIds biases;
    biases.reserve(context.nodes);
    for (std::size_t other = 0; other < context.nodes; ++other) {
        // Unreachable pairs share the bias of distance N.
        biases.push_back(bias_table + std::min<std::uint64_t>(context.nodes, hops.at(node, other)));
    }
    return biases;
}

}  // namespace

// For each node, the query comes from the last step's embedding (block 5), and a key (block 6) and
// a value (block 7) come from every step. Either softmax attention runs over them, or, when
// linear, a per-head summary of the keys and values is read by the query.
TapeVectors temporal_states(Context& context, const PreparedGraph& graph, bool linear) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    // The query reads step steps - 1, which would wrap around for an empty window.
    FL_ENSURE(context.steps > 0, "LSTTN temporal attention reads the window's last step");
    const TapeGrid& grid = graph.embedding_grid;
    TapeVectors states;
    states.reserve(context.nodes);
    for (std::size_t node = 0; node < context.nodes; ++node) {
        // The embedding grid is indexed [step][node].
        const NodeIds query = tape_dense(tape, grid[context.steps - 1][node], context.block(5), hidden, hidden);
        TapeVectors keys;
        TapeVectors values;
        for (std::size_t step = 0; step < context.steps; ++step) {
            keys.push_back(tape_dense(tape, grid[step][node], context.block(6), hidden, hidden));
            values.push_back(tape_dense(tape, grid[step][node], context.block(7), hidden, hidden));
        }
        if (!linear) {
            states.push_back(softmax_attention(context, query, keys, values, nullptr));
            continue;
        }
        NodeIds state(hidden, 0);
        for (std::size_t head = 0; head < context.heads; ++head) {
            const std::size_t begin = head_begin(head, hidden, context.heads);
            const std::size_t end = head_end(head, hidden, context.heads);
            // The summary covers every step of this head's key and value columns. It is passed
            // together with the query's columns and the last step's value columns.
            const LinearAttentionState summary =
                linear_attention_state(tape, slice_columns(keys, begin, end), slice_columns(values, begin, end));
            const std::span<const NodeId> query_columns = std::span<const NodeId>(query).subspan(begin, end - begin);
            const std::span<const NodeId> last_value =
                std::span<const NodeId>(values.back()).subspan(begin, end - begin);
            place_head(state, tape_linear_attention(tape, query_columns, summary, last_value), begin);
        }
        states.push_back(std::move(state));
    }
    return states;
}

// Attention across nodes: each node's query (block 8) meets keys (block 9) and values (block 10)
// from every node's temporal state. Each logit is shifted by the learned bias for the pair's hop
// distance, so the caller must have filled the hop distances.
TapeVectors hop_biased_spatial_states(Context& context, const PreparedGraph& graph, const TapeVectors& temporal) {
    FL_ENSURE(graph.hop_distances.has_value(), "non-LSTTN spatial attention requires graph distances");
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    TapeVectors states;
    states.reserve(context.nodes);
    for (std::size_t node = 0; node < context.nodes; ++node) {
        const NodeIds query = tape_dense(tape, temporal[node], context.block(8), hidden, hidden);
        TapeVectors keys;
        TapeVectors values;
        for (std::size_t other = 0; other < context.nodes; ++other) {
            keys.push_back(tape_dense(tape, temporal[other], context.block(9), hidden, hidden));
            values.push_back(tape_dense(tape, temporal[other], context.block(10), hidden, hidden));
        }
        const NodeIds biases = hop_biases(context, *graph.hop_distances, node);
        states.push_back(softmax_attention(context, query, keys, values, &biases));
    }
    return states;
}

std::pair<TapeVectors, TapeVectors> three_stage_attention(Context& context, const PreparedGraph& graph) {
    FL_ENSURE(graph.hop_distances.has_value(), "heterogeneous graph attention requires graph distances");
    FL_ENSURE(context.steps > 0, "LSTTN temporal attention reads the window's last step");
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    const std::size_t nodes = context.nodes;
    const std::size_t steps = context.steps;
    TapeGrid x = graph.embedding_grid;
    TapeGrid a;
    TapeGrid b;
    for (std::uint64_t stage = 0; stage < 3; ++stage) {
        // Each stage reads its own copy of blocks 5 to 10, offset by hidden × (hidden + 1). With
        // hidden 16, stage 1 shifts by 272 and stage 2 by 544.
        const NodeId shift = stage * hidden * (hidden + 1);
        // Both grids are reset each stage, so nothing recorded in one stage is read by the next
        // except through x.
        a.assign(steps, TapeVectors(nodes, NodeIds(hidden, 0)));
        b.assign(steps, TapeVectors(nodes, NodeIds(hidden, 0)));
        // Causal temporal pass: step t attends to steps 0 ... t of its own node.
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < nodes; ++node) {
                const NodeIds query = tape_dense(tape, x[step][node], context.block(5) + shift, hidden, hidden);
                const TapeVectors keys =
                    tape_dense_over_time(tape, x, node, 0, step, context.block(6) + shift, hidden);
                const TapeVectors values =
                    tape_dense_over_time(tape, x, node, 0, step, context.block(7) + shift, hidden);
                a[step][node] = softmax_attention(context, query, keys, values, nullptr);
            }
        }
        // Spatial pass: each node attends to every node of the same step.
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < nodes; ++node) {
                const NodeIds query = tape_dense(tape, a[step][node], context.block(8) + shift, hidden, hidden);
                // Keys and values come from this stage's temporal outputs a across all nodes of
                // the step, not from x.
                const TapeVectors keys = tape_dense_over_row(tape, a, step, 0, nodes, context.block(9) + shift, hidden);
                const TapeVectors values =
                    tape_dense_over_row(tape, a, step, 0, nodes, context.block(10) + shift, hidden);
                const NodeIds biases = hop_biases(context, *graph.hop_distances, node);
                b[step][node] = softmax_attention(context, query, keys, values, &biases);
            }
        }
        // x becomes a + b only after both passes, so the spatial pass never reads a half-updated
        // x. The sum feeds the next stage's temporal pass.
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < nodes; ++node) {
                for (std::size_t unit = 0; unit < hidden; ++unit) {
                    x[step][node][unit] = tape_add(tape, a[step][node][unit], b[step][node][unit]);
                }
            }
        }
    }
    // Only the last step of the third stage leaves the function, as the temporal and spatial
    // states per node; steps is nonzero by the check above.
    return {a[steps - 1], b[steps - 1]};
}

}  // namespace ferrolinde::geo_st::lsttn::forward
