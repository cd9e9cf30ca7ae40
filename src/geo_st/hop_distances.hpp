#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/csr_adjacency.hpp"

namespace ferrolinde::geo_st {

// The hop count of a node that no directed path reaches: 2^62 - 1.
inline constexpr std::uint64_t kUnreachableHops = (std::uint64_t{1} << 62) - 1;

// The matrix is N x N: beyond this many nodes (16384, 2 GiB of entries) it is refused before
// anything is allocated.
inline constexpr std::size_t kMaxHopDistanceNodes = 16384;

// Least number of edges on a directed path from each source to each node, row-major N x N.
struct HopDistances {
    std::size_t node_count = 0;
    std::vector<std::uint64_t> hops;

    std::uint64_t at(std::size_t source, std::size_t node) const { return hops[source * node_count + node]; }
    std::span<const std::uint64_t> row(std::size_t source) const {
        return std::span<const std::uint64_t>(hops).subspan(source * node_count, node_count);
    }
};

// Breadth-first hop counts for the first `node_count` rows: 0 on the diagonal, kUnreachableHops
// where no path exists. Weights are not read (a zero-weight entry is a hop too). More nodes than
// kMaxHopDistanceNodes fail with InvalidFrame.
HopDistances graph_hop_distances(const CsrAdjacency& adjacency, std::size_t node_count);

// One row of the matrix at a time, for callers that visit the sources in turn without holding
// all N x N entries (the backtest report). The adjacency is checked once, on construction.
class HopSearch {
public:
    HopSearch(const CsrAdjacency& adjacency, std::size_t node_count);

    // The hop counts from `source` (below node_count) to every node; valid until the next call.
    std::span<const std::uint64_t> from(std::size_t source);

private:
    const CsrAdjacency& adjacency_;
    std::size_t node_count_;
    std::vector<std::uint64_t> hops_;
    std::vector<std::size_t> queue_;
};

}  // namespace ferrolinde::geo_st
