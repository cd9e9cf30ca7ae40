/*
 * Tests exponential smoothing. fit_ets_series and ets_forecast are traced by hand on short series
 * for the Holt, damped and additive seasonal forms, and validate_ets_parameters is checked for the
 * order of its refusals. ETSForecaster and AutoEtsForecaster are checked for per-series accessors,
 * metadata, grid sizes and tie-breaking on constant data.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/ets.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::expect_values_near;
using testing::means;
using testing::single;

// Parameters are taken as alpha, beta, gamma, phi, season; a gamma without a season is the
// non-seasonal-with-gamma case the validator refuses.
EtsSeriesState fit_series(const std::vector<double>& values, double alpha, double beta, std::optional<double> gamma,
                          double phi, std::optional<std::uint64_t> season) {
    const ForecastFrame frame = single(values);
    return fit_ets_series("s", frame.rows(), alpha, beta, gamma, phi, season);
}

TEST(EtsSeries, HoltWithoutDamping) {
    // The initial level is y0 = 1 and the trend y1 − y0 = 1. Row 2 fits 2 + 1 = 3 with error 1, so
    // the level becomes 3 + 0.5 × 1 = 3.5 and the trend 0.9 × 1 + 0.1 × (3.5 − 2) = 1.05.
    const EtsSeriesState state = fit_series({1, 2, 4}, 0.5, 0.1, std::nullopt, 1.0, std::nullopt);
    expect_values_near(state.levels, {1, 2, 3.5});
    expect_values_near(state.trends, {1, 1, 1.05});
    EXPECT_EQ(state.fitted_values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(state.residuals, (std::vector<double>{0, 0, 1}));
    // Without a season the seasonal components are zeros, one per row.
    EXPECT_EQ(state.seasonal_components, (std::vector<double>{0, 0, 0}));
    // The h-step forecast adds h trends: 3.5 + 1.05, then 3.5 + 2 × 1.05.
    EXPECT_NEAR(ets_forecast(state, 1), 4.55, 1e-12);
    EXPECT_NEAR(ets_forecast(state, 2), 5.6, 1e-12);
}

TEST(EtsSeries, DampedTrend) {
    const EtsSeriesState state = fit_series({1, 2, 4}, 0.5, 0.1, std::nullopt, 0.8, std::nullopt);
    // Row 1 fits 1 + 0.8 = 1.8, giving level 1.9 and trend 0.8 + 0.1 × (1.9 − 1 − 0.8) = 0.81. Row
    // 2 fits 1.9 + 0.648 = 2.548, giving level 2.548 + 0.5 × 1.452 = 3.274 and trend 0.648 + 0.1 ×
    // 0.726 = 0.7206.
    EXPECT_NEAR(state.final_level, 3.274, 1e-12);
    EXPECT_NEAR(state.final_trend, 0.7206, 1e-12);
    // Damped forecasts add φ·b, then φ²·b: 3.274 + 0.57648, plus a further 0.461184.
    EXPECT_NEAR(ets_forecast(state, 1), 3.85048, 1e-12);
    EXPECT_NEAR(ets_forecast(state, 2), 4.311664, 1e-12);
    // φ within 2^-52 of 1 is no damping.
    const EtsSeriesState almost = fit_series({1, 2, 4}, 0.5, 0.1, std::nullopt, 1.0 - 0x1p-53, std::nullopt);
    // The comparison is exact, so this φ must take the undamped path of h trends.
    EXPECT_EQ(ets_forecast(almost, 3), almost.final_level + 3.0 * almost.final_trend);
}

TEST(EtsSeries, ZeroBetaFreezesOrShrinksTheTrend) {
    // The trend stays at the initial y1 − y0 = 2 whatever the errors.
    const EtsSeriesState frozen = fit_series({1, 3, 4, 9, 2}, 0.5, 0.0, std::nullopt, 1.0, std::nullopt);
    for (double trend : frozen.trends) EXPECT_EQ(trend, 2.0);
    const EtsSeriesState shrinking = fit_series({1, 3, 4, 9, 2}, 0.5, 0.0, std::nullopt, 0.5, std::nullopt);
    // With β = 0 the trend only decays by φ at each row: 2, 1, 0.5, and so on.
    EXPECT_EQ(shrinking.trends, (std::vector<double>{2, 1, 0.5, 0.25, 0.125}));
}

TEST(EtsSeries, AdditiveSeasonality) {
    const EtsSeriesState state = fit_series({1, 3, 2, 4, 3, 5}, 0.5, 0.1, 0.2, 1.0, 2);
    // With m = 2, the level is the first-cycle mean (1 + 3)/2, the trend is the change in cycle
    // means (3 − 2)/2 = 0.5, and the first seasonal is 1 − 2.
    EXPECT_EQ(state.levels[0], 2.0);
    EXPECT_EQ(state.trends[0], 0.5);
    EXPECT_EQ(state.seasonal_components[0], -1.0);
    // Row 1 fits 2 + 0.5 + 1 = 3.5. The error −0.5 moves the level to 2.5 − 0.25 and the trend to
    // 0.5 + 0.1 × (2.25 − 2 − 0.5).
    EXPECT_EQ(state.fitted_values[1], 3.5);
    EXPECT_EQ(state.residuals[1], -0.5);
    EXPECT_EQ(state.levels[1], 2.25);
    EXPECT_NEAR(state.trends[1], 0.475, 1e-15);
    // The component reported for row 1 is the seasonal term that entered its fit.
    EXPECT_EQ(state.seasonal_components[1], 1.0);
    // n = 6, m = 2: step 1 uses the state of position 0.
    const std::vector<double>& seasonal = *state.seasonal_states;
    // Six rows are three whole cycles, so the next step falls on seasonal position 0 again.
    EXPECT_EQ(ets_forecast(state, 1), seasonal[0] + (state.final_level + state.final_trend));
    EXPECT_EQ(ets_forecast(state, 2), seasonal[1] + (state.final_level + 2.0 * state.final_trend));
}

TEST(EtsSeries, RowCountRefusals) {
    // Two rows are the minimum for non-seasonal fitting.
    fit_series({1, 2}, 0.5, 0.1, std::nullopt, 1.0, std::nullopt);
    expect_invalid_input([] { fit_series({1}, 0.5, 0.1, std::nullopt, 1.0, std::nullopt); },
                         "series s requires at least two rows for ETS forecasting");
    // With m = 3, two full cycles need six rows, so five are refused.
    expect_invalid_input([] { fit_series({1, 2, 3, 4, 5}, 0.5, 0.1, 0.1, 1.0, 3); },
                         "series s requires at least two full seasonal cycles for ETS seasonality");
}

TEST(EtsParameters, RefusalsInOrder) {
    struct Case {
        double alpha, beta, phi;
        std::optional<double> gamma;
        std::optional<std::uint64_t> season;
        const char* message;
    };
    // Where a case breaks two rules, the message shows the check order: alpha before beta, beta
    // before phi, gamma's range before the season value, and gamma without a season before the
    // season value.
    const std::vector<Case> cases = {
        {0.0, 1.5, 0.0, std::nullopt, std::nullopt, "alpha must be finite and in (0, 1]"},
        {0.5, 1.5, 0.0, std::nullopt, std::nullopt, "beta must be finite and in [0, 1]"},
        {0.5, -0.1, 1.0, std::nullopt, std::nullopt, "beta must be finite and in [0, 1]"},
        {0.5, 0.1, 0.0, std::nullopt, std::nullopt, "damping_phi must be finite and in (0, 1]"},
        {0.5, 0.1, 1.0, 1.5, 1, "gamma must be finite and in [0, 1]"},
        {0.5, 0.1, 1.0, 0.1, std::nullopt, "ETS gamma requires season_length"},
        {0.5, 0.1, 1.0, 0.1, 1, "ETS season_length must be greater than 1"},
        {0.5, 0.1, 1.0, std::nullopt, 12, "ETS season_length requires gamma"},
        {std::numeric_limits<double>::quiet_NaN(), 0.1, 1.0, std::nullopt, std::nullopt,
         "alpha must be finite and in (0, 1]"},
    };
    for (const Case& one : cases) {
        // The validator takes gamma and season first, then alpha, beta and phi.
        expect_invalid_input([&] { validate_ets_parameters(one.gamma, one.season, one.alpha, one.beta, one.phi); },
                             one.message);
    }
    // Boundary values pass: alpha 1, beta 0 and phi 1, and a beta of −0.0 is treated as zero.
    validate_ets_parameters(0.1, 12, 1.0, 0.0, 1.0);
    validate_ets_parameters(std::nullopt, std::nullopt, 0.5, -0.0, 1.0);
}

TEST(ETSForecaster, DecompositionAccessorsAndMetadata) {
    ETSForecaster model = ETSForecaster::create(0.5, 0.1, std::nullopt, std::nullopt);
    EXPECT_EQ(json::to_text(model.metadata()),
              R"({"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null})");
    // The accessors return null for an unfitted model and for an id that was not fitted.
    EXPECT_EQ(model.level_values("a"), nullptr);
    model.fit(daily_frame({{"a", {1, 2, 4}}, {"b", {5, 4, 3, 2}}}));
    ASSERT_NE(model.level_values("a"), nullptr);
    expect_values_near(*model.level_values("a"), {1, 2, 3.5});
    // Series b has no season yet still gets one seasonal value per row.
    EXPECT_EQ(model.seasonal_values("b")->size(), 4u);
    EXPECT_EQ(model.residuals("c"), nullptr);
    const ForecastResult result = model.predict(2);
    // Series a's first forecast matches the hand trace of the undamped Holt test.
    EXPECT_NEAR(result.predictions()[0].mean, 4.55, 1e-12);
    EXPECT_EQ(result.predictions()[0].model, "ets");
}

TEST(AutoEts, ConstructionChecksInOrder) {
    // Empty grids are reported in the order alpha, beta, gamma, damping phi, before any value is
    // checked.
    expect_invalid_input([] { AutoEtsForecaster::create({}, {}, {}, {}, std::nullopt); },
                         "auto_ets alpha_grid must not be empty");
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {}, {}, {}, std::nullopt); },
                         "auto_ets beta_grid must not be empty");
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {0.1}, {}, {}, std::nullopt); },
                         "auto_ets gamma_grid must not be empty");
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {0.1}, {std::nullopt}, {}, std::nullopt); },
                         "auto_ets damping_phi_grid must not be empty");
    // The 0.0 in the alpha grid is reported before the bad beta 2.0 in the same call.
    expect_invalid_input([] { AutoEtsForecaster::create({0.5, 0.0}, {2.0}, {std::nullopt}, {0.0}, std::nullopt); },
                         "alpha must be finite and in (0, 1]");
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {2.0}, {std::nullopt}, {0.0}, std::nullopt); },
                         "beta must be finite and in [0, 1]");
    // A gamma without a season is reported before the phi of 0.0 in the same call.
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {0.2}, {0.1}, {0.0}, std::nullopt); },
                         "ETS gamma requires season_length");
    expect_invalid_input([] { AutoEtsForecaster::create({0.5}, {0.2}, {std::nullopt}, {0.0}, std::nullopt); },
                         "damping_phi must be finite and in (0, 1]");
    // default_grids validates the season itself, before any fit.
    expect_invalid_input([] { AutoEtsForecaster::default_grids(1); }, "ETS season_length must be greater than 1");
}

TEST(AutoEts, SearchesTheGridsAndLabelsItsRows) {
    AutoEtsForecaster model = AutoEtsForecaster::default_grids(std::nullopt);
    expect_invalid_input([&] { model.predict(0); }, "forecaster must be fitted before predict");
    EXPECT_EQ(json::to_text(model.metadata()),
              R"({"model":"auto_ets","season_length":null,"selected_params":null,"validation_scores":[],)"
              R"("validation_window":null})");
    const ForecastFrame frame = testing::synthetic_panel(4, 30);
    model.fit(frame);
    // The default non-seasonal grid yields 150 candidates; a season of 7 raises this to 900.
    ASSERT_EQ(model.validation_scores().size(), 150u);
    EXPECT_EQ(model.validation_scores()[1].damping_phi, 0.9);
    EXPECT_EQ(model.validation_scores()[5].beta, 0.05);
    const ForecastResult result = model.predict(3);
    EXPECT_EQ(result.predictions()[0].model, "auto_ets");
    const ETSForecaster* selected = model.selected_model();
    ASSERT_NE(selected, nullptr);
    // The selected model predicts exactly what the auto model predicts.
    EXPECT_EQ(means(selected->predict(3)), means(result));
    const json::Value metadata = model.metadata();
    // Thirty rows per series give a validation window of 6.
    EXPECT_EQ(metadata.find("validation_window")->as_unsigned(), 6u);
    EXPECT_EQ(metadata.find("selected_params")->find("alpha")->as_float(), selected->alpha());

    AutoEtsForecaster seasonal = AutoEtsForecaster::default_grids(7);
    seasonal.fit(frame);
    EXPECT_EQ(seasonal.validation_scores().size(), 900u);
}

TEST(AutoEts, EqualScoresKeepTheSmallerAlphaBetaPhiThenGamma) {
    // A constant series scores 0 for every candidate; the grids are given out of order.
    AutoEtsForecaster model = AutoEtsForecaster::create({0.8, 0.3}, {0.4, 0.1}, {0.5, 0.2}, {1.0, 0.9}, 2);
    model.fit(single(std::vector<double>(8, 5.0)));
    const json::Value metadata = model.metadata();
    EXPECT_EQ(json::to_text(*metadata.find("selected_params")),
              R"({"alpha":0.3,"beta":0.1,"damping_phi":0.9,"gamma":0.2})");
    // 2 × 2 × 2 × 2 candidates, all of them scored.
    EXPECT_EQ(metadata.find("validation_scores")->as_array().size(), 16u);
}

}  // namespace
}  // namespace ferrolinde::core
