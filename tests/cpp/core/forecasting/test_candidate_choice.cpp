/*
 * Tests the choice of one forecasting candidate from named validation scores, the guards that can
 * override or question a choice, and the validation cutoff positions. Choices go through a config
 * with robust tolerance 0.05 and minimum relative gain 0.03, and the source string selects which
 * rule applies. The cases cover non-finite scores, a tolerance band around the best score, a
 * complexity ranking of names and tie breaking. The guard tests cover forecast magnitude limits,
 * relative loss displacement and a per-origin comparison against the lag model. The cutoff tests
 * map a series length, a horizon and an optional profile to cutoff indices.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/candidate_choice.hpp"
#include "core/forecasting/candidate_guards.hpp"
#include "core/forecasting/validation_cutoffs.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Positive and negated forms of both constants feed the non-finite score cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixes robust tolerance at 0.05 and minimum gain at 0.03, so the band and gain numbers in the
// cases below depend on these two values.
std::string choose(std::string source, const CandidateScores& scores, std::optional<std::uint64_t> inner = std::nullopt) {
    return choose_candidate(CandidateChoiceConfig::create(std::move(source), inner, 0.05, 0.03), scores);
}

// One parameter row: the rule source, the scores by name, an optional inner count, and the name
// that must be chosen.
struct ChoiceCase {
    std::string source;
    CandidateScores scores;
    std::optional<std::uint64_t> inner;
    std::string expected;
};

class CandidateChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CandidateChoice, Chooses) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(choose(c.source, c.scores, c.inner), c.expected);
}

// Worked robust row: the best score is 0.99 and the 5 percent band reaches 0.99 × 1.05 = 1.0395.
// Drift at 1.04 falls outside, and seasonal_base at 1.00 wins over the better calendar_dom. The
// padded " rank_portfolio " source is not treated as rank_portfolio: it picks drift, while the
// exact name picks calendar_dom. In one hierarchical row drift beats the lag model by 1 percent,
// under the 0.03 gain, and the lag model is kept. An inner count of 3 versus 1 decides between the
// point blend at 1.01 and drift at 1.0.
INSTANTIATE_TEST_SUITE_P(
    Rules, CandidateChoice,
    ::testing::Values(
        // Non-finite scores under every rule.
        ChoiceCase{"rank_portfolio", {{"a", 1.0}, {"b", kNaN}}, {}, "a"},
        ChoiceCase{"robust", {{"a", 1.0}, {"b", kNaN}}, {}, "a"},
        ChoiceCase{"hierarchical_reconciliation", {{"a", 1.0}, {"b", kNaN}}, {}, "a"},
        ChoiceCase{"classical_competition", {{"a", kNaN}, {"b", kInf}}, {}, "b"},
        ChoiceCase{"robust", {{"a", -kNaN}, {"b", -kInf}}, {}, "a"},
        ChoiceCase{"classical_competition", {{"a", -kInf}, {"b", 1.0}}, {}, "b"},
        ChoiceCase{"classical_competition", {{"a", kNaN}, {"b", 2.0}, {"c", 1.0}}, {}, "c"},
        // Robust: the simplest within 5 percent of the best.
        ChoiceCase{"robust", {{"shared_drift", 1.04}, {"shared_seasonal_base", 1.00}, {"shared_calendar_dom", 0.99}}, {},
                   "shared_seasonal_base"},
        ChoiceCase{" rank_portfolio ", {{"shared_drift", 1.0}, {"shared_calendar_dom", 0.99}}, {}, "shared_drift"},
        ChoiceCase{"rank_portfolio", {{"shared_drift", 1.0}, {"shared_calendar_dom", 0.99}}, {}, "shared_calendar_dom"},
        // Robust with a negative best score: no candidate lies in the band; the best finite wins.
        ChoiceCase{"robust", {{"shared_drift", -1.0}, {"shared_seasonal_base", -0.99}, {"a", 2.0}}, {}, "shared_drift"},
        ChoiceCase{"robust", {{"b", -1.0}, {"a", -1.0}}, {}, "a"},
        // Hierarchical rules.
        ChoiceCase{"hierarchical_reconciliation",
                   {{"ferrolinde_lag", 1.2},
                    {"shared_elapsed_phase_total_reconciled_020", 1.0},
                    {"shared_elapsed_phase_total_reconciled_050", 1.01}},
                   {},
                   "shared_elapsed_phase_total_reconciled_050"},
        ChoiceCase{"hierarchical_reconciliation", {{"ferrolinde_lag", 1.0}, {"shared_drift", 0.99}}, {}, "ferrolinde_lag"},
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_reconciled_autostats_blend", 1.0005}, {"shared_drift", 1.0}},
                   {},
                   "shared_reconciled_autostats_blend"},
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_reconciled_autostats_blend", 0.9}, {"shared_drift", 1.0}},
                   3,
                   "shared_reconciled_autostats_blend"},
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_point_autostats_elapsed_phase_blend", 0.9}, {"shared_drift", 1.0}, {"ferrolinde_lag", 0.95}},
                   3,
                   "shared_point_autostats_elapsed_phase_blend"},
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_point_autostats_elapsed_phase_blend", 1.01}, {"shared_drift", 1.0}},
                   3,
                   "shared_drift"},
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_point_autostats_elapsed_phase_blend", 1.01}, {"shared_drift", 1.0}},
                   1,
                   "shared_point_autostats_elapsed_phase_blend"},
        // Equal rank and score among reconciled candidates: the name that sorts last.
        ChoiceCase{"hierarchical_reconciliation",
                   {{"shared_elapsed_phase_total_reconciled_x", 1.0}, {"shared_elapsed_phase_total_reconciled_y", 1.0}},
                   {},
                   "shared_elapsed_phase_total_reconciled_y"}));

// A whitespace-only source counts as empty. Each tolerance must be finite and in [0, 1]. An empty
// score map passes config creation and is only refused when choosing.
TEST(CandidateChoice, Refusals) {
    expect_invalid_input([] { CandidateChoiceConfig::create(" \n", std::nullopt, 0.05, 0.03); },
                         "candidate selection source must be non-empty");
    expect_invalid_input([] { CandidateChoiceConfig::create("x", std::nullopt, 1.5, 0.03); },
                         "gating robust_relative_tolerance must be finite and between 0 and 1");
    expect_invalid_input([] { CandidateChoiceConfig::create("x", std::nullopt, 0.05, kNaN); },
                         "gating min_relative_gain must be finite and between 0 and 1");
    expect_invalid_input([] { choose("x", {}); }, "candidate selection requires at least one score");
}

// The lag model under rank_portfolio may choose only the eight shared names. The auto forecast
// model gets 12, 17 or 9 names depending on the profile, with an unknown profile giving 9.
// "Ferrolinde_lag" differs from the lag model only in case, yet its rank moves from 0 to 20, the
// rank shared_total_reconciled_auto also has.
TEST(CandidateVocabulary, NamesAndRanks) {
    const std::vector<std::string> shared = shared_candidate_names();
    ASSERT_EQ(shared.size(), 8u);
    EXPECT_EQ(shared.front(), "shared_seasonal_base");
    EXPECT_EQ(selectable_candidate_names("ferrolinde_lag", "rank_portfolio"), shared);
    const auto rank_portfolio = selectable_candidate_names("ferrolinde_auto_forecast", "rank_portfolio");
    ASSERT_EQ(rank_portfolio.size(), 12u);
    EXPECT_EQ(rank_portfolio.front(), "ferrolinde_lag");
    EXPECT_EQ(rank_portfolio.back(), "ferrolinde_point_auto");
    EXPECT_EQ(selectable_candidate_names("ferrolinde_auto_forecast", "classical_competition_full").back(),
              "ferrolinde_autostats_bank");
    EXPECT_EQ(selectable_candidate_names("ferrolinde_auto_forecast", "hierarchical_reconciliation").size(), 17u);
    EXPECT_EQ(selectable_candidate_names("ferrolinde_auto_forecast", "other").size(), 9u);
    EXPECT_EQ(candidate_complexity_rank("ferrolinde_lag"), 0u);
    EXPECT_EQ(candidate_complexity_rank("shared_reconciled_autostats_blend"), 19u);
    EXPECT_EQ(candidate_complexity_rank("ferrolinde_point_auto"), 24u);
    EXPECT_EQ(candidate_complexity_rank("shared_total_reconciled_auto"), 20u);
    EXPECT_EQ(candidate_complexity_rank("Ferrolinde_lag"), 20u);
}

// With no scores the choice comes from the available names. The lag model wins over drift under
// classical_competition, and seasonal_base wins over drift under rank_portfolio. The model's own
// name is chosen when it is listed. Two unranked names give the first one. A blank model name, an
// empty profile and an empty list are each refused.
TEST(CandidateChoice, ValidationUnavailable) {
    const std::vector<std::string> lag_and_drift = {"shared_drift", "ferrolinde_lag"};
    EXPECT_EQ(validation_unavailable_candidate_choice("ferrolinde_auto_forecast", "classical_competition", lag_and_drift),
              "ferrolinde_lag");
    const std::vector<std::string> drift_and_base = {"shared_drift", "shared_seasonal_base"};
    EXPECT_EQ(validation_unavailable_candidate_choice("ferrolinde_auto_forecast", "rank_portfolio", drift_and_base),
              "shared_seasonal_base");
    const std::vector<std::string> with_model = {"shared_seasonal_base", "m"};
    EXPECT_EQ(validation_unavailable_candidate_choice("m", "rank_portfolio", with_model), "m");
    const std::vector<std::string> equal_ranks = {"x", "y"};
    EXPECT_EQ(validation_unavailable_candidate_choice("m", "p", equal_ranks), "x");
    expect_invalid_input([&] { validation_unavailable_candidate_choice(" ", "p", equal_ranks); }, "model name must not be empty");
    expect_invalid_input([&] { validation_unavailable_candidate_choice("m", "", equal_ranks); },
                         "validation profile must not be empty");
    expect_invalid_input([] { validation_unavailable_candidate_choice("m", "p", {}); },
                         "validation fallback requires at least one available candidate");
}

// The bound is inclusive: 1000 passes at training magnitude 0, 5000 passes at 50, and the next
// larger double fails in each case. -0.0 counts as non-negative. The forecast argument is
// validated before the training one, so (-1, NaN) reports the forecast.
TEST(CandidateGuards, Magnitude) {
    EXPECT_TRUE(magnitude_guard_allows(1000.0, 0.0));
    EXPECT_FALSE(magnitude_guard_allows(std::nextafter(1000.0, kInf), 0.0));
    EXPECT_TRUE(magnitude_guard_allows(5000.0, 50.0));
    EXPECT_FALSE(magnitude_guard_allows(std::nextafter(5000.0, kInf), 50.0));
    EXPECT_TRUE(magnitude_guard_allows(-0.0, -0.0));
    expect_invalid_input([] { magnitude_guard_allows(-1.0, kNaN); }, "forecast magnitude must be finite and non-negative");
    expect_invalid_input([] { magnitude_guard_allows(1.0, kInf); }, "training magnitude must be finite and non-negative");
}

// The training magnitude 5.0 allows 10.0 but not 1e9. Among the passing names, seasonal_base at
// 1.1 is chosen ahead of the lag model at 1.2. With no magnitudes at all, the lag model is the
// answer.
TEST(CandidateGuards, StableMagnitudeChoice) {
    const CandidateScores scores = {{"ferrolinde_lag", 1.2}, {"shared_drift", 1.0}, {"shared_seasonal_base", 1.1}};
    // The selected candidate passes the guard.
    EXPECT_EQ(stable_magnitude_candidate_choice("shared_drift", scores, {{"shared_drift", 10.0}}, 5.0, std::nullopt),
              "shared_drift");
    // Its forecast is implausible: the hierarchical choice among those that pass.
    EXPECT_EQ(stable_magnitude_candidate_choice("shared_drift", scores,
                                                {{"shared_drift", 1e9}, {"shared_seasonal_base", 10.0}, {"ferrolinde_lag", 10.0}},
                                                5.0, std::nullopt),
              "shared_seasonal_base");
    // No candidate has a magnitude: the lag model.
    EXPECT_EQ(stable_magnitude_candidate_choice("shared_drift", scores, {}, 5.0, std::nullopt), "ferrolinde_lag");
    // The NaN magnitude is refused even though the selected name "x" has no entry in the magnitude
    // map.
    expect_invalid_input(
        [&] { stable_magnitude_candidate_choice("x", scores, {{"shared_drift", kNaN}}, 5.0, std::nullopt); },
        "forecast magnitude must be finite and non-negative");
    // A non-finite score never reaches the guard.
    EXPECT_EQ(stable_magnitude_candidate_choice("x", {{"a", kNaN}}, {{"a", kNaN}}, 5.0, std::nullopt), "ferrolinde_lag");
}

// The gain is measured against the baseline's size. 1.0 to 0.5 and -2.0 to -3.0 both gain exactly
// 0.5 and pass at 0.5, so equality is allowed. At a zero baseline even a slightly lower candidate
// is refused.
TEST(CandidateGuards, RelativeLossDisplacement) {
    EXPECT_FALSE(relative_loss_displacement_allowed(0.0, -1e-13, 0.5));
    EXPECT_TRUE(relative_loss_displacement_allowed(1.0, 0.5, 0.5));
    EXPECT_TRUE(relative_loss_displacement_allowed(-2.0, -3.0, 0.5));
    expect_invalid_input([] { relative_loss_displacement_allowed(kInf, 0.0, 0.5); }, "baseline loss must be finite");
    expect_invalid_input([] { relative_loss_displacement_allowed(1.0, kNaN, 0.5); }, "candidate loss must be finite");
    expect_invalid_input([] { relative_loss_displacement_allowed(1.0, 0.0, 1.5); },
                         "displacement relative gain must be finite and between 0 and 1");
}

// Worked report: the third origin has lag loss 0 and is not counted, leaving 2. The gains are (1 -
// 0.5)/1 = 0.5 and (1 - 1.5)/1 = -0.5, so the mean is 0.0, the minimum -0.5, and one origin is
// lost. No report comes for the hierarchical profile, for the lag model itself, with one
// comparable origin, or when the worst gain is 0.
TEST(CandidateGuards, LagOriginConsistency) {
    const std::vector<double> lag = {1.0, 1.0, 0.0};
    const std::vector<double> candidate = {0.5, 1.5, 0.1};
    const auto report = lag_origin_consistency_guard("shared_drift", "other", lag, candidate);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(json::to_text(*report),
              R"({"candidate":"shared_drift","losing_origin_count":1,"mean_relative_gain_vs_lag":0.0,)"
              R"("min_relative_gain_vs_lag":-0.5,"origin_count":2,"reason":"candidate_lost_at_least_one_inner_origin_to_lag"})");
    EXPECT_FALSE(lag_origin_consistency_guard("shared_drift", "hierarchical_reconciliation", lag, candidate));
    EXPECT_FALSE(lag_origin_consistency_guard("ferrolinde_lag", "other", lag, candidate));
    // One comparable origin, or none lost.
    EXPECT_FALSE(lag_origin_consistency_guard("shared_drift", "other", std::vector<double>{1.0, 1.0},
                                              std::vector<double>{2.0, kNaN}));
    EXPECT_FALSE(lag_origin_consistency_guard("shared_drift", "other", std::vector<double>{1.0, 1.0, 1.0},
                                              std::vector<double>{0.5, 1.0}));
}

// One parameter row: series length, horizon, optional profile name, and the expected cutoffs in
// ascending order.
struct CutoffCase {
    std::uint64_t count;
    std::uint64_t horizon;
    std::optional<std::string_view> profile;
    std::vector<std::uint64_t> expected;
};

class ValidationCutoffs : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(ValidationCutoffs, Cutoffs) {
    const CutoffCase& c = GetParam();
    EXPECT_EQ(candidate_validation_cutoffs(c.count, c.horizon, c.profile), c.expected);
}

// Worked default row: length 100 with horizon 7 steps back from 100 - 7 = 93 to 86 and 79, three
// cutoffs. The hierarchical and capitalised "Classical_competition" rows keep only the last two,
// while classical_competition_full keeps three. The last row checks that max minus max/2 gives
// max/2 + 1 without overflow.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ValidationCutoffs,
    ::testing::Values(CutoffCase{100, 7, std::nullopt, {79, 86, 93}},
                      CutoffCase{100, 7, "hierarchical_reconciliation", {86, 93}},
                      CutoffCase{30, 7, std::nullopt, {16, 23}}, CutoffCase{9, 7, std::nullopt, {}},
                      CutoffCase{60, 20, "rank_portfolio", {20, 40}}, CutoffCase{100, 7, "Classical_competition", {86, 93}},
                      CutoffCase{100, 7, "classical_competition_full", {79, 86, 93}},
                      CutoffCase{50, 10, std::nullopt, {20, 30, 40}}, CutoffCase{30, 10, std::nullopt, {20}},
                      CutoffCase{12, 10, std::nullopt, {}},
                      CutoffCase{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 2,
                                 std::nullopt, {std::numeric_limits<std::uint64_t>::max() / 2 + 1}}));

// A zero horizon is refused even when the length is also zero.
TEST(ValidationCutoffs, ZeroHorizon) {
    expect_invalid_input([] { candidate_validation_cutoffs(0, 0, std::nullopt); },
                         "candidate validation horizon must be positive");
}

}  // namespace
}  // namespace ferrolinde::core
