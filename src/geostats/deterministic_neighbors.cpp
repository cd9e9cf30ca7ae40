/*
 * Gives each target its k nearest coordinate rows by one of three routes chosen per call. With a
 * non-CPU backend selected and enough target-coordinate pairs, the accelerator computes the
 * distances in tiles; otherwise a k-d tree is used when the sizes repay building one, and
 * otherwise each target is searched exhaustively. Coordinates and targets are checked for
 * finiteness first. Empty targets, empty coordinates or k = 0 return before any backend is
 * selected.
 */
#include "geostats/deterministic_neighbors.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/backend.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geostats/accelerated_distances.hpp"
#include "geostats/geostats_error.hpp"
#include "geostats/neighbor_search.hpp"

namespace ferrolinde::geostats {

namespace {

bool finite(Point point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// A k-d tree pays for its construction once many targets each want a few neighbours from many
// rows; it returns exactly the lists of the exhaustive search, ties included.
bool worth_a_tree(std::size_t coords, std::size_t targets, std::size_t k) {
    // Example: 1000 coordinates, 100 targets and k = 8 build a tree; the same sizes with k = 65
    // search exhaustively.
    return coords > 256 && targets > 16 && k <= 64;
}

std::vector<std::vector<std::size_t>> accelerated_neighbors(std::span<const Point> coords,
                                                            std::span<const Point> targets, std::size_t k,
                                                            const accelerator::BackendSelection& selection) {
    // The centre comes from the coordinates alone, and the targets are shifted by that same
    // centre, so every target-coordinate difference is kept.
    const Point centre = centre_of(coords);
    const auto right = centred_f32_rows(coords, centre);
    const auto left = centred_f32_rows(targets, centre);
    std::vector<std::vector<std::size_t>> neighbors(targets.size());
    // Each tile is step targets by all coordinates; 10,000 coordinates give 419 targets a tile.
    const std::size_t step = tile_rows(coords.size());
    for (std::size_t first = 0; first < targets.size(); first += step) {
        base::check_interrupt();
        const std::size_t last = std::min(targets.size(), first + step);
        const auto squared =
            accelerated_squared_distances(selection, std::span(left).subspan(first, last - first), right);
        // Each worker writes only the result slots of its own rows, so no locking is needed;
        // squared is indexed within the tile, neighbors over all targets.
        base::parallel_for(last - first, 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) neighbors[first + row] = rank_distance_row(squared[row], k);
        });
    }
    return neighbors;
}

}  // namespace

std::vector<std::vector<std::size_t>> deterministic_neighbors(std::span<const Point> coords,
                                                              std::span<const Point> targets, std::size_t k,
                                                              std::optional<std::string_view> backend) {
    // Runs before the early returns, so non-finite coordinates are refused even when there are no
    // targets.
    if (!std::all_of(coords.begin(), coords.end(), finite) || !std::all_of(targets.begin(), targets.end(), finite)) {
        throw_invalid_input("neighbor coordinates and targets must be finite");
    }
    if (targets.empty()) return {};
    // One empty list for each target.
    if (coords.empty() || k == 0) return std::vector<std::vector<std::size_t>>(targets.size());
    // A failure to select a backend surfaces through on_accelerator; an absent backend asks for
    // "cpu".
    const auto selection = on_accelerator([&] {
        return accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                         accelerator::AcceleratorOperation::PairwiseDistance);
    });
    // The selected backend is tested, not the requested one; 128 targets by 128 coordinates reach
    // the 16384 pairs.
    if (selection.selected != "cpu" && reaches_accelerated_size(coords.size(), targets.size())) {
        return accelerated_neighbors(coords, targets, k, selection);
    }
    if (worth_a_tree(coords.size(), targets.size(), k)) {
        const auto tree = KdTree::build(coords);
        return base::parallel_map<std::vector<std::size_t>>(
            targets.size(), 64, [&](std::size_t target) {
                base::check_interrupt();
                return tree->nearest(coords, targets[target], k);
            });
    }
    return base::parallel_map<std::vector<std::size_t>>(
        targets.size(), 16, [&](std::size_t target) {
            base::check_interrupt();
            return brute_force_neighbors(coords, targets[target], k);
        });
}

}  // namespace ferrolinde::geostats
