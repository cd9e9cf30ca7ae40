/*
 * Builds and reads the flat neighbour layout: the constructor enforces the offset rules,
 * from_lists turns per-node lists into offsets and ids and hands them to it, and to_lists copies
 * each node's span back out.
 */
#include "neural/graphsage/neighbour_lists.hpp"

#include <utility>

#include "base/error.hpp"

namespace ferrolinde::neural {

NeighbourLists::NeighbourLists(std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> ids)
    : offsets_(std::move(offsets)), ids_(std::move(ids)) {
    // With the last offset equal to ids_.size() and no decrease, every span that of() returns
    // stays inside ids_; empty offsets would make node_count() wrap.
    FL_ENSURE(!offsets_.empty() && offsets_.front() == 0 && offsets_.back() == ids_.size(),
              "neighbour list offsets must start at 0 and end at the id count");
    for (std::size_t node = 0; node + 1 < offsets_.size(); ++node) {
        FL_ENSURE(offsets_[node] <= offsets_[node + 1], "neighbour list offsets must not decrease");
    }
}

NeighbourLists NeighbourLists::from_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(lists.size() + 1);
    offsets.push_back(0);
    std::size_t total = 0;
    for (const auto& list : lists) {
        total += list.size();
        // Running totals: lists of sizes 2, 0 and 3 give offsets 0, 2, 2, 5.
        offsets.push_back(total);
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(total);
    for (const auto& list : lists) ids.insert(ids.end(), list.begin(), list.end());
    return NeighbourLists(std::move(offsets), std::move(ids));
}

std::vector<std::vector<std::uint64_t>> NeighbourLists::to_lists() const {
    std::vector<std::vector<std::uint64_t>> lists;
    lists.reserve(node_count());
    for (std::size_t node = 0; node < node_count(); ++node) {
        const auto list = of(node);
        lists.emplace_back(list.begin(), list.end());
    }
    return lists;
}

}  // namespace ferrolinde::neural
