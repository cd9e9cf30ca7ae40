#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// Every neighbour choice follows one order, so that the same inputs give the same neighbours
// whichever search finds them: by the distance key under the IEEE total order of the key's width,
// then by the row index. Keys are squared distances in double precision (exhaustive search, k-d
// tree), squared distances in single precision (rows from the accelerator) or plain distances
// (rows of a caller's distance matrix).

// The indices of the first min(k, points) points in the neighbour order around `query`.
std::vector<std::size_t> brute_force_neighbors(std::span<const Point> points, Point query, std::size_t k);

// The positions of the first min(k, row length) keys of `row` in the neighbour order.
std::vector<std::size_t> rank_distance_row(std::span<const double> row, std::size_t k);
std::vector<std::size_t> rank_distance_row(std::span<const float> row, std::size_t k);

// A two-dimensional k-d tree over the indices of one point list, which stays with the caller.
// Nodes live in one array; children are positions in it. The tree is immutable once built and may
// be searched from many threads at once.
class KdTree {
public:
    // The tree over all indices of `points`; none for an empty list.
    static std::optional<KdTree> build(std::span<const Point> points);

    // The same list `brute_force_neighbors` returns for `points` (the list the tree was built on),
    // ties included.
    std::vector<std::size_t> nearest(std::span<const Point> points, Point query, std::size_t k) const;

private:
    static constexpr std::uint32_t no_child = UINT32_MAX;
    struct Node {
        std::size_t index;
        std::uint32_t left;
        std::uint32_t right;
        std::uint8_t axis;
    };

    std::uint32_t build_slice(std::span<const Point> points, std::span<std::size_t> slice, std::size_t depth);

    std::vector<Node> nodes_;
    std::uint32_t root_ = no_child;
};

}  // namespace ferrolinde::geostats
