#pragma once

#include <cstdint>
#include <span>

#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/neighbour_lists.hpp"

namespace ferrolinde::neural {

// The unsupervised link-prediction objective of the GraphSAGE trainers. Every edge (s, t) is a
// positive pair scored by the dot product of the two embeddings, and each positive draws
// `negatives_per_edge` non-neighbours of s as negative pairs:
//   loss = Σ -ln(clamp(sigmoid(s·t))) + Σ -ln(max(1 - sigmoid(s·n), 2^-23)),
// the positive probability clamped to [2^-23, 0.9999999]. The loss is the plain sum over pairs;
// the gradient with respect to the embeddings carries the factor `scale` = 1 / (E × (K + 1)).
struct LinkObjective {
    std::uint64_t node_count = 0;
    std::uint64_t negatives_per_edge = 0;  // K: 0 when there are fewer than two nodes
    float scale = 0.0F;                    // 1 / float32(E × (K + 1))
};

// K and the gradient scale of a training run over `edge_count` edges.
LinkObjective link_objective(std::uint64_t node_count, std::uint64_t edge_count, std::uint64_t negative_samples);

// The candidate node of one negative draw: draw mod node_count, in 64-bit integers. node_count ≥ 1.
std::uint64_t negative_candidate(std::uint64_t draw, std::uint64_t node_count) noexcept;

// The sigmoid in single precision, split by sign so that neither branch overflows (NaN takes the
// second branch).
float stable_sigmoid(float score) noexcept;

// Σ a[k] × b[k] over the shorter row, in index order from +0 in single precision.
float embedding_dot(const std::vector<float>& a, const std::vector<float>& b) noexcept;

// One epoch of the objective: visits the edges in order, draws the negatives from the generator
// at `generator_state` (which runs on across edges and epochs), adds every pair's gradient into
// `gradient` (rows like `embeddings`) and returns the epoch's loss. `targets` holds, for each
// source, the targets of its edges, sorted (a graph's `neighbors`): a negative is redrawn while it
// is one of them, and after 32 rejections the smallest node id outside them is taken. A source
// whose edges reach every node draws no negatives. Checks for an interrupt every kInterruptRows
// pairs, positive or negative.
float accumulate_link_objective(const LinkObjective& objective, const FloatRowList& embeddings,
                                std::span<const GraphSageEdge> edges, const NeighbourLists& targets,
                                std::uint64_t& generator_state, FloatRowList& gradient);

}  // namespace ferrolinde::neural
