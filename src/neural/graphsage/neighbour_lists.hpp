#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::neural {

// Per-node lists of neighbour ids held in one buffer: node i's list is
// ids[offsets[i] .. offsets[i + 1]). One allocation per graph instead of one per node keeps the
// neighbour walks of the forward and backward passes contiguous.
class NeighbourLists {
public:
    NeighbourLists() : offsets_{0} {}
    // From offsets (node count + 1 values, first 0, non-decreasing, last ids.size()) and ids;
    // a broken layout is an internal fault.
    NeighbourLists(std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> ids);
    // From one list per node, in node order.
    static NeighbourLists from_lists(const std::vector<std::vector<std::uint64_t>>& lists);

    std::size_t node_count() const noexcept { return offsets_.size() - 1; }
    std::size_t entry_count() const noexcept { return ids_.size(); }
    std::span<const std::uint64_t> of(std::size_t node) const noexcept {
        return {ids_.data() + offsets_[node], ids_.data() + offsets_[node + 1]};
    }
    std::size_t degree(std::size_t node) const noexcept { return offsets_[node + 1] - offsets_[node]; }
    const std::vector<std::uint64_t>& offsets() const noexcept { return offsets_; }
    const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }

    // One list per node, in node order.
    std::vector<std::vector<std::uint64_t>> to_lists() const;

    bool operator==(const NeighbourLists&) const = default;

private:
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint64_t> ids_;
};

}  // namespace ferrolinde::neural
