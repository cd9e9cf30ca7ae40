/*
 * Tests how ForecastResult assembles predictions, intervals and details: the canonical sort order,
 * the validation checks with the order they report in, and what is kept when models or levels
 * differ. The key tests show that structured prediction and record keys keep field boundaries even
 * where their joined texts collide. They also show how JSON records map onto record keys when the
 * horizon is missing or negative.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/result.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::detail;
using testing::interval;
using testing::prediction;
using testing::ts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Shared prediction that intervals and details are attached to; the other cases vary one field
// from it.
const ForecastPrediction kA = prediction("A", ts(2024, 1, 1), 1, "naive", 2.0);

// The order sorts by series id byte by byte, so "B" precedes "a" and "a" precedes "ab". Ties break
// on timestamp, then horizon as a number (2 before 10), then model name.
TEST(ForecastResultAssembly, SortsIntoCanonicalOrder) {
    const ForecastResult result = ForecastResult::from_predictions({
        prediction("ab", ts(2024, 1, 1), 1, "m", 1), prediction("a", ts(2024, 1, 10), 1, "m", 1),
        prediction("a", ts(2024, 1, 2), 10, "m", 1), prediction("a", ts(2024, 1, 2), 2, "z", 1),
        prediction("a", ts(2024, 1, 2), 2, "b", 1), prediction("B", ts(2024, 1, 1), 1, "m", 1),
    });
    std::vector<std::string> order;
    for (const ForecastPrediction& p : result.predictions()) {
        // The first ten characters of the formatted timestamp keep only the date.
        order.push_back(p.series_id + " " + format_forecast_timestamp(p.timestamp).substr(0, 10) + " " +
                        std::to_string(p.horizon) + " " + p.model);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B 2024-01-01 1 m", "a 2024-01-02 2 b", "a 2024-01-02 2 z",
                                               "a 2024-01-02 10 m", "a 2024-01-10 1 m", "ab 2024-01-01 1 m"}));
    EXPECT_TRUE(result.intervals().empty());
    EXPECT_TRUE(result.details().empty());

    // Intervals come back sorted by ascending level whatever their input order, and equal lower
    // and upper bounds (1.5, 1.5) are accepted.
    const ForecastResult with = ForecastResult::with_intervals(
        {kA}, {interval(kA, 0.9, 1, 3), interval(kA, 0.8, 1.5, 1.5), interval(kA, 0.999999, 0, 4)});
    ASSERT_EQ(with.intervals().size(), 3u);
    EXPECT_EQ(with.intervals()[0].level, 0.8);
    EXPECT_EQ(with.intervals()[1].level, 0.9);
    EXPECT_EQ(with.intervals()[2].level, 0.999999);

    ForecastPredictionDetail bare = detail(kA);
    const ForecastResult detailed = ForecastResult::with_details({kA}, {}, {bare});
    EXPECT_EQ(detailed.details().size(), 1u);
    ForecastPredictionDetail full = detail(kA);
    // Negative zero passes the nonnegative variance check, and a detail with every optional field
    // set survives assembly unchanged.
    full.kriging_variance = -0.0;
    full.component_decomposition = json::Value("trend");
    EXPECT_EQ(ForecastResult::with_details({kA}, {}, {full}).details()[0], full);
}

// One refusal case: a name for the trace, a builder expected to throw, and the exact message.
struct Refused {
    const char* name;
    std::function<void()> build;
    const char* message;
};

// Checks run per element in input order: the first bad field met is reported. Value checks precede
// duplicate checks, predictions precede intervals, and intervals precede details.
TEST(ForecastResultAssembly, RefusesInCheckOrder) {
    const ForecastPrediction other_model = prediction("A", ts(2024, 1, 1), 1, "other", 2.0);
    ForecastPredictionDetail infinite_base = detail(kA);
    infinite_base.base_mean = kInf;
    ForecastPredictionDetail nan_correction = detail(kA);
    nan_correction.spatial_correction = kNaN;
    ForecastPredictionDetail negative_variance = detail(kA);
    negative_variance.kriging_variance = -1.0;
    ForecastPredictionDetail zero_horizon = detail(kA);
    zero_horizon.horizon = 0;
    // This detail breaks two rules; the horizon message wins, so horizon is checked before
    // base_mean.
    zero_horizon.base_mean = kInf;
    const std::vector<Refused> cases = {
        {"empty", [] { ForecastResult::from_predictions({}); }, "forecast result must contain at least one prediction"},
        {"horizon first in input order",
         [] {
             ForecastResult::from_predictions(
                 {prediction("A", ts(2024, 1, 1), 0, "m", 1), prediction("A", ts(2024, 1, 2), 1, "m", kNaN)});
         },
         "forecast horizon values must be positive"},
        {"mean first in input order",
         [] {
             ForecastResult::from_predictions(
                 {prediction("A", ts(2024, 1, 2), 1, "m", kInf), prediction("A", ts(2024, 1, 1), 0, "m", 1)});
         },
         "forecast means must be finite"},
        {"bad value before duplicate",
         [] { ForecastResult::from_predictions({kA, kA, prediction("B", ts(2024, 1, 1), 1, "m", kNaN)}); },
         "forecast means must be finite"},
        {"duplicate names the second",
         [] { ForecastResult::from_predictions({kA, prediction("A", ts(2024, 1, 1), 1, "naive", 9.0)}); },
         "duplicate forecast prediction for series A, timestamp 2024-01-01 00:00:00, horizon 1, model naive"},
        {"prediction problems first",
         [] { ForecastResult::with_intervals({}, {interval(kA, 2.0, 0, 1)}); },
         "forecast result must contain at least one prediction"},
        {"interval horizon",
         [] {
             ForecastIntervalPrediction bad = interval(kA, 0.8, 0, 1);
             bad.horizon = 0;
             ForecastResult::with_intervals({kA}, {bad});
         },
         "forecast interval horizon values must be positive"},
        {"level 0", [] { ForecastResult::with_intervals({kA}, {interval(kA, 0.0, 0, 1)}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"level 1", [] { ForecastResult::with_intervals({kA}, {interval(kA, 1.0, 0, 1)}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"level -0.5", [] { ForecastResult::with_intervals({kA}, {interval(kA, -0.5, 0, 1)}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"level 1.5", [] { ForecastResult::with_intervals({kA}, {interval(kA, 1.5, 0, 1)}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"level NaN", [] { ForecastResult::with_intervals({kA}, {interval(kA, kNaN, 0, 1)}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"bounds", [] { ForecastResult::with_intervals({kA}, {interval(kA, 0.8, kNaN, 1)}); },
         "forecast interval bounds must be finite"},
        {"lower above upper", [] { ForecastResult::with_intervals({kA}, {interval(kA, 0.8, 2, 1)}); },
         "forecast interval lower bounds must not exceed upper bounds"},
        {"interval of another model", [&] { ForecastResult::with_intervals({kA}, {interval(other_model, 0.8, 0, 1)}); },
         "forecast interval has no matching prediction for series A, timestamp 2024-01-01 00:00:00, horizon 1, model "
         "other"},
        {"levels closer than 1e-12",
         [] { ForecastResult::with_intervals({kA}, {interval(kA, 0.8 + 1e-13, 0, 1), interval(kA, 0.8, 0, 1)}); },
         "duplicate forecast interval level 0.8000000000001001 for series A, timestamp 2024-01-01 00:00:00, horizon 1, "
         "model naive"},
        {"interval problems before details",
         [&] { ForecastResult::with_details({kA}, {interval(kA, 0.0, 0, 1)}, {infinite_base}); },
         "forecast interval levels must be finite and in (0, 1)"},
        {"detail horizon", [&] { ForecastResult::with_details({kA}, {}, {zero_horizon}); },
         "forecast detail horizon values must be positive"},
        {"detail base_mean", [&] { ForecastResult::with_details({kA}, {}, {infinite_base}); },
         "forecast detail base_mean values must be finite"},
        {"detail spatial_correction", [&] { ForecastResult::with_details({kA}, {}, {nan_correction}); },
         "forecast detail spatial_correction values must be finite"},
        {"detail negative variance", [&] { ForecastResult::with_details({kA}, {}, {negative_variance}); },
         "forecast detail kriging_variance values must be nonnegative"},
        {"detail orphan", [&] { ForecastResult::with_details({kA}, {}, {detail(other_model)}); },
         "forecast detail has no matching prediction for series A, timestamp 2024-01-01 00:00:00, horizon 1, model "
         "other"},
        {"duplicate detail", [&] { ForecastResult::with_details({kA}, {}, {detail(kA), detail(kA)}); },
         "duplicate forecast detail for series A, timestamp 2024-01-01 00:00:00, horizon 1, model naive"},
    };
    for (const Refused& c : cases) {
        // Labels any failure with the case name, since all cases share one test.
        SCOPED_TRACE(c.name);
        testing::expect_invalid_input(c.build, c.message);
    }
}

TEST(ForecastResultAssembly, DistinctModelsAndLevelsStay) {
    const ForecastPrediction other_model = prediction("A", ts(2024, 1, 1), 1, "other", 2.0);
    // Different models for one series, timestamp and horizon are distinct keys, and so are two
    // distinct levels on one prediction.
    const ForecastResult result =
        ForecastResult::with_intervals({other_model, kA}, {interval(kA, 0.9, 0, 1), interval(kA, 0.8, 0, 1)});
    EXPECT_EQ(result.predictions().size(), 2u);
    // Sorting puts model "naive" ahead of "other" even though "other" was passed first.
    EXPECT_EQ(result.predictions()[0].model, "naive");
    const auto parts = ForecastResult(result).into_parts();
    EXPECT_EQ(parts.intervals.size(), 2u);
    // Collecting concatenates the groups in order without sorting or dropping the repeated kA.
    EXPECT_EQ(collect_forecast_predictions({{kA}, {}, {other_model, kA}}),
              (std::vector<ForecastPrediction>{kA, other_model, kA}));
}

TEST(PredictionKeys, StructuredKeysNeverCollide) {
    // The text form joins the fields with the 0x1f unit separator and writes the timestamp with a
    // "T".
    EXPECT_EQ(prediction_key_text(prediction_key(kA)), "A\x1f" "2024-01-01T00:00:00\x1f" "1\x1fnaive");
    // The joined texts of these two keys are equal; the structured keys are not.
    const ForecastPrediction left = prediction("a\x1f" "2024-01-01T00:00:00\x1f" "1", ts(2024, 1, 1), 1, "m", 1);
    // Separators placed inside the series id and model name make both joined texts equal, yet the
    // two keys differ and both predictions are kept.
    const ForecastPrediction right = prediction("a", ts(2024, 1, 1), 1, "1\x1f" "2024-01-01T00:00:00\x1f" "1\x1fm", 1);
    EXPECT_NE(prediction_key(left), prediction_key(right));
    EXPECT_EQ(ForecastResult::from_predictions({left, right}).predictions().size(), 2u);

    EXPECT_EQ(record_key_text(prediction_record_key("store_7", ts(2024, 3, 1), 3)),
              "store_7\x1f" "2024-03-01T00:00:00\x1f" "3");
    json::Value::Object record;
    record.emplace("series_id", json::Value("store_7"));
    record.emplace("timestamp", json::Value("2024-03-01T00:00:00"));
    record.emplace("horizon", json::Value(3));
    EXPECT_EQ(json_record_key(json::Value(record)), prediction_record_key("store_7", ts(2024, 3, 1), 3));
    record.erase("horizon");
    // A record with no horizon maps to horizon 0, and so does a negative one.
    EXPECT_EQ(json_record_key(json::Value(record)).horizon, 0u);
    record.emplace("horizon", json::Value(-1));
    EXPECT_EQ(json_record_key(json::Value(record)).horizon, 0u);
    // "a" with 12 and "a1" with 2 would read alike if concatenated, but they stay different keys.
    EXPECT_NE(prediction_record_key("a", ts(2024, 3, 1), 12), prediction_record_key("a1", ts(2024, 3, 1), 2));
    // A fraction is not written, as the records the key joins with are written.
    EXPECT_EQ(prediction_record_key("a", ts(2024, 3, 1, 0, 0, 0, 5), 1).timestamp, "2024-03-01T00:00:00");
}

}  // namespace
}  // namespace ferrolinde::core
