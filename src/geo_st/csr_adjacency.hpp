#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::geo_st {

// The directed weighted graph of the graph forecasters in compressed sparse row form: row r's
// entries are positions indptr[r] .. indptr[r + 1] - 1 of `indices` and `data`, an entry at
// position k being the edge r -> indices[k] with weight data[k]. Self loops, repeated edges,
// unsorted rows and zero or negative weights are allowed and kept as given.
//
// `create` is the one validating constructor. A value read from a model file is taken as read,
// so every operation below guards its own reads: an adjacency that breaks the invariants is
// refused with the InvalidFrame error of the broken rule instead of being read out of bounds.
struct CsrAdjacency {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> data;

    // Takes the three lists unchanged after checking, in order: indptr length, equal indices and
    // weights lengths, first and last offset, nondecreasing offsets, index bounds, finite weights.
    static CsrAdjacency create(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                               std::vector<double> data, std::uint64_t node_count);

    // The checks of `create` on this value's own lists, without copying them.
    void check(std::uint64_t node_count) const;

    // len(indptr) - 1, or 0 for an empty indptr.
    std::size_t row_count() const noexcept { return indptr.empty() ? 0 : indptr.size() - 1; }
    std::size_t edge_count() const noexcept { return indices.size(); }

    // The same graph with each row's weights divided by the sum of their absolute values (added
    // in stored order); an empty or all-zero row is copied unchanged, signs survive.
    CsrAdjacency row_normalized() const;

    // The reverse graph over the first `node_count` rows (every edge r -> c becomes c -> r),
    // row-normalised. Within a new row the entries are ordered by source row, then stored order.
    CsrAdjacency transpose_row_normalized(std::size_t node_count) const;

    // out[r] = sum over row r of data[k] * x[indices[k]], accumulated in stored order, for every r
    // below len(out); nothing happens for an empty `out`.
    void matvec(std::span<const double> x, std::span<double> out) const;

    bool operator==(const CsrAdjacency&) const = default;
};

// The adjacency narrowed for the accelerator's 32-bit kernels; nothing is narrowed silently:
// a node index of 2^32 or more fails with "graph node index exceeds u32" and more than
// 4294967295 entries with "graph edge count exceeds u32" (InvalidFrame).
struct CsrAdjacencyU32 {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
};

CsrAdjacencyU32 narrow_for_accelerator(const CsrAdjacency& adjacency);

}  // namespace ferrolinde::geo_st
