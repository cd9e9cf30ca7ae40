#pragma once

// Small pure kernels of the graph-embedding trainers: the weighted rows and the closed-form update
// of the entity-embedding trainer, the negative-sampling and biased-walk weights of node2vec, and
// the mean vector of an embedding table. Each reads its inputs and returns a new value; a broken
// precondition (an index beyond its list) is an internal fault, since callers size their inputs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace ferrolinde::neural {

// One entity of the entity-embedding trainer: its current embedding row, target and weight.
struct EmbeddingTrainingRecord {
    std::vector<float> row;
    double target = 0.0;
    double weight = 0.0;
};

// A neighbour of a node2vec adjacency list and the weight of the edge to it.
struct AdjacencyEntry {
    std::uint64_t neighbor = 0;
    float weight = 0.0f;
};

// Per record, row[k] * float(sqrt(weight)): the root in double precision, rounded once, the
// product in single precision.
std::vector<std::vector<float>> weighted_embedding_rows(std::span<const EmbeddingTrainingRecord> records);

// Over the shorter of the two lists, row i's weighted values followed by
// float((target_i - offset) * sqrt(weight_i)), all in one flat list of rows of width + 1 values.
std::vector<float> augmented_weighted_rows(std::span<const EmbeddingTrainingRecord> records,
                                           std::span<const std::vector<float>> weighted_rows, double offset);

// [rows[0][column], rows[1][column], ...].
std::vector<float> column_of_rows(std::span<const std::vector<float>> rows, std::size_t column);

// Value k = float(r[k] / lambda - (beta[start + k] * (w * h)) / q) in double precision: with the
// trainer's r, h and q this solves (lambda I + w beta beta^T) x = r without a matrix inverse.
std::vector<float> closed_form_embedding_values(std::span<const double> r, std::span<const float> beta,
                                                std::size_t start, double lambda, double w, double h, double q);

// Each value rounded to the nearest single-precision float, in order.
std::vector<float> f64_values_to_f32(std::vector<double> values);

// Value k = float(sums[k] / count), the division in double precision.
std::vector<float> mean_vector_from_sums(std::vector<double> sums, double count);

// For nodes first .. first + count - 1: max(s, 1)^0.75 in single precision, s the node's edge
// weights summed in list order from -0 (a NaN sum and a node without entries give 1).
std::vector<float> negative_sampling_weights(std::span<const std::vector<AdjacencyEntry>> adjacency,
                                             std::size_t first, std::size_t count);

// The neighbour sets of every node in one compact layout: node i's neighbours, sorted and without
// repeats, are members[offsets[i] .. offsets[i + 1]). A walk step asks one membership question per
// out-edge, which a binary search answers without a hash set per node.
struct NeighbourSets {
    std::vector<std::uint64_t> offsets;  // node count + 1 entries
    std::vector<std::uint32_t> members;

    std::size_t size() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
    bool contains(std::uint64_t node, std::uint64_t other) const;
};

// node2vec's second-order weights for the current node's entries: the edge weight times 1 on a
// walk's first step, 1/p back to the previous node, 1 to a neighbour of the previous node, 1/q
// otherwise (all in single precision).
std::vector<float> biased_transition_weights(std::span<const AdjacencyEntry> entries,
                                             std::optional<std::uint64_t> previous, float p, float q,
                                             std::span<const std::unordered_set<std::uint64_t>> neighbor_sets);

// The same weights over the compact neighbour sets, written into `weights` (resized to the entry
// count) so that a walk reuses one buffer for all of its steps.
void biased_transition_weights(std::span<const AdjacencyEntry> entries, std::optional<std::uint64_t> previous,
                               float p, float q, const NeighbourSets& neighbor_sets, std::vector<float>& weights);

}  // namespace ferrolinde::neural
