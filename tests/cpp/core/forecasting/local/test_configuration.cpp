/*
 * Tests the classical-model registry. Each ClassicalExpert variant is turned into a forecaster by
 * build_classical_forecaster, and the test pins its name, its refusal to predict while unfitted,
 * its metadata and its parameter refusals. The registry rows are compared with the variant order.
 * Each expert's JSON form, minimum training rows, tie rank and equality are tabulated, including
 * settings whose row count would overflow.
 */
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/configuration.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// The default expert of each variant, by index.
ClassicalExpert expert_at(std::size_t index) {
    // The order must match classical_model_rows(), which the Kalman test compares index by index.
    const ClassicalExpert all[] = {expert::Naive{}, expert::SeasonalNaive{}, expert::WindowAverage{},
                                   expert::SeasonalWindowAverage{}, expert::Theta{}, expert::OptimizedTheta{},
                                   expert::Ets{}, expert::SeasonalEts{}, expert::AutoEts{}, expert::AutoArima{},
                                   expert::LocalLevelKalman{}, expert::Kalman{}, expert::AutoLocalLevelKalman{},
                                   expert::AutoKalman{}};
    return all[index];
}

std::string metadata_of(const ClassicalExpert& expert) {
    // Builds a fresh, unfitted forecaster, so the text shows the configured settings and empty
    // selection fields.
    return json::to_text(build_classical_forecaster(expert)->metadata());
}

TEST(ClassicalRegistry, BuildsEveryRegisteredModelByKey) {
    struct Case {
        ClassicalExpert expert;
        std::string_view name;
    };
    const std::vector<Case> cases = {
        {expert::Naive{}, "naive"},
        {expert::SeasonalNaive{7}, "seasonal_naive"},
        {expert::WindowAverage{3}, "window_average"},
        {expert::SeasonalWindowAverage{7, 2}, "seasonal_window_average"},
        {expert::Theta{2.0, 0.5}, "theta"},
        {expert::OptimizedTheta{std::nullopt}, "optimized_theta"},
        {expert::OptimizedTheta{12}, "optimized_theta"},
        {expert::Ets{0.5, 0.1}, "ets"},
        {expert::SeasonalEts{0.5, 0.1, 0.2, 12}, "ets"},
        {expert::AutoEts{7}, "auto_ets"},
        {expert::AutoArima{3, 1}, "auto_arima"},
    };
    for (const Case& one : cases) {
        const std::unique_ptr<Forecaster> model = build_classical_forecaster(one.expert);
        // SeasonalEts builds a forecaster named "ets", the same name as the non-seasonal variant.
        EXPECT_EQ(model->name(), one.name);
        // Every built model starts unfitted and refuses predict.
        expect_invalid_input([&] { model->predict(3); }, "forecaster must be fitted before predict");
    }
    EXPECT_EQ(metadata_of(expert::Naive{}), R"({"model":"naive"})");
    // A given season length appears with additive seasonality, and the selection fields stay null
    // until fit.
    EXPECT_EQ(metadata_of(expert::OptimizedTheta{12}),
              R"({"model":"optimized_theta","season_length":12,"seasonality":"additive","selected_alpha":null,)"
              R"("selected_theta":null,"validation_scores":[],"validation_window":null})");
    EXPECT_EQ(metadata_of(expert::SeasonalEts{0.5, 0.1, 0.2, 12}),
              R"({"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":0.2,"model":"ets","season_length":12})");
    // The expert carries only max_p and max_d (8 and 2 here); the built forecaster reports max_q
    // as 2.
    EXPECT_EQ(metadata_of(expert::AutoArima{8, 2}),
              R"({"max_d":2,"max_p":8,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]})");
}

TEST(ClassicalRegistry, RefusalsOfTheParameterChecks) {
    struct Case {
        ClassicalExpert expert;
        const char* message;
    };
    // Where a case has several bad settings, the message names the first one checked: season
    // length before window count, and theta before alpha.
    const std::vector<Case> cases = {
        {expert::SeasonalNaive{0}, "season_length must be positive"},
        {expert::WindowAverage{0}, "window_size must be positive"},
        {expert::SeasonalWindowAverage{0, 0}, "season_length must be positive"},
        {expert::SeasonalWindowAverage{7, 0}, "seasonal window_count must be positive"},
        {expert::Theta{0.0, 0.0}, "theta must be a positive finite value with a finite reciprocal"},
        {expert::Theta{2.0, 0.0}, "alpha must be finite and in (0, 1]"},
        {expert::OptimizedTheta{1}, "season_length must be greater than 1 for theta seasonality"},
        {expert::OptimizedTheta{0}, "season_length must be greater than 1 for theta seasonality"},
        {expert::Ets{0.0, 0.1}, "alpha must be finite and in (0, 1]"},
        {expert::Ets{0.5, 1.5}, "beta must be finite and in [0, 1]"},
        {expert::SeasonalEts{0.5, 0.1, 1.5, 12}, "gamma must be finite and in [0, 1]"},
        {expert::SeasonalEts{0.5, 0.1, 0.2, 1}, "ETS season_length must be greater than 1"},
        {expert::SeasonalEts{0.5, 0.1, 0.2, 0}, "ETS season_length must be greater than 1"},
        {expert::AutoEts{1}, "ETS season_length must be greater than 1"},
        {expert::AutoArima{9, 0}, "max_p must be <= 8 for auto_arima"},
        {expert::AutoArima{8, 3}, "max_d must be <= 2 for auto_arima"},
    };
    for (const Case& one : cases) {
        expect_invalid_input([&] { build_classical_forecaster(one.expert); }, one.message);
    }
}

TEST(ClassicalRegistry, TheKalmanRowsBuildTheirFixedSettings) {
    // There are fourteen rows, and each row's key matches the variant that expert_at returns for
    // its index.
    EXPECT_EQ(classical_model_rows().size(), 14u);
    for (std::size_t index = 0; index < classical_model_rows().size(); ++index) {
        EXPECT_EQ(classical_model_rows()[index].key, classical_expert_key(expert_at(index)));
    }
    // The fixed settings are an observation variance of 1.0 and a level process variance of 0.05,
    // plus a trend process variance of 0.005 for the trend model.
    EXPECT_EQ(metadata_of(expert::LocalLevelKalman{}),
              R"({"level_process_variance":0.05,"model":"local_level_kalman","observation_variance":1.0})");
    EXPECT_EQ(metadata_of(expert::Kalman{}),
              R"({"level_process_variance":0.05,"model":"kalman","observation_variance":1.0,)"
              R"("trend_process_variance":0.005})");
    EXPECT_EQ(metadata_of(expert::AutoKalman{}),
              R"({"model":"auto_kalman","selected_params":null,"validation_scores":[],"validation_window":null})");
    EXPECT_EQ(metadata_of(expert::AutoLocalLevelKalman{}),
              R"({"model":"auto_local_level_kalman","selected_params":null,"validation_scores":[],)"
              R"("validation_window":null})");
    for (const ClassicalExpert& expert :
         {ClassicalExpert(expert::LocalLevelKalman{}), ClassicalExpert(expert::Kalman{}),
          ClassicalExpert(expert::AutoLocalLevelKalman{}), ClassicalExpert(expert::AutoKalman{})}) {
        // For all four Kalman variants, the built forecaster's name equals the registry key.
        EXPECT_EQ(build_classical_forecaster(expert)->name(), classical_expert_key(expert));
    }
}

TEST(ClassicalExpert, JsonFormMinimumRowsTieRanksAndEquality) {
    struct Case {
        ClassicalExpert expert;
        const char* json;
        std::optional<std::uint64_t> minimum;
        std::uint32_t tie_rank;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Doubling 2^63 exceeds the uint64 range, so cases built with it expect no minimum and skip
    // the JSON check.
    const std::uint64_t top = std::uint64_t{1} << 63;
    // The minimums follow the settings: the season (7), the window (3), season × count (21), 2 ×
    // season + 1 for OptimizedTheta (25) and AutoEts (15), and 2 × season for SeasonalEts (24).
    // Tie ranks follow the registry order, except that AutoEts takes rank 5 and OptimizedTheta,
    // Ets and SeasonalEts each move up by one.
    const std::vector<Case> cases = {
        {expert::Naive{}, R"({"model":"naive"})", 1, 0},
        {expert::SeasonalNaive{7}, R"({"model":"seasonal_naive","season_length":7})", 7, 1},
        {expert::WindowAverage{3}, R"({"model":"window_average","window_size":3})", 3, 2},
        {expert::SeasonalWindowAverage{7, 3}, R"({"model":"seasonal_window_average","season_length":7,"window_count":3})",
         21, 3},
        {expert::SeasonalWindowAverage{top, 2}, nullptr, std::nullopt, 3},
        {expert::Theta{2.0, nan}, R"({"alpha":null,"model":"theta","theta":2.0})", 2, 4},
        {expert::OptimizedTheta{std::nullopt}, R"({"model":"optimized_theta","season_length":null})", 3, 6},
        {expert::OptimizedTheta{12}, R"({"model":"optimized_theta","season_length":12})", 25, 6},
        {expert::OptimizedTheta{top}, nullptr, std::nullopt, 6},
        {expert::Ets{0.3, 0.1}, R"({"alpha":0.3,"beta":0.1,"model":"ets"})", 2, 7},
        {expert::SeasonalEts{0.5, 0.1, 0.3, 12},
         R"({"alpha":0.5,"beta":0.1,"gamma":0.3,"model":"seasonal_ets","season_length":12})", 24, 8},
        {expert::SeasonalEts{0.5, 0.1, 0.3, top}, nullptr, std::nullopt, 8},
        {expert::AutoEts{7}, R"({"model":"auto_ets","season_length":7})", 15, 5},
        {expert::AutoArima{2, 1}, R"({"max_d":1,"max_p":2,"model":"auto_arima"})", 1, 9},
        {expert::LocalLevelKalman{}, R"({"model":"local_level_kalman"})", 1, 10},
        {expert::Kalman{}, R"({"model":"kalman"})", 2, 11},
        {expert::AutoLocalLevelKalman{}, R"({"model":"auto_local_level_kalman"})", 2, 12},
        {expert::AutoKalman{}, R"({"model":"auto_kalman"})", 3, 13},
    };
    for (const Case& one : cases) {
        if (one.json != nullptr) {
            EXPECT_EQ(json::to_text(classical_expert_json(one.expert)), one.json);
        }
        EXPECT_EQ(classical_expert_min_training_rows(one.expert), one.minimum) << classical_expert_key(one.expert);
        EXPECT_EQ(classical_expert_tie_rank(one.expert), one.tie_rank) << classical_expert_key(one.expert);
    }
    EXPECT_EQ(ClassicalExpert(expert::Theta{2.0, 0.5}), ClassicalExpert(expert::Theta{2.0, 0.5}));
    // A NaN alpha makes a Theta expert unequal even to an identical copy, as floating-point
    // comparison does.
    EXPECT_NE(ClassicalExpert(expert::Theta{2.0, nan}), ClassicalExpert(expert::Theta{2.0, nan}));
    // An absent season length is not equal to a given one.
    EXPECT_NE(ClassicalExpert(expert::OptimizedTheta{std::nullopt}), ClassicalExpert(expert::OptimizedTheta{7}));
    EXPECT_EQ(ClassicalExpert(expert::Kalman{}), ClassicalExpert(expert::Kalman{}));
    EXPECT_NE(ClassicalExpert(expert::Kalman{}), ClassicalExpert(expert::AutoKalman{}));
}

}  // namespace
}  // namespace ferrolinde::core
