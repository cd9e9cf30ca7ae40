/*
 * Checks the records form of a forecast result: interval level labels, column order, the indented
 * JSON writer, round trips through to_records_json and from_records_json, and the refusals of the
 * records reader. A written record holds the fixed prediction fields, a
 * prediction_lower_/prediction_upper_ pair for each interval level, and detail columns when
 * details exist. The records reader turns the level suffixes back into levels and ignores detail
 * columns. JSON syntax errors surface as Serialization errors, and record problems as
 * InvalidInput. A final group covers read_finite_json_number and the helpers that write details as
 * JSON.
 */
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/result.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::detail;
using testing::interval;
using testing::prediction;
using testing::ts;

// kB has a 250 ms fraction and a mean of 1e16, so the writer must show milliseconds and an
// exponent form.
const ForecastPrediction kA = prediction("A", ts(2024, 1, 1), 1, "naive", 12.0);
const ForecastPrediction kB = prediction("B", ts(2024, 1, 1, 0, 0, 0, 250'000'000), 2, "naive", 1e16);

TEST(IntervalLevelLabel, WholePercentagesAndSixDecimals) {
    struct Case {
        double level;
        const char* label;
    };
    const Case cases[] = {{0.8, "p80"},        {0.05, "p05"},         {0.5, "p50"},   {0.07, "p07"},
                          {0.975, "0_975"},   {0.12345678, "0_123457"}, {0.9999999, "1"}, {0.95, "p95"},
                          {0.999999999999, "p100"}};
    for (const Case& c : cases) EXPECT_EQ(interval_level_label(c.level), c.label) << c.level;
}

// Intervals are given in the order 0.95 then 0.8, yet the columns come out with p80 before p95.
// The level 0.8 + 1e-13 shares the p80 label, so it adds no new pair. The six detail columns
// follow once any detail is present.
TEST(ForecastResultColumns, FixedThenLevelsThenDetails) {
    const std::vector<std::string> fixed = {"series_id", "timestamp", "horizon", "model", "prediction"};
    EXPECT_EQ(ForecastResult::from_predictions({kA}).columns(), fixed);
    const ForecastResult levels = ForecastResult::with_intervals(
        {kA, kB}, {interval(kA, 0.95, 1, 2), interval(kA, 0.8, 1, 2), interval(kB, 0.8 + 1e-13, 1, 2)});
    EXPECT_EQ(levels.columns(), (std::vector<std::string>{"series_id", "timestamp", "horizon", "model", "prediction",
                                                          "prediction_lower_p80", "prediction_upper_p80",
                                                          "prediction_lower_p95", "prediction_upper_p95"}));
    std::vector<std::string> with_details = fixed;
    for (const char* column : {"base_mean", "spatial_correction", "kriging_variance", "selected_neighbors",
                               "component_decomposition", "metadata"}) {
        with_details.push_back(column);
    }
    EXPECT_EQ(ForecastResult::with_details({kA}, {}, {detail(kA)}).columns(), with_details);
}

// Records come out sorted (A before B, even though kB is passed first), and the keys inside each
// record are alphabetical. Absent members are left out, not written as null: B has no interval or
// detail keys. Whole doubles keep ".0", 1e16 stays in exponent form, and the timestamp shows
// ".250" only when there is a fraction.
TEST(ForecastResultRecords, WritesTheIndentedTable) {
    ForecastPredictionDetail rich = detail(kA);
    rich.base_mean = 10.0;
    rich.selected_neighbors = {"n1"};
    json::Value::Object metadata;
    metadata.emplace("b", json::Value(1));
    metadata.emplace("a", json::Value("x"));
    rich.metadata = json::Value(std::move(metadata));
    const ForecastResult result =
        ForecastResult::with_details({kB, kA}, {interval(kA, 0.8, 11.0, 13.5)}, {rich});
    EXPECT_EQ(result.to_records_json(), R"({
  "columns": [
    "series_id",
    "timestamp",
    "horizon",
    "model",
    "prediction",
    "prediction_lower_p80",
    "prediction_upper_p80",
    "base_mean",
    "spatial_correction",
    "kriging_variance",
    "selected_neighbors",
    "component_decomposition",
    "metadata"
  ],
  "records": [
    {
      "base_mean": 10.0,
      "horizon": 1,
      "metadata": {
        "a": "x",
        "b": 1
      },
      "model": "naive",
      "prediction": 12.0,
      "prediction_lower_p80": 11.0,
      "prediction_upper_p80": 13.5,
      "selected_neighbors": [
        "n1"
      ],
      "series_id": "A",
      "timestamp": "2024-01-01T00:00:00"
    },
    {
      "horizon": 2,
      "model": "naive",
      "prediction": 1e16,
      "series_id": "B",
      "timestamp": "2024-01-01T00:00:00.250"
    }
  ]
})");
    // Even a result with a single prediction is written across several lines.
    EXPECT_EQ(ForecastResult::from_predictions({kA}).to_records_json().find('\n', 0) != std::string::npos, true);
}

// A xorshift generator (shifts 13, 7, 17) with a fixed seed makes the 50 random trials repeatable.
// Series ids sometimes include a quote, a backslash and "é" to test escaping, and timestamps
// sometimes carry milliseconds. Means are multiples of 1/1024 between about -976.6 and 976.6,
// sometimes scaled by 1e18.
TEST(ForecastResultRecords, RoundTripKeepsPredictionsAndIntervals) {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const double levels[] = {0.5, 0.8, 0.9, 0.95, 0.975, 0.123456};
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<ForecastPrediction> predictions;
        std::vector<ForecastIntervalPrediction> intervals;
        // Each trial draws between 1 and 12 candidate predictions.
        const int count = 1 + static_cast<int>(next() % 12);
        for (int index = 0; index < count; ++index) {
            const ForecastPrediction p = prediction(
                std::string(1, static_cast<char>('A' + next() % 5)) + (next() % 2 ? "\"\\\u00e9" : ""),
                ForecastTimestamp::at(2000 + static_cast<int>(next() % 50), 1 + next() % 12, 1 + next() % 28,
                                      next() % 24, next() % 60, next() % 60, next() % 3 ? 0 : next() % 1000 * 1000000),
                1 + next() % 40, next() % 2 ? "naive" : "ets",
                static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) / 1024.0 * (next() % 3 ? 1.0 : 1e18));
            // Candidates whose prediction_key matches one already kept are dropped, so each key
            // appears once.
            bool duplicate = false;
            for (const ForecastPrediction& q : predictions) duplicate = duplicate || prediction_key(q) == prediction_key(p);
            if (duplicate) continue;
            predictions.push_back(p);
            // Each of the six levels gets an interval about one time in three. The level 0.123456
            // forces a six-decimal label.
            for (const double level : levels) {
                if (next() % 3 == 0) intervals.push_back(interval(p, level, p.mean - 1.5, p.mean + 2.25));
            }
        }
        const ForecastResult result = ForecastResult::with_intervals(predictions, intervals);
        const ForecastResult back = ForecastResult::from_records_json(result.to_records_json());
        // Predictions and intervals must survive the write and the read unchanged; no details are
        // involved.
        EXPECT_EQ(back, result);
    }
}

struct RefusedText {
    const char* name;
    std::string text;
    CoreError::Kind kind;
    std::string message;
};

// Builds one valid record with a date-only timestamp and a prediction of 1.5. The members text is
// placed right after "prediction", so it must start with a comma.
std::string record(const std::string& members) {
    return R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": 1.5)" +
           members + "}]}";
}

// Values of the wrong type are reported as missing, such as a 1.0 or -1 horizon or a string or
// null prediction. A date-only timestamp is accepted here, while "2024-01-01 00:00:00.5" is
// refused. Every suffix is checked for both bounds before any bounds are compared, so p9's missing
// lower bound is reported although p80's bounds cross. When "records" is not an array, the text is
// read as the list form and gives that form's errors.
TEST(ForecastResultFromRecordsJson, RefusesWithTheReadersMessages) {
    const auto invalid = CoreError::Kind::InvalidInput;
    const auto serialization = CoreError::Kind::Serialization;
    const std::vector<RefusedText> cases = {
        {"not json", "{", serialization, "EOF while parsing an object at line 1 column 1"},
        {"empty", "", serialization, "EOF while parsing a value at line 1 column 0"},
        {"trailing", "[] x", serialization, "trailing characters at line 1 column 4"},
        {"empty records", R"({"records": []})", invalid, "forecast result must contain at least one prediction"},
        {"record not an object", R"({"records": [1]})", invalid, "forecast JSON missing series_id"},
        {"missing model", R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1}]})", invalid,
         "forecast JSON missing model"},
        {"bad timestamp", R"({"records": [{"series_id": "A", "timestamp": "soon"}]})", invalid,
         "forecast timestamp soon is not parseable"},
        {"fractional horizon", R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1.0}]})",
         invalid, "forecast JSON missing horizon"},
        {"negative horizon", R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": -1}]})", invalid,
         "forecast JSON missing horizon"},
        {"zero horizon",
         R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 0, "model": "m", "prediction": 1}]})",
         invalid, "forecast horizon values must be positive"},
        {"prediction string",
         R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": "1"}]})",
         invalid, "forecast JSON missing prediction"},
        {"prediction null",
         R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": null}]})",
         invalid, "forecast JSON missing prediction"},
        {"prediction huge",
         R"({"records": [{"series_id": "A", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": 1e999}]})",
         serialization, "number out of range at line 1 column 106"},
        {"sub-second timestamps read in the written form",
         R"({"records": [{"series_id": "A", "timestamp": "2024-01-01 00:00:00.5", "horizon": 1, "model": "m", "prediction": 1}]})",
         invalid, "forecast timestamp 2024-01-01 00:00:00.5 is not parseable"},
        {"lower without upper", record(R"(, "prediction_lower_p80": 1)"), invalid,
         "forecast JSON interval p80 must include both lower and upper bounds"},
        {"no p", record(R"(, "prediction_lower_80": 1, "prediction_upper_80": 2)"), invalid,
         "forecast JSON interval suffix 80 must encode a level in (0, 1)"},
        {"p8x", record(R"(, "prediction_lower_p8x": 1, "prediction_upper_p8x": 2)"), invalid,
         "forecast JSON interval suffix p8x is invalid"},
        {"empty suffix", record(R"(, "prediction_lower_": 1, "prediction_upper_": 2)"), invalid,
         "forecast JSON interval suffix  is invalid"},
        {"label 1", record(R"(, "prediction_lower_1": 1, "prediction_upper_1": 2)"), invalid,
         "forecast JSON interval suffix 1 must encode a level in (0, 1)"},
        {"pnan", record(R"(, "prediction_lower_pNaN": 1, "prediction_upper_pNaN": 2)"), invalid,
         "forecast JSON interval suffix pNaN must encode a level in (0, 1)"},
        {"bound string", record(R"(, "prediction_lower_p80": "1", "prediction_upper_p80": 2)"), invalid,
         "forecast JSON missing prediction_lower_p80"},
        {"suffixes in byte order",
         record(R"(, "prediction_upper_p9": 1, "prediction_lower_p80": 1, "prediction_upper_p80": 0)"), invalid,
         "forecast JSON interval p9 must include both lower and upper bounds"},
        {"crossing bounds", record(R"(, "prediction_lower_p80": 3, "prediction_upper_p80": 2)"), invalid,
         "forecast interval lower bounds must not exceed upper bounds"},
        {"records not an array", R"({"records": {}, "predictions": null})", serialization,
         "invalid type: null, expected a sequence"},
        {"records not an array, no predictions", R"({"records": "x"})", serialization,
         "missing field `predictions`"},
    };
    // Each case must raise a CoreError of the listed kind with exactly the listed message.
    for (const RefusedText& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_core_error([&] { ForecastResult::from_records_json(c.text); }, c.kind, c.message);
    }
}

// The suffix "0_9" reads as 0.9 and "p12.5" as 0.125, and intervals come back sorted by level.
// Trailing whitespace is accepted. base_mean is ignored, so no details are produced. A repeated
// "prediction" key is a Serialization error at column 118.
TEST(ForecastResultFromRecordsJson, ReadsSuffixesRefusesRepeatedKeysAndIgnoresDetails) {
    const ForecastResult result = ForecastResult::from_records_json(
        record(R"(, "prediction_lower_0_9": 1, "prediction_upper_0_9": 2, "prediction_lower_p12.5": 0,
                  "prediction_upper_p12.5": 3, "base_mean": 4)") +
        "\n  ");
    ASSERT_EQ(result.predictions().size(), 1u);
    EXPECT_EQ(result.predictions()[0].mean, 1.5);
    testing::expect_serialization([] { ForecastResult::from_records_json(record(R"(, "prediction": 2.5)")); },
                                  "duplicate field `prediction` at line 1 column 118");
    ASSERT_EQ(result.intervals().size(), 2u);
    EXPECT_EQ(result.intervals()[0].level, 0.125);
    EXPECT_EQ(result.intervals()[1].level, 0.9);
    EXPECT_TRUE(result.details().empty());
}

// nested(depth) gives depth opening brackets followed by depth closing ones; nested(2) is "[[]]".
TEST(ForecastResultFromRecordsJson, NestingLimitIs127) {
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    // 127 levels parse (and then fail as a list form); 128 hit the limit.
    testing::expect_serialization([&] { ForecastResult::from_records_json(nested(127)); },
                                  "invalid type: sequence, expected a string");
    testing::expect_serialization([&] { ForecastResult::from_records_json(nested(128)); },
                                  "recursion limit exceeded at line 1 column 128");
}

// An integer such as -3 reads as -3.0 and infinity is refused as not finite. A missing key, or a
// value that is not an object, is reported as missing that key.
TEST(ReadFiniteJsonNumber, NamesTheKey) {
    json::Value::Object record;
    record.emplace("x", json::Value(std::numeric_limits<double>::infinity()));
    record.emplace("n", json::Value(-3));
    const json::Value value(std::move(record));
    EXPECT_EQ(read_finite_json_number(value, "n"), -3.0);
    testing::expect_invalid_input([&] { read_finite_json_number(value, "x"); }, "forecast JSON x must be finite");
    testing::expect_invalid_input([&] { read_finite_json_number(value, "y"); }, "forecast JSON missing y");
    testing::expect_invalid_input([&] { read_finite_json_number(json::Value(1.0), "n"); }, "forecast JSON missing n");
}

// Only present optional members are written, with keys sorted. An optional set to JSON null is
// present, so component_decomposition is written as null. The entry also carries the series id and
// horizon next to the JSON.
TEST(ForecastDetailJson, WritesPresentMembersOnly) {
    ForecastPredictionDetail bare = detail(kA);
    EXPECT_EQ(json::to_text(forecast_detail_json(bare)),
              R"({"horizon":1,"model":"naive","series_id":"A","timestamp":"2024-01-01T00:00:00"})");
    bare.kriging_variance = 0.5;
    bare.component_decomposition = json::Value(nullptr);
    const ForecastDetailJsonEntry entry = forecast_detail_json_entry(bare);
    EXPECT_EQ(entry.series_id, "A");
    EXPECT_EQ(entry.horizon, 1u);
    EXPECT_EQ(json::to_text(entry.detail),
              R"({"component_decomposition":null,"horizon":1,"kriging_variance":0.5,"model":"naive",)"
              R"("series_id":"A","timestamp":"2024-01-01T00:00:00"})");
}

}  // namespace
}  // namespace ferrolinde::core
