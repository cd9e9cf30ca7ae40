#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/lsttn/tape_blocks.hpp"

// The attention pieces of the tape: head logits, linear attention and the adaptive adjacency.
namespace ferrolinde::geo_st::lsttn {

// Per head of the linear attention: z (d ids), S (d × d ids) and the number of keys summarised.
struct LinearAttentionState {
    NodeIds z;
    std::vector<NodeIds> s;
    std::uint64_t key_count = 0;
};

// khat_t = tape_l2_normalize(k_t) in key order; z[a] = const 0 + sum over t of khat_t[a];
// S[a][b] = const 0 + sum over t < min(keys, values) of Mul(khat_t[a], v_t[b]), for a, then b.
LinearAttentionState linear_attention_state(ActivationTape& tape, const TapeVectors& keys, const TapeVectors& values);

// qhat = tape_l2_normalize(q); c = const key_count; den = Add(tape_dot(qhat, z), c); per column b:
// (c·s[b] + qhat·S[·][b]) / den. Without any similarity the read-out falls back to s.
NodeIds tape_linear_attention(ActivationTape& tape, std::span<const NodeId> q, const LinearAttentionState& state,
                              std::span<const NodeId> s);

// For each key: tape_dot(q[begin, end), K_k[begin, end)).
NodeIds head_logits(ActivationTape& tape, std::span<const NodeId> q, const TapeVectors& keys, std::size_t begin,
                    std::size_t end);

// For each (key, bias) pair: Add(tape_dot(q[begin, end), K_k[begin, end)), bias_k).
NodeIds head_logits_with_bias(ActivationTape& tape, std::span<const NodeId> q, const TapeVectors& keys,
                              std::span<const NodeId> biases, std::size_t begin, std::size_t end);

// The columns [h·H/heads, (h+1)·H/heads) of head h.
std::size_t head_begin(std::size_t head, std::size_t hidden, std::size_t heads);
std::size_t head_end(std::size_t head, std::size_t hidden, std::size_t heads);

// For each head in order: the head's columns of the keys and of the values, then
// `linear_attention_state` of those slices. Zero heads is an internal fault.
std::vector<LinearAttentionState> split_heads(ActivationTape& tape, const TapeVectors& keys,
                                              const TapeVectors& values, std::size_t heads, std::size_t hidden);

// For each edge e of CSR row `row` with target j = indices[e]: the ReLU of the dot product of the
// 10-wide node embeddings P[A + 10·row ...] and P[B + 10·j ...], recorded as const 0, ten Mul/Add
// pairs, const 0 and a Max.
NodeIds adaptive_adjacency_scores(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                                  std::span<const std::uint64_t> indices, std::size_t row, NodeId source_base,
                                  NodeId target_base);

// For each row of [begin, end): its edge scores turned into row weights by `softmax_logits`; a row
// without edges records nothing. The weights come back in CSR edge order.
NodeIds adaptive_adjacency_rows(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                                std::span<const std::uint64_t> indices, std::size_t begin, std::size_t end,
                                NodeId source_base, NodeId target_base);

}  // namespace ferrolinde::geo_st::lsttn
