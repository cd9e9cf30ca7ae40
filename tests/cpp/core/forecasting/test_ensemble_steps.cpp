/*
 * Tests the steps that merge member forecasts into an ensemble, plus the keyed summary helpers.
 * The ensemble steps build index keys from member rows, scale interval bounds by a member weight,
 * store combined values per key, transpose member columns, and turn combined values into point
 * predictions and detail records. The summary helpers reduce per-key sums into a validation row
 * count, smoothed category means and per-group error rows.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/ensemble_steps.hpp"
#include "core/forecasting/keyed_summary.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::prediction;
using testing::ts;

TEST(EnsembleSteps, IndexesAndWeightedBounds) {
    const std::vector<ForecastPrediction> predictions = {prediction("b", ts(2024, 1, 2), 1, "m", 1.0),
                                                         prediction("a", ts(2024, 1, 2), 2, "m", 2.0)};
    // Keys keep input order. The a key compares less than the b key, so the series id leads the
    // ordering.
    const auto index = member_forecast_index(predictions);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0], (ForecastIndexKey{"b", ts(2024, 1, 2), 1}));
    EXPECT_LT(index[1], index[0]);
    const std::vector<ForecastIntervalPrediction> intervals = {
        ForecastIntervalPrediction{"a", ts(2024, 1, 2), 1, "m", 0.8, 1.0, 3.0}};
    EXPECT_EQ(member_interval_index(intervals), (std::vector<IntervalIndexKey>{{"a", ts(2024, 1, 2), 1, 0.8}}));
    // Bounds 1.0 and 3.0 scaled by weight 0.25 give 0.25 and 0.75.
    const auto bounds = weighted_member_bounds(intervals, 0.25);
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_EQ(bounds[0].lower, 0.25);
    EXPECT_EQ(bounds[0].upper, 0.75);
}

TEST(EnsembleSteps, AccumulateAndColumns) {
    CombinedValues combined;
    const ForecastIndexKey key{"a", ts(2024, 1, 1), 1};
    // The first store returns nullopt. The second returns the earlier 1.5, after which the map
    // holds 2.5, not the sum.
    EXPECT_EQ(accumulate_combined_value(combined, key, 1.5), std::nullopt);
    EXPECT_EQ(accumulate_combined_value(combined, key, 2.5), 1.5);
    EXPECT_EQ(combined.at(key), 2.5);
    const std::vector<std::vector<float>> columns = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
    // Two member columns of three rows each become three rows of two values.
    EXPECT_EQ(member_columns_for_accelerator(columns),
              (std::vector<std::vector<float>>{{1.0f, 4.0f}, {2.0f, 5.0f}, {3.0f, 6.0f}}));
}

TEST(EnsembleSteps, PredictionRows) {
    CombinedValues combined;
    combined[ForecastIndexKey{"b", ts(2024, 1, 1), 1}] = 4.1;
    combined[ForecastIndexKey{"a", ts(2024, 1, 1), 1}] = -3.2;
    combined[ForecastIndexKey{"a", ts(2024, 1, 1), 2}] = std::numeric_limits<double>::quiet_NaN();
    // Rows come out in key order: a at horizons 1 and 2, then b, so rows[2] is b. The empty model
    // name is kept as given.
    const auto rows = ensemble_point_predictions(combined, "");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].series_id, "a");
    EXPECT_EQ(rows[0].model, "");
    EXPECT_EQ(rows[2].mean, 4.1);
    // With true, the −3.2 and the NaN both come out as 0.0 while 4.1 stays; with false, −3.2 is
    // kept.
    const auto automatic = auto_forecast_point_predictions(combined, true);
    EXPECT_EQ(automatic[0].model, "ferrolinde_auto_forecast");
    EXPECT_EQ(automatic[0].mean, 0.0);
    EXPECT_EQ(automatic[1].mean, 0.0);
    EXPECT_EQ(automatic[2].mean, 4.1);
    EXPECT_EQ(auto_forecast_point_predictions(combined, false)[0].mean, -3.2);

    std::map<ForecastIndexKey, std::vector<json::Value>> contributions;
    contributions[ForecastIndexKey{"a", ts(2024, 1, 1), 1}] = {json::parse(R"({"member":"x","weight":1.0})")};
    // One key of contributions gives one detail row that carries only the decomposition and the
    // interval metadata.
    const auto details = ensemble_prediction_details(contributions, "ensemble");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].model, "ensemble");
    EXPECT_FALSE(details[0].base_mean.has_value());
    EXPECT_TRUE(details[0].selected_neighbors.empty());
    EXPECT_EQ(json::to_text(*details[0].component_decomposition),
              R"({"aggregation":"weighted_member_contributions","members":[{"member":"x","weight":1.0}]})");
    EXPECT_EQ(json::to_text(*details[0].metadata), R"({"interval_aggregation":"weighted_quantile_average"})");
}

TEST(KeyedSummary, Rows) {
    const std::map<std::string, std::vector<int>> validation = {{"a", {1, 2}}, {"b", {1, 2, 3, 4, 5}}, {"c", {1, 2, 3}}};
    // The result is the larger of the first argument and the longest list: max(2, 5) = 5 and
    // max(7, 5) = 7.
    EXPECT_EQ(max_validation_row_count(2, validation), 5u);
    EXPECT_EQ(max_validation_row_count(7, validation), 7u);

    // Each mean is (5·2 + weighted sum)/(5 + weight). "few" gives 20/6, "many" gives 10010/1005 ≈
    // 9.96, and "none" falls back to the prior, 2.
    const auto means = smoothed_category_means(
        {{"few", WeightedTargetSums{10.0, 1.0}}, {"many", WeightedTargetSums{10000.0, 1000.0}}, {"none", {0.0, 0.0}}},
        5.0, 2.0);
    ASSERT_EQ(means.size(), 3u);
    EXPECT_DOUBLE_EQ(means[0].second, (5.0 * 2.0 + 10.0) / 6.0);
    EXPECT_NEAR(means[1].second, 10.0, 0.05);
    EXPECT_EQ(means[2].second, 2.0);
    // With smoothing 0 and zero weight, the 0/0 case returns the prior, 3.5.
    EXPECT_EQ(smoothed_category_means({{"empty", {0.0, 0.0}}}, 0.0, 3.5)[0].second, 3.5);

    // The sums are count, squared error and absolute error. For g that gives √(4/1) = 2 and 2/1 =
    // 2; for h the rmse is √(10/2) = √5.
    const auto errors = group_error_rows({{"g", GroupErrorSums{1, 4.0, 2.0}}, {"h", GroupErrorSums{2, 10.0, 4.0}}});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].group_id, "g");
    EXPECT_EQ(errors[0].rmse, 2.0);
    EXPECT_EQ(errors[0].mae, 2.0);
    EXPECT_EQ(errors[1].rmse, std::sqrt(5.0));
}

}  // namespace
}  // namespace ferrolinde::core
