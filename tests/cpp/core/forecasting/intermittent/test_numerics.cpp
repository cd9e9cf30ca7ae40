/*
 * Tests the free numeric functions behind intermittent demand forecasting: the Croston estimate
 * and forecast, SBA, TSB, ADIDA bucketing, the per-method dispatcher and the series validator. It
 * also covers the one-call intermittent_demand_forecast, which has its own checks and messages,
 * and forecast objective parsing. Expected values are traced by hand on short series. Each refusal
 * table is ordered so that every row passes the checks before its own, which pins the order of the
 * checks through the first message thrown.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/intermittent/numerics.hpp"
#include "core/core_test_helpers.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every method repeats one value over the horizon, so expected outputs are flat vectors.
std::vector<double> flat(std::size_t horizon, double value) { return std::vector<double>(horizon, value); }

// Only alpha, beta and bucket_size are set; every other config field keeps its default.
IntermittentDemandConfig config(double alpha, double beta = 0.2, std::uint64_t bucket_size = 7) {
    IntermittentDemandConfig out;
    out.alpha = alpha;
    out.beta = beta;
    out.bucket_size = bucket_size;
    return out;
}

TEST(IntermittentNumerics, TheWorkedSeriesOfEveryMethod) {
    const std::vector<double> y = {0, 0, 5, 0, 3};
    // z starts at 5, p at 3; the demand 3 comes two periods later: z = 4, p = 2.5.
    EXPECT_EQ(croston_estimate(y, 0.5), 1.6);
    // The forecast repeats the estimate at each of the three steps.
    EXPECT_EQ(croston_forecast(y, 3, 0.5), flat(3, 1.6));
    // SBA multiplies the Croston level by 1 − alpha/2 = 0.75.
    EXPECT_EQ(sba_forecast(y, 2, 0.5), flat(2, 1.6 * 0.75));
    // π: 0, 0, 0.5, 0.25, 0.625; z: 5 then 4.
    EXPECT_EQ(tsb_forecast(y, 2, 0.5, 0.5), flat(2, 2.5));
    // With alpha 0.2 the SBA factor is 1 − 0.1 = 0.9.
    EXPECT_EQ(sba_forecast(std::vector<double>{0, 0, 5, 0, 3}, 1, 0.2)[0], croston_estimate(y, 0.2) * 0.9);
    // One demand: divided by its position counted from 1; a demand first starts at p = 1.
    EXPECT_EQ(croston_forecast(std::vector<double>{0, 0, 6}, 1, 0.3), flat(1, 2.0));
    // A demand at the first index has p = 1, so the level stays 4 despite the zeros after it.
    EXPECT_EQ(croston_forecast(std::vector<double>{4, 0, 0}, 1, 0.3), flat(1, 4.0));
    // alpha 1: the last demand over the periods since the one before it.
    EXPECT_EQ(croston_forecast(std::vector<double>{2, 0, 0, 9, 0, 6}, 1, 1.0), flat(1, 3.0));
    // A lone demand of 8 at position 4 gives 8 / 4 = 2.
    EXPECT_EQ(croston_forecast(std::vector<double>{0, 0, 0, 8}, 1, 1.0), flat(1, 2.0));
    // On an all-zero series every method, Croston included, returns zeros through the dispatcher,
    // while croston_estimate itself refuses such input (see the end of the next test).
    for (IntermittentMethod method : {IntermittentMethod::Zero, IntermittentMethod::Croston, IntermittentMethod::Sba,
                                      IntermittentMethod::Tsb, IntermittentMethod::Adida}) {
        EXPECT_EQ(intermittent_method_forecast(method, std::vector<double>(8, 0.0), 4, config(0.3)), flat(4, 0.0))
            << intermittent_method_name(method);
    }
}

TEST(IntermittentNumerics, AdidaBucketsEndAtTheNewestObservation) {
    // Ten values, buckets of 4: the two oldest are dropped; sums 4 and 8.
    const std::vector<double> y = {100, 100, 1, 0, 3, 0, 0, 8, 0, 0};
    // The bucket sums {4, 8} are smoothed like a demand series, and the level is divided by the
    // bucket size 4 to give a per-period value.
    const double expected = croston_estimate(std::vector<double>{4, 8}, 0.5) / 4.0;
    EXPECT_EQ(adida_forecast(y, 2, 4, 0.5), flat(2, expected));
    // The oldest value 5 is dropped, which leaves one bucket of zeros, so the forecast is 0 and
    // not a refusal.
    EXPECT_EQ(adida_forecast(std::vector<double>{5, 0, 0, 0, 0}, 1, 4, 0.5), flat(1, 0.0));
    // Fewer values than one bucket are refused, and the message gives the count.
    expect_invalid_input([] { adida_forecast(std::vector<double>{1, 2, 3}, 1, 4, 0.5); },
                         "ADIDA requires at least one complete bucket of 4 observations; got 3");
    // The bucket size is checked before the length: the same three values get the bucket message
    // once the size is 0.
    expect_invalid_input([] { adida_forecast(std::vector<double>{1, 2, 3}, 1, 0, 0.5); },
                         "ADIDA bucket_size must be positive");
}

TEST(IntermittentNumerics, ForecasterPathRefusalsInOrder) {
    struct Case {
        std::vector<double> values;
        std::uint64_t horizon;
        double alpha;
        // A nullopt beta skips the beta check entirely, as in the rows from "at least one
        // observation" on.
        std::optional<double> beta;
        std::string message;
    };
    // Order shown: horizon, alpha (NaN and infinity are both refused), beta, non-empty, then one
    // pass per element. That pass stops at index 1 for infinity before reaching −1, and at index 0
    // for −1 before reaching NaN.
    const std::vector<Case> cases = {
        {{}, 0, kNaN, kNaN, "intermittent forecast horizon must be positive"},
        {{}, 1, 0.0, kNaN, "alpha must be in (0, 1]"},
        {{}, 1, 1.5, kNaN, "alpha must be in (0, 1]"},
        {{}, 1, -0.2, 0.2, "alpha must be in (0, 1]"},
        {{}, 1, kNaN, 0.2, "alpha must be in (0, 1]"},
        {{}, 1, kInf, 0.2, "alpha must be in (0, 1]"},
        {{}, 1, 1.0, 0.0, "beta must be in (0, 1]"},
        {{}, 1, 1.0, std::nullopt, "intermittent forecast requires at least one observation"},
        {{1, kInf, -1}, 1, 0.5, std::nullopt, "intermittent observation at index 1 must be finite"},
        {{-1, kNaN}, 1, 0.5, std::nullopt, "intermittent observation at index 0 must be non-negative"},
    };
    for (const Case& one : cases) {
        expect_invalid_input([&] { validate_intermittent_series(one.values, one.horizon, one.alpha, one.beta); },
                             one.message);
    }
    // Every method but zero refuses horizon 0; zero performs no test at all.
    const std::vector<double> y = {1, 0, 2};
    for (IntermittentMethod method :
         {IntermittentMethod::Croston, IntermittentMethod::Sba, IntermittentMethod::Tsb, IntermittentMethod::Adida}) {
        // A bucket size of 2 lets ADIDA's length check pass for three values, so only the horizon
        // can fail.
        expect_invalid_input([&] { intermittent_method_forecast(method, y, 0, config(0.5, 0.5, 2)); },
                             "intermittent forecast horizon must be positive");
    }
    // Zero returns an empty vector for horizon 0 even with a negative value, a NaN value and a NaN
    // alpha.
    EXPECT_TRUE(intermittent_method_forecast(IntermittentMethod::Zero, std::vector<double>{-1, kNaN}, 0, config(kNaN))
                    .empty());
    expect_invalid_input([] { croston_estimate(std::vector<double>{0, 0}, 0.5); },
                         "intermittent forecast requires at least one non-zero observation");
}

TEST(IntermittentNumerics, OneCallForecastHasItsOwnChecksAndTexts) {
    const std::vector<double> y = {0, 0, 5, 0, 3};
    // These are the same results as the separate functions give on the worked series.
    EXPECT_EQ(intermittent_demand_forecast(y, 2, IntermittentMethod::Croston, 0.5, 0.1), flat(2, 1.6));
    EXPECT_EQ(intermittent_demand_forecast(y, 1, IntermittentMethod::Sba, 0.5, 0.1), flat(1, 1.6 * 0.75));
    EXPECT_EQ(intermittent_demand_forecast(y, 3, IntermittentMethod::Tsb, 0.5, 0.5), flat(3, 2.5));
    struct Case {
        std::vector<double> values;
        std::uint64_t horizon;
        IntermittentMethod method;
        double alpha;
        double beta;
        std::string message;
    };
    const auto croston = IntermittentMethod::Croston;
    // Order shown: horizon, alpha, beta for every method, non-empty, a NaN pass over all values, a
    // negative pass, at least one non-zero value, then the horizon size. TSB has its own all-zero
    // message, and a horizon of 2^40 is refused only after the values pass.
    const std::vector<Case> cases = {
        {{1}, 0, croston, 0.5, 0.5, "intermittent demand forecast horizon must be positive"},
        {{1}, 1, croston, 0.0, 0.5, "alpha must be in (0, 1]"},
        // beta is checked for croston and sba too.
        {{1}, 1, croston, 0.5, 2.0, "beta must be in (0, 1]"},
        {{}, 1, IntermittentMethod::Sba, 0.5, 0.5, "intermittent demand forecast requires at least one observation"},
        // The NaN pass runs over all values before the negative pass.
        {{-1, kNaN}, 1, croston, 0.5, 0.5, "intermittent demand observation at index 1 must be finite"},
        {{1, -2, -1}, 1, croston, 0.5, 0.5, "intermittent demand observation at index 1 must be non-negative"},
        {{0, 0}, 1, croston, 0.5, 0.5, "intermittent demand forecast requires at least one non-zero observation"},
        {{0, 0}, 1, IntermittentMethod::Sba, 0.5, 0.5,
         "intermittent demand forecast requires at least one non-zero observation"},
        {{0, 0}, 1, IntermittentMethod::Tsb, 0.5, 0.5, "TSB forecast requires at least one non-zero observation"},
        {{1}, std::uint64_t{1} << 40, croston, 0.5, 0.5, "forecast horizon is too large"},
    };
    for (const Case& one : cases) {
        expect_invalid_input(
            [&] { intermittent_demand_forecast(one.values, one.horizon, one.method, one.alpha, one.beta); },
            one.message);
    }
}

TEST(ForecastObjective, ParsesItsSpellingsExactly) {
    EXPECT_EQ(parse_forecast_objective("rmse"), ForecastObjective::Rmse);
    EXPECT_EQ(parse_forecast_objective("wape"), ForecastObjective::Wape);
    // All three spellings parse to the combined objective, but its name is always printed with an
    // underscore.
    for (const char* text : {"rmse_wape", "rmse+wape", "rmse-wape"}) {
        EXPECT_EQ(parse_forecast_objective(text), ForecastObjective::RmseWape);
    }
    EXPECT_EQ(forecast_objective_name(ForecastObjective::RmseWape), "rmse_wape");
    // Parsing is case and whitespace sensitive, the empty string is refused too, and the message
    // repeats the given text.
    for (const char* text : {"RMSE", " rmse", "rmse wape", ""}) {
        expect_invalid_input([&] { parse_forecast_objective(text); },
                             std::string("unknown forecast objective ") + text +
                                 "; expected 'rmse', 'wape', or 'rmse_wape'");
    }
}

}  // namespace
}  // namespace ferrolinde::core
