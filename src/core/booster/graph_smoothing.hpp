#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::core {

class FeatureMatrix;

// `iterations` Jacobi sweeps of (I + lambda L) x = v over the graph's Laplacian, starting from v.
// Runs on the CPU in f64, or through the accelerator's csr_diffusion (neighbour sums in f32) when
// the selected backend is not "cpu" and edges x iterations reach 16384. `backend` is a backend
// name as the accelerator accepts it (absent: automatic choice). Throws CoreError::InvalidInput.
std::vector<double> smooth_graph_values(std::span<const double> values, double lambda,
                                        std::uint64_t iterations, const GraphLaplacian& laplacian,
                                        std::optional<std::string_view> backend);

// Replaces the constant leaf values of a newly grown tree by their smoothed values over the graph
// of its training rows folded onto the leaves. The tree changes only when smoothing succeeds.
void smooth_tree_leaves(Tree& tree, const FeatureMatrix& features, const GraphLeafSmoothing& smoothing,
                        const accelerator::BackendSelection& selection);

// Narrows CSR offsets or indices for the accelerator; "graph is too large for accelerator CSR
// indices" when a value exceeds 4294967295.
std::vector<std::uint32_t> to_accelerator_csr_indices(std::span<const std::uint64_t> values);

// For rows 0..rows-1, the number of the leaf each reaches (leaves numbered left to right over
// all leaves, constant and linear), by hard routing.
std::vector<std::uint64_t> row_leaf_indices(const Tree& tree, const FeatureMatrix& features,
                                            std::size_t rows);

}  // namespace ferrolinde::core
