/*
 * Tests the forecast competition metrics, with worked numbers for the sMAPE, MASE and OWA values
 * and tables of invalid inputs with their messages. The tests also cover the RMSSE scale, ordered
 * non-negative weights built from raw id and weight pairs, and aggregate WRMSSE, which weights
 * each hierarchy level equally.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/metrics/competition.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Series = std::vector<std::vector<double>>;

TEST(CompetitionMetrics, SmapeMaseAndOwa) {
    // Training series pooled with m = 1: |2-1| + |4-2| + |3-5| over 3 differences = 5/3.
    const Series training{{1, 2, 4}, {5, 3}, {9}};
    const std::vector<double> actual{1, 0, 2};
    const std::vector<double> forecast{3, 0, 2};
    // The MASE numerator is the mean absolute error, (2 + 0 + 0) / 3 = 2/3.
    const auto metrics = competition_forecast_metrics(training, actual, forecast, 1, std::nullopt);
    // sMAPE: only pairs with a non-zero denominator count: (1 + 0) / 2.
    EXPECT_DOUBLE_EQ(metrics.smape, 0.5);
    EXPECT_DOUBLE_EQ(metrics.mase, (2.0 / 3.0) / (5.0 / 3.0));
    EXPECT_FALSE(metrics.owa.has_value());
    // The sMAPE baseline of 0.25 gives a ratio of 0.5 / 0.25 = 2. The zero MASE baseline is
    // floored at 1e-12, so its ratio stays finite. OWA is the mean of the two ratios.
    const auto with = competition_forecast_metrics(training, actual, forecast, 1, CompetitionBaselines{0.25, 0.0});
    EXPECT_DOUBLE_EQ(*with.smape_ratio_to_baseline, 2.0);
    EXPECT_DOUBLE_EQ(*with.mase_ratio_to_baseline, metrics.mase / 1e-12);
    EXPECT_DOUBLE_EQ(*with.owa, (*with.mase_ratio_to_baseline + 2.0) * 0.5);
    // On all-zero actuals a perfect forecast gives 0 for both sMAPE and MASE.
    const auto exact = competition_forecast_metrics(training, std::vector<double>{0, 0}, std::vector<double>{0, 0}, 1, std::nullopt);
    EXPECT_EQ(exact.smape, 0.0);
    EXPECT_EQ(exact.mase, 0.0);
}

TEST(CompetitionMetrics, Errors) {
    const Series training{{1, 2, 4}};
    const std::vector<double> one{1};
    struct Case {
        Series training;
        std::vector<double> actual;
        std::vector<double> forecast;
        std::uint64_t m;
        const char* message;
    };
    // Each case breaks one rule while the others stay valid. With m 2 the series {1, 2} has no
    // lag-2 difference, and {3, 3, 3} has only zero differences, so its scale is 0.
    const std::vector<Case> cases{
        {training, one, one, 0, "competition seasonality must be positive"},
        {training, {}, {}, 1, "competition metrics require at least one actual value"},
        {training, one, {1, 2}, 1, "competition actual and forecast lengths must match"},
        {training, {NAN}, one, 1, "competition actual and forecast values must be finite"},
        {{}, one, one, 1, "competition MASE requires training series"},
        {{{1, INFINITY}}, one, one, 1, "M-competition training values must be finite"},
        {{{1, 2}}, one, one, 2, "M-competition MASE requires more training rows than the seasonality"},
        {{{3, 3, 3}}, one, one, 1, "M-competition MASE scale is zero"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { competition_forecast_metrics(c.training, c.actual, c.forecast, c.m, std::nullopt); }, c.message);
    }
    // A negative baseline is rejected, while the zero MASE baseline used above is accepted.
    expect_invalid_input([&] { competition_forecast_metrics(training, one, one, 1, CompetitionBaselines{-1, 1}); },
                         "competition baseline metrics must be finite and non-negative");
}

TEST(RmsseScale, WorkedCasesAndErrors) {
    // The lag-1 differences are 1 and 2, and the result is the mean of their squares, (1 + 4) / 2,
    // with no square root taken.
    EXPECT_DOUBLE_EQ(rmsse_scale(std::vector<double>{1, 2, 4}, 1), 2.5);
    expect_invalid_input([] { rmsse_scale(std::vector<double>{1, 2}, 0); }, "RMSSE seasonal_period must be positive");
    // Two values with a period of 2 leave no seasonal difference, so the history must be strictly
    // longer than the period.
    expect_invalid_input([] { rmsse_scale(std::vector<double>{1, 2}, 2); },
                         "RMSSE training history must be longer than seasonal_period");
    expect_invalid_input([] { rmsse_scale(std::vector<double>{1, NAN, 3}, 1); }, "RMSSE training values must be finite");
    expect_invalid_input([] { rmsse_scale(std::vector<double>{2, 2, 2}, 1); }, "RMSSE scale is zero");
}

TEST(OrderedWeights, ClipsMissingAndFallsBackToOnes) {
    using Raw = std::vector<std::pair<std::string, double>>;
    const std::vector<std::string> abc{"a", "b", "c"};
    // The output follows the order of the given ids. A negative weight is clipped to 0, and an id
    // with no entry gets 0.
    EXPECT_EQ(ordered_nonnegative_weights(abc, Raw{{"a", 2}, {"b", -1}}),
              (std::vector<OrderedWeight>{{"a", 2}, {"b", 0}, {"c", 0}}));
    const std::vector<std::string> ab{"a", "b"};
    // When no weight is positive after clipping, every id falls back to 1.
    EXPECT_EQ(ordered_nonnegative_weights(ab, Raw{{"a", -1}}), (std::vector<OrderedWeight>{{"a", 1}, {"b", 1}}));
    // A repeated id keeps its later value, and the positive weight on b stops the fallback, so a
    // stays 0.
    EXPECT_EQ(ordered_nonnegative_weights(ab, Raw{{"b", 1}, {"b", 3}}), (std::vector<OrderedWeight>{{"a", 0}, {"b", 3}}));
    expect_invalid_input([] { ordered_nonnegative_weights({}, {}); }, "ordered weights require at least one id");
    // An id of only whitespace counts as empty.
    expect_invalid_input([&] { ordered_nonnegative_weights(ab, Raw{{" \t", 1}}); }, "ordered weight ids must be non-empty");
    expect_invalid_input([&] { ordered_nonnegative_weights(ab, Raw{{"a", NAN}}); }, "ordered weights must be finite");
}

TEST(AggregateWrmsse, EqualLevelWeights) {
    using Levels = std::vector<std::pair<std::string, double>>;
    // Each of the two levels gets weight 1/2, so the contributions are 0.4 and 0.6 and the total
    // is 1.0.
    const auto aggregate = aggregate_equal_level_wrmsse(Levels{{"total", 0.8}, {"series", 1.2}});
    EXPECT_DOUBLE_EQ(aggregate.wrmsse, 1.0);
    ASSERT_EQ(aggregate.levels.size(), 2u);
    EXPECT_EQ(aggregate.levels[0].level_weight, 0.5);
    EXPECT_DOUBLE_EQ(aggregate.levels[0].contribution, 0.4);
    EXPECT_DOUBLE_EQ(aggregate.levels[1].contribution, 0.6);
    expect_invalid_input([] { aggregate_equal_level_wrmsse(Levels{}); }, "aggregate WRMSSE requires at least one hierarchy level");
    expect_invalid_input([] { aggregate_equal_level_wrmsse(Levels{{"", 1}}); }, "hierarchy level names must be non-empty");
    expect_invalid_input([] { aggregate_equal_level_wrmsse(Levels{{"x", -1}}); },
                         "hierarchy level WRMSSE values must be finite and non-negative");
    // A level name of a single space passes here, unlike ordered weight ids, and -0.0 counts as
    // non-negative.
    EXPECT_NO_THROW(aggregate_equal_level_wrmsse(Levels{{" ", -0.0}}));
}

}  // namespace
}  // namespace ferrolinde::core
