#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/configuration.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

std::string metadata_of(const ClassicalExpert& expert) {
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
        EXPECT_EQ(model->name(), one.name);
        expect_invalid_input([&] { model->predict(3); }, "forecaster must be fitted before predict");
    }
    EXPECT_EQ(metadata_of(expert::Naive{}), R"({"model":"naive"})");
    EXPECT_EQ(metadata_of(expert::OptimizedTheta{12}),
              R"({"model":"optimized_theta","season_length":12,"seasonality":"additive","selected_alpha":null,)"
              R"("selected_theta":null,"validation_scores":[],"validation_window":null})");
    EXPECT_EQ(metadata_of(expert::SeasonalEts{0.5, 0.1, 0.2, 12}),
              R"({"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":0.2,"model":"ets","season_length":12})");
    EXPECT_EQ(metadata_of(expert::AutoArima{8, 2}),
              R"({"max_d":2,"max_p":8,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]})");
}

TEST(ClassicalRegistry, RefusalsOfTheParameterChecks) {
    struct Case {
        ClassicalExpert expert;
        const char* message;
    };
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

TEST(ClassicalRegistry, AFamilyWithoutARowIsRefusedByKey) {
    EXPECT_EQ(classical_expert_key(expert::AutoKalman{}), "auto_kalman");
    EXPECT_EQ(classical_model_rows().size(), 10u);
    expect_invalid_input([] { build_classical_forecaster(expert::Kalman{}); },
                         "no classical model is registered for expert kalman; registered: 'naive', "
                         "'seasonal_naive', 'window_average', 'seasonal_window_average', 'theta', 'optimized_theta', "
                         "'ets', 'seasonal_ets', 'auto_ets', 'auto_arima'");
}

}  // namespace
}  // namespace ferrolinde::core
