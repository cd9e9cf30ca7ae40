/*
 * Checks the three candidate forecasters. The trend candidate runs through a table of history,
 * step, season length, mode and expected value, and then through a list of refusals. The calendar
 * profile candidate and the weighted blend each get one test that covers both results and
 * refusals. Each refusal pairs a call with the exact message it must raise. Where one input breaks
 * several rules, that message fixes which check runs first.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/candidates.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the table: the history, step and season length passed to trend_candidate_forecast,
// the mode name, and the value that must come back exactly.
struct TrendCase {
    std::vector<double> values;
    std::uint64_t step;
    std::uint64_t season;
    std::string mode;
    double expected;
};

class TrendCandidate : public ::testing::TestWithParam<TrendCase> {};

TEST_P(TrendCandidate, Forecast) {
    const TrendCase& c = GetParam();
    // EXPECT_EQ compares doubles exactly, so each expected value must match bit for bit.
    EXPECT_EQ(trend_candidate_forecast(c.values, c.step, c.season, c.mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, TrendCandidate,
    ::testing::Values(TrendCase{{1.0, 2.0, 3.0}, 2, 1, "drift", 5.0}, TrendCase{{1.0, 2.0, 3.0}, 2, 1, "half_drift", 4.0},
                      TrendCase{{1.0, 2.0, 3.0}, 2, 2, "seasonal_drift", 4.0},
                      TrendCase{{1.0, 2.0, 3.0}, 2, 5, "seasonal_drift", 5.0},
                      TrendCase{{5.0}, 3, 1, "no such mode", 5.0},
                      TrendCase{{10.0, 20.0, 30.0, 40.0}, 1, 2, "seasonal_cycle_drift_050", 35.0},
                      TrendCase{{10.0, 20.0, 30.0, 40.0}, 1, 3, "seasonal_cycle_drift_050", 40.0},
                      TrendCase{{10.0, 20.0, 30.0, 40.0}, 1, 3, "seasonal_cycle_drift_abc", 40.0},
                      TrendCase{{10.0, 20.0, 30.0, 40.0}, 2, 2, "seasonal_cycle_drift_0_75", 45.0}));

// Malformed modes are refused and named in full, including an empty suffix and a change of case.
// The abc suffix that the table accepts at season 3 is refused here at season 2. The _inf suffix
// passes the mode check, but its result fails the finiteness check.
TEST(Candidates, TrendRefusals) {
    const std::vector<double> four = {10.0, 20.0, 30.0, 40.0};
    expect_invalid_input([&] { trend_candidate_forecast(four, 1, 2, "seasonal_cycle_drift_abc"); },
                         "unsupported trend candidate mode 'seasonal_cycle_drift_abc'");
    expect_invalid_input([&] { trend_candidate_forecast(four, 1, 2, "seasonal_cycle_drift_"); },
                         "unsupported trend candidate mode 'seasonal_cycle_drift_'");
    expect_invalid_input([&] { trend_candidate_forecast(four, 1, 2, "Drift"); }, "unsupported trend candidate mode 'Drift'");
    expect_invalid_input([&] { trend_candidate_forecast(four, 1, 2, "seasonal_cycle_drift_inf"); },
                         "trend candidate forecast must be finite");
    // This call also has step and season 0, and the next has both 0 as well, so the check order is
    // empty history, then step, then season length.
    expect_invalid_input([] { trend_candidate_forecast({}, 0, 0, "drift"); }, "trend candidate requires non-empty history");
    expect_invalid_input([&] { trend_candidate_forecast(four, 0, 0, "drift"); }, "trend candidate step must be positive");
    expect_invalid_input([&] { trend_candidate_forecast(four, 1, 0, "drift"); },
                         "trend candidate season_length must be positive");
    const std::vector<double> with_nan = {1.0, kNaN};
    expect_invalid_input([&] { trend_candidate_forecast(with_nan, 1, 1, "drift"); },
                         "trend candidate history values must be finite");
}

// Day indexes pair one to one with values. The phase period matters only for elapsed_phase; the
// day_of_month calls pass either 2 or nullopt.
TEST(Candidates, CalendarProfile) {
    const std::vector<double> values = {1.0, 2.0, 3.0, 4.0};
    const std::vector<std::uint32_t> days = {1, 2, 1, 2};
    EXPECT_EQ(calendar_profile_candidate_forecast(values, days, 1, "day_of_month", std::nullopt), 2.0);
    EXPECT_EQ(calendar_profile_candidate_forecast(values, days, 5, "day_of_month", std::nullopt), 4.0);
    const std::vector<double> five = {1.0, 2.0, 3.0, 4.0, 5.0};
    const std::vector<std::uint32_t> five_days = {1, 2, 3, 4, 5};
    EXPECT_EQ(calendar_profile_candidate_forecast(five, five_days, 9, "elapsed_phase", 2), 3.0);
    const std::vector<double> eight = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    const std::vector<std::uint32_t> eight_days(8, 1);
    EXPECT_EQ(calendar_profile_candidate_forecast(eight, eight_days, 9, "day_of_month", std::nullopt), 2.0);
    // For elapsed_phase the period must be present and at least 2: 1 and nullopt are refused with
    // different messages.
    expect_invalid_input([&] { calendar_profile_candidate_forecast(five, five_days, 9, "elapsed_phase", 1); },
                         "elapsed phase calendar profile period must be at least 2");
    expect_invalid_input([&] { calendar_profile_candidate_forecast(five, five_days, 9, "elapsed_phase", std::nullopt); },
                         "elapsed phase calendar profile requires a phase period");
    expect_invalid_input([&] { calendar_profile_candidate_forecast(five, five_days, 9, "weekday", 2); },
                         "unsupported calendar profile candidate mode 'weekday'");
    // Five values against four day indexes fail the alignment check.
    expect_invalid_input([&] { calendar_profile_candidate_forecast(five, days, 9, "day_of_month", 2); },
                         "calendar profile candidate history values and day indexes must align");
    // Empty history with equally empty days passes alignment and is refused as empty.
    expect_invalid_input([&] { calendar_profile_candidate_forecast({}, {}, 9, "day_of_month", 2); },
                         "calendar profile candidate requires non-empty history");
    const std::vector<double> with_nan = {kNaN};
    const std::vector<std::uint32_t> one_day = {1};
    expect_invalid_input([&] { calendar_profile_candidate_forecast(with_nan, one_day, 1, "day_of_month", 2); },
                         "calendar profile candidate history values must be finite");
}

TEST(Candidates, WeightedBlend) {
    const std::vector<double> primary = {1.0, 2.0};
    const std::vector<double> secondary = {3.0, 4.0};
    // Weight 0.25 goes to primary: 0.25·1 + 0.75·3 = 2.5 and 0.25·2 + 0.75·4 = 3.5. So weight 1
    // returns primary and weight 0 returns secondary.
    EXPECT_EQ(weighted_blend_candidate_forecast(primary, secondary, 0.25), (std::vector<double>{2.5, 3.5}));
    EXPECT_EQ(weighted_blend_candidate_forecast(primary, secondary, 1.0), primary);
    EXPECT_EQ(weighted_blend_candidate_forecast(primary, secondary, 0.0), secondary);
    // Two empty inputs are not an error and give an empty result.
    EXPECT_TRUE(weighted_blend_candidate_forecast({}, {}, 0.5).empty());
    const std::vector<double> with_nan = {1.0, kNaN};
    // Check order is length, then weight, then values. The last call has a NaN weight, but the
    // length mismatch is reported. A NaN value with weight −0.5 reports the weight. Values are
    // refused even at weight 0, where primary would not count.
    expect_invalid_input([&] { weighted_blend_candidate_forecast(with_nan, secondary, 0.0); },
                         "weighted blend forecast values must be finite");
    expect_invalid_input([&] { weighted_blend_candidate_forecast(with_nan, secondary, -0.5); },
                         "weighted blend forecast weight must be finite and between 0 and 1");
    expect_invalid_input([&] { weighted_blend_candidate_forecast(primary, {}, kNaN); },
                         "weighted blend forecast inputs must have equal length");
}

}  // namespace
}  // namespace ferrolinde::core
