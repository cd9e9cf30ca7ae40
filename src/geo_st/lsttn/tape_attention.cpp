/*
 * Builds attention on the tape out of the block operations. For linear attention, split_heads cuts
 * keys and values into per-head column ranges and summarises each as z and S;
 * tape_linear_attention then reads one head's summary with a query. head_logits and its biased
 * form feed softmax_logits for ordinary attention. The adaptive adjacency scores each CSR edge
 * from node embeddings that already sit on the tape at fixed offsets, then normalises each row
 * with softmax.
 */
#include "geo_st/lsttn/tape_attention.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace ferrolinde::geo_st::lsttn {

// An empty key list gives width 0, empty z and S, and key_count 0. Each key must be at least as
// wide as the first, or at() throws.
LinearAttentionState linear_attention_state(ActivationTape& tape, const TapeVectors& keys, const TapeVectors& values) {
    TapeVectors normalized;
    normalized.reserve(keys.size());
    for (const NodeIds& key : keys) normalized.push_back(tape_l2_normalize(tape, key));
    const std::size_t width = normalized.empty() ? 0 : normalized.front().size();
    // Keys beyond the value count still enter z and key_count but not S.
    const std::size_t pairs = std::min(keys.size(), values.size());

    LinearAttentionState state;
    state.key_count = keys.size();
    state.z.reserve(width);
    for (std::size_t a = 0; a < width; ++a) {
        NodeId acc = tape_constant(tape, 0.0);
        for (const NodeIds& key : normalized) acc = tape_add(tape, acc, key.at(a));
        state.z.push_back(acc);
    }
    // Row a, column b of S accumulates khat_t[a]·v_t[b], so the read-out weights row a by query
    // entry a.
    state.s.assign(width, NodeIds{});
    for (std::size_t a = 0; a < width; ++a) {
        state.s[a].reserve(width);
        for (std::size_t b = 0; b < width; ++b) {
            NodeId acc = tape_constant(tape, 0.0);
            for (std::size_t t = 0; t < pairs; ++t) {
                const NodeId product = tape_mul(tape, normalized[t].at(a), values[t].at(b));
                acc = tape_add(tape, acc, product);
            }
            state.s[a].push_back(acc);
        }
    }
    return state;
}

// Computes out[b] = (key_count·s[b] + Σ_a qhat[a]·S[a][b]) / (qhat·z + key_count). Example:
// key_count 2 and qhat·z = 0 give out[b] = s[b] + (Σ_a qhat[a]·S[a][b])/2. Div floors a
// denominator at or below 1e-12, and with no keys the numerator is 0, so the output is 0.
NodeIds tape_linear_attention(ActivationTape& tape, std::span<const NodeId> q, const LinearAttentionState& state,
                              std::span<const NodeId> s) {
    const NodeIds query = tape_l2_normalize(tape, q);
    const NodeId count = tape_constant(tape, static_cast<double>(state.key_count));
    const NodeId similarity = tape_dot(tape, query, state.z);
    const NodeId denominator = tape_add(tape, similarity, count);
    return tape_linear_attention_output(tape, count, s, query, state.s, denominator);
}

// Both subspans must lie inside q and inside each key. The result has one logit per key, in key
// order.
NodeIds head_logits(ActivationTape& tape, std::span<const NodeId> q, const TapeVectors& keys, std::size_t begin,
                    std::size_t end) {
    NodeIds logits;
    logits.reserve(keys.size());
    for (const NodeIds& key : keys) {
        logits.push_back(tape_dot(tape, q.subspan(begin, end - begin),
                                  std::span<const NodeId>(key).subspan(begin, end - begin)));
    }
    return logits;
}

// Extra keys or extra biases beyond the shorter list are ignored.
NodeIds head_logits_with_bias(ActivationTape& tape, std::span<const NodeId> q, const TapeVectors& keys,
                              std::span<const NodeId> biases, std::size_t begin, std::size_t end) {
    const std::size_t count = std::min(keys.size(), biases.size());
    NodeIds logits;
    logits.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const NodeId dot = tape_dot(tape, q.subspan(begin, end - begin),
                                    std::span<const NodeId>(keys[index]).subspan(begin, end - begin));
        logits.push_back(tape_add(tape, dot, biases[index]));
    }
    return logits;
}

// Integer division spreads the remainder over the later heads: hidden 10 and 3 heads give [0,3),
// [3,6), [6,10), covering every column with no gap.
std::size_t head_begin(std::size_t head, std::size_t hidden, std::size_t heads) { return head * hidden / heads; }

std::size_t head_end(std::size_t head, std::size_t hidden, std::size_t heads) { return (head + 1) * hidden / heads; }

// The check guards the division by heads in head_begin and head_end.
std::vector<LinearAttentionState> split_heads(ActivationTape& tape, const TapeVectors& keys,
                                              const TapeVectors& values, std::size_t heads, std::size_t hidden) {
    FL_ENSURE(heads != 0, "LSTTN attention needs at least one head");
    std::vector<LinearAttentionState> states;
    states.reserve(heads);
    for (std::size_t head = 0; head < heads; ++head) {
        const std::size_t begin = head_begin(head, hidden, heads);
        const std::size_t end = head_end(head, hidden, heads);
        states.push_back(
            linear_attention_state(tape, slice_columns(keys, begin, end), slice_columns(values, begin, end)));
    }
    return states;
}

// The embeddings are read as node ids, not values: entry k of row r is node source_base + 10·r +
// k. Example: row 2 reads nodes source_base+20 to +29. Each edge records 23 nodes: two Constant
// 0s, ten Mul, ten Add and one Max.
NodeIds adaptive_adjacency_scores(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                                  std::span<const std::uint64_t> indices, std::size_t row, NodeId source_base,
                                  NodeId target_base) {
    NodeIds scores;
    for (std::uint64_t edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
        const std::uint64_t target = indices[edge];
        NodeId acc = tape_constant(tape, 0.0);
        for (std::uint64_t k = 0; k < 10; ++k) {
            const NodeId product = tape_mul(tape, source_base + 10 * row + k, target_base + 10 * target + k);
            acc = tape_add(tape, acc, product);
        }
        const NodeId zero = tape_constant(tape, 0.0);
        scores.push_back(tape_max(tape, acc, zero));
    }
    return scores;
}

// Skipping edgeless rows keeps softmax_logits from faulting on an empty list. With begin 0, entry
// e is the weight of CSR edge e, the absolute edge indexing that tape_csr_aggregate uses.
NodeIds adaptive_adjacency_rows(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                                std::span<const std::uint64_t> indices, std::size_t begin, std::size_t end,
                                NodeId source_base, NodeId target_base) {
    NodeIds weights;
    for (std::size_t row = begin; row < end; ++row) {
        const NodeIds scores = adaptive_adjacency_scores(tape, indptr, indices, row, source_base, target_base);
        if (scores.empty()) continue;
        const NodeIds row_weights = softmax_logits(tape, scores);
        weights.insert(weights.end(), row_weights.begin(), row_weights.end());
    }
    return weights;
}

}  // namespace ferrolinde::geo_st::lsttn
