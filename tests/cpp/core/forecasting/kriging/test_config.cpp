/*
 * Tests how the ordinary kriging config checks itself and what its helpers compute: validation
 * order, builder methods, the four variogram formulas, anisotropic distances and coordinates, the
 * radius neighbor search and observation checks. A parameterized suite runs each case through
 * validate(). A case either expects the config back unchanged or expects an invalid-input error
 * with a given message. Cases that break two fields at once pin down which rule is reported first.
 * The helpers make and changed build every case from a valid base of range 1, nugget 0 and sill 1.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/kriging/anisotropy.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/core_test_helpers.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One validation case: a test name suffix, the config to check, and the exact error text expected
// from validate().
struct ConfigCase {
    std::string name;
    OrdinaryKrigingConfig config;
    std::string message;  // empty: valid
};

// Sets only range, nugget and sill, so every other field keeps the default that
// OrdinaryKrigingConfig gives it.
OrdinaryKrigingConfig make(double range, double nugget, double sill = 1.0) {
    OrdinaryKrigingConfig config;
    config.range = range;
    config.nugget = nugget;
    config.sill = sill;
    return config;
}

// Starts from the valid base make(1.0, 0.0) and applies one mutation, so each case breaks only the
// fields its lambda touches.
template <class Change>
OrdinaryKrigingConfig changed(Change change) {
    OrdinaryKrigingConfig config = make(1.0, 0.0);
    change(config);
    return config;
}

class ConfigValidation : public ::testing::TestWithParam<ConfigCase> {};

// A valid case must come back equal to itself, and an invalid one must raise exactly its message.
TEST_P(ConfigValidation, FirstBrokenRuleDecides) {
    const ConfigCase& test = GetParam();
    if (test.message.empty()) {
        EXPECT_EQ(test.config.validate(), test.config);
    } else {
        expect_invalid_input([&] { test.config.validate(); }, test.message);
    }
}

// The last lambda uses each case's name as the test suffix. Subnormal 5e-324 passes because range
// only needs to be positive. A range and sill both at zero report range, so range is checked
// before sill. A nugget of -0.0 passes because it compares equal to zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValidation,
    ::testing::Values(
        ConfigCase{"subnormal_range", make(5e-324, 0.0), ""},
        ConfigCase{"zero_range", make(0.0, 0.0), "range must be positive and finite"},
        ConfigCase{"negative_range", make(-1.0, 0.0), "range must be positive and finite"},
        ConfigCase{"nan_range", make(kNaN, 0.0), "range must be positive and finite"},
        ConfigCase{"range_before_sill", make(0.0, 0.0, 0.0), "range must be positive and finite"},
        ConfigCase{"negative_zero_nugget", make(1.0, -0.0), ""},
        ConfigCase{"infinite_nugget", make(1.0, kInf), "nugget must be finite and non-negative"},
        ConfigCase{"zero_sill", make(1.0, 0.0, 0.0), "sill must be positive and finite"},
        ConfigCase{"nan_angle", changed([](auto& c) { c.anisotropy_angle_degrees = kNaN; }),
                   "anisotropy_angle_degrees must be finite"},
        ConfigCase{"zero_scaling", changed([](auto& c) { c.anisotropy_scaling = 0.0; }),
                   "anisotropy_scaling must be positive and finite"},
        ConfigCase{"zero_min", changed([](auto& c) { c.min_neighbors = 0; }), "min_neighbors must be positive"},
        ConfigCase{"zero_max_before_order", changed([](auto& c) {
                       // With max 0 and min 5 both wrong, the expected message is about max being
                       // positive, so that check runs before the min <= max ordering check.
                       c.max_neighbors = 0;
                       c.min_neighbors = 5;
                   }),
                   "max_neighbors must be positive when provided"},
        ConfigCase{"min_above_max", changed([](auto& c) {
                       // Both values are positive here, so only the ordering rule can fail.
                       c.max_neighbors = 3;
                       c.min_neighbors = 5;
                   }),
                   "min_neighbors must be <= max_neighbors"},
        ConfigCase{"one_neighbor_ordinary", changed([](auto& c) { c.max_neighbors = 1; }), ""},
        ConfigCase{"two_neighbors_linear", changed([](auto& c) {
                       // max_neighbors 1 is accepted with Ordinary drift, but Linear drift raises
                       // the floor to 3.
                       c.max_neighbors = 2;
                       c.drift = KrigingDrift::Linear;
                   }),
                   "max_neighbors must be at least 3 for Linear kriging drift"},
        ConfigCase{"zero_max_distance", changed([](auto& c) { c.max_distance = 0.0; }),
                   "max_distance must be positive and finite"}),
    [](const auto& info) { return info.param.name; });

// from_range_nugget fills sill 1, Exponential, Ordinary drift and no neighborhood. The with_
// methods are called on a const config and return validated copies. with_anisotropy reports a bad
// angle before a bad scaling, and a scaling of -0.0 fails the positive test.
TEST(ConfigBuilders, StepsValidateAndAnisotropyChecksItsArgumentsFirst) {
    const OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(2.0, 0.5);
    EXPECT_EQ(config.sill, 1.0);
    EXPECT_EQ(config.variogram_model, VariogramModel::Exponential);
    EXPECT_EQ(config.drift, KrigingDrift::Ordinary);
    EXPECT_FALSE(config.is_neighborhood());
    EXPECT_EQ(config.with_sill(3.0).sill, 3.0);
    expect_invalid_input([&] { config.with_sill(-1.0); }, "sill must be positive and finite");
    expect_invalid_input([&] { config.with_anisotropy(kInf, 1.0); }, "anisotropy_angle_degrees must be finite");
    expect_invalid_input([&] { config.with_anisotropy(0.0, -0.0); }, "anisotropy_scaling must be positive and finite");
    expect_invalid_input([] { OrdinaryKrigingConfig::from_range_nugget(1.0, -1.0); },
                         "nugget must be finite and non-negative");
    // The first argument of with_neighbors ends up in max_neighbors, and setting it turns on
    // neighborhood mode.
    const OrdinaryKrigingConfig local = config.with_neighbors(4, 2, 10.0);
    EXPECT_TRUE(local.is_neighborhood());
    EXPECT_EQ(local.max_neighbors, std::optional<std::uint64_t>(4));
}

// With range 2, nugget 0.25 and sill 3, every model returns the nugget at distance 0, not zero.
TEST(Semivariance, ClosedFormsOfTheFourModels) {
    OrdinaryKrigingConfig config = make(2.0, 0.25, 3.0);
    for (VariogramModel model : {VariogramModel::Exponential, VariogramModel::Gaussian, VariogramModel::Spherical,
                                 VariogramModel::Linear}) {
        config.variogram_model = model;
        EXPECT_EQ(config.semivariance(0.0), 0.25) << variogram_model_display_name(model);
    }
    config.variogram_model = VariogramModel::Exponential;
    // Exponential at h = 1 uses exp(-h/range) = exp(-0.5). Gaussian uses exp(-(h/range)^2) =
    // exp(-0.25).
    EXPECT_DOUBLE_EQ(config.semivariance(1.0), 0.25 + 3.0 * (1.0 - std::exp(-0.5)));
    config.variogram_model = VariogramModel::Gaussian;
    EXPECT_DOUBLE_EQ(config.semivariance(1.0), 0.25 + 3.0 * (1.0 - std::exp(-0.25)));
    config.variogram_model = VariogramModel::Spherical;
    EXPECT_EQ(config.semivariance(2.0), 0.25 + 3.0);
    // Spherical at h = 1: 1.5(0.5) - 0.5(0.5)^3 = 0.75 - 0.0625. At or beyond the range it stays
    // at nugget + sill, and a NaN distance stays NaN.
    EXPECT_DOUBLE_EQ(config.semivariance(1.0), 0.25 + 3.0 * (0.75 - 0.0625));
    EXPECT_EQ(config.semivariance(7.0), 0.25 + 3.0);
    EXPECT_TRUE(std::isnan(config.semivariance(kNaN)));
    config.variogram_model = VariogramModel::Linear;
    // Linear is not capped at the sill: 0.25 + 3 * 20 / 2 = 30.25.
    EXPECT_EQ(config.semivariance(20.0), 0.25 + 30.0);
}

TEST(Anisotropy, DistancesAndCoordinates) {
    // With no rotation and scaling 1 the distance is Euclidean: (3, 4) gives 5.
    OrdinaryKrigingConfig config = make(1.0, 0.0);
    EXPECT_EQ(anisotropic_distance(config, {0.0, 0.0}, {3.0, 4.0}), 5.0);
    config.anisotropy_angle_degrees = 90.0;
    config.anisotropy_scaling = 2.0;
    // At 90 degrees and scaling 2, a step along y keeps its length and a step along x is halved.
    // Swapping the two points gives the same distance.
    EXPECT_NEAR(anisotropic_distance(config, {0.0, 0.0}, {0.0, 1.0}), 1.0, 1e-15);
    EXPECT_NEAR(anisotropic_distance(config, {0.0, 0.0}, {1.0, 0.0}), 0.5, 1e-15);
    EXPECT_NEAR(anisotropic_distance(config, {0.0, 2.0}, {0.0, 0.0}), 2.0, 1e-15);
    EXPECT_NEAR(anisotropic_distance(config, {2.0, 0.0}, {0.0, 0.0}), 1.0, 1e-15);
    // A tiny angle with scaling 2 takes the rotated formula: only both settings near identity skip it.
    config.anisotropy_angle_degrees = 1e-17;
    // The halved axis moves back to y, so the unit step along y now measures 0.5.
    EXPECT_NEAR(anisotropic_distance(config, {0.0, 0.0}, {0.0, 1.0}), 0.5, 1e-15);

    OrdinaryKrigingConfig plain = make(1.0, 0.0);
    // 16777217 is 2^24 + 1, which a float cannot hold, so the returned float row rounds it to
    // 16777216.
    const std::vector<KrigingPoint> targets{{16777217.0, 1.5}};
    const auto rows = anisotropic_target_coordinates(plain, targets);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][0], 16777216.0f);
    EXPECT_EQ(rows[0][1], 1.5f);
    // Subtracting the centre before narrowing leaves an exact 1.0 and 0.5, so the offset survives
    // that the uncentred row lost.
    const auto centred = centred_anisotropic_target_coordinates(plain, targets, {16777216.0, 1.0});
    EXPECT_EQ(centred[0][0], 1.0f);
    EXPECT_EQ(centred[0][1], 0.5f);
}

// With max_distance 2, the observation at distance exactly 2 is kept, so the radius is inclusive.
// The one at 5 is dropped.
TEST(Anisotropy, NeighborSequenceKeepsTheRadiusAndCountsSkippedIndices) {
    OrdinaryKrigingConfig config = make(1.0, 0.0);
    config.max_distance = 2.0;
    const std::vector<KrigingObservation> observations{{2.0, 0.0, 1.0}, {5.0, 0.0, 2.0}, {0.0, 1.0, 3.0}};
    const auto neighbors = anisotropic_neighbor_distances(config, observations, {0.0, 0.0});
    ASSERT_EQ(neighbors.size(), 2u);
    // Results keep their input order and original indices: index 2 follows index 0 even though it
    // is closer, and it points back into the input vector.
    EXPECT_EQ(neighbors[0].index, 0u);
    EXPECT_EQ(neighbors[0].distance, 2.0);
    EXPECT_EQ(neighbors[1].index, 2u);
    EXPECT_EQ(neighbors[1].observation, &observations[2]);
    // No observation lies within 0.5 of the origin, so the result is empty rather than an error.
    config.max_distance = 0.5;
    EXPECT_TRUE(anisotropic_neighbor_distances(config, observations, {0.0, 0.0}).empty());
}

// An empty set is refused. Coordinates are checked before values: observation 1's NaN y is
// reported ahead of observation 2's NaN value. Messages use zero-based positions.
TEST(Observations, CoordinatesBeforeValues) {
    expect_invalid_input([] { validate_kriging_observations({}); }, "kriging observations must not be empty");
    std::vector<KrigingObservation> observations{{0, 0, 1}, {1, kNaN, 2}, {2, 2, kNaN}};
    expect_invalid_input([&] { validate_kriging_observations(observations); },
                         "kriging observation 1 coordinates must be finite");
    observations[1].y = 1.0;
    expect_invalid_input([&] { validate_kriging_observations(observations); },
                         "kriging observation 2 value must be finite");
}

}  // namespace
}  // namespace ferrolinde::core
