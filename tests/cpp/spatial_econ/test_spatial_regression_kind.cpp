/*
 * Checks that spatial_regression_kind_display_name returns each SpatialRegressionKind's enumerator
 * spelling unchanged, including when the name is formatted into a message.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial_econ/spatial_regression_kind.hpp"

namespace ferrolinde::spatial_econ {
namespace {

TEST(SpatialRegressionKind, DisplayNamesAreTheVariantNamesWhole) {
    // Each pair holds one kind and its expected name; a kind left out of this table is not
    // checked.
    const std::vector<std::pair<SpatialRegressionKind, std::string>> names{
        {SpatialRegressionKind::Ols, "Ols"},
        {SpatialRegressionKind::SpatialLag, "SpatialLag"},
        {SpatialRegressionKind::SpatialError, "SpatialError"},
        {SpatialRegressionKind::SpatialDurbin, "SpatialDurbin"},
        {SpatialRegressionKind::SpatialTwoStageLeastSquares, "SpatialTwoStageLeastSquares"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so one wrong name still lets the remaining kinds be
    // reported.
    for (const auto& [kind, name] : names) EXPECT_EQ(spatial_regression_kind_display_name(kind), name);
    // SpatialTwoStageLeastSquares is 7+3+5+5+7 = 27 characters, the longest listed name, so this
    // fails if a name is shortened or cut off.
    EXPECT_EQ(spatial_regression_kind_display_name(SpatialRegressionKind::SpatialTwoStageLeastSquares).size(), 27u);
    // As the load refusals format them: no quotes, no padding.
    EXPECT_EQ(fmt::format("artifact contains {}, but SpatialLagRegressor requires {}",
                          spatial_regression_kind_display_name(SpatialRegressionKind::Ols),
                          spatial_regression_kind_display_name(SpatialRegressionKind::SpatialLag)),
              "artifact contains Ols, but SpatialLagRegressor requires SpatialLag");
}

}  // namespace
}  // namespace ferrolinde::spatial_econ
