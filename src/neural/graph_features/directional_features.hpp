#pragma once

// Directional features of the nodes of a directed, weighted, time-stamped graph: out- and
// in-strength, their balance, the weighted mean timestamps' drift, and the cosine between each
// node's embedding and the mean embedding of its out- and in-neighbours.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::neural {

inline constexpr std::size_t directional_feature_count = 23;

// The base names in column order; a column's full name is "{prefix}_{base}".
const std::array<std::string_view, directional_feature_count>& directional_feature_base_names();

// A directed edge (source node, target node).
using DirectedEdge = std::pair<std::uint64_t, std::uint64_t>;

struct DirectionalFeatures {
    std::vector<std::vector<float>> rows;  // one per node, the selected columns in selection order
    std::vector<std::string> names;        // the selected full names, in the same order
};

// The features of every node. Checks, in order: a non-empty prefix; one embedding row per node
// (InvalidRowCount otherwise); at least one row, all of one non-zero width, every value finite;
// weights and timestamps, when given, one per edge and finite (absent: 1.0 and 0.0 per edge); every
// endpoint below node_count. The neighbour means run through the accelerator's CSR diffusion on
// the backend selected for "csr_diffusion" (absent: automatic), kept only when edges x width
// reaches 16384, else on the CPU. An empty request selects all columns; otherwise each requested
// full name, in request order (repeats kept, unknown names skipped), and a request in which no
// name is known fails. Every failure is a NeuralError; results do not depend on the thread count.
DirectionalFeatures graph_compute_directional_features_core(std::uint64_t node_count,
                                                            std::span<const DirectedEdge> edges,
                                                            std::span<const std::vector<float>> embeddings,
                                                            const std::optional<std::vector<float>>& edge_weights,
                                                            const std::optional<std::vector<float>>& edge_timestamps,
                                                            std::string_view feature_prefix,
                                                            std::span<const std::string> requested_features,
                                                            std::optional<std::string_view> backend);

// The values at the requested indices (each below 23), in request order.
std::vector<float> select_feature_values(std::span<const std::size_t> indices,
                                         const std::array<float, directional_feature_count>& values);

// Copies of the names at the requested indices (each within the table), in request order.
std::vector<std::string> select_feature_names(std::span<const std::size_t> indices,
                                              std::span<const std::string> names);

}  // namespace ferrolinde::neural
