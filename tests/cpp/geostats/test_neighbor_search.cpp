/*
 * Checks the neighbour searches against plain references: the k-d tree and brute_force_neighbors
 * against a full sort by squared distance then index, deterministic_neighbors on edge cases and a
 * lattice, and first_duplicate_pair against an exhaustive pair scan. Inputs are built to make
 * exact ties, so the tests fix tie-breaking by lower index and negative zero before positive zero,
 * not just which neighbours are found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "geostats/deterministic_neighbors.hpp"
#include "geostats/duplicate_search.hpp"
#include "geostats/geostats_error.hpp"
#include "geostats/neighbor_search.hpp"

namespace ferrolinde::geostats {
namespace {

// The reference order, written independently: a full sort of (key, index) under the total order.
std::vector<std::size_t> sorted_reference(std::span<const Point> points, Point query, std::size_t k) {
    // Sorting (distance, index) pairs breaks distance ties by the smaller index, the order both
    // searches must reproduce.
    std::vector<std::pair<double, std::size_t>> all;
    for (std::size_t index = 0; index < points.size(); ++index) {
        all.emplace_back(squared_distance(points[index], query), index);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::size_t> indices;
    // A k beyond the point count returns every index.
    for (std::size_t position = 0; position < std::min(k, all.size()); ++position) indices.push_back(all[position].second);
    return indices;
}

// Integer lattices make many exact ties; the queries sit on lattice points, on midpoints between
// them (equidistant from two or four points) and on splitting coordinates.
std::vector<Point> lattice(int side, double spacing) {
    std::vector<Point> points;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) points.push_back(Point{column * spacing, row * spacing});
    }
    return points;
}

struct TreeCase {
    const char* name;
    int side;
    bool shuffled;
    bool with_duplicates;
    // Number of neighbours asked for; it may exceed the point count.
    std::size_t k;
};

class KdTreeEqualsBruteForce : public ::testing::TestWithParam<TreeCase> {};

TEST_P(KdTreeEqualsBruteForce, OnTieHeavyLattices) {
    const TreeCase& test = GetParam();
    auto points = lattice(test.side, 1.0);
    std::mt19937_64 random(7);
    if (test.with_duplicates) {
        const std::size_t original = points.size();
        // Appends a third as many exact copies of earlier points, chosen as (copy·7) mod size, so
        // equal points sit at different indices.
        for (std::size_t copy = 0; copy < original / 3; ++copy) points.push_back(points[(copy * 7) % original]);
    }
    // The fixed seed gives the same shuffle on every run.
    if (test.shuffled) std::shuffle(points.begin(), points.end(), random);
    const auto tree = KdTree::build(points);
    ASSERT_TRUE(tree.has_value());
    std::vector<Point> queries;
    // Queries step 0.5 from -1 up to side, covering lattice points, midpoints and points outside
    // the lattice.
    for (double y = -1.0; y <= test.side; y += 0.5) {
        for (double x = -1.0; x <= test.side; x += 0.5) queries.push_back(Point{x, y});
    }
    for (const Point& query : queries) {
        const auto expected = sorted_reference(points, query, test.k);
        ASSERT_EQ(brute_force_neighbors(points, query, test.k), expected) << query.x << "," << query.y;
        // Both searches are checked at every query, and a mismatch prints the query that caused
        // it.
        ASSERT_EQ(tree->nearest(points, query, test.k), expected) << query.x << "," << query.y;
    }
}

// k_beyond_size asks for 100 from a 4 by 4 lattice plus 5 copies, so all 21 indices must come back
// in order.
INSTANTIATE_TEST_SUITE_P(Lattices, KdTreeEqualsBruteForce,
                         ::testing::Values(TreeCase{"small_k1", 6, false, false, 1},
                                           TreeCase{"shuffled_k4", 9, true, false, 4},
                                           TreeCase{"duplicates_k5", 8, true, true, 5},
                                           TreeCase{"k_beyond_size", 4, true, true, 100},
                                           TreeCase{"k16", 12, true, false, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KdTree, RandomCloudsEqualBruteForce) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-5.0, 5.0);
    std::vector<Point> points(3000);
    // Rounded coordinates: many points share an x or a y, so splits meet equal coordinates.
    for (auto& point : points) point = Point{std::round(uniform(random) * 4) / 4, std::round(uniform(random) * 4) / 4};
    const auto tree = KdTree::build(points);
    for (int query = 0; query < 300; ++query) {
        // Queries are rounded to eighths and points to quarters, so some queries sit on points and
        // others on midpoints.
        const Point q{std::round(uniform(random) * 8) / 8, std::round(uniform(random) * 8) / 8};
        EXPECT_EQ(tree->nearest(points, q, 12), sorted_reference(points, q, 12));
    }
}

// An empty point list builds no tree instead of an empty one.
TEST(KdTree, EmptyListHasNoTree) { EXPECT_FALSE(KdTree::build({}).has_value()); }

TEST(NeighborOrder, NegativeZeroComesBeforePositiveZero) {
    const std::vector<double> row = {0.0, -0.0, 1.0};
    // 0.0 and -0.0 compare equal, yet index 1, the -0.0, ranks first; the float row shows equal
    // values 1.0 falling back to index order, 1 then 2.
    EXPECT_EQ(rank_distance_row(std::span<const double>(row), 2), (std::vector<std::size_t>{1, 0}));
    const std::vector<float> single = {2.0f, 1.0f, 1.0f};
    EXPECT_EQ(rank_distance_row(std::span<const float>(single), 3), (std::vector<std::size_t>{1, 2, 0}));
}

TEST(NeighborOrder, SplittingAxisOrdersNegativeZeroFirst) {
    // x values of 0.0 and -0.0 make the splitting coordinate meet both zeros.
    const std::vector<Point> points = {{0.0, 1.0}, {-0.0, 1.0}, {0.0, -1.0}, {-0.0, -1.0}, {0.0, 0.0}};
    const auto tree = KdTree::build(points);
    for (const Point query : {Point{0.0, 0.0}, Point{-0.0, 0.5}, Point{0.0, -0.5}}) {
        EXPECT_EQ(tree->nearest(points, query, 5), brute_force_neighbors(points, query, 5));
    }
}

TEST(DeterministicNeighbors, EdgeCases) {
    const std::vector<Point> coords = {{0, 0}, {2, 0}, {1, 1}};
    const std::vector<Point> targets = {{1, 0}};
    // From (1,0) all three points lie at distance 1, so order is by index: k = 1 gives 0 and k = 9
    // gives all three.
    EXPECT_EQ(deterministic_neighbors(coords, targets, 1, std::nullopt), (std::vector<std::vector<std::size_t>>{{0}}));
    EXPECT_EQ(deterministic_neighbors(coords, targets, 9, std::nullopt),
              (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
    // k = 0 still gives one empty list per target, while no targets give no lists at all.
    EXPECT_EQ(deterministic_neighbors(coords, targets, 0, std::nullopt), (std::vector<std::vector<std::size_t>>{{}}));
    EXPECT_TRUE(deterministic_neighbors(coords, {}, 3, std::nullopt).empty());
    const std::vector<Point> bad = {{std::nan(""), 0}};
    try {
        // A NaN target is refused even when there are no coordinates to search.
        deterministic_neighbors({}, bad, 1, std::nullopt);
        FAIL();
    } catch (const GeostatsError& error) {
        EXPECT_STREQ(error.what(), "invalid input: neighbor coordinates and targets must be finite");
    }
}

TEST(DeterministicNeighbors, TreePathEqualsBruteForce) {
    // 900 points half a unit apart, searched from 400 targets on quarter-unit and
    // three-quarter-unit steps.
    const auto coords = lattice(30, 0.5);
    std::vector<Point> targets;
    for (int index = 0; index < 400; ++index) targets.push_back(Point{(index % 31) * 0.25, (index / 31) * 0.75});
    const auto found = deterministic_neighbors(coords, targets, 8, "cpu");
    for (std::size_t target = 0; target < targets.size(); ++target) {
        ASSERT_EQ(found[target], sorted_reference(coords, targets[target], 8));
    }
}

// The exhaustive scan the grid search replaces: i ascending, j > i ascending.
std::optional<std::pair<std::size_t, std::size_t>> scan_pairs(std::span<const Point> points, double tolerance) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const double dx = points[i].x - points[j].x;
            const double dy = points[i].y - points[j].y;
            // Tolerance 0 uses exact equality, so 0.0 and -0.0 match; otherwise any distance up to
            // and including the tolerance counts.
            const bool duplicate = tolerance == 0.0 ? (points[i].x == points[j].x && points[i].y == points[j].y)
                                                    : std::sqrt(dx * dx + dy * dy) <= tolerance;
            if (duplicate) return std::pair{i, j};
        }
    }
    return std::nullopt;
}

TEST(DuplicateSearch, EqualsExhaustiveScan) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(0.0, 20.0);
    for (const double tolerance : {0.0, 0.05, 0.3, 1.0, 2.5}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<Point> points(60);
            // Coordinates rounded to tenths on a 0 to 20 square give exact repeats and distances
            // equal to the tolerances tried.
            for (auto& point : points) point = Point{std::round(uniform(random) * 10) / 10, std::round(uniform(random) * 10) / 10};
            EXPECT_EQ(first_duplicate_pair(points, tolerance), scan_pairs(points, tolerance)) << tolerance;
        }
    }
}

TEST(DuplicateSearch, BoundaryAndSignedZero) {
    const std::vector<Point> signed_zero = {{0.0, 1.0}, {-0.0, 1.0}};
    // 0.0 and -0.0 are the same coordinate for a zero tolerance.
    EXPECT_EQ(first_duplicate_pair(signed_zero, 0.0), (std::pair<std::size_t, std::size_t>{0, 1}));
    const std::vector<Point> at_tolerance = {{0.0, 0.0}, {0.5, 0.0}};
    // A distance exactly equal to the tolerance counts as a duplicate.
    EXPECT_EQ(first_duplicate_pair(at_tolerance, 0.5), (std::pair<std::size_t, std::size_t>{0, 1}));
    const std::vector<Point> repeated = {{1, 2}, {3, 4}, {1, 2}};
    // The first pair in i-then-j order is (0, 2), not a later pair.
    EXPECT_EQ(first_duplicate_pair(repeated, 0.0), (std::pair<std::size_t, std::size_t>{0, 2}));
    const std::vector<Point> far = {{-1e300, 0.0}, {1e300, 0.0}, {1e300, 1e-300}};
    // The span is 2e300 against a tolerance of 1e-200, yet points 1 and 2, only 1e-300 apart, must
    // still be found.
    EXPECT_EQ(first_duplicate_pair(far, 1e-200), (std::pair<std::size_t, std::size_t>{1, 2}));
}

}  // namespace
}  // namespace ferrolinde::geostats
