/*
 * Pins the exact JSON text written for backtest values: metric sets, folds with their metadata,
 * fold results with predictions, whole backtest results and competition metrics. Each test builds
 * a value and compares the emitted string byte for byte, so key order, number spelling and the use
 * of null are all fixed here. Composite outputs are checked by splicing in the text of their
 * parts, so a change to an inner writer shows up in every test that nests it.
 */
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/backtest_json.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::prediction;
using testing::ts;

// The expectations show a NaN metric written as null, never as a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The validation timestamps carry 500,000,000 ns, so the writer's fractional form ".500" is
// checked. The whole-second train timestamps show that no fraction is written when it is zero.
ForecastFold sample_fold() {
    ForecastFold fold;
    fold.fold_id = "fold_0003";
    fold.train_indices = {0, 1, 2};
    fold.validation_indices = {3};
    fold.train_start = ts(2024, 1, 5);
    fold.train_end = ts(2024, 1, 7);
    fold.validation_start = ts(2024, 1, 8, 0, 0, 0, 500'000'000);
    fold.validation_end = ts(2024, 1, 8, 0, 0, 0, 500'000'000);
    fold.horizon = 1;
    fold.step = 2;
    fold.metadata = ForecastFoldMetadata{ts(2024, 1, 7), 3, 1, 3, 1, 1};
    return fold;
}

TEST(BacktestJson, MetricSetWritesEveryKeyInOrder) {
    // A default metric set writes 0.0 for six keys but null for mase. The second set shows very
    // large and very small values in exponent form (1e16, 2.5e-7), whole values keeping ".0", and
    // NaN becoming null.
    EXPECT_EQ(forecast_metric_set_json(ForecastMetricSet{}),
              R"({"mae":0.0,"rmse":0.0,"normalized_rmse":0.0,"wape":0.0,"smape":0.0,"bias":0.0,"mase":null})");
    EXPECT_EQ(forecast_metric_set_json(ForecastMetricSet{2.0, 1e16, 2.5e-7, -1.0, kNaN, 0.1, 1.5}),
              R"({"mae":2.0,"rmse":1e16,"normalized_rmse":2.5e-7,"wape":-1.0,"smape":null,"bias":0.1,"mase":1.5})");
}

TEST(BacktestJson, FoldAndMetadata) {
    const ForecastFold fold = sample_fold();
    const std::string metadata =
        R"({"origin_timestamp":"2024-01-07T00:00:00","train_size":3,"validation_size":1,"train_timestamp_count":3,)"
        R"("validation_timestamp_count":1,"series_count":1})";
    EXPECT_EQ(forecast_fold_metadata_json(fold.metadata), metadata);
    EXPECT_EQ(forecast_fold_json(fold),
              R"({"fold_id":"fold_0003","train_indices":[0,1,2],"validation_indices":[3],)"
              R"("train_start":"2024-01-05T00:00:00","train_end":"2024-01-07T00:00:00",)"
              R"("validation_start":"2024-01-08T00:00:00.500","validation_end":"2024-01-08T00:00:00.500",)"
              R"("horizon":1,"step":2,"metadata":)" + metadata + "}");
    ForecastFold empty = fold;
    empty.validation_indices.clear();
    // An empty index list is still written as [] with its trailing comma, not dropped.
    EXPECT_NE(forecast_fold_json(empty).find(R"("validation_indices":[],)"), std::string::npos);
}

TEST(BacktestJson, BacktestResults) {
    // With no folds the metrics key is still present, written as null.
    EXPECT_EQ(backtest_result_json(BacktestResult{}), R"({"folds":[],"metrics":null})");
    BacktestFoldResult fold{sample_fold(), ForecastMetricSet{}, {prediction("s", ts(2024, 1, 8), 1, "naive", 3.0)}};
    const std::string fold_text = backtest_fold_result_json(fold);
    EXPECT_EQ(fold_text, R"({"fold":)" + forecast_fold_json(fold.fold) + R"(,"metrics":)" +
                             forecast_metric_set_json(fold.metrics) +
                             R"(,"predictions":[{"series_id":"s","timestamp":"2024-01-08T00:00:00","horizon":1,)"
                             R"("model":"naive","mean":3.0}]})");
    // The result's metrics are dereferenced, so assembling from one fold must fill them.
    const BacktestResult result = assemble_backtest_result({fold});
    EXPECT_EQ(backtest_result_json(result),
              R"({"folds":[)" + fold_text + R"(],"metrics":)" + forecast_metric_set_json(*result.metrics) + "}");
}

TEST(BacktestJson, CompetitionMetrics) {
    // An absent optional and a NaN ratio both write null, so readers see one form for "no value".
    EXPECT_EQ(competition_metrics_json(CompetitionMetrics{0.5, 2.0, std::nullopt, std::nullopt, std::nullopt}),
              R"({"smape":0.5,"mase":2.0,"smape_ratio_to_baseline":null,"mase_ratio_to_baseline":null,"owa":null})");
    EXPECT_EQ(competition_metrics_json(CompetitionMetrics{0.5, 2.0, 1.0, kNaN, 0.75}),
              R"({"smape":0.5,"mase":2.0,"smape_ratio_to_baseline":1.0,"mase_ratio_to_baseline":null,"owa":0.75})");
}

}  // namespace
}  // namespace ferrolinde::core
