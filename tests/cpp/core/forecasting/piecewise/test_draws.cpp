/*
 * Checks the deterministic random draws behind forecast uncertainty. A series seed is hashed from
 * bytes, and a key is finalised into a unit draw centred on a 2^-53 grid in (0, 1). The inverse
 * normal CDF and the Laplace quantile turn draws into noise, and the sample, quantile and
 * trend-scale functions are built on that noise. Keys xor the series seed, the uncertainty seed,
 * the step times kGoldenGamma and the index times kDrawIndexMultiplier, so each draw is a pure
 * function of those inputs. The inversion helpers run the finaliser backwards to find keys whose
 * draws hit the extremes.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;

// 2^-53, the width of one cell of the grid that unit draws are mapped onto.
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;

// The inverse of the SplitMix64 finaliser, to build the input whose draw has the largest 53-bit m.
std::uint64_t inverse_multiplier(std::uint64_t a) {
    // An odd a is its own inverse modulo 8, and each round doubles the number of correct low bits,
    // so six rounds cover all 64.
    std::uint64_t x = a;  // Newton's iteration for the inverse modulo 2^64 (a odd)
    for (int round = 0; round < 6; ++round) x *= 2 - a * x;
    return x;
}

// Inverts y = x ^ (x >> shift): the top shift bits of y are already right and each pass fixes
// shift more, so two passes suffice for shifts 27 to 31.
std::uint64_t undo_xorshift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    for (int done = shift; done < 64; done += shift) x = y ^ (x >> shift);
    return x;
}

// Undoes the finaliser's three xorshifts and two multiplies in reverse order, so finalising the
// result gives back z.
std::uint64_t unfinalise(std::uint64_t z) {
    z = undo_xorshift(z, 31);
    z *= inverse_multiplier(0x94d049bb133111ebULL);
    z = undo_xorshift(z, 27);
    z *= inverse_multiplier(0xbf58476d1ce4e5b9ULL);
    return undo_xorshift(z, 30);
}

TEST(PiecewiseDraws, SeriesSeedIsFnv1a64) {
    // Hashing no bytes leaves the hash at its starting value.
    EXPECT_EQ(piecewise_series_seed(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(piecewise_series_seed("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(piecewise_series_seed("foobar"), 0x85944171f73967e8ULL);
}

TEST(PiecewiseDraws, UnitDrawOfZeroIsTheFirstSplitMix64Output) {
    // SplitMix64 seeded with 0 first yields 0xe220a8397b1dcdaf: the draw of key 0 (k = 0, stream 0,
    // seeds 0) finalises exactly the golden gamma.
    const double expected = (static_cast<double>(0xe220a8397b1dcdafULL >> 11) + 0.5) * kTwoToMinus53;
    // Adding 0.5 centres each draw in its grid cell, so no draw is exactly 0.
    EXPECT_EQ(piecewise_unit_draw(0), expected);
}

TEST(PiecewiseDraws, LargestDrawIsHeldBelowOne) {
    // Subtracting the golden gamma undoes the increment that the draw adds before finalising, so
    // this key finalises to all ones, m = 2^53 − 1.
    const std::uint64_t top = unfinalise(~0ULL) - kGoldenGamma;
    const double u = piecewise_unit_draw(top);
    // (2^53 − 1 + 0.5) × 2^-53 would round to 1.0, where the inverse CDF is infinite, so the draw
    // is held one grid step below one.
    EXPECT_EQ(u, 1.0 - kTwoToMinus53);
    EXPECT_TRUE(std::isfinite(inverse_normal_cdf(u)));
    const std::uint64_t bottom = unfinalise(0) - kGoldenGamma;
    // A finaliser output of zero gives m = 0 and the smallest draw, half a grid step.
    EXPECT_EQ(piecewise_unit_draw(bottom), 0.5 * kTwoToMinus53);
    // The one clamped draw is finite under both policies.
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.uncertainty_seed = 0;
    for (const auto policy : {PiecewiseLinearTrendUncertaintyPolicy::Normal, PiecewiseLinearTrendUncertaintyPolicy::Laplace}) {
        config.trend_uncertainty_policy = policy;
        // k = 0, stream 0: the key is series_seed ^ uncertainty_seed, so the series seed picks it.
        EXPECT_TRUE(std::isfinite(piecewise_trend_noise(config, top, 0, 0)));
        EXPECT_GT(piecewise_trend_noise(config, top, 0, 0), 8.0);
    }
}

TEST(PiecewiseDraws, InverseNormalCdfEdges) {
    EXPECT_EQ(inverse_normal_cdf(0.5), 0.0);
    EXPECT_NEAR(inverse_normal_cdf(0.975), 1.959963984540054, 1e-8);
    EXPECT_NEAR(inverse_normal_cdf(0.9), 1.2815515655446004, 2e-9);
    EXPECT_NEAR(inverse_normal_cdf(0.001), -3.090232306167813, 4e-9);
    // Odd-symmetric up to the approximation's error (the breakpoints are not symmetric in rounding).
    for (const double p : {0.01, 0.02425, 0.3, 0.97575, 0.999}) {
        // 0.02425 and 0.97575 probe the breakpoints themselves.
        EXPECT_NEAR(inverse_normal_cdf(p), -inverse_normal_cdf(1.0 - p), 1e-8) << p;
    }
    // Inputs at or below 0 give −∞, 1 gives +∞, and NaN passes through.
    EXPECT_EQ(inverse_normal_cdf(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(inverse_normal_cdf(-1.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(inverse_normal_cdf(1.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(inverse_normal_cdf(std::nan(""))));
}

TEST(PiecewiseDraws, RepeatedSquaringPower) {
    EXPECT_EQ(repeated_squaring_power(0.8, 0), 1.0);
    EXPECT_EQ(repeated_squaring_power(0.8, 1), 0.8);
    // 5 = 101b: the result takes base^1, then base^4 = (base²)².
    EXPECT_EQ(repeated_squaring_power(0.8, 5), 0.8 * ((0.8 * 0.8) * (0.8 * 0.8)));
    EXPECT_EQ(repeated_squaring_power(2.0, 10), 1024.0);
}

TEST(PiecewiseDraws, DrawsArePureFunctionsOfSeriesSeedStepAndIndex) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    const std::uint64_t seed = piecewise_series_seed("s");
    // Draws indices 0 to 7 for series seed, step 3 and scale 2.0.
    const std::vector<double> all = sample_standard_noise(config, 0, 8, seed, 3, 2.0);
    ASSERT_EQ(all.size(), 8u);
    // Starting at 5 returns exactly the tail, so each draw depends on its own index, not on
    // earlier draws.
    EXPECT_EQ(sample_standard_noise(config, 5, 8, seed, 3, 2.0), std::vector<double>(all.begin() + 5, all.end()));
    EXPECT_TRUE(sample_standard_noise(config, 8, 8, seed, 3, 2.0).empty());
    EXPECT_TRUE(sample_standard_noise(config, 9, 8, seed, 3, 2.0).empty());
    EXPECT_NE(sample_standard_noise(config, 0, 8, seed, 4, 2.0), all);
    EXPECT_NE(sample_standard_noise(config, 0, 8, piecewise_series_seed("t"), 3, 2.0), all);
    config.uncertainty_seed += 1;
    EXPECT_NE(sample_standard_noise(config, 0, 8, seed, 3, 2.0), all);
    config.uncertainty_seed -= 1;
    // The two-scale form rounds as (g × first) × second.
    const std::vector<double> two = piecewise_sample_quantiles(config, seed, 3, 2.0, 3.0, 0, 8);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(two[k], all[k] * 3.0);
}

TEST(PiecewiseDraws, LaplaceNoiseFollowsItsQuantile) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.trend_uncertainty_policy = PiecewiseLinearTrendUncertaintyPolicy::Laplace;
    for (std::uint64_t k = 0; k < 16; ++k) {
        // The key for series seed 7, step 2 and index k, built the way the trend noise builds it.
        const std::uint64_t key = (k * kDrawIndexMultiplier) ^ 7u ^ config.uncertainty_seed ^ (2 * kGoldenGamma);
        const double u = piecewise_unit_draw(key);
        // Laplace quantile: log(2u) below the median and −log(2(1 − u)) above it.
        const double expected = u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u));
        EXPECT_EQ(piecewise_trend_noise(config, 7, 2, k), expected);
    }
}

struct ScaleCase {
    const char* name;
    std::uint64_t samples;
    double trend_uncertainty_scale;
    double delta;
    PiecewiseLinearGrowth growth;
    double t;
    double expected;
};

class TrendDrawScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TrendDrawScale, GrowsWithDistanceAndRootOfStep) {
    const ScaleCase& c = GetParam();
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.uncertainty_samples = c.samples;
    config.trend_uncertainty_scale = c.trend_uncertainty_scale;
    config.growth = c.growth;
    // With 10.0 as the last day and step 4, the scale is trend_uncertainty_scale × delta × (t −
    // 10) × √4.
    EXPECT_EQ(piecewise_trend_draw_scale(config, c.delta, 10.0, 4, c.t), c.expected);
}

// The on case gives 0.5 × 0.2 × 3 × 2 = 0.6. Zero samples, a zero scale or delta, flat growth, t
// at or before day 10, or an infinite 1e300 × 1e300 product each give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrendDrawScale,
    ::testing::Values(ScaleCase{"on", 5, 0.5, 0.2, PiecewiseLinearGrowth::Linear, 13.0, 2.0 * ((0.5 * 0.2) * 3.0)},
                      ScaleCase{"no_samples", 0, 0.5, 0.2, PiecewiseLinearGrowth::Linear, 13.0, 0.0},
                      ScaleCase{"no_scale", 5, 0.0, 0.2, PiecewiseLinearGrowth::Linear, 13.0, 0.0},
                      ScaleCase{"no_delta", 5, 0.5, 0.0, PiecewiseLinearGrowth::Linear, 13.0, 0.0},
                      ScaleCase{"flat", 5, 0.5, 0.2, PiecewiseLinearGrowth::Flat, 13.0, 0.0},
                      ScaleCase{"at_last_day", 5, 0.5, 0.2, PiecewiseLinearGrowth::Linear, 10.0, 0.0},
                      ScaleCase{"before_last_day", 5, 0.5, 0.2, PiecewiseLinearGrowth::Linear, 9.0, 0.0},
                      ScaleCase{"infinite", 5, 1e300, 1e300, PiecewiseLinearGrowth::Linear, 13.0, 0.0}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

TEST(PiecewiseDraws, SampleNoiseIsNormalWhateverThePolicy) {
    const std::uint64_t seed = piecewise_series_seed("s");
    // 11 is xored into the key where the uncertainty seed would go; 2 and 3 are the step and the
    // index.
    const std::uint64_t key = seed ^ (2 * kGoldenGamma) ^ (3 * kDrawIndexMultiplier) ^ 11u;
    const PiecewiseSampleNoise noise = piecewise_sample_noise(seed, 11, 2, 3);
    // Residual and coefficient noise xor different stream constants into one key, and both use the
    // normal quantile with no policy involved.
    EXPECT_EQ(noise.residual, inverse_normal_cdf(piecewise_unit_draw(key ^ kResidualNoiseStream)));
    EXPECT_EQ(noise.coefficient, inverse_normal_cdf(piecewise_unit_draw(key ^ kCoefficientNoiseStream)));
    EXPECT_NE(noise.residual, noise.coefficient);
}

}  // namespace
}  // namespace ferrolinde::core
