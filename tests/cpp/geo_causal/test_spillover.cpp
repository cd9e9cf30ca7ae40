/*
 * Checks spillover_diagnostics and spillover_core: which links join a treated and a control unit,
 * how link weights add up within each group, great-circle distances between treated and control
 * units taken from each unit's first finite coordinates, and how an explicit treated list,
 * non-finite coordinates and a failing backend are handled.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "geo_causal/geo_causal_test_helpers.hpp"
#include "geo_causal/spillover.hpp"

namespace ferrolinde::geo_causal {
namespace {

using testing::error_of;
using testing::located;
using testing::row;

TEST(Spillover, NoTreatedUnitsGiveNoPairsAndNegativeZeroTreatedExposure) {
    // Both units are controls, so both links feed control exposure, 2.0 + 0.5 = 2.5, and no pair
    // or warning arises.
    const GeoCausalPanel panel({located(row("a", "1", 1.0), 0.0, 0.0), located(row("b", "1", 1.0), 1.0, 1.0)},
                               {{"a", "b", 2.0}, {"b", "a", 0.5}});
    const SpilloverDiagnostics d = spillover_diagnostics(panel, std::nullopt);
    EXPECT_TRUE(d.adjacent_treated_control_pairs.empty());
    EXPECT_FALSE(d.min_treated_control_distance.has_value());
    EXPECT_FALSE(d.mean_treated_control_distance.has_value());
    EXPECT_EQ(d.treated_weight_exposure, 0.0);
    // The treated sum starts at -0.0 and receives nothing, so its sign bit stays set.
    EXPECT_TRUE(std::signbit(d.treated_weight_exposure));
    EXPECT_EQ(d.control_weight_exposure, 2.5);
    EXPECT_TRUE(d.warnings.empty());
}

TEST(Spillover, ALinkOfWeightZeroStillJoinsTheGroups) {
    const GeoCausalPanel panel({row("T1", "1", 1.0, true), row("C1", "1", 1.0), row("T2", "1", 1.0, true)},
                               {{"C1", "T1", 0.0}, {"T1", "T2", 3.0}});
    // C1 -> T1 joins the groups even at weight 0, giving the one pair and the adjacency warning;
    // T1 -> T2 links two treated units and gives treated exposure 3.0.
    const SpilloverDiagnostics d = spillover_diagnostics(panel, "cpu");
    ASSERT_EQ(d.adjacent_treated_control_pairs.size(), 1u);
    EXPECT_EQ(d.adjacent_treated_control_pairs[0], (GeoCausalWeight{"C1", "T1", 0.0}));
    EXPECT_EQ(d.treated_weight_exposure, 3.0);
    EXPECT_EQ(d.control_weight_exposure, 0.0);
    // The control sum stays -0.0; adding the cross link's 0.0 would have made it +0.0, so a link
    // between groups feeds neither sum.
    EXPECT_TRUE(std::signbit(d.control_weight_exposure));
    EXPECT_EQ(d.warnings, (std::vector<std::string>{std::string(kAdjacencyWarning)}));
}

TEST(Spillover, DistancesAreGreatCircleKilometresFromFirstCoordinates) {
    const GeoCausalPanel panel({row("T", "0", 1.0, true), located(row("T", "1", 1.0, true), 0.0, 0.0),
                                located(row("T", "2", 1.0, true), 45.0, 45.0), located(row("same", "1", 1.0), 0.0, 0.0),
                                located(row("anti", "1", 1.0), 0.0, 180.0), located(row("north", "1", 1.0), 90.0, 0.0)},
                               {});
    // T's first row lacks coordinates, so (0, 0) from its second row is used; the controls lie 0,
    // a half circle (anti) and a quarter circle (north) away.
    const SpilloverDiagnostics d = spillover_diagnostics(panel, std::nullopt);
    // Quarter and half are pi / 4 and pi / 2 times the diameter constant, the distances for 90 and
    // 180 degrees of arc.
    const double quarter = 12742.0176 * std::numbers::pi / 4.0;
    const double half = 12742.0176 * std::numbers::pi / 2.0;
    ASSERT_TRUE(d.min_treated_control_distance.has_value());
    EXPECT_NEAR(*d.min_treated_control_distance, 0.0, 1e-9);
    EXPECT_NEAR(*d.mean_treated_control_distance, (0.0 + half + quarter) / 3.0, 1e-9);
    EXPECT_NEAR(half, 20015.11, 0.01);
}

TEST(Spillover, TreatedListOrderAndRepeatsCountAndUnknownUnitsAreSkipped) {
    const GeoCausalPanel panel({located(row("a", "1", 1.0), 0.0, 0.0), located(row("b", "1", 1.0), 0.0, 90.0),
                                located(row("c", "1", 1.0), 0.0, 180.0)},
                               {});
    // The repeated "a" and unknown "zz" leave b and c as the controls, a quarter and a half circle
    // from a.
    const std::vector<std::string> treated{"a", "a", "zz"};
    const SpilloverDiagnostics d = spillover_core(panel, treated, "cpu");
    const double quarter = 12742.0176 * std::numbers::pi / 4.0;
    EXPECT_NEAR(*d.mean_treated_control_distance, (quarter + 2 * quarter) / 2.0, 1e-9);
}

TEST(Spillover, NonFiniteCoordinatesCountAsMissing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const GeoCausalPanel panel({located(row("T", "1", 1.0, true), nan, 0.0), located(row("C", "1", 1.0), 0.0, 0.0)}, {});
    const SpilloverDiagnostics d = spillover_diagnostics(panel, std::nullopt);
    // A NaN latitude leaves T without coordinates, so no treated/control distance exists.
    EXPECT_FALSE(d.min_treated_control_distance.has_value());
}

TEST(Spillover, BackendFailureIsReportedEvenWithoutDistances) {
    // The expected text is whatever the accelerator raises when cuda is asked for pairwise
    // distances; the test halts if nothing was raised.
    std::string expected;
    try {
        accelerator::select_backend_for_operation("cuda", accelerator::AcceleratorOperation::PairwiseDistance);
    } catch (const accelerator::AcceleratorError& error) {
        expected = error.message();
    }
    ASSERT_FALSE(expected.empty());
    const GeoCausalPanel panel({row("a", "1", 1.0)}, {});
    // The panel has no coordinates, yet the backend failure still surfaces, so selection is not
    // skipped when there is nothing to measure.
    EXPECT_EQ(error_of([&] { spillover_diagnostics(panel, "cuda"); }), expected);
}

TEST(Spillover, ChordClampKeepsAntipodesDefined) {
    // Inputs just above 4 clamp to the antipodal distance and slightly negative ones to 0, so
    // small rounding past either end still gives a distance.
    EXPECT_DOUBLE_EQ(chord_to_kilometres(4.0000001), 12742.0176 * std::numbers::pi / 2.0);
    EXPECT_EQ(chord_to_kilometres(-1e-9), 0.0);
}

}  // namespace
}  // namespace ferrolinde::geo_causal
