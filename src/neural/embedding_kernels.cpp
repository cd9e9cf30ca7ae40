/*
 * Implements the small numeric kernels the embedding trainers call. These cover rescaling and
 * flattening weighted training rows, the closed-form per-entity update, float narrowing and
 * averaging, and node2vec's negative-sampling and second-order walk weights. The two
 * biased_transition_weights overloads share one template and differ only in how they ask whether a
 * node neighbours the previous walk node: a hash set per node, or the sorted compact
 * NeighbourSets.
 */
#include "neural/embedding_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace ferrolinde::neural {

std::vector<std::vector<float>> weighted_embedding_rows(std::span<const EmbeddingTrainingRecord> records) {
    std::vector<std::vector<float>> rows;
    rows.reserve(records.size());
    for (const EmbeddingTrainingRecord& record : records) {
        // Since (sqrt(w) x)^2 = w x^2, least squares over these scaled rows weighs each record by
        // its weight.
        const auto scale = static_cast<float>(std::sqrt(record.weight));
        std::vector<float> row(record.row.size());
        for (std::size_t index = 0; index < row.size(); ++index) row[index] = record.row[index] * scale;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<float> augmented_weighted_rows(std::span<const EmbeddingTrainingRecord> records,
                                           std::span<const std::vector<float>> weighted_rows, double offset) {
    // Entries beyond the shorter of the two lists are ignored.
    const std::size_t count = std::min(records.size(), weighted_rows.size());
    std::vector<float> flat;
    for (std::size_t index = 0; index < count; ++index) {
        flat.insert(flat.end(), weighted_rows[index].begin(), weighted_rows[index].end());
        const EmbeddingTrainingRecord& record = records[index];
        // The target column is scaled by the same root as the row; weight 4, target 3 and offset 1
        // append (3 - 1) x 2 = 4.
        flat.push_back(static_cast<float>((record.target - offset) * std::sqrt(record.weight)));
    }
    return flat;
}

std::vector<float> column_of_rows(std::span<const std::vector<float>> rows, std::size_t column) {
    std::vector<float> values;
    values.reserve(rows.size());
    for (const auto& row : rows) {
        // Every row is checked, so ragged input fails at the first row too short for the column.
        FL_ENSURE(column < row.size(), "column index beyond an embedding row");
        values.push_back(row[column]);
    }
    return values;
}

std::vector<float> closed_form_embedding_values(std::span<const double> r, std::span<const float> beta,
                                                std::size_t start, double lambda, double w, double h, double q) {
    // Comparing r.size() with beta.size() - start, once start <= beta.size() holds, avoids the
    // overflow that start + r.size() could hit.
    FL_ENSURE(start <= beta.size() && r.size() <= beta.size() - start, "closed-form update beyond beta");
    std::vector<float> values(r.size());
    for (std::size_t index = 0; index < r.size(); ++index) {
        // w * h is formed first in double, then multiplied by the widened beta value, which fixes
        // the rounding order.
        const double projected = static_cast<double>(beta[start + index]) * (w * h);
        values[index] = static_cast<float>(r[index] / lambda - projected / q);
    }
    return values;
}

std::vector<float> f64_values_to_f32(std::vector<double> values) {
    std::vector<float> narrowed(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) narrowed[index] = static_cast<float>(values[index]);
    return narrowed;
}

std::vector<float> mean_vector_from_sums(std::vector<double> sums, double count) {
    std::vector<float> means(sums.size());
    for (std::size_t index = 0; index < sums.size(); ++index) means[index] = static_cast<float>(sums[index] / count);
    return means;
}

std::vector<float> negative_sampling_weights(std::span<const std::vector<AdjacencyEntry>> adjacency,
                                             std::size_t first, std::size_t count) {
    FL_ENSURE(first <= adjacency.size() && count <= adjacency.size() - first, "node beyond the adjacency lists");
    std::vector<float> weights(count);
    for (std::size_t offset = 0; offset < count; ++offset) {
        // Example: edge weights 2 and 6 sum to 8, and 8^0.75 is about 4.757; sums below 1 are
        // raised to 1 first, so no weight is below 1.
        float sum = -0.0f;
        for (const AdjacencyEntry& entry : adjacency[first + offset]) sum += entry.weight;
        // fmax takes the number when one argument is NaN, so a NaN sum counts as 1.
        weights[offset] = std::pow(std::fmax(sum, 1.0f), 0.75f);
    }
    return weights;
}

namespace {

// The factor of each entry follows from whether its neighbour is the previous node or one of the
// previous node's neighbours; `is_neighbour_of_previous` answers the latter.
template <class IsNeighbour>
void fill_transition_weights(std::span<const AdjacencyEntry> entries, std::optional<std::uint64_t> previous, float p,
                             float q, IsNeighbour is_neighbour_of_previous, std::vector<float>& weights) {
    // Resizing lets the caller's buffer keep its capacity across walk steps; 1/p and 1/q are
    // computed once per call.
    weights.resize(entries.size());
    const float back = 1.0f / p;
    const float away = 1.0f / q;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const AdjacencyEntry& entry = entries[index];
        float factor = 1.0f;
        // Without a previous node every factor stays 1 and the predicate is never called. With p 2
        // and q 0.5, an edge of weight 3 back to the previous node gets 1.5, and one to a node not
        // adjacent to it gets 6.
        if (previous) {
            if (entry.neighbor == *previous) {
                factor = back;
            } else if (!is_neighbour_of_previous(entry.neighbor)) {
                factor = away;
            }
        }
        weights[index] = entry.weight * factor;
    }
}

}  // namespace

bool NeighbourSets::contains(std::uint64_t node, std::uint64_t other) const {
    FL_ENSURE(node < size(), "node beyond the neighbour sets");
    // offsets[node + 1] exists because the check above bounds node by size(), which is one less
    // than the offset count.
    const auto begin = members.begin() + static_cast<std::ptrdiff_t>(offsets[node]);
    const auto end = members.begin() + static_cast<std::ptrdiff_t>(offsets[node + 1]);
    // Members are 32-bit, so a larger id cannot be present; returning early also keeps the cast
    // below from truncating, which would turn 2^32 + 5 into 5.
    if (other > std::numeric_limits<std::uint32_t>::max()) return false;
    return std::binary_search(begin, end, static_cast<std::uint32_t>(other));
}

std::vector<float> biased_transition_weights(std::span<const AdjacencyEntry> entries,
                                             std::optional<std::uint64_t> previous, float p, float q,
                                             std::span<const std::unordered_set<std::uint64_t>> neighbor_sets) {
    // The pointer stays null on a first step; the predicate is only called when previous is set,
    // so it is never dereferenced while null.
    const std::unordered_set<std::uint64_t>* previous_neighbors = nullptr;
    if (previous) {
        FL_ENSURE(*previous < neighbor_sets.size(), "previous walk node beyond the neighbour sets");
        previous_neighbors = &neighbor_sets[*previous];
    }
    std::vector<float> weights;
    fill_transition_weights(
        entries, previous, p, q, [&](std::uint64_t node) { return previous_neighbors->contains(node); }, weights);
    return weights;
}

void biased_transition_weights(std::span<const AdjacencyEntry> entries, std::optional<std::uint64_t> previous,
                               float p, float q, const NeighbourSets& neighbor_sets, std::vector<float>& weights) {
    if (previous) FL_ENSURE(*previous < neighbor_sets.size(), "previous walk node beyond the neighbour sets");
    fill_transition_weights(
        entries, previous, p, q, [&](std::uint64_t node) { return neighbor_sets.contains(*previous, node); },
        weights);
}

}  // namespace ferrolinde::neural
