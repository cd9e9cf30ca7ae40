#include "geo_st/hop_distances.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "geo_st/csr_rows.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// Checks every row the search may visit, so that the searches themselves cannot fail (and a
// broken adjacency gives the same error whichever worker would have met it first).
void check_searchable(const CsrAdjacency& adjacency, std::size_t node_count) {
    const CsrRows rows(adjacency);
    if (node_count > rows.count()) throw_invalid_frame(std::string(csr_messages::kIndptrLength));
    for (std::size_t node = 0; node < node_count; ++node) {
        const auto [begin, end] = rows.range(node);
        for (std::size_t entry = begin; entry < end; ++entry) {
            if (adjacency.indices[entry] >= node_count) throw_invalid_frame(std::string(csr_messages::kIndexBound));
        }
    }
}

void breadth_first(const CsrAdjacency& adjacency, std::size_t source, std::span<std::uint64_t> hops,
                   std::vector<std::size_t>& queue) {
    std::fill(hops.begin(), hops.end(), kUnreachableHops);
    hops[source] = 0;
    queue.clear();
    queue.push_back(source);
    // Hop counts only grow along the queue, so "improve and enqueue" visits each node once.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t node = queue[head];
        const std::uint64_t next = hops[node] + 1;
        for (std::uint64_t entry = adjacency.indptr[node]; entry < adjacency.indptr[node + 1]; ++entry) {
            const auto target = static_cast<std::size_t>(adjacency.indices[entry]);
            if (next < hops[target]) {
                hops[target] = next;
                queue.push_back(target);
            }
        }
    }
}

}  // namespace

HopDistances graph_hop_distances(const CsrAdjacency& adjacency, std::size_t node_count) {
    if (node_count > kMaxHopDistanceNodes) {
        throw_invalid_frame(fmt::format("hop distances over {} nodes exceed the limit of {} nodes", node_count,
                                        kMaxHopDistanceNodes));
    }
    check_searchable(adjacency, node_count);
    HopDistances distances{node_count, std::vector<std::uint64_t>(node_count * node_count)};
    // One search per source, each writing its own row: the result does not depend on the workers.
    base::parallel_for(node_count, 64, [&](std::size_t begin, std::size_t end) {
        std::vector<std::size_t> queue;
        queue.reserve(node_count);
        for (std::size_t source = begin; source < end; ++source) {
            breadth_first(adjacency, source,
                          std::span<std::uint64_t>(distances.hops).subspan(source * node_count, node_count), queue);
        }
    });
    return distances;
}

HopSearch::HopSearch(const CsrAdjacency& adjacency, std::size_t node_count)
    : adjacency_(adjacency), node_count_(node_count), hops_(node_count) {
    check_searchable(adjacency, node_count);
    queue_.reserve(node_count);
}

std::span<const std::uint64_t> HopSearch::from(std::size_t source) {
    FL_ENSURE(source < node_count_, "hop search source out of range");
    breadth_first(adjacency_, source, hops_, queue_);
    return hops_;
}

}  // namespace ferrolinde::geo_st
