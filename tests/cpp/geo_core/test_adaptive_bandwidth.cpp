#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "geo_core/adaptive_bandwidth.hpp"

namespace ferrolinde::geo_core {
namespace {

struct PointSet {
    const char* name;
    std::vector<Point> points;
};

std::vector<Point> uniform(std::size_t n, double x0, double x1, double y0, double y1, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> x(x0, x1);
    std::uniform_real_distribution<double> y(y0, y1);
    std::vector<Point> points(n);
    for (Point& point : points) point = {x(generator), y(generator)};
    return points;
}

std::vector<PointSet> point_sets() {
    std::vector<PointSet> sets;
    sets.push_back({"city", uniform(1500, 13.0, 13.1, 52.4, 52.5, 1)});
    sets.push_back({"world", uniform(1500, -180.0, 180.0, -90.0, 90.0, 2)});
    // A grid repeats distances exactly: ties between locations everywhere.
    std::vector<Point> grid;
    for (int x = 0; x < 30; ++x) {
        for (int y = 0; y < 30; ++y) grid.push_back({x * 0.001, y * 0.001});
    }
    sets.push_back({"grid", grid});
    // Crowded places: many points at one location, which are never each other's neighbours.
    std::vector<Point> crowded = uniform(300, 0.0, 1.0, 0.0, 1.0, 3);
    for (int copy = 0; copy < 200; ++copy) crowded.push_back(crowded[copy % 4]);
    crowded.push_back({-0.0, crowded[5][1]});
    crowded.push_back({0.0, crowded[5][1]});
    sets.push_back({"crowded", crowded});
    // The antimeridian and the poles: different coordinates, the same place on the sphere.
    std::vector<Point> seams = {{180.0, 10.0}, {-180.0, 10.0}, {179.9999, 10.0}, {0.0, 90.0}, {45.0, 90.0},
                                {-120.0, 90.0}, {10.0, 89.9999}, {0.0, -90.0}, {540.0, 10.0}, {-179.99, 10.0}};
    sets.push_back({"seams", seams});
    // Sub-millimetre spacing, coordinates far outside the usual ranges, and near-antipodes.
    sets.push_back({"tiny", uniform(400, 7.0, 7.0 + 1e-9, -33.0, -33.0 + 1e-9, 4)});
    sets.push_back({"wild", uniform(400, -1e6, 1e6, -1e4, 1e4, 5)});
    sets.push_back({"antipodes", {{0.0, 0.0}, {180.0, 0.0}, {180.0, 1e-9}, {-180.0, -1e-9}, {90.0, 0.0}}});
    // Too few other points: two places, one place, nothing.
    sets.push_back({"two", {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.001}}});
    sets.push_back({"one", {{1.0, 1.0}, {1.0, 1.0}}});
    sets.push_back({"empty", {}});
    return sets;
}

class AdaptiveBandwidth : public ::testing::TestWithParam<PointSet> {};

TEST_P(AdaptiveBandwidth, TreeEqualsThePairwiseRuleExactly) {
    const auto& points = GetParam().points;
    const std::vector<double> expected = adaptive_bandwidths_pairwise(points);
    for (const std::size_t threads : {1, 8}) {
        base::WorkerPool pool(threads);
        std::vector<double> tree;
        pool.run([&] { tree = adaptive_bandwidths(points); });
        ASSERT_EQ(tree.size(), expected.size());
        for (std::size_t index = 0; index < tree.size(); ++index) {
            // Bit for bit, not merely close.
            EXPECT_EQ(tree[index], expected[index]) << GetParam().name << " point " << index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PointSets, AdaptiveBandwidth, ::testing::ValuesIn(point_sets()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdaptiveBandwidthRule, SmallCases) {
    // One other place within a metre: raised to one metre; nobody else: one metre.
    const std::vector<Point> close = {{0.0, 0.0}, {0.0, 1e-7}};
    EXPECT_EQ(adaptive_bandwidths(close), (std::vector<double>{1.0, 1.0}));
    const std::vector<Point> alone = {{3.0, 4.0}, {3.0, 4.0}};
    EXPECT_EQ(adaptive_bandwidths(alone), (std::vector<double>{1.0, 1.0}));
}

}  // namespace
}  // namespace ferrolinde::geo_core
