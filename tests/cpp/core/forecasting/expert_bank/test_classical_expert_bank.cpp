/*
 * Tests for the classical expert bank and its AutoStatsBank wrapper. Fit picks a holdout length
 * from the shortest series or the validation window, then scores each expert that can train on the
 * rows before the holdout. It ranks the scores by loss, then by expert rank, then by bank order,
 * and refits the top expert on the full history for predict. The tests cover the holdout rule, the
 * ranking order for NaN, infinite and signed-zero losses, and creation refusals and their order.
 * They also cover the default expert lists, closed-form MSE and sMAPE/MASE scores, frame refusals,
 * that a failed fit keeps the earlier state, and the metadata.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/expert_bank/autostats_bank.hpp"
#include "core/forecasting/expert_bank/classical_expert_bank.hpp"
#include "core/forecasting/local/local_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::means;
using testing::single;

// Returns 1..length, so ramp(3) is {1, 2, 3}.
std::vector<double> ramp(std::size_t length) {
    std::vector<double> values;
    for (std::size_t index = 0; index < length; ++index) values.push_back(static_cast<double>(index + 1));
    return values;
}

struct HoldoutCase {
    std::uint64_t shortest;
    std::optional<std::uint64_t> window;
    std::uint64_t expected;
};

// The cases fit this rule: without a window, the holdout is the shortest history divided by 5 and
// floored, at least 1 and at most 8. So 9 gives 1, 10 gives 2, 39 gives 7, and 1000 gives 8. A
// window is used as given when it is smaller than the shortest history. A history of one row, or a
// window not smaller than the history, is refused.
TEST(ClassicalHoldoutLength, ChosenFromTheShortestHistoryOrTheWindow) {
    const std::vector<HoldoutCase> cases = {
        {2, std::nullopt, 1}, {4, std::nullopt, 1}, {5, std::nullopt, 1},  {9, std::nullopt, 1},
        {10, std::nullopt, 2}, {39, std::nullopt, 7}, {40, std::nullopt, 8}, {1000, std::nullopt, 8},
        {5, 4, 4},             {1000, 30, 30},
    };
    for (const HoldoutCase& c : cases) {
        EXPECT_EQ(classical_holdout_length(c.shortest, c.window), c.expected) << c.shortest;
    }
    expect_invalid_input([] { classical_holdout_length(1, std::nullopt); },
                         "classical expert bank requires at least two rows per series for a real holdout");
    expect_invalid_input([] { classical_holdout_length(1, 1); },
                         "classical expert validation_window must be smaller than every series history; minimum "
                         "history is 1, got 1");
    expect_invalid_input([] { classical_holdout_length(6, 6); },
                         "classical expert validation_window must be smaller than every series history; minimum "
                         "history is 6, got 6");
}

// Fills mse 0 and one validation row, so only the expert and the loss vary between scores. The
// field order is expert, mse, validation_loss, validation_rows.
ExpertValidationScore scored(ClassicalExpert expert, double loss) { return {expert, 0.0, loss, 1}; }

TEST(ExpertRanking, PrecedenceTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bank order in, expected ranking out (indices into the bank order).
    std::vector<ExpertValidationScore> scores = {
        scored(expert::Naive{}, nan),                     // 0: positive NaN, after +inf
        scored(expert::OptimizedTheta{std::nullopt}, 1.0),  // 1: tie rank 6
        scored(expert::AutoEts{7}, 1.0),                  // 2: tie rank 5, beats optimized_theta
        scored(expert::Theta{2.0, 0.5}, 1.0),             // 3: tie rank 4
        scored(expert::WindowAverage{7}, 2.0),            // 4: same key and loss as 5: bank order
        scored(expert::WindowAverage{3}, 2.0),            // 5
        scored(expert::Kalman{}, inf),                    // 6
        scored(expert::AutoKalman{}, -std::copysign(nan, 1.0)),  // 7: negative NaN, first
        scored(expert::SeasonalNaive{7}, -inf),           // 8
        scored(expert::Ets{0.3, 0.1}, -0.0),              // 9: -0 before +0
        scored(expert::Naive{}, 0.0),                     // 10
    };
    // A copy in bank order, so the expected ranking can refer to the original indices.
    const std::vector<ExpertValidationScore> bank = scores;
    sort_expert_validation_scores(scores);
    const std::vector<std::size_t> expected = {7, 8, 9, 10, 3, 2, 1, 4, 5, 6, 0};
    ASSERT_EQ(scores.size(), expected.size());
    for (std::size_t rank = 0; rank < expected.size(); ++rank) {
        EXPECT_EQ(scores[rank].expert, bank[expected[rank]].expert) << rank;
        // The sign of each loss is compared too, so a -0 or a negative NaN that lands in the wrong
        // place is caught even where the experts alone would match.
        EXPECT_EQ(std::signbit(scores[rank].validation_loss), std::signbit(bank[expected[rank]].validation_loss))
            << rank;
    }
}

TEST(ExpertRanking, EqualLossAndRankFallsBackToKeyBytes) {
    // local_level_kalman (10) and kalman (11) differ by rank; two of one rank cannot differ by key,
    // so the key order shows between equal ranks only through bank order being kept.
    EXPECT_TRUE(expert_score_before(scored(expert::LocalLevelKalman{}, 1.0), scored(expert::Kalman{}, 1.0)));
    EXPECT_FALSE(expert_score_before(scored(expert::Kalman{}, 1.0), scored(expert::LocalLevelKalman{}, 1.0)));
    // Identical scores are not "before" each other, so the order is strict.
    EXPECT_FALSE(expert_score_before(scored(expert::Naive{}, 1.0), scored(expert::Naive{}, 1.0)));
}

TEST(ClassicalExpertBankCreate, RefusalsInOrder) {
    using Experts = std::vector<ClassicalExpert>;
    // The empty-bank case also passes window 0 and seasonality 0, showing that the empty-list
    // check comes first.
    const auto mse = ValidationObjective::mean_squared_error();
    expect_invalid_input([&] { ClassicalExpertBank::create({}, 0, ValidationObjective::smape_mase_average(0)); },
                         "classical expert bank requires at least one expert");
    expect_invalid_input(
        [&] { ClassicalExpertBank::create(Experts{expert::Naive{}}, 0, ValidationObjective::smape_mase_average(0)); },
        "validation_window must be positive when provided");
    // Window 3 is valid here, so the objective's seasonality is what is refused.
    expect_invalid_input(
        [&] { ClassicalExpertBank::create(Experts{expert::Naive{}}, 3, ValidationObjective::smape_mase_average(0)); },
        "smape_mase_average seasonality must be positive");
    expect_invalid_input(
        [&] {
            // A duplicate is reported at the index of its second occurrence.
            ClassicalExpertBank::create(Experts{expert::Naive{}, expert::Theta{2.0, 0.5}, expert::Theta{2.0, 0.5}},
                                        std::nullopt, mse);
        },
        "classical expert bank contains duplicate expert theta at index 2");
    expect_invalid_input(
        [&] {
            // Parameter validity is checked before duplicates: index 1 is reported as invalid
            // rather than index 2 as a duplicate.
            ClassicalExpertBank::create(
                Experts{expert::Naive{}, expert::SeasonalNaive{0}, expert::SeasonalNaive{0}}, std::nullopt, mse);
        },
        "classical expert seasonal_naive at index 1 is invalid: invalid input: season_length must be positive");
    // Distinct parameters are distinct experts; an absent season length differs from a present one.
    EXPECT_NO_THROW(ClassicalExpertBank::create(
        Experts{expert::Theta{2.0, 0.5}, expert::Theta{2.0, 0.2}, expert::OptimizedTheta{std::nullopt},
                expert::OptimizedTheta{7}},
        std::nullopt, mse));
}

TEST(DefaultClassicalExperts, ThirteenOrTwenty) {
    // Seasonality 0 or 1 gives the 13 non-seasonal experts. A larger seasonality appends 7
    // seasonal experts at indices 13 to 19.
    EXPECT_EQ(default_classical_expert_list(0).size(), 13U);
    EXPECT_EQ(default_classical_expert_list(1).size(), 13U);
    const std::vector<ClassicalExpert> twelve = default_classical_expert_list(12);
    ASSERT_EQ(twelve.size(), 20U);
    EXPECT_EQ(twelve[13], ClassicalExpert(expert::SeasonalNaive{12}));
    EXPECT_EQ(twelve[14], ClassicalExpert(expert::SeasonalWindowAverage{12, 3}));
    EXPECT_EQ(twelve[15], ClassicalExpert(expert::OptimizedTheta{12}));
    EXPECT_EQ(twelve[18], ClassicalExpert(expert::SeasonalEts{0.5, 0.1, 0.3, 12}));
    EXPECT_EQ(twelve[19], ClassicalExpert(expert::AutoEts{12}));
    // Each default list passes the creation checks, so it holds no duplicate and no invalid
    // expert.
    for (std::uint64_t s : {0ULL, 1ULL, 7ULL, 12ULL}) {
        EXPECT_NO_THROW(
            ClassicalExpertBank::create(default_classical_expert_list(s), std::nullopt,
                                        ValidationObjective::mean_squared_error()))
            << s;
    }
}

ClassicalExpertBank naive_and_window_bank(ValidationObjective objective = ValidationObjective::mean_squared_error()) {
    // The window average is listed first in the bank, so any test where naive wins shows the
    // ranking reordering the bank.
    return ClassicalExpertBank::create({expert::WindowAverage{3}, expert::Naive{}}, std::nullopt, objective);
}

TEST(ClassicalExpertBankFit, ScoresByClosedFormAndRefitsTheBest) {
    // 1..10: holdout 2 rows (9, 10) after training 1..8. Naive forecasts 8: errors -1, -2, mse 2.5;
    // the 3-window average forecasts 7: errors -2, -3, mse 6.5.
    ClassicalExpertBank bank = naive_and_window_bank();
    bank.fit(single(ramp(10)));
    ASSERT_EQ(bank.validation_scores().size(), 2U);
    // Naive ranks first although it is second in the bank. Under MSE, mse and validation_loss are
    // equal, and 2 is the number of holdout rows.
    EXPECT_EQ(bank.validation_scores()[0], (ExpertValidationScore{expert::Naive{}, 2.5, 2.5, 2}));
    EXPECT_EQ(bank.validation_scores()[1], (ExpertValidationScore{expert::WindowAverage{3}, 6.5, 6.5, 2}));
    EXPECT_EQ(bank.selected_expert(), ClassicalExpert(expert::Naive{}));
    const ForecastResult result = bank.predict(3);
    // The refit on the full 1..10 makes naive forecast the last value, 10, for each step.
    EXPECT_EQ(means(result), (std::vector<double>{10.0, 10.0, 10.0}));
    for (const ForecastPrediction& p : result.predictions()) EXPECT_EQ(p.model, "classical_expert_bank");
    EXPECT_TRUE(result.intervals().empty());
}

TEST(ClassicalExpertBankFit, SmapeMaseAverageClosedForm) {
    // Training 1..8 with seasonality 1: the MASE scale is 1. Naive: sMAPE of (8 vs 9, 8 vs 10) and
    // MAE 1.5; the window average: (7 vs 9, 7 vs 10) and MAE 2.5.
    ClassicalExpertBank bank = naive_and_window_bank(ValidationObjective::smape_mase_average(1));
    bank.fit(single(ramp(10)));
    // Each row's sMAPE is 2|error| / (actual + forecast). For example, 8 against 9 gives 2/17.
    const double naive_smape = (2.0 * 1.0 / 17.0 + 2.0 * 2.0 / 18.0) / 2.0;
    const double window_smape = (2.0 * 2.0 / 16.0 + 2.0 * 3.0 / 17.0) / 2.0;
    ASSERT_EQ(bank.validation_scores().size(), 2U);
    // The loss is the mean of sMAPE and MASE. With a MASE scale of 1, MASE is the MAE: 1.5 for
    // naive.
    EXPECT_DOUBLE_EQ(bank.validation_scores()[0].validation_loss, 0.5 * (naive_smape + 1.5));
    EXPECT_DOUBLE_EQ(bank.validation_scores()[1].validation_loss, 0.5 * (window_smape + 2.5));
    // mse is still recorded under this objective: errors -1 and -2 give 2.5.
    EXPECT_EQ(bank.validation_scores()[0].mse, 2.5);

    // Constant training series have MASE scale zero; training no longer than the seasonality has
    // none: every expert fails its scoring.
    const std::string none = "no classical expert has enough training history for an honest validation score";
    // The holdout is the last two rows, 6 and 7, leaving eight 5s for training. Their one-step
    // differences are all zero.
    expect_invalid_input([&] { bank.fit(single({5, 5, 5, 5, 5, 5, 5, 5, 6, 7})); }, none);
    ClassicalExpertBank seasonal = naive_and_window_bank(ValidationObjective::smape_mase_average(20));
    // Seasonality 20 exceeds the 8 training rows.
    expect_invalid_input([&] { seasonal.fit(single(ramp(10))); }, none);
}

TEST(ClassicalExpertBankFit, OnlyExpertsTrainableOnTheShortestSeriesTakePart) {
    // Shortest series 3 rows, window 2: one training row, so only minimum-1 experts are eligible.
    ClassicalExpertBank bank = ClassicalExpertBank::create(
        {expert::Theta{2.0, 0.5}, expert::WindowAverage{1}, expert::SeasonalWindowAverage{1, 1}, expert::Naive{}}, 2,
        ValidationObjective::mean_squared_error());
    // With a holdout of 2, series a trains on 1 row and series b on 6. Two validation rows for
    // each of the two series give 4.
    bank.fit(daily_frame({{"a", {1, 2, 3}}, {"b", ramp(8)}}));
    ASSERT_EQ(bank.validation_scores().size(), 3U);
    for (const ExpertValidationScore& score : bank.validation_scores()) {
        EXPECT_NE(classical_expert_key(score.expert), "theta");
        EXPECT_EQ(score.validation_rows, 4U);
    }

    ClassicalExpertBank theta_only =
        ClassicalExpertBank::create({expert::Theta{2.0, 0.5}}, 2, ValidationObjective::mean_squared_error());
    expect_invalid_input([&] { theta_only.fit(single({1, 2, 3})); },
                         "no classical expert has enough training history for an honest validation score");
}

TEST(ClassicalExpertBankFit, FrameRefusals) {
    ClassicalExpertBank bank = naive_and_window_bank();
    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    // The frame refusals name the bank in their messages.
    expect_invalid_input([&] { bank.fit(daily_frame({{"s", {1, 2, std::nan(""), 4}}}, missing)); },
                         "classical_expert_bank requires observed finite targets; drop missing target rows or use a "
                         "model that supports allow_missing_targets");
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    expect_invalid_input([&] { bank.fit(daily_frame({{"s", ramp(6)}}, irregular)); },
                         "classical_expert_bank requires a regular ForecastFrame; use a regularized frame or a model "
                         "that supports irregular history");
    // Series b has only one row, which is below the two rows a holdout needs.
    expect_invalid_input([&] { bank.fit(daily_frame({{"a", ramp(6)}, {"b", {1}}})); },
                         "classical expert bank requires at least two rows per series for a real holdout");
}

TEST(ClassicalExpertBankFit, FailedFitKeepsTheEarlierState) {
    ClassicalExpertBank bank = naive_and_window_bank();
    const std::string before_fit = json::to_text(bank.metadata());
    EXPECT_NE(before_fit.find("\"selected_expert\":null"), std::string::npos);
    EXPECT_NE(before_fit.find("\"validation_scores\":[]"), std::string::npos);
    // The horizon check runs before the fitted check.
    expect_invalid_input([&] { bank.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { bank.predict(1); }, "forecaster must be fitted before predict");

    bank.fit(single(ramp(10)));
    const std::vector<double> fitted = means(bank.predict(2));
    const std::string fitted_metadata = json::to_text(bank.metadata());
    // The refused fit leaves the earlier predictions and metadata exactly as they were.
    expect_invalid_input([&] { bank.fit(single({4})); },
                         "classical expert bank requires at least two rows per series for a real holdout");
    EXPECT_EQ(means(bank.predict(2)), fitted);
    EXPECT_EQ(json::to_text(bank.metadata()), fitted_metadata);

    // A clone keeps the fitted expert and is independent of the original.
    std::unique_ptr<Forecaster> copy = bank.clone();
    // Four constant rows give a holdout of 1 and three training rows of 3. Whichever expert wins
    // then forecasts 3.
    copy->fit(single({3, 3, 3, 3}));
    EXPECT_EQ(means(bank.predict(2)), fitted);
    EXPECT_EQ(means(copy->predict(2)), (std::vector<double>{3.0, 3.0}));
}

TEST(ClassicalExpertBankMetadata, ListsExpertsObjectiveAndScores) {
    ClassicalExpertBank bank = ClassicalExpertBank::create({expert::Naive{}, expert::OptimizedTheta{std::nullopt}}, 2,
                                                           ValidationObjective::smape_mase_average(3));
    // Keys are written in sorted order. An absent season length is written as null rather than
    // left out.
    EXPECT_EQ(json::to_text(bank.metadata()),
              "{\"experts\":[{\"model\":\"naive\"},{\"model\":\"optimized_theta\",\"season_length\":null}],"
              "\"model\":\"classical_expert_bank\",\"selected_expert\":null,\"validation_objective\":"
              "\"smape_mase_average\",\"validation_scores\":[],\"validation_window\":2}");
}

TEST(AutoStatsBank, OwnNameOnChecksAndPredictions) {
    // Season length 7 gives the 20-expert default list, and 1 gives 13.
    AutoStatsBank stats = default_classical_experts(7, std::nullopt, ValidationObjective::mean_squared_error());
    EXPECT_EQ(stats.bank().experts().size(), 20U);
    EXPECT_EQ(default_classical_experts(1, std::nullopt, ValidationObjective::mean_squared_error()).bank().experts().size(),
              13U);
    expect_invalid_input([] { default_classical_experts(3, 0, ValidationObjective::mean_squared_error()); },
                         "validation_window must be positive when provided");
    expect_invalid_input([&] { stats.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { stats.predict(2); }, "forecaster must be fitted before predict");
    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    // The wrapper reports refusals under its own name, not the inner bank's.
    expect_invalid_input([&] { stats.fit(daily_frame({{"s", {1, 2, std::nan(""), 4}}}, missing)); },
                         "autostats_bank requires observed finite targets; drop missing target rows or use a model "
                         "that supports allow_missing_targets");
    const std::string unfitted = json::to_text(stats.metadata());
    // The nested classical_bank object sorts first, and the wrapper's own fields follow it.
    EXPECT_EQ(unfitted.rfind("{\"classical_bank\":{", 0), 0U);
    EXPECT_NE(unfitted.find("\"model\":\"autostats_bank\",\"season_length\":7,\"selected_expert\":null}"),
              std::string::npos);

    stats.fit(testing::synthetic_panel(2, 42));
    const ForecastResult result = stats.predict(3);
    // 2 series × 3 steps gives 6 predictions.
    EXPECT_EQ(result.predictions().size(), 6U);
    for (const ForecastPrediction& p : result.predictions()) EXPECT_EQ(p.model, "autostats_bank");
    ASSERT_TRUE(stats.bank().selected_expert().has_value());
    // The selected expert is the top-ranked score.
    EXPECT_EQ(stats.bank().validation_scores().front().expert, *stats.bank().selected_expert());
}

}  // namespace
}  // namespace ferrolinde::core
