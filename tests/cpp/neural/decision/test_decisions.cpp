// Decision candidates, constrained selection and choice-set scoring: the fallback chains, the
// bounds (with the tail-risk bounds reading "tail_risk"), the ordering under the total order with
// NaN last, the nest probabilities and the calibration bins.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "neural/decision/choice_set.hpp"
#include "neural/decision/decision_selection.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

// Passes "ok" as the second argument to testing::neural_error_of; the refusal checks below compare
// the text returned with the expected invalid-argument message.
std::string error_of(const std::function<void()>& call) { return testing::neural_error_of(call, "ok"); }

// Parses one JSON object into a DecisionCandidate, so each case states its fields as literal JSON
// text.
DecisionCandidate candidate(std::string_view text) { return json::parse(text).as_object(); }

std::vector<DecisionCandidate> candidates(std::string_view text) {
    return json::from_text<std::vector<DecisionCandidate>>(text);
}

TEST(DecisionCandidate, UtilityFallbacksListsAndModes) {
    // A non-numeric "expected_utility" is passed over rather than refused, so "utility" supplies
    // the 2.
    EXPECT_EQ(candidate_utility(candidate(R"({"expected_utility": "x", "utility": 2})"), std::nullopt), 2.0);
    EXPECT_EQ(candidate_objective_value(candidate(R"({"expected_utility": "x", "utility": 2})"), "other", 0.0), 2.0);
    const DecisionCandidate scored = candidate(R"({"score": 1.5, "risk_score": 0.5})");
    EXPECT_EQ(candidate_utility(scored, std::nullopt), 1.5);
    // With risk aversion 2 the risk score 0.5 costs 1.0, leaving 1.5 - 1.0 = 0.5.
    EXPECT_EQ(candidate_objective_value(scored, "max_score", 2.0), 1.5 - 2.0 * 0.5);
    // An unknown objective name does not fall back to "score": this candidate has no utility keys
    // and reads 0.0, while "other" on the candidate above returned its utility.
    EXPECT_EQ(candidate_objective_value(scored, "other", 0.0), 0.0);
    // With only a feature array present, the expected sum keeps the written grouping and starting
    // -0.0, because EXPECT_EQ compares the doubles exactly.
    EXPECT_EQ(candidate_utility(candidate(R"({"candidate_features": [1, 1, 1]})"), std::nullopt),
              ((-0.0 + 0.07 * 1) + 0.035 * 1) + (0.07 / 3) * 1);
    // In increasing mode, value 10 at probability 0.5 gives 0.5 * 10 + 0.05 * 10 = 5.5.
    EXPECT_EQ(candidate_utility(candidate(R"({"candidate_value": 10, "response_probability": 0.5})"), "increasing"),
              0.5 * 10 + 0.05 * 10);
    EXPECT_EQ(candidate_utility(candidate(R"({"candidate_value": 10})"), "decreasing"), -0.5);
    // A null feature array is refused rather than read as empty, and a mixed array is refused at
    // its non-number.
    EXPECT_EQ(error_of([] { candidate_utility(candidate(R"({"candidate_features": null})"), std::nullopt); }),
              "invalid argument: candidate_features must be an array");
    EXPECT_EQ(error_of([] { candidate_utility(candidate(R"({"context_features": [1, "a"]})"), std::nullopt); }),
              "invalid argument: context_features must contain finite numbers");
    // Mode names must match exactly, so "Increasing" is refused even for an empty candidate.
    EXPECT_EQ(error_of([] { candidate_utility(candidate(R"({})"), "Increasing"); }),
              "invalid argument: unsupported monotone mode Increasing");
}

// Each objective reads a different field of one candidate and subtracts risk aversion times
// tail_risk; "MAX_SCORE" shows that names are case-sensitive and that an unknown name scores
// expected_utility plus calibrated_probability times candidate_value.
TEST(DecisionCandidate, ObjectivesTable) {
    const DecisionCandidate c = candidate(
        R"({"expected_utility": 2, "calibrated_probability": 0.25, "candidate_value": 8, "tail_risk": 1, "score": 9})");
    // Tail risk is 1, so each row using this weight loses exactly 0.5.
    const double ra = 0.5;
    EXPECT_EQ(candidate_objective_value(c, "max_score", ra), 9 - 0.5);
    EXPECT_EQ(candidate_objective_value(c, "expected_value", ra), 8 - 0.5);
    EXPECT_EQ(candidate_objective_value(c, "max_expected_value", ra), 8 - 0.5);
    // min_expected_value negates the value before the risk is taken off: -8 - 0.5.
    EXPECT_EQ(candidate_objective_value(c, "min_expected_value", ra), -8 - 0.5);
    // risk_adjusted_utility subtracts the tail risk 1 even at zero risk aversion, giving 2 - 1.
    EXPECT_EQ(candidate_objective_value(c, "risk_adjusted_utility", 0.0), 2 - 1);
    EXPECT_EQ(candidate_objective_value(c, "max_response_probability", ra), 0.25 - 0.5);
    EXPECT_EQ(candidate_objective_value(c, "probability_weighted_value", ra), 2 - 0.5);
    EXPECT_EQ(candidate_objective_value(c, "MAX_SCORE", ra), (2 + 0.25 * 8) - 0.5);
}

// Hard bounds are inclusive and fail when the field they read is missing; soft bounds charge 1000
// per unit of excess, so tail risk 0.3 against a soft maximum of 0.2 costs 0.1 * 1000 = 100.
TEST(DecisionCandidate, BoundsAndTheTailRiskFallback) {
    const DecisionCandidate tail_only = candidate(R"({"tail_risk": 0.3})");
    // The tail-risk bounds read "tail_risk" first, then "risk_score".
    EXPECT_FALSE(satisfies_hard_constraints({{"max_tail_risk", 0.2}}, tail_only));
    EXPECT_TRUE(satisfies_hard_constraints({{"max_tail_risk", 0.3}}, tail_only));
    // The risk-score bound reads only "risk_score", so a candidate that carries only tail_risk
    // fails it.
    EXPECT_FALSE(satisfies_hard_constraints({{"max_risk_score", 1.0}}, tail_only));
    EXPECT_NEAR(soft_constraint_penalty(tail_only, {{"soft_max_tail_risk", 0.2}}), 100.0, 1e-9);
    EXPECT_EQ(soft_constraint_penalty(tail_only, {{"soft_max_risk_score", 0.2}}), 0.0);
    // The other side of the fallback: max_tail_risk reads risk_score 0.5 when tail_risk is absent.
    EXPECT_TRUE(satisfies_hard_constraints({{"max_tail_risk", 0.5}}, candidate(R"({"risk_score": 0.5})")));

    const DecisionCandidate valueless = candidate(R"({"risk_score": 0.1})");
    // A missing candidate_value counts as 0 for soft bounds: 5 short of the minimum costs 5000,
    // and being under the maximum costs nothing.
    EXPECT_EQ(soft_constraint_penalty(valueless, {{"soft_min_candidate_value", 5}}), 5000.0);
    EXPECT_EQ(soft_constraint_penalty(valueless, {{"soft_max_candidate_value", 5}}), 0.0);
    // Hard value bounds fail in both directions when the value is missing.
    EXPECT_FALSE(satisfies_hard_constraints({{"min_candidate_value", 5}}, valueless));
    EXPECT_FALSE(satisfies_hard_constraints({{"max_candidate_value", 5}}, valueless));
    // Keys in another case or with dashes are not bound names and are ignored, so these zero risk
    // bounds do not reject risk 0.1.
    EXPECT_TRUE(satisfies_hard_constraints({{"MAX_RISK_SCORE", 0.0}, {"max-risk-score", 0.0}}, valueless));
    EXPECT_FALSE(satisfies_hard_constraints({{"max_risk_score", std::numeric_limits<double>::quiet_NaN()}}, valueless));
    EXPECT_TRUE(satisfies_hard_constraints({}, valueless));
}

TEST(DecisionCandidate, TotalOrderWithNaNLast) {
    EXPECT_TRUE(score_ranks_before(0.0, -0.0));
    EXPECT_FALSE(scores_tie(0.0, -0.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(score_ranks_before(-std::numeric_limits<double>::infinity(), nan));
    EXPECT_TRUE(score_ranks_before(-std::numeric_limits<double>::infinity(), -nan));
    EXPECT_FALSE(score_ranks_before(nan, 1.0));
    EXPECT_TRUE(scores_tie(nan, -nan));
    // Equal scores fall back to candidate_id compared as text, so "A10" comes first because '1'
    // sorts before '9'.
    EXPECT_TRUE(compare_decision_candidates("max_score", 0.0, {}, candidate(R"({"candidate_id": "A10", "score": 1})"),
                                            candidate(R"({"candidate_id": "A9", "score": 1})")));
}

// Candidates are grouped by decision_id, each group gives one selection, and the result is in
// decision_id order whatever the input order.
TEST(DecisionSelection, GroupsFallbacksAndRefusals) {
    const auto select = [](std::string_view text, const DecisionConstraints& constraints, std::string_view fallback,
                           double ra = 0.0) {
        return constrained_decision_select(candidates(text), "expected_value", constraints, ra, fallback);
    };
    const std::string three = R"([{"decision_id": "b", "candidate_id": "x", "candidate_value": 1, "risk_score": 0.5},
                                  {"decision_id": "a", "candidate_id": "y", "candidate_value": 2, "risk_score": 0.4},
                                  {"decision_id": "b", "candidate_id": "z", "candidate_value": 3, "risk_score": 0.9}])";
    // Group b holds x and z and z wins on value 3; group a is reported first although its row
    // comes second.
    const auto plain = select(three, {}, "raise");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], (DecisionSelection{"a", "y", 2.0, 2.0, "constraints_satisfied"}));
    EXPECT_EQ(plain[1], (DecisionSelection{"b", "z", 3.0, 3.0, "constraints_satisfied"}));

    // A risk bound of 0.45 leaves b with no feasible candidate (0.5 and 0.9); best_effort then
    // picks among all of b's candidates and still takes z, while a's y at 0.4 stays feasible.
    const auto bounded = select(three, {{"max_risk_score", 0.45}}, "best_effort");
    EXPECT_EQ(bounded[1], (DecisionSelection{"b", "z", 3.0, 3.0, "fallback:best_effort"}));
    EXPECT_EQ(bounded[0].reason_code, "constraints_satisfied");
    // Only the exact name "raise" refuses; "Raise" acts like any other fallback name and is echoed
    // in the reason code.
    EXPECT_EQ(select(three, {{"max_risk_score", 0.45}}, "Raise")[1].reason_code, "fallback:Raise");
    EXPECT_EQ(error_of([&] { select(three, {{"max_risk_score", 0.45}}, "raise"); }),
              "invalid argument: no feasible candidates for decision b");
    // Even a tiny negative risk aversion is refused, while -0.0 is accepted.
    EXPECT_EQ(error_of([&] { select(three, {}, "raise", -1e-300); }),
              "invalid argument: risk_aversion must be a nonnegative finite value");
    EXPECT_EQ(select(three, {}, "raise", -0.0).size(), 2u);
    // Empty input yields no selections and no error, even under "raise".
    EXPECT_TRUE(select("[]", {}, "raise").empty());
    // A numeric decision_id is refused, not converted, and decision_id is checked before
    // candidate_id.
    EXPECT_EQ(error_of([&] { select(R"([{"decision_id": 1}])", {}, "raise"); }),
              "invalid argument: decision_id must be a string");
    EXPECT_EQ(error_of([&] { select(R"([{"decision_id": "a", "candidate_value": 1}])", {}, "raise"); }),
              "invalid argument: candidate_id must be a string");

    // The soft penalty is part of the reported score.
    const auto penalised = constrained_decision_select(
        candidates(R"([{"decision_id": "d", "candidate_id": "c", "score": 10, "risk_score": 0.21}])"), "max_score",
        {{"soft_max_risk_score", 0.2}}, 0.0, "raise");
    // Risk 0.21 exceeds the soft maximum 0.2 by 0.01, which costs 10 and takes score 10 down to 0.
    EXPECT_NEAR(penalised[0].score, 0.0, 1e-9);
}

// A NaN objective never wins: it keeps that candidate out of the feasible set, and when both
// candidates are infeasible the fallback still ranks it last.
TEST(DecisionSelection, NaNObjectivesAreInfeasibleAndRankLast) {
    // inf - inf: a value of 1e308 weighted by a probability of 10 overflows, minus a risk of inf.
    const std::string text = R"([{"decision_id": "d", "candidate_id": "a", "candidate_value": 1, "risk_score": 1},
        {"decision_id": "d", "candidate_id": "b", "candidate_value": 1e308, "response_probability": 10,
         "risk_score": 1e308}])";
    // Candidate a keeps a finite objective despite aversion 1e10, so it is chosen as feasible and
    // b's NaN objective is not.
    const auto chosen = constrained_decision_select(candidates(text), "probability_weighted_value", {}, 1e10, "raise");
    EXPECT_EQ(chosen[0].candidate_id, "a");
    EXPECT_EQ(chosen[0].reason_code, "constraints_satisfied");
    // A zero risk bound makes both candidates infeasible; the "any" fallback takes a because NaN
    // ranks after every number.
    const auto fallback = constrained_decision_select(candidates(text), "probability_weighted_value",
                                                      {{"max_risk_score", 0.0}}, 1e10, "any");
    EXPECT_EQ(fallback[0].candidate_id, "a");
    EXPECT_EQ(fallback[0].reason_code, "fallback:any");
}

// Predictions, best picks and calibration figures are worked out per decision_id from the
// candidates' utilities and chosen flags.
TEST(ChoiceSet, ProbabilitiesNestsBestAndFigures) {
    const ChoiceSetScores scores = choice_set_scores(
        candidates(R"([{"decision_id": "a", "candidate_id": "p", "candidate_value": 1, "utility": 1, "nest_id": "n"},
                       {"decision_id": "a", "candidate_id": "q", "candidate_value": 1, "utility": 3, "nest_id": "n",
                        "chosen": true},
                       {"decision_id": "a", "candidate_id": "r", "candidate_value": 0, "utility": 2, "nest_id": 5},
                       {"decision_id": "B", "candidate_id": "s", "candidate_value": 2, "chosen": true}])"),
        1.0, std::nullopt, "cpu");
    ASSERT_EQ(scores.predictions.size(), 4u);
    // "B" sorts before "a" in byte order, so the single-candidate decision comes first, with
    // probability 1 and no nest.
    EXPECT_EQ(scores.predictions[0].decision_id, "B");
    EXPECT_EQ(scores.predictions[0].choice_probability, 1.0);
    EXPECT_FALSE(scores.predictions[0].nested_probability.has_value());
    // Utilities 1, 3, 2 around their mean 2 widened by 15 %.
    EXPECT_DOUBLE_EQ(scores.predictions[1].utility, 0.85);
    EXPECT_DOUBLE_EQ(scores.predictions[2].utility, 3.15);
    // The nest {p, q} on base utilities 1 and 3 sums to one; r's numeric nest id is no nest.
    EXPECT_DOUBLE_EQ(*scores.predictions[1].nested_probability, std::exp(1.0) / (std::exp(1.0) + std::exp(3.0)));
    EXPECT_DOUBLE_EQ(*scores.predictions[1].nested_probability + *scores.predictions[2].nested_probability, 1.0);
    EXPECT_FALSE(scores.predictions[3].nested_probability.has_value());
    // counterfactual_best uses the same decision order, so index 1 is decision a, whose best is q
    // with the highest utility 3.
    EXPECT_EQ(scores.counterfactual_best[1].candidate_id, "q");
    // Decision a has three candidates, and its benchmark log loss equals -log(1/3).
    EXPECT_EQ(scores.benchmark.at("independent_response_log_loss"), -std::log(1.0 / 3.0));
    EXPECT_EQ(scores.calibration.size(), 2u);
    // The temperature is echoed as text, without a trailing ".0".
    EXPECT_EQ(scores.metadata.at("temperature"), "1");

    const ChoiceSetScores single = choice_set_scores(
        candidates(R"([{"decision_id": "a", "candidate_id": "p", "candidate_value": 1, "chosen": true}])"), 0.25,
        std::nullopt, "cpu");
    // A lone candidate gives no benchmark entries, and its calibration shows zero Brier score and
    // zero ECE because the chosen candidate gets probability 1.
    EXPECT_TRUE(single.benchmark.empty());
    EXPECT_EQ(single.calibration, (NameMap<double>{{"brier", 0.0}, {"ece", 0.0}}));
    EXPECT_EQ(single.metadata.at("temperature"), "0.25");
}

// exp(800) overflows a double, yet the nest probabilities must stay finite; the expected 1 / (1 +
// e^-1) depends only on the difference of 1, so temperature 1000 does not scale nest utilities.
TEST(ChoiceSet, HugeNestUtilitiesStayFinite) {
    const ChoiceSetScores scores = choice_set_scores(
        candidates(R"([{"decision_id": "a", "candidate_id": "p", "candidate_value": 0, "utility": 800, "nest_id": "n"},
                       {"decision_id": "a", "candidate_id": "q", "candidate_value": 0, "utility": 799, "nest_id": "n"}])"),
        1000.0, std::nullopt, "cpu");
    EXPECT_DOUBLE_EQ(*scores.predictions[0].nested_probability, 1.0 / (1.0 + std::exp(-1.0)));
    EXPECT_DOUBLE_EQ(*scores.predictions[0].nested_probability + *scores.predictions[1].nested_probability, 1.0);
}

TEST(ChoiceSet, RefusalsInOrderAndCalibrationBins) {
    const auto scores = [](std::string_view text, double temperature, std::optional<std::string_view> mode) {
        return error_of([&] { choice_set_scores(candidates(text), temperature, mode, "cpu"); });
    };
    // The checks run in a fixed order: an empty list is refused before the zero temperature is
    // examined, and the temperature is refused before any candidate field.
    EXPECT_EQ(scores("[]", 0.0, std::nullopt), "invalid argument: choice-set candidates cannot be empty");
    EXPECT_EQ(scores(R"([{}])", 0.0, std::nullopt), "invalid argument: temperature must be finite and positive");
    // candidate_id is checked before candidate_value, and a value written as the string "1" counts
    // as missing.
    EXPECT_EQ(scores(R"([{"decision_id": "a"}])", 1.0, std::nullopt), "invalid argument: candidate_id must be a string");
    EXPECT_EQ(scores(R"([{"decision_id": "a", "candidate_id": "c", "candidate_value": "1"}])", 1.0, std::nullopt),
              "invalid argument: candidate_value is required");
    // The monotone mode is checked only once the candidate fields pass, and "up" is not a mode
    // name.
    EXPECT_EQ(scores(R"([{"decision_id": "a", "candidate_id": "c", "candidate_value": 1}])", 1.0, "up"),
              "invalid argument: unsupported monotone mode up");

    // Bins [0, 0.2), [0.2, 0.4), ..., [0.8, 1.0]; values outside [0, 1] count in no bin.
    const std::vector<double> p = {0.1, 0.2, 0.3, 1.0, 1.5};
    const std::vector<double> y = {0.0, 1.0, 0.0, 1.0, 1.0};
    // Bin [0, 0.2) holds 0.1 with outcome 0, a gap of 0.1; bin [0.2, 0.4) holds 0.2 and 0.3, mean
    // 0.25 against an outcome mean of 0.5; bin [0.8, 1.0] holds 1.0 with outcome 1, a gap of 0;
    // 1.5 falls in no bin but still counts in the divisor 5.
    EXPECT_DOUBLE_EQ(expected_calibration_error(p, y), 0.1 * (1.0 / 5) + std::fabs(0.25 - 0.5) * (2.0 / 5));
    // Both extremes are written out in full digits, not in exponent notation.
    EXPECT_EQ(plain_decimal_text(1e-7), "0.0000001");
    EXPECT_EQ(plain_decimal_text(1e20), "100000000000000000000");
}

// The report is one JSON object with keys in the order predictions, calibration, benchmark,
// metadata, and candidate_value 1 written as 1.0.
TEST(ChoiceSet, TheReportWritesItsMembersInOrder) {
    const std::string text = choice_set_transformer_report(
        candidates(R"([{"decision_id": "a", "candidate_id": "p", "candidate_value": 1, "nest_id": "n"},
                       {"decision_id": "a", "candidate_id": "q", "candidate_value": 2}])"),
        1.0, std::nullopt, "cpu");
    // p, alone in nest n, gets nested probability 1.0, and q, which has no nest_id, gets null.
    EXPECT_NE(text.find(R"("nested_probability":1.0})"), std::string::npos);
    EXPECT_NE(text.find(R"("nested_probability":null})"), std::string::npos);
    // No candidate is marked chosen here, so calibration and benchmark are both written as empty
    // objects.
    EXPECT_NE(text.find(R"(],"calibration":{},"benchmark":{},"metadata":{"architecture":)"), std::string::npos);
    // rfind from position 0 checks that the report starts with this prefix.
    EXPECT_EQ(text.rfind(R"({"predictions":[{"decision_id":"a","candidate_id":"p","candidate_value":1.0,"utility":)", 0),
              0u);
}

}  // namespace
}  // namespace ferrolinde::neural
