#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

// A directed edge (source, target): values flow from the source to the target.
using DirectedEdge = std::pair<std::uint64_t, std::uint64_t>;

// The neighbour signal of step t for every node: the weighted sum of the values its in-neighbours
// showed `delay` steps before step t + 1 (row max(t + 1 − delay, 0) of the history), divided by
// the node's total absolute in-weight when that exceeds 1e-12. N is the width of history row 0.
// A selection other than "cpu" with at least 16384 edges runs one accelerator diffusion per
// distinct delay in 32-bit floats (its refusal is InvalidBackend); otherwise a plain 64-bit loop
// over the edges in order. Inputs that disagree (list lengths, endpoints, short rows) are refused
// with InvalidFrame.
std::vector<double> delay_aware_graph_features(const Rows& history, std::span<const DirectedEdge> edges,
                                               std::span<const double> weights, std::span<const std::uint64_t> delays,
                                               std::uint64_t step, const ComputeBackendSelection& backend);

}  // namespace ferrolinde::geo_st
