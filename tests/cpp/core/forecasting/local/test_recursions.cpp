#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/recursions.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_values_near;

TEST(SesLevelPath, IsTheOneStepSmoothedPath) {
    const std::vector<double> y = {1, 2, 4, 7};
    // α = 1 is the naive path, α = 0 keeps the first value.
    EXPECT_EQ(ses_level_path(y, 1.0).levels, (std::vector<double>{1, 1, 2, 4}));
    EXPECT_EQ(ses_level_path(y, 0.0).levels, (std::vector<double>{1, 1, 1, 1}));
    const SesLevelPath half = ses_level_path(y, 0.5);
    EXPECT_EQ(half.levels, (std::vector<double>{1, 1, 1.5, 2.75}));
    EXPECT_EQ(half.last, 2.75);
    EXPECT_EQ(ses_level_path(std::vector<double>{3}, 0.4).last, 3.0);
    // The theta example [1, 3]: smoothed values [1, 1].
    EXPECT_EQ(ses_level_path(std::vector<double>{1, 3}, 0.5).levels, (std::vector<double>{1, 1}));
}

TEST(ArmaFittedPath, ReadsTheGivenInnovations) {
    // p = q = 0: every fitted value is the constant.
    const ArmaPath constant = arma_fitted_path(std::vector<double>{3, 5, 4}, {}, {}, 2.0, {});
    EXPECT_EQ(constant.fitted, (std::vector<double>{2, 2, 2}));
    EXPECT_EQ(constant.residuals, (std::vector<double>{1, 3, 2}));

    const std::vector<double> ar = {0.5};
    const ArmaPath ar1 = arma_fitted_path(std::vector<double>{2, 4}, ar, {}, 1.0, {});
    EXPECT_EQ(ar1.fitted, (std::vector<double>{2, 2}));
    EXPECT_EQ(ar1.residuals, (std::vector<double>{0, 2}));

    // The MA terms use the innovations passed in, not the residuals being computed; the first
    // max(p, q) values are copied with residual 0.
    const std::vector<double> y = {1, 2, 3, 5};
    const std::vector<double> ma = {0.5, -0.25};
    const std::vector<double> innovations = {4, 8, 16, 32};
    const ArmaPath arma = arma_fitted_path(y, ar, ma, 0.0, innovations);
    expect_values_near(arma.fitted, {1, 2, 0.5 * 2 + 0.5 * 8 - 0.25 * 4, 0.5 * 3 + 0.5 * 16 - 0.25 * 8});
    EXPECT_EQ(arma.residuals[0], 0.0);
    EXPECT_EQ(arma.residuals[1], 0.0);
    EXPECT_EQ(arma.residuals[3], 5 - arma.fitted[3]);
}

}  // namespace
}  // namespace ferrolinde::core
