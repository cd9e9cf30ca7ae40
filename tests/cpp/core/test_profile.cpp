/*
 * Checks the fit-profiling line and the switch that turns it on. format_fit_profile turns
 * nanosecond counters into millisecond fields with three decimals, in a fixed key order.
 * profile_phase, add_profile_nanoseconds and report_fit_profile count and print only while
 * FERROLINDE_PROFILE_FIT exists in the environment.
 */
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "core/profile.hpp"

namespace ferrolinde::core {
namespace {

class FitProfile : public ::testing::Test {
protected:
    // Unsetting after every test keeps profiling from staying on for later tests in the same
    // process.
    void TearDown() override { unsetenv("FERROLINDE_PROFILE_FIT"); }
};

TEST_F(FitProfile, LineHasTheStatedForm) {
    std::array<std::uint64_t, fit_profile_phase_count> counters{};
    for (std::size_t index = 0; index < counters.size(); ++index) counters[index] = index * 1'234'567;
    // Counter i holds i × 1,234,567 ns, so context (i = 0) shows 0.000, residual 1.235, tree_fit
    // 2.469 and sparse_set (i = 17, 20,987,639 ns) 20.988. The total of 812,407,000 ns shows
    // 812.407.
    const std::string line = format_fit_profile("booster_fit", std::chrono::nanoseconds(812'407'000), counters);
    const std::regex shape(
        "ferrolinde_fit_profile label=booster_fit total_ms=812\\.407 context_ms=0\\.000 residual_ms=1\\.235 "
        "tree_fit_ms=2\\.469 histogram_ms=[0-9]+\\.[0-9]{3} materialize_ms=[0-9]+\\.[0-9]{3} "
        "leaf_ms=[0-9]+\\.[0-9]{3} pred_update_ms=[0-9]+\\.[0-9]{3} hist_accumulate_ms=[0-9]+\\.[0-9]{3} "
        "hist_score_ms=[0-9]+\\.[0-9]{3} parent_sse_ms=[0-9]+\\.[0-9]{3} hist_prepare_ms=[0-9]+\\.[0-9]{3} "
        "materialize_partition_ms=[0-9]+\\.[0-9]{3} materialize_child_hist_ms=[0-9]+\\.[0-9]{3} "
        "axis_ms=[0-9]+\\.[0-9]{3} diagonal_ms=[0-9]+\\.[0-9]{3} gaussian_ms=[0-9]+\\.[0-9]{3} "
        "periodic_ms=[0-9]+\\.[0-9]{3} sparse_set_ms=20\\.988");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // Two seconds with all counters zero: the first 48 characters end exactly after
    // total_ms=2000.000.
    EXPECT_EQ(format_fit_profile("x", std::chrono::seconds(2), {}).substr(0, 48),
              "ferrolinde_fit_profile label=x total_ms=2000.000");
}

TEST_F(FitProfile, CountersOnlyWhileTheVariableExists) {
    unsetenv("FERROLINDE_PROFILE_FIT");
    const auto before = fit_profile_counters();
    // With profiling off, the wrapped call still runs and its result passes through, but nothing
    // is counted or printed.
    EXPECT_EQ(profile_phase(ProfilePhase::Leaf, [] { return 42; }), 42);
    EXPECT_EQ(fit_profile_counters(), before);
    testing::internal::CaptureStderr();
    report_fit_profile("booster_fit", std::chrono::nanoseconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    setenv("FERROLINDE_PROFILE_FIT", "", 1);  // set to the empty text: profiling is on
    reset_fit_profile();
    EXPECT_EQ(fit_profile_counters(), (std::array<std::uint64_t, fit_profile_phase_count>{}));
    profile_phase(ProfilePhase::SparseSet, [] {
        // volatile keeps the loop from being optimised away, so the SparseSet phase (counter 17)
        // takes measurable time.
        volatile double sink = 0;
        for (int k = 0; k < 100000; ++k) sink = sink + k;
    });
    add_profile_nanoseconds(ProfilePhase::Context, 1'500'000);
    EXPECT_GT(fit_profile_counters()[17], 0u);
    EXPECT_EQ(fit_profile_counters()[0], 1'500'000u);
    testing::internal::CaptureStderr();
    report_fit_profile("booster_fit", std::chrono::nanoseconds(3'000'000));
    const std::string out = testing::internal::GetCapturedStderr();
    // rfind at position 0 is a starts-with test: 1,500,000 ns of Context prints as
    // context_ms=1.500 against total_ms=3.000.
    EXPECT_EQ(out.rfind("ferrolinde_fit_profile label=booster_fit total_ms=3.000 context_ms=1.500 residual_ms=", 0), 0u)
        << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(profile_phase_name(ProfilePhase::MaterializeChildHist), "materialize_child_hist");
}

}  // namespace
}  // namespace ferrolinde::core
