/*
 * Tests the ARIMA layer at two levels. fit_arima_series and arima_forecast are checked on single
 * series against closed forms and hand-built recursions, and the stationarity and invertibility
 * predicates against fixed verdicts. ArimaForecaster and AutoARIMAForecaster are checked on panels
 * built by daily_frame. Exact messages pin the order limits, the row-count limits and the order in
 * which refusals are reported. The auto search is checked for the candidate grid it scores and for
 * its tie-breaking, and its selection must reproduce a plain ArimaForecaster refit with the chosen
 * order.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/arima.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::expect_values_near;
using testing::means;
using testing::single;

// Wraps one series in a frame so the row-level fitter can be called directly; the id "s" is the
// one that appears in its error messages.
ArimaSeriesFit fit_series(const std::vector<double>& values, std::uint64_t p, std::uint64_t d, std::uint64_t q) {
    const ForecastFrame frame = single(values);
    return fit_arima_series("s", frame.rows(), p, d, q);
}

// Builds the deterministic recursion y[t] = phi1·y[t-1] + phi2·y[t-2] from two seeds. For example,
// growth(1, 1.5, 1.5, 0, 4) gives 1, 1.5, 2.25, 3.375; it supplies growing inputs for the
// stability guard.
std::vector<double> growth(double first, double second, double phi1, double phi2, std::size_t length) {
    std::vector<double> y = {first, second};
    while (y.size() < length) y.push_back(phi1 * y[y.size() - 1] + phi2 * y[y.size() - 2]);
    return y;
}

// Each call also breaks the later limits, so the message shows that p is checked before d and d
// before q; create reports the same first failure.
TEST(ArimaOrder, LimitsAreCheckedPThenDThenQ) {
    expect_invalid_input([] { validate_arima_order(9, 3, 9); }, "ARIMA p must be <= 8");
    expect_invalid_input([] { validate_arima_order(8, 3, 9); }, "ARIMA d must be <= 2");
    expect_invalid_input([] { validate_arima_order(8, 2, 9); }, "ARIMA q must be <= 8");
    validate_arima_order(8, 2, 8);
    expect_invalid_input([] { ArimaForecaster::create({9, 3, 0}); }, "ARIMA p must be <= 8");
}

TEST(ArimaSeries, ClosedFormsOfTheSimplestOrders) {
    const std::vector<double> y = {3, 1, 4, 1, 5, 9, 2, 6};
    // ARIMA(0,0,0): the mean at every step.
    EXPECT_EQ(arima_forecast(fit_series(y, 0, 0, 0), 3), (std::vector<double>(3, 31.0 / 8.0)));
    // ARIMA(0,1,0): a random walk with the mean difference as drift.
    const double drift = (6.0 - 3.0) / 7.0;
    // The drift is the mean of the seven first differences, which telescopes to (last − first)/7,
    // so each step adds 3/7 to the last value 6.
    expect_values_near(arima_forecast(fit_series(y, 0, 1, 0), 3), {6 + drift, 6 + 2 * drift, 6 + 3 * drift});
    // ARIMA(0,2,0) on 1, 2, 4, 7: second differences 1, 1.
    const ArimaSeriesFit twice = fit_series({1, 2, 4, 7}, 0, 2, 0);
    EXPECT_EQ(twice.intercept, 1.0);
    // The state holds the last level, the last first difference and the last second difference.
    // Forecasting adds 1 to the difference 3 to get 4, 5, 6 and accumulates them from 7 into 11,
    // 16, 22.
    EXPECT_EQ(twice.integration_state, (std::vector<double>{7, 3, 1}));
    EXPECT_EQ(arima_forecast(twice, 3), (std::vector<double>{11, 16, 22}));
    // The second differences equal the intercept exactly, so the level-scale fit reproduces every
    // row, including the first two, which have no differenced counterpart.
    EXPECT_EQ(twice.fitted, (std::vector<double>{1, 2, 4, 7}));
    // One row: ARIMA(0,0,0) forecasts it.
    EXPECT_EQ(arima_forecast(fit_series({4}, 0, 0, 0), 2), (std::vector<double>{4, 4}));
}

// In each case the reported maximum lowers only the order that is too high, to rows − d − 1: 3 − 1
// − 1 = 1 for p and 5 − 0 − 1 = 4 for q, and a single row supports no differencing at all.
TEST(ArimaSeries, SupportedOrders) {
    expect_invalid_input([] { fit_series({1, 2, 3}, 2, 1, 0); },
                         "series s has 3 rows, which cannot support requested ARIMA(2,1,0); maximum supported order "
                         "is ARIMA(1,1,0)");
    expect_invalid_input([] { fit_series({1}, 0, 1, 0); },
                         "series s has 1 rows, which cannot support requested ARIMA(0,1,0); maximum supported order "
                         "is ARIMA(0,0,0)");
    expect_invalid_input([] { fit_series({1, 2, 3, 4, 5}, 0, 0, 5); },
                         "series s has 5 rows, which cannot support requested ARIMA(0,0,5); maximum supported order "
                         "is ARIMA(0,0,4)");
    // An empty row set is refused with the differencing message even at d = 0.
    expect_invalid_input([] { fit_arima_series("e", {}, 0, 0, 0); }, "ARIMA differencing order leaves no observations");
}

TEST(ArimaSeries, PureAutoregressionRecoversItsCoefficients) {
    // Exact AR(2) data with an intercept: the one least-squares pass finds it.
    std::vector<double> y = {1.0, 2.0};
    while (y.size() < 40) y.push_back(0.5 + 0.6 * y[y.size() - 1] - 0.3 * y[y.size() - 2] + std::sin(y.size()));
    // With p = 2 the first two rows serve only as lags, so fitting starts at index 2.
    const ArimaSeriesFit fit = fit_series(y, 2, 0, 0);
    EXPECT_EQ(fit.start, 2u);
    // Rows before start carry a zero residual and a fitted value equal to the observation.
    EXPECT_EQ(fit.residuals[0], 0.0);
    EXPECT_EQ(fit.fitted[1], y[1]);
    // The forecast recursion continues the fitted equation with zero shocks.
    const std::vector<double> forecasts = arima_forecast(fit, 2);
    // Step one uses the last two observations y[39] and y[38]; step two feeds the first forecast
    // back in as its newest lag.
    const double first = fit.intercept + fit.ar_coefficients[0] * y[39] + fit.ar_coefficients[1] * y[38];
    EXPECT_EQ(forecasts[0], first);
    EXPECT_EQ(forecasts[1], fit.intercept + fit.ar_coefficients[0] * first + fit.ar_coefficients[1] * y[39]);
}

TEST(ArimaSeries, MovingAverageFitsRunSixPassesAndForecastFromTheirResiduals) {
    std::vector<double> y;
    for (int t = 0; t < 60; ++t) y.push_back(std::sin(0.7 * t) + 0.3 * std::cos(2.1 * t) + 0.05 * t);
    // For order (1,1,2) on 60 rows, the differenced series and its residuals have 59 entries,
    // while fitted is back on the level scale with one entry per row.
    const ArimaSeriesFit fit = fit_series(y, 1, 1, 2);
    ASSERT_EQ(fit.ma_coefficients.size(), 2u);
    EXPECT_EQ(fit.differenced.size(), 59u);
    EXPECT_EQ(fit.residuals.size(), 59u);
    EXPECT_EQ(fit.fitted.size(), 60u);
    // The level-scale fit of row t is y[t-1] plus the differenced fit of row t-1.
    EXPECT_EQ(fit.fitted[10], y[9] + (fit.differenced[9] - fit.residuals[9]));
    const std::size_t last = fit.differenced.size() - 1;
    // The one-step forecast on the differenced scale combines the intercept, one AR term on the
    // last difference and two MA terms on the last two residuals. Adding the last observation then
    // undifferences it.
    const double step = fit.intercept + fit.ar_coefficients[0] * fit.differenced[last] +
                        fit.ma_coefficients[0] * fit.residuals[last] + fit.ma_coefficients[1] * fit.residuals[last - 1];
    EXPECT_EQ(arima_forecast(fit, 1)[0], step + y.back());
}

// These pin the boundaries. An empty polynomial counts as stationary, while a coefficient of
// exactly 1, or one below 1 by about 1.4e-14, does not. NaN is refused rather than passed.
TEST(StationarityTests, StepDownVerdicts) {
    EXPECT_TRUE(is_stationary_polynomial(std::vector<double>{}));
    EXPECT_TRUE(is_stationary_polynomial(std::vector<double>{0.5}));
    EXPECT_FALSE(is_stationary_polynomial(std::vector<double>{1.0}));
    EXPECT_FALSE(is_stationary_polynomial(std::vector<double>{0.9999999999999858}));
    EXPECT_FALSE(is_stationary_polynomial(std::vector<double>{std::numeric_limits<double>::quiet_NaN()}));
    EXPECT_TRUE(is_invertible_polynomial(std::vector<double>{-0.5}));
    // This is the same pair that ArimaForecaster's fit guard refuses further down.
    EXPECT_FALSE(is_stationary_polynomial(std::vector<double>{2.5, -1.2}));
}

TEST(StationarityTests, AgreeWithTheRootsOfStatsmodels) {
    struct Case {
        std::vector<double> coefficients;
        bool stationary;
        bool invertible;
    };
    const std::vector<Case> cases = {
#include "polynomial_cases.inc"
    };
    // Guards against a near-empty case table before the loop; each failure is tagged with the
    // case's first coefficient.
    ASSERT_GT(cases.size(), 200u);
    for (const Case& one : cases) {
        EXPECT_EQ(is_stationary_polynomial(one.coefficients), one.stationary) << one.coefficients[0];
        EXPECT_EQ(is_invertible_polynomial(one.coefficients), one.invertible) << one.coefficients[0];
    }
}

TEST(ArimaForecaster, ExplosiveFitGuard) {
    // φ = 1.5 is below the trigger: accepted although not stationary.
    ArimaForecaster ar1 = ArimaForecaster::create({1, 0, 0});
    // No exception is thrown for a series growing by a factor of 1.5, so the guard does not reject
    // every non-stationary AR fit.
    ar1.fit(single(growth(1, 1.5, 1.5, 0.0, 12)));
    // φ1 = 2.5, φ2 = -1.2 has a root inside the unit circle.
    ArimaForecaster ar2 = ArimaForecaster::create({2, 0, 0});
    expect_invalid_input([&] { ar2.fit(single(growth(1, 2, 2.5, -1.2, 12))); },
                         "fitted ARIMA(2,0,0) has a non-stationary AR polynomial");
    // Metadata after the refused fit still reports the configured order, with its keys printed in
    // sorted order.
    EXPECT_EQ(json::to_text(ar2.metadata()), R"({"d":0,"model":"arima","p":2,"q":0})");
}

TEST(ArimaForecaster, AShortSeriesNoLongerSwitchesTheGuardOffForTheRest) {
    // The same model object is refitted, so the second panel is judged after a refused first fit.
    ArimaForecaster model = ArimaForecaster::create({1, 0, 0});
    // "a" is explosive (φ = 2.5) with 12 values; "b" has only 2 and cannot be judged.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", growth(1, 2.5, 2.5, 0.0, 12)}, {"b", {1, 2}}})); },
                         "fitted ARIMA(1,0,0) has a non-stationary AR polynomial");
    // Only the short series is explosive (its fit through two points is c = φ = 2.5): accepted, as
    // a panel with a short series always was.
    model.fit(daily_frame({{"a", {1, 2, 1.5, 1.75, 1.6, 1.7}}, {"b", {1, 5}}}));
    // The second panel is accepted even though b's fitted coefficient stays above 1.9 in
    // magnitude.
    ASSERT_NE(model.series_fit("b"), nullptr);
    EXPECT_GT(std::abs(model.series_fit("b")->ar_coefficients[0]), 1.9);
}

TEST(ArimaForecaster, PredictsEverySeriesFromItsLastRow) {
    ArimaForecaster model = ArimaForecaster::create({0, 1, 0});
    // The horizon is checked before the fitted state, so predict(0) on an unfitted model reports
    // the horizon.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(1); }, "forecaster must be fitted before predict");
    model.fit(daily_frame({{"b", {1, 2, 3}}, {"a", {5, 3}}}));
    const ForecastResult result = model.predict(2);
    // Output is ordered by series id, not by frame order. Series a (5, 3, drift −2) gives 1, −1,
    // and then b (1, 2, 3, drift 1) gives 4, 5.
    EXPECT_EQ(means(result), (std::vector<double>{1, -1, 4, 5}));
    EXPECT_EQ(result.predictions()[0].series_id, "a");
    // The first timestamp follows a's own second row, so each series continues from its own end.
    EXPECT_EQ(result.predictions()[0].timestamp, testing::ts(2024, 1, 3));
}

TEST(AutoArima, LimitsAndUnfittedState) {
    // Uses the same p, d, q check order as the plain model, with auto_arima wording.
    expect_invalid_input([] { AutoARIMAForecaster::create(9, 3, 9); }, "max_p must be <= 8 for auto_arima");
    expect_invalid_input([] { AutoARIMAForecaster::create(8, 3, 9); }, "max_d must be <= 2 for auto_arima");
    expect_invalid_input([] { AutoARIMAForecaster::create(8, 2, 9); }, "max_q must be <= 8 for auto_arima");
    const AutoARIMAForecaster model = AutoARIMAForecaster::create(3, 1, 2);
    expect_invalid_input([&] { model.predict(0); }, "forecaster must be fitted before predict");
    // Before fit, the selection is null and the score list is empty; max_q is reported as given.
    EXPECT_EQ(json::to_text(model.metadata()),
              R"({"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]})");
}

// Lists the candidate orders in the order validation_scores reports them, dropping the scores.
std::vector<ArimaOrder> scored_orders(const AutoARIMAForecaster& model) {
    std::vector<ArimaOrder> orders;
    for (const ArimaCandidateScore& score : model.validation_scores()) orders.push_back({score.p, score.d, score.q});
    return orders;
}

TEST(AutoArima, CandidateGridsCollapseOntoWhatTheShortestSeriesSupports) {
    // Two rows: h = 1, T = 1, every order collapses to (0, 0, 0), scored against the training mean.
    AutoARIMAForecaster tiny = AutoARIMAForecaster::create(3, 1, 2);
    // Holdout arithmetic: training means 1 and 2 against held-out values 3 and 6 give errors 2 and
    // 4, squares 4 and 16, and a mean of 10.
    tiny.fit(daily_frame({{"a", {1, 3}}, {"b", {2, 6}}}));
    EXPECT_EQ(scored_orders(tiny), (std::vector<ArimaOrder>{{0, 0, 0}}));
    EXPECT_EQ(tiny.validation_scores()[0].mse, (4.0 + 16.0) / 2.0);
    // Predict uses all rows, giving means (1+3)/2 = 2 and (2+6)/2 = 4.
    EXPECT_EQ(means(tiny.predict(1)), (std::vector<double>{2, 4}));
    EXPECT_EQ(tiny.predict(1).predictions()[0].model, "auto_arima");

    // Four rows with max_d 2: T = 3; d = 0 allows p, q up to 2, d = 1 up to 1, d = 2 only (0, 2, 0).
    AutoARIMAForecaster grid = AutoARIMAForecaster::create(3, 2, 3);
    const std::vector<double> smooth = {1.0, 1.3, 1.2, 1.6};
    // The limits come from the shortest series, a with 4 rows; b's fifth row does not widen the
    // grid.
    grid.fit(daily_frame({{"a", smooth}, {"b", {2.0, 2.4, 2.1, 2.9, 2.7}}}));
    std::vector<ArimaOrder> expected;
    for (std::uint64_t p = 0; p <= 2; ++p) {
        for (std::uint64_t q = 0; q <= 2; ++q) expected.push_back({p, 0, q});
    }
    for (std::uint64_t p = 0; p <= 1; ++p) {
        for (std::uint64_t q = 0; q <= 1; ++q) expected.push_back({p, 1, q});
    }
    expected.push_back({0, 2, 0});
    // Scores are listed by d, then p, then q, for 9 + 4 + 1 = 14 candidates.
    EXPECT_EQ(scored_orders(grid), expected);
}

TEST(AutoArima, EqualScoresKeepTheSmallerPThenDThenQ) {
    // A constant panel is forecast exactly by (0,0,0) and by every order on its zero differences.
    AutoARIMAForecaster model = AutoARIMAForecaster::create(1, 1, 1);
    model.fit(daily_frame({{"a", std::vector<double>(12, 5.0)}, {"b", std::vector<double>(10, -2.0)}}));
    // Every candidate ties at zero error and the smallest order wins; the selected order prints
    // its keys in sorted order.
    EXPECT_EQ(json::to_text(*model.metadata().find("selected_order")), R"({"d":0,"p":0,"q":0})");
    EXPECT_EQ(means(model.predict(1)), (std::vector<double>{5, -2}));
}

TEST(AutoArima, SelectsTheLowestStableScoreAndReportsEveryCandidate) {
    const ForecastFrame frame = testing::synthetic_panel(5, 60);
    AutoARIMAForecaster model = AutoARIMAForecaster::create(2, 1, 1);
    model.fit(frame);
    const std::vector<ArimaCandidateScore>& scores = model.validation_scores();
    // The grid has 3 values of p, 2 of d and 2 of q, giving 12 candidates.
    ASSERT_EQ(scores.size(), 12u);
    const ArimaCandidateScore* best = nullptr;
    for (const ArimaCandidateScore& score : scores) {
        EXPECT_EQ(score.stable, score.ar_stable && score.ma_invertible);
        // The strict < keeps the earliest of equal scores among the stable candidates.
        if (score.stable && (best == nullptr || score.mse < best->mse)) best = &score;
    }
    ASSERT_NE(best, nullptr);
    const json::Value metadata = model.metadata();
    EXPECT_EQ(json::to_text(*metadata.find("selected_order")),
              fmt::format(R"({{"d":{},"p":{},"q":{}}})", best->d, best->p, best->q));
    // A plain refit with the chosen order must give identical forecasts, so the auto model
    // predicts with that order on all rows.
    ArimaForecaster refit = ArimaForecaster::create({best->p, best->d, best->q});
    refit.fit(frame);
    EXPECT_EQ(means(refit.predict(4)), means(model.predict(4)));
    // The refit is refused because b has a single row, and the previous fit's twelve scores stay
    // in place.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {1}}})); },
                         "auto_arima requires at least two rows per series for a real holdout");
    EXPECT_EQ(model.validation_scores().size(), 12u);
}

}  // namespace
}  // namespace ferrolinde::core
