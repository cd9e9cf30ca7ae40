#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "geo_st/lsttn/tape_blocks.hpp"

// Normalisation, pooling, hash-seeded dropout and the seven-branch fusion of the tape.
namespace ferrolinde::geo_st::lsttn {

// Population-variance layer norm of n nodes with gamma at P[g, g + n) and beta at P[g + n, g + 2n):
// c = const 1/n; m = const 0 + sum of Mul(x_i, c); v = const 0 + sum of Mul(Mul(d, d), c) with
// d = Add(x_i, Mul(m, const -1)); s = Sqrt(Add(v, const 1e-5)); y_j = Add(Mul(Div(Add(x_j, Mul(m,
// const -1)), s), gamma_j), beta_j).
NodeIds tape_layer_norm(ActivationTape& tape, std::span<const NodeId> x, NodeId gain_base);

// Output position q takes the running Max over the present steps of {2q - 1, 2q, 2q + 1} (2q - 1
// only for q >= 1), element by element; `outputs` positions are made. An empty window is an
// internal fault ("nonempty LSTTN max-pool window").
TapeVectors tape_max_pool_stride2(ActivationTape& tape, const TapeVectors& sequence, std::size_t outputs);

// The dropout mask bit of (seed, counter): h = seed XOR counter × 0x9E3779B97F4A7C15, three xorshift
// steps, then kept when h mod 10000 is at least round(10000 × rate). It depends on nothing else, so a
// deferred and an evaluated tape get the same mask.
bool dropout_keeps(std::uint64_t seed, std::uint64_t counter, double rate);

// Inverted dropout of one node: unchanged (nothing recorded) when not training; otherwise a kept
// node becomes Mul(node, const 1/(1 - rate)) and a dropped one the fresh const 0.
NodeId tape_dropout(ActivationTape& tape, NodeId node, std::uint64_t seed, std::uint64_t counter, bool training,
                    double rate);

// out_i = Add(tape_dropout(y_i, seed (stream << 48) XOR steps, counter counter_base + i, rate 0.3),
// r_i) over the shorter length.
NodeIds residual_dropout(ActivationTape& tape, std::span<const NodeId> y, std::span<const NodeId> residual,
                         std::uint64_t stream, std::uint64_t steps, std::uint64_t counter_base, bool training);

// Seven per-node vector lists, concatenated in the caller's order.
using SevenBranches = std::array<const TapeVectors*, 7>;

// For node t: y = tape_dense(concatenation at t, 7H -> H, base + block·H(7H + 1)); while training
// each y_i passes dropout 0.3 with seed (block << 40) XOR steps and counter i + t·H.
NodeIds fuse_seven_branches(ActivationTape& tape, const SevenBranches& branches, std::size_t node, NodeId base,
                            std::uint64_t block, std::size_t hidden, std::uint64_t steps, bool training);

// For element e at position q of a range of `count` elements: y = tape_dense(concatenation at e,
// 7H -> H, base); out = residual_dropout(y, residual, stream, steps, (q·count + e)·H).
NodeIds fuse_seven_branches_residual(ActivationTape& tape, const SevenBranches& branches, std::size_t element,
                                     std::size_t position, std::size_t count, NodeId base, std::size_t hidden,
                                     std::span<const NodeId> residual, std::uint64_t stream, std::uint64_t steps,
                                     bool training);

}  // namespace ferrolinde::geo_st::lsttn
