/*
 * Checks the helpers that join spatial kriging to piecewise forecasts: coordinate lookup by series
 * id, mapping of neighbor positions, repeated regressor paths, the per-horizon shrink factor,
 * leave-one-out kriging of residual levels with its population-variance fallback, and the widening
 * of a base interval by a kriged residual. The parameterised interval cases spell out their
 * arithmetic, so each expected bound can be recomputed from the base mean, the kriged residual
 * mean and variance, the shrink factor and the normal quantile kQ. The shared coordinates put a at
 * the origin, b one unit along x and c two units along y.
 */
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/kriging/spatial_residuals.hpp"
#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::ts;

const KrigingCoordinates kCoordinates{{"a", {0.0, 0.0}}, {"b", {1.0, 0.0}}, {"c", {0.0, 2.0}}};

TEST(SpatialPieces, CoordinatesAreLookedUpByExactId) {
    const std::vector<ForecastRow> rows{testing::row("a", ts(2024, 1, 1), 1.0, {{"temp", 3.0}}),
                                        testing::row("b", ts(2024, 1, 1), 2.0),
                                        testing::row("c", ts(2024, 1, 1), 3.0, {{"temp", 5.0}})};
    // Indices pick which rows are read; here all three take part.
    const std::vector<std::size_t> all{0, 1, 2};
    // Rows without the regressor add no observation but still get a target.
    const auto observations = kriged_regressor_observations(rows, all, "temp", kCoordinates);
    // Each observation is x, y and the temp value, taken in row order from the coordinates of a
    // and c.
    EXPECT_EQ(observations, (std::vector<KrigingObservation>{{0.0, 0.0, 3.0}, {0.0, 2.0, 5.0}}));
    EXPECT_EQ(kriged_regressor_targets(rows, all, kCoordinates).size(), 3u);

    // Ids match case-sensitively, so "A" finds no coordinate even though "a" has one.
    const std::vector<ForecastRow> shouting{testing::row("A", ts(2024, 1, 1), 1.0, {{"temp", 3.0}})};
    const std::vector<std::size_t> first{0};
    expect_invalid_input([&] { kriged_regressor_targets(shouting, first, kCoordinates); },
                         "missing spatial piecewise kriging coordinate for series A");
    expect_invalid_input([&] { kriging_forecast_observations({{"z", 1.0}}, kCoordinates); },
                         "missing kriging coordinate for series z");
    const std::vector<std::string> ids{"a", "b"};
    // Each lookup names the first series it cannot resolve; here b has a coordinate but no level.
    expect_invalid_input([&] { residual_level_observations(ids, kCoordinates, {{"a", 1.0}}); },
                         "missing residual kriging level for series b");
    // Cutoffs become ISO-style text with seconds and no zone suffix.
    EXPECT_EQ(cutoff_texts({{"a", ts(2024, 1, 5)}}),
              (std::vector<std::pair<std::string, std::string>>{{"a", "2024-01-05T00:00:00"}}));
}

TEST(SpatialPieces, NeighborPositionsSkipTheHeldOutSeriesAndPathsRepeat) {
    // positions[i] is the position of the i-th remaining series, so neighbor 2 maps to 3 and
    // neighbor 0 maps to 1.
    const std::vector<std::size_t> positions{1, 2, 3};  // series 0 held out
    EXPECT_EQ(map_neighbor_positions(std::vector<std::size_t>{2, 0}, positions), (std::vector<std::size_t>{3, 1}));
    // Each regressor's future value is repeated once per step of the horizon, and the paths come
    // out in name order, rain before temp.
    const auto paths = future_regressor_paths({{"a", {{"temp", 2.5}, {"rain", 1.0}}}}, 3);
    ASSERT_EQ(paths.at("a").size(), 2u);
    EXPECT_EQ(paths.at("a")[0].first, "rain");
    EXPECT_EQ(paths.at("a")[1].second, (std::vector<double>{2.5, 2.5, 2.5}));
    // The factor behaves as shrinkage raised to horizon minus one: 0.5^0 = 1, 0.5^2 = 0.25, and
    // with zero shrinkage only the first step keeps the residual (0^0 = 1).
    EXPECT_EQ(residual_shrink_factor(0.5, 1), 1.0);
    EXPECT_EQ(residual_shrink_factor(0.5, 3), 0.25);
    EXPECT_EQ(residual_shrink_factor(0.0, 1), 1.0);
    EXPECT_EQ(residual_shrink_factor(0.0, 2), 0.0);
}

TEST(ResidualKriging, TwoSeriesKrigeEachOtherAndTheFallbackUsesThePopulationVariance) {
    const std::vector<std::string> ids{"a", "b", "c"};
    const SpatialSeriesMap<double> levels{{"a", 1.0}, {"b", 2.0}, {"c", 6.0}};
    const OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(1.0, 0.0);
    const std::vector<std::string> two{"a", "b"};
    // With only a and b, each is held out and kriged from the other alone, so a receives b's level
    // 2.0 and its neighbor index points into the id list.
    const auto pair = krige_residual_levels(two, kCoordinates, levels, config, "cpu", false);
    EXPECT_EQ(pair.at("a").prediction.mean, 2.0);
    EXPECT_EQ(pair.at("a").prediction.neighbor_indices, std::vector<std::size_t>{1});
    EXPECT_EQ(pair.at("b").prediction.neighbor_indices, std::vector<std::size_t>{0});
    // A single series would leave nothing to krige from once it is held out.
    const std::vector<std::string> one{"a"};
    expect_invalid_input([&] { krige_residual_levels(one, kCoordinates, levels, config, "cpu", false); },
                         "residual kriging requires at least two spatial series so each target can be held out");

    OrdinaryKrigingConfig strict = config;
    // Holding out one of three series leaves two neighbors, short of five.
    strict.min_neighbors = 5;
    expect_invalid_input([&] { krige_residual_levels(ids, kCoordinates, levels, strict, "cpu", false); },
                         "kriging found 2 neighbors, but min_neighbors is 5");
    // With fallback allowed, the shortfall yields mean 0 and the population variance of the
    // levels: mean 3, squared deviations 4, 1 and 9, so 14/3.
    const auto fallback = krige_residual_levels(ids, kCoordinates, levels, strict, "cpu", true);
    for (const auto& [series_id, outcome] : fallback) {
        EXPECT_TRUE(outcome.fallback);
        EXPECT_EQ(outcome.prediction.mean, 0.0);
        EXPECT_DOUBLE_EQ(outcome.prediction.variance, 14.0 / 3.0);
        EXPECT_TRUE(outcome.prediction.weights.empty());
    }
    // Other failures are never taken for a shortfall.
    EXPECT_THROW(krige_residual_levels(ids, kCoordinates, levels, config, "quantum", true), CoreError);
}

// One interval scenario: shrinkage and horizon give the shrink factor, lower/mean/upper form the
// base prediction, has_outcome adds a kriged residual for a, and logistic switches growth to cap
// 12 and floor 9.
struct IntervalCase {
    std::string name;
    double shrinkage;
    std::uint64_t horizon;
    double lower, mean, upper;
    bool has_outcome;
    bool logistic;
    double expected_lower, expected_upper;
};

class SpatialIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(SpatialIntervals, CentreAndWidening) {
    const IntervalCase& test = GetParam();
    const ForecastTimestamp when = ts(2024, 1, 5);
    // The base carries series, time, horizon, model name, level and bounds; its mean is looked up
    // separately by record key.
    const ForecastIntervalPrediction base{"a", when, test.horizon, "piecewise_linear_seasonal", 0.95, test.lower, test.upper};
    const std::map<RecordKey, double> means{{prediction_record_key("a", when, test.horizon), test.mean}};
    SpatialSeriesMap<ResidualKrigingOutcome> outcomes;
    // A kriged residual level of 2.0 with variance 0.25, so a standard deviation of 0.5, not
    // marked as a fallback.
    if (test.has_outcome) outcomes["a"] = ResidualKrigingOutcome{KrigingPrediction{0, 0, 2.0, 0.25, {}, {}}, false};
    PiecewiseLinearSeasonalConfig config = testing::bare_config();
    if (test.logistic) {
        config.growth = PiecewiseLinearGrowth::Logistic;
        config.cap = 12.0;
        config.floor = 9.0;
    }
    const ForecastIntervalPrediction out = spatial_interval(base, means, outcomes, test.shrinkage, config);
    // The result is relabelled with the spatial model name while keeping the base level.
    EXPECT_EQ(out.model, "spatial_piecewise_kriging");
    EXPECT_EQ(out.level, 0.95);
    EXPECT_NEAR(out.lower, test.expected_lower, 1e-12);
    EXPECT_NEAR(out.upper, test.expected_upper, 1e-12);
}

// Two-sided 95% normal quantile, matching the 0.95 level of each base interval.
const double kQ = inverse_normal_cdf(0.975);

// Worked example for step_one_unshrunk: factor 1, centre 10 + 1 * 2.0 = 12, half-width the hypot
// of the base half-width 1 and 0.5 * kQ. step_three_quartered uses factor 0.25, so centre 10.5 and
// kriged part 0.125 * kQ. The logistic cases cut the upper bound to cap 12 or lift the lower bound
// to floor 9, and without an outcome the base bounds stay as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpatialIntervals,
    ::testing::Values(
        IntervalCase{"no_outcome_keeps_bounds", 1.0, 1, 9.0, 10.0, 11.0, false, false, 9.0, 11.0},
        IntervalCase{"mean_on_a_bound", 1.0, 1, 10.0, 10.0, 11.0, false, false, 10.0, 11.0},
        IntervalCase{"step_one_unshrunk", 0.5, 1, 9.0, 10.0, 11.0, true, false, 12.0 - std::hypot(1.0, 0.5 * kQ),
                     12.0 + std::hypot(1.0, 0.5 * kQ)},
        IntervalCase{"step_three_quartered", 0.5, 3, 9.0, 10.0, 11.0, true, false,
                     10.5 - std::hypot(1.0, 0.125 * kQ), 10.5 + std::hypot(1.0, 0.125 * kQ)},
        IntervalCase{"logistic_upper_cut_to_cap", 1.0, 1, 9.5, 10.0, 10.5, true, true,
                     12.0 - std::hypot(0.5, 0.5 * kQ), 12.0},
        IntervalCase{"logistic_lower_lifted_to_floor", 1.0, 1, 8.0, 9.5, 10.0, false, true, 9.0, 10.0},
        // The mean outside its base interval (logistic growth can do this) stretches the interval.
        IntervalCase{"mean_outside_is_reached", 1.0, 1, 8.0, 10.0, 9.0, false, false, 8.0, 10.0}),
    [](const auto& info) { return info.param.name; });

TEST(SpatialIntervals, MissingBaseMeanNamesTheKey) {
    const ForecastIntervalPrediction base{"a", ts(2024, 1, 5), 3, "piecewise_linear_seasonal", 0.9, 1.0, 2.0};
    // The missing key is spelled with its fields joined by the \x1f unit separator: series,
    // timestamp text, horizon.
    expect_invalid_input([&] { spatial_interval(base, {}, {}, 1.0, testing::bare_config()); },
                         "missing base prediction for spatial interval a\x1f" "2024-01-05T00:00:00\x1f" "3");
}

}  // namespace
}  // namespace ferrolinde::core
