/*
 * Computes an adaptive bandwidth for every point. Points are collapsed into distinct locations
 * with counts, mapped onto the unit sphere and indexed by SphereTree. For each location, in
 * parallel chunks, a nearest query finds the chord that covers the k nearest other points. A
 * within query padded by a margin then collects every candidate location, each is measured with
 * haversine_meters, and bandwidth_from takes the k-th smallest. Each location's value is then
 * copied to every point at it. adaptive_bandwidths_pairwise applies bandwidth_from to all pairwise
 * distances directly.
 */
#include "geo_core/adaptive_bandwidth.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_core/haversine.hpp"

namespace ferrolinde::geo_core {

namespace {

// k, the rank of the neighbour whose distance becomes the bandwidth.
constexpr std::size_t kNeighbours = 3;
// Nodes with at most this many points are scanned directly instead of being split.
constexpr std::size_t kLeafSize = 8;
// Number of locations per parallel_for chunk.
constexpr std::size_t kLocationGrain = 256;
// The chord margin, relative and absolute (unit sphere): far above the ~1e-15 rounding error of
// chords and measured distances, far below any distance that matters.
constexpr double kRelativeMargin = 1e-9;
constexpr double kAbsoluteMargin = 1e-12;

using Xyz = std::array<double, 3>;

// A Point is (longitude, latitude) in degrees. Both are scaled by k into radians before being
// placed on the unit sphere.
Xyz unit_sphere(const Point& location) {
    constexpr double k = 0.017453292519943295;
    const double latitude = location[1] * k;
    const double longitude = location[0] * k;
    return {std::cos(latitude) * std::cos(longitude), std::cos(latitude) * std::sin(longitude), std::sin(latitude)};
}

double squared_chord(const Xyz& a, const Xyz& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The bandwidth rule over the measured distances to the other points.
double bandwidth_from(std::vector<double>& distances) {
    // With no other points the bandwidth is 1.
    if (distances.empty()) return 1.0;
    // Takes the k-th smallest distance, or the largest when there are fewer. For example, {5, 2,
    // 9, 0.3} gives position 2, the value 5, and a bandwidth of 5, while {0.4} gives 0.4, which is
    // raised to 1. nth_element reorders the caller's vector.
    const std::size_t position = std::min(kNeighbours, distances.size()) - 1;
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(position), distances.end());
    return std::max(distances[position], 1.0);
}

// A static k-d tree over points on the unit sphere, split at medians on the widest axis, with
// small buckets at the leaves.
class SphereTree {
public:
    // order_ is a permutation of point indices that build rearranges. splits_ has one slot per
    // position so each node's middle has room for its split.
    explicit SphereTree(std::vector<Xyz> points)
        : points_(std::move(points)), order_(points_.size()), splits_(points_.size()) {
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        if (!order_.empty()) build(0, order_.size());
    }

    // The up to `count` nearest points other than `exclude`, nearest first: (squared chord, index).
    void nearest(const Xyz& query, std::size_t exclude, std::size_t count,
                 std::vector<std::pair<double, std::size_t>>& found) const {
        found.clear();
        if (!order_.empty()) nearest_in(0, order_.size(), query, exclude, count, found);
    }

    // Every point other than `exclude` within the squared chord `limit`.
    void within(const Xyz& query, std::size_t exclude, double limit, std::vector<std::size_t>& found) const {
        found.clear();
        if (!order_.empty()) within_in(0, order_.size(), query, exclude, limit, found);
    }

private:
    struct Split {
        std::uint8_t axis;
        double value;
    };

    // Node [begin, end): its split is stored at the middle position.
    void build(std::size_t begin, std::size_t end) {
        // Leaves keep no split, so queries must use the same size test to know when to scan
        // instead of descend.
        if (end - begin <= kLeafSize) return;
        Xyz low = points_[order_[begin]];
        Xyz high = low;
        for (std::size_t at = begin; at < end; ++at) {
            for (std::size_t axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], points_[order_[at]][axis]);
                high[axis] = std::max(high[axis], points_[order_[at]][axis]);
            }
        }
        // Splits on the axis with the largest extent in this node.
        std::uint8_t axis = 0;
        for (std::uint8_t candidate = 1; candidate < 3; ++candidate) {
            if (high[candidate] - low[candidate] > high[axis] - low[axis]) axis = candidate;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        // After the partition, positions before middle hold values at most the split and positions
        // from middle on hold values at least it. Queries recompute middle with the same formula
        // to find this split.
        std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                         order_.begin() + static_cast<std::ptrdiff_t>(middle),
                         order_.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::size_t a, std::size_t b) { return points_[a][axis] < points_[b][axis]; });
        splits_[middle] = Split{axis, points_[order_[middle]][axis]};
        build(begin, middle);
        build(middle, end);
    }

    void nearest_in(std::size_t begin, std::size_t end, const Xyz& query, std::size_t exclude, std::size_t count,
                    std::vector<std::pair<double, std::size_t>>& found) const {
        if (end - begin <= kLeafSize) {
            for (std::size_t at = begin; at < end; ++at) {
                const std::size_t index = order_[at];
                if (index == exclude) continue;
                const std::pair<double, std::size_t> candidate{squared_chord(query, points_[index]), index};
                // found stays sorted by (squared chord, index). A candidate enters a full list
                // only if it is strictly smaller in that order, so ties keep the lower index. For
                // example, (0.5, 1) replaces (0.5, 2).
                if (found.size() == count && !(candidate < found.back())) continue;
                if (found.size() == count) found.pop_back();
                found.insert(std::upper_bound(found.begin(), found.end(), candidate), candidate);
            }
            return;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        const Split split = splits_[middle];
        // gap² is at most the squared chord to any point across the split, because the squared
        // chord sums squared differences over the axes.
        const double gap = query[split.axis] - split.value;
        // Points left of the middle are at most the split value, those from it on at least it.
        const bool left_first = gap < 0.0;
        if (left_first) {
            nearest_in(begin, middle, query, exclude, count, found);
        } else {
            nearest_in(middle, end, query, exclude, count, found);
        }
        // The far side is visited while the list is short or its worst entry could be matched. The
        // ≤ keeps equal-distance points reachable for the index tie-break.
        if (found.size() < count || gap * gap <= found.back().first) {
            if (left_first) {
                nearest_in(middle, end, query, exclude, count, found);
            } else {
                nearest_in(begin, middle, query, exclude, count, found);
            }
        }
    }

    void within_in(std::size_t begin, std::size_t end, const Xyz& query, std::size_t exclude, double limit,
                   std::vector<std::size_t>& found) const {
        if (end - begin <= kLeafSize) {
            for (std::size_t at = begin; at < end; ++at) {
                const std::size_t index = order_[at];
                if (index != exclude && squared_chord(query, points_[index]) <= limit) found.push_back(index);
            }
            return;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        const Split split = splits_[middle];
        const double gap = query[split.axis] - split.value;
        // When the query lies on the split both halves are searched. Otherwise the far half is
        // searched only if the axis gap alone is within limit.
        if (gap <= 0.0 || gap * gap <= limit) within_in(begin, middle, query, exclude, limit, found);
        if (gap >= 0.0 || gap * gap <= limit) within_in(middle, end, query, exclude, limit, found);
    }

    std::vector<Xyz> points_;
    std::vector<std::size_t> order_;
    std::vector<Split> splits_;
};

// The distinct locations (equal when both coordinates compare equal, so -0.0 meets 0.0), with the
// number of points at each and the location of every point.
struct Locations {
    std::vector<Point> unique;
    std::vector<std::size_t> multiplicity;
    std::vector<std::size_t> of_point;
};

// Sorting by longitude and then latitude puts equal coordinates next to each other, so one pass
// can group them.
Locations distinct_locations(std::span<const Point> points) {
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return points[a][0] < points[b][0] || (points[a][0] == points[b][0] && points[a][1] < points[b][1]);
    });
    Locations locations;
    locations.of_point.resize(points.size());
    for (std::size_t at = 0; at < order.size(); ++at) {
        const Point& point = points[order[at]];
        // A new location starts whenever a point differs from the last distinct one. The at == 0
        // test guards the back() call on the empty list.
        if (at == 0 || !(point[0] == locations.unique.back()[0] && point[1] == locations.unique.back()[1])) {
            locations.unique.push_back(point);
            locations.multiplicity.push_back(0);
        }
        ++locations.multiplicity.back();
        // of_point maps each input point back to its group, so results can be spread back in input
        // order.
        locations.of_point[order[at]] = locations.unique.size() - 1;
    }
    return locations;
}

}  // namespace

std::vector<double> adaptive_bandwidths(std::span<const Point> locations_of_points) {
    const Locations locations = distinct_locations(locations_of_points);
    std::vector<Xyz> xyz(locations.unique.size());
    for (std::size_t location = 0; location < xyz.size(); ++location) xyz[location] = unit_sphere(locations.unique[location]);
    // The tree takes its own copy of xyz, so xyz stays usable as the query coordinates.
    const SphereTree tree(xyz);
    const std::size_t total = locations_of_points.size();

    // The default of 1 stays for locations with no other points, which happens when every point
    // sits at one place.
    std::vector<double> by_location(locations.unique.size(), 1.0);
    base::parallel_for(by_location.size(), kLocationGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<double, std::size_t>> nearest;
        std::vector<std::size_t> candidates;
        std::vector<double> distances;
        for (std::size_t location = begin; location < end; ++location) {
            base::check_interrupt();
            // Points at other locations. Points sharing this location are never counted as
            // neighbours.
            const std::size_t others = total - locations.multiplicity[location];
            if (others == 0) continue;
            const std::size_t needed = std::min(kNeighbours, others);
            // The nearest locations until they hold `needed` points; at most `needed` locations.
            tree.nearest(xyz[location], location, needed, nearest);
            // Locations are walked nearest first until their counts cover needed, and reach is the
            // squared chord of the location that completes it. For example, with needed 3 and
            // counts 2 then 4, covered becomes 2 and then 6, so reach is the second location's
            // chord. nearest returns every other location when there are fewer than needed, so the
            // cover is always reached.
            std::size_t covered = 0;
            double reach = 0.0;
            for (const auto& [squared, index] : nearest) {
                covered += locations.multiplicity[index];
                reach = squared;
                if (covered >= needed) break;
            }
            const double chord = std::sqrt(reach);
            // The chord is widened so that locations whose measured distance ties or beats the
            // k-th one despite chord rounding are still collected.
            const double limit_chord = chord + chord * kRelativeMargin + kAbsoluteMargin;
            tree.within(xyz[location], location, limit_chord * limit_chord, candidates);
            distances.clear();
            const Point& here = locations.unique[location];
            for (const std::size_t index : candidates) {
                const Point& there = locations.unique[index];
                // haversine_meters takes latitude before longitude, hence index 1 before index 0.
                const double distance = haversine_meters(here[1], here[0], there[1], there[0]);
                // Only the `needed` smallest distances matter, so a crowded place adds at most that many.
                distances.insert(distances.end(), std::min(locations.multiplicity[index], needed), distance);
            }
            by_location[location] = bandwidth_from(distances);
        }
    });

    // Copies each location's bandwidth to every point at it, in input order.
    std::vector<double> bandwidths(total);
    for (std::size_t point = 0; point < total; ++point) bandwidths[point] = by_location[locations.of_point[point]];
    return bandwidths;
}

std::vector<double> adaptive_bandwidths_pairwise(std::span<const Point> locations) {
    std::vector<double> bandwidths(locations.size());
    std::vector<double> distances;
    for (std::size_t point = 0; point < locations.size(); ++point) {
        distances.clear();
        const Point& here = locations[point];
        for (const Point& there : locations) {
            // Points at exactly the same coordinates are skipped, but each point at another place
            // is pushed separately, as the tree version reproduces with its counts.
            if (there[0] != here[0] || there[1] != here[1]) {
                distances.push_back(haversine_meters(here[1], here[0], there[1], there[0]));
            }
        }
        bandwidths[point] = bandwidth_from(distances);
    }
    return bandwidths;
}

}  // namespace ferrolinde::geo_core
