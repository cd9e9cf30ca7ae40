#pragma once

#include <cstdint>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st::lsttn {

// The phases of one period (step t has phase t mod period) cut into min(period, experts)
// contiguous environments that maximise the summed mean pairwise Kendall tau between the node
// orderings of the phases inside each environment. Entry p is the environment of phase p: it starts
// at 0, never decreases and ends at K - 1. Fewer rows than one period fail with InvalidFrame
// "spatial-shift graph division requires at least one complete period ({} observations)".
std::vector<std::uint64_t> spatial_shift_graph_division(const Rows& rows, std::uint64_t period,
                                                        std::uint64_t experts);

// The pieces, exposed for their tests.
namespace division_detail {
// Per phase, the mean of each node over the phase's rows (summed from -0.0 in row order).
std::vector<std::vector<double>> phase_node_means(const Rows& rows, std::uint64_t period);
// Ranks 0 ... N - 1 by ascending mean under the IEEE total order, ties by node index.
std::vector<std::uint64_t> rank_nodes_by_mean(const std::vector<double>& means);
// (concordant - discordant) / (N (N - 1) / 2) of two rank permutations; 0 below two nodes.
double kendall_tau(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
}  // namespace division_detail

}  // namespace ferrolinde::geo_st::lsttn
