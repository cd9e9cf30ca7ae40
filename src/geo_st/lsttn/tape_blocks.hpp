#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geo_st/lsttn/tape.hpp"

// Blocks that record whole vectors of nodes at once. A tape vector is a list of node ids; lists of
// vectors are indexed by node, step or head as the caller decides. Parameters are addressed by
// node id: every tape starts with the Parameter nodes in parameter order, so the node of flat
// parameter x is x and a block's `base` is the layout offset of its first parameter.
//
// Each block records exactly the nodes its comment lists, in that order, left operand first; sums
// run in the stated order from the stated first term. Every fresh "const" is recorded by the block
// itself and shared with nothing else. Index errors are internal faults: callers size their inputs.
namespace ferrolinde::geo_st::lsttn {

using TapeVectors = std::vector<NodeIds>;        // [index] -> vector
using TapeGrid = std::vector<TapeVectors>;       // [row][index] -> vector

// ---- Affine maps: acc starts at the bias node; each used input adds Mul(W, x_k), then Add(acc, ·).

// y[o] = P[b + in·out + o] + sum over k < min(in, len x) of P[b + k·out + o]·x[k]; weights
// input-major, biases after them. Outputs are recorded one after another.
NodeIds tape_dense(ActivationTape& tape, std::span<const NodeId> x, NodeId base, std::size_t in, std::size_t out);

// For each step t of [first, last] (inclusive): tape_dense(X[t][node]), H -> H.
TapeVectors tape_dense_over_time(ActivationTape& tape, const TapeGrid& grid, std::size_t node, std::size_t first,
                                 std::size_t last, NodeId base, std::size_t hidden);

// For each i of [begin, end): tape_dense(X[i]), H -> H.
TapeVectors tape_dense_over_list(ActivationTape& tape, const TapeVectors& list, std::size_t begin, std::size_t end,
                                 NodeId base, std::size_t hidden);

// For each i of [begin, end): tape_dense(X[row][i]), H -> H.
TapeVectors tape_dense_over_row(ActivationTape& tape, const TapeGrid& grid, std::size_t row, std::size_t begin,
                                std::size_t end, NodeId base, std::size_t hidden);

// y[i] = P[s + i(n+1) + n] + sum over k < n of P[s + i(n+1) + k]·x[k], for i in [begin, end): each
// output's n weights followed by its bias (the router rows and expert banks).
NodeIds tape_dense_output_major(ActivationTape& tape, std::span<const NodeId> x, std::size_t n, NodeId base,
                                std::size_t begin, std::size_t end);

// x = the last stage's vector of node a; y = dense_B(ReLU(dense_A(ReLU(x)))), both H -> H. The first
// ReLU is `relu_elements`, the second `tape_relu_in_place`.
NodeIds node_head_mlp(ActivationTape& tape, const TapeGrid& stages, std::size_t node, NodeId base_a, NodeId base_b,
                      std::size_t hidden);

// ---- Reductions and elementwise blocks; `count` is the output width the caller gives.

// const 0 + sum over i < min(len a, len b) of Mul(a_i, b_i).
NodeId tape_dot(ActivationTape& tape, std::span<const NodeId> a, std::span<const NodeId> b);

// out[i] = Div(const 0 + sum over l < L of X_l[node][i], const L); L = 0 gives Div(0, 0) = 0.
NodeIds tape_mean_lists(ActivationTape& tape, const TapeGrid& lists, std::size_t node, std::size_t count);

// out[i] = Tanh(Add(mean as above, P[i + offset + (slot mod period)·stride])).
NodeIds tape_mean_periodic_tanh(ActivationTape& tape, const TapeGrid& lists, std::size_t node, std::size_t count,
                                NodeId offset, std::uint64_t slot, std::uint64_t period, std::uint64_t stride);

// Elementwise Add over the shorter length.
NodeIds tape_add_lists(ActivationTape& tape, std::span<const NodeId> x, std::span<const NodeId> y);

// out[i] = const 0 + sum over k < min(len w, len V) of Mul(w_k, V_k[i]).
NodeIds tape_weighted_sum(ActivationTape& tape, std::span<const NodeId> weights, const TapeVectors& values,
                          std::size_t count);

// out[i] = Div(Mul(a, s_i) + sum over k of Mul(w_k, V_k[i]), den): the sum starts at Mul(a, s_i)
// and each term is added as Add(product, acc).
NodeIds tape_linear_attention_output(ActivationTape& tape, NodeId a, std::span<const NodeId> s,
                                     std::span<const NodeId> weights, const TapeVectors& values, NodeId denominator);

// out[i] = const 0 + sum over the edges e of CSR row `row` of Mul(w_e, X[indices[e]][i]); `weights`
// holds one node per edge.
NodeIds tape_csr_aggregate(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                           std::span<const std::uint64_t> indices, std::span<const NodeId> weights,
                           const TapeVectors& x, std::size_t row, std::size_t count);

// s = const 1e-12 + sum of Mul(x_i, x_i); r = Sqrt(s); y_i = Div(x_i, r). An all-zero vector gives
// zeros.
NodeIds tape_l2_normalize(ActivationTape& tape, std::span<const NodeId> x);

// y_i = Max(x_i, const 0).
NodeIds relu_elements(ActivationTape& tape, std::span<const NodeId> x);

// y_i = Detach(x_i): the value copied, no gradient.
NodeIds detach_elements(ActivationTape& tape, std::span<const NodeId> x);

// ---- Constants and copies.

// Per window step t: const sin(2π(origin + t + 1) / max(p1, 1)), const sin(2π(origin + t + 1) /
// max(p2, 1)), each argument computed as ((origin + t + 1) × 6.283185307179586) / max(p, 1).
std::vector<std::pair<NodeId, NodeId>> step_sine_pair(ActivationTape& tape, std::uint64_t origin, std::size_t steps,
                                                      std::uint64_t p1, std::uint64_t p2);

// Per node i: const a[i] / max(n, 1), const b[i] / max(n, 1).
std::vector<std::pair<NodeId, NodeId>> scaled_degree_pair(ActivationTape& tape, std::span<const double> a,
                                                          std::span<const double> b, std::uint64_t n);

// For each element of a list of lists: a copy of its vector at `index`.
TapeVectors gather_at_index(const TapeGrid& lists, std::size_t index);

// For each vector: a copy of its entries [start, end).
TapeVectors slice_columns(const TapeVectors& vectors, std::size_t start, std::size_t end);

}  // namespace ferrolinde::geo_st::lsttn
