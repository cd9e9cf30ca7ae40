/*
 * Tests forecasting on a fitted LSTTN forecaster. A suite fixture fits one shared model on a
 * 3-node frame whose owner mask keeps nodes 0 and 2. The tests then check several things against
 * it: the first forecast block, that longer forecasts extend shorter ones, the owned and median
 * views, in-sample one-step fits, the score, and the guards on horizon and stored state. Tests
 * that need a changed model copy the shared one before editing it. A free-standing test covers the
 * time-of-day wraparound helper.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/forecast_window.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// Fixture that fits the model once per suite, since fitting costs far more than the predictions
// each test makes.
class LsttnPredict : public ::testing::Test {
protected:
    // Runs once before the first test, so every test sees the same fitted parameters and history.
    static void SetUpTestSuite() {
        model_ = new PaperGraphTransformerForecaster(
            PaperGraphTransformerForecaster::create(lsttn_test::small_config(GraphTransformerProfile::EfficientHighOrder)));
        auto parts = lsttn_test::frame_parts(12, 3, 2);
        // Marks nodes 0 and 2 as owned, so predict_owned later keeps only those two columns.
        parts.owner_mask = std::vector<bool>{true, false, true};
        model_->fit(geo_st::GraphTemporalFrame::create(parts));
    }
    static void TearDownTestSuite() { delete model_; }
    // Shared by all tests; tests that mutate state copy *model_ first so later tests still see the
    // fitted original.
    static PaperGraphTransformerForecaster* model_;
};

PaperGraphTransformerForecaster* LsttnPredict::model_ = nullptr;

// The zero-horizon refusal comes before the fit check, on both an unfitted and a fitted model; a
// positive horizon on the unfitted model then hits the fit check, as do historical_fits and
// memory_telemetry.
TEST_F(LsttnPredict, HorizonIsCheckedBeforeTheFit) {
    const PaperGraphTransformerForecaster fresh =
        PaperGraphTransformerForecaster::create(lsttn_test::small_config(GraphTransformerProfile::EfficientHighOrder));
    EXPECT_EQ(error_text([&] { fresh.predict(0); }), invalid_frame("prediction horizon must be positive"));
    EXPECT_EQ(error_text([&] { fresh.predict(3); }), "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { fresh.historical_fits(); }), "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { fresh.memory_telemetry(); }), "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { model_->predict(0); }), invalid_frame("prediction horizon must be positive"));
}

// The first block is the last window's block added to the last history row, de-normalised.
TEST_F(LsttnPredict, FirstBlockFromTheLastWindow) {
    const PaperGraphTransformerForecaster& model = *model_;
    // The window is the last 3 history rows, matching the 3-row offset that historical_fits also
    // starts from.
    const std::size_t start = model.history.size() - 3;
    // Calls the window forecaster directly with the model's own state, profile, adjacency and
    // backend, so its raw block is what predict must turn into values.
    const geo_st::Rows block = lsttn_forecast_windows(*model.trainable_state, model.config.profile,
                                                      std::span(model.history).subspan(start), 3, *model.adjacency,
                                                      start, model.config.backend, std::nullopt);
    const geo_st::Rows forecast = model.predict(2);
    for (std::size_t step = 0; step < 2; ++step) {
        for (std::size_t node = 0; node < 3; ++node) {
            // The block is a normalised change from the last row; for example, a block value of
            // 0.5 on a last row of 1.0 with scale 2 and mean 10 gives (0.5 + 1.0) × 2 + 10 = 13.
            EXPECT_EQ(forecast[step][node],
                      (block[step][node] + model.history.back()[node]) * model.target_scale + model.target_mean);
        }
    }
}

// Forecasting is deterministic, so the one-step forecast equals the first step of the five-step
// one.
TEST_F(LsttnPredict, LongerForecastsExtendShorterOnes) {
    const geo_st::Rows five = model_->predict(5);
    const geo_st::Rows one = model_->predict(1);
    EXPECT_EQ(one[0], five[0]);
    // The median view returns exactly the point forecast.
    EXPECT_EQ(model_->predict_median(5), five);
    const geo_st::Rows owned = model_->predict_owned(5);
    // Each owned row holds columns 0 and 2 of the full forecast, in that order, following the
    // owner mask set in the fixture.
    for (std::size_t step = 0; step < 5; ++step) {
        EXPECT_EQ(owned[step], (std::vector<double>{five[step][0], five[step][2]}));
    }
}

TEST_F(LsttnPredict, HistoricalFitsAreOneStepForecasts) {
    // The fits start at history row 3, the first row with 3 earlier rows behind it, and there is
    // one row per later history row.
    const auto [start, rows] = model_->historical_fits();
    EXPECT_EQ(start, 3u);
    ASSERT_EQ(rows.size(), model_->history.size() - 3);
    // Row k is predict(1) of the model whose history ends just before history row 3 + k.
    PaperGraphTransformerForecaster truncated = *model_;
    // Keeping 3 + 4 rows makes the next forecast target history row 7, which is fit row 4.
    truncated.history.resize(3 + 4);
    EXPECT_EQ(truncated.predict(1)[0], rows[4]);
    // With exactly 3 rows nothing is left to fit, so the result is empty but still reports start
    // 3.
    truncated.history.resize(3);
    const auto exact = truncated.historical_fits();
    EXPECT_EQ(exact.first, 3u);
    EXPECT_TRUE(exact.second.empty());
}

// The score is the RMSE of the last 2-step forecast against the actuals: the errors 3 and −4 over
// the 2 × 3 cells give sqrt((9 + 16) / 6).
TEST_F(LsttnPredict, Score) {
    const geo_st::Rows forecast = model_->predict(2);
    geo_st::Rows actual = forecast;
    actual[0][0] += 3.0;
    actual[1][2] -= 4.0;
    EXPECT_NEAR(model_->score(actual), std::sqrt(25.0 / 6.0), 1e-12);
    // An empty actual horizon is refused rather than scored as zero error.
    EXPECT_EQ(error_text([&] { model_->score({}); }), invalid_frame("actual horizon cannot be empty"));
    // A 2-wide row against the 3-node forecast is refused on width.
    EXPECT_EQ(error_text([&] { model_->score({{1.0, 2.0}}); }),
              invalid_frame("prediction and actual rows must have the same width"));
}

// Each case edits a copy of the fitted model, so the shared fixture is left intact for the other
// tests.
TEST_F(LsttnPredict, StoredModelGuards) {
    PaperGraphTransformerForecaster zero_horizon = *model_;
    zero_horizon.horizon = 0;
    // Both the model's horizon and the state's horizon count are zeroed, so the stored-state
    // check, not the argument check, is what refuses.
    zero_horizon.trainable_state->horizons = 0;
    EXPECT_EQ(error_text([&] { zero_horizon.predict(3); }), invalid_frame("invalid LSTTN state: horizon must be positive"));
    PaperGraphTransformerForecaster short_history = *model_;
    // Two rows is below the more-than-2-rows rule the state check enforces.
    short_history.history.resize(2);
    EXPECT_EQ(error_text([&] { short_history.predict(3); }),
              invalid_frame("invalid LSTTN state: history must hold more than 2 rows"));
    PaperGraphTransformerForecaster no_mask = *model_;
    // Dropping one entry leaves the mask shorter than the node count, which predict_owned treats
    // as missing.
    no_mask.owner_mask.pop_back();
    EXPECT_EQ(error_text([&] { no_mask.predict_owned(1); }),
              invalid_frame("artifact is missing the required owner mask; refit this model"));
    // A horizon of 2^40 steps is refused outright instead of allocating the rows.
    EXPECT_EQ(error_text([&] { model_->predict(std::uint64_t{1} << 40); }), invalid_frame("prediction horizon is too large"));
}

TEST(LsttnPredictTime, TimeOfDayWrapsIntoTheUnitInterval) {
    EXPECT_NEAR(advance_time_of_day(0.99, 1.0 / 24.0), 0.99 + 1.0 / 24.0 - 1.0, 1e-15);
    EXPECT_EQ(advance_time_of_day(0.25, 0.25), 0.5);
    EXPECT_NEAR(advance_time_of_day(-0.3, 0.1), 0.8, 1e-15);
}

}  // namespace
