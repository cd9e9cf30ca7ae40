/*
 * Checks that a forecast result can be read from its list form. The list form is either an object
 * with "predictions", "intervals" and "details" members, or a top-level array holding up to three
 * sequences, and each row in it may be a positional array or a keyed object. The first test shows
 * that both row shapes give the same prediction, and that detail fields left out or null stay
 * unset. The second pins the exact serialization message for each refused shape or type. The third
 * shows that checks on the assembled result (positive horizons, at least one prediction, finite
 * means) still run after a successful read. from_records_json reads the list form whenever
 * "records" is not an array.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/result.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::prediction;
using testing::ts;

// The positional row lists series_id, timestamp, horizon, model and mean in that order; kKeyed
// carries the same five values by name.
const char* const kRow = R"(["a", "2024-01-01T00:00:00", 1, "naive", 2.5])";
const char* const kKeyed = R"({"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1, "model": "naive", "mean": 2.5})";

// Parsing with json::parse first means a repeated key throws json::JsonError from the parser,
// before the list-form reader sees the object.
ForecastResultParts parts(const std::string& text) { return ForecastResult::from_list_form(json::parse(text)); }

TEST(ForecastResultListForm, ReadsBothShapes) {
    const ForecastPrediction expected = prediction("a", ts(2024, 1, 1), 1, "naive", 2.5);
    EXPECT_EQ(parts(std::string(R"({"predictions": [)") + kRow + "]}").predictions,
              std::vector<ForecastPrediction>{expected});
    EXPECT_EQ(parts(std::string(R"({"predictions": [)") + kKeyed + "]}").predictions,
              std::vector<ForecastPrediction>{expected});
    // A top-level array takes its first element as the predictions sequence, and the intervals and
    // details sequences may be left out. Zero elements and four elements are both refused, as the
    // refusal cases show.
    EXPECT_EQ(parts(std::string("[[") + kRow + "]]").predictions, std::vector<ForecastPrediction>{expected});

    // The null "records" member sends this text to the list form. A four-element positional detail
    // is accepted even though the full positional detail has ten elements. The keyed detail also
    // carries an unknown "note" and a "Mean" whose case differs from any field, and both are
    // ignored.
    const ForecastResult result = ForecastResult::from_records_json(
        std::string(R"({"records": null, "predictions": [)") + kRow + R"(, ["a", "2024-01-01T00:00:00.5", 2, "naive", 3]],
             "intervals": [["a", "2024-01-01T00:00:00", 1, "naive", 0.8, 2, 3]],
             "details": [["a", "2024-01-01T00:00:00", 1, "naive"],
                         {"series_id": "a", "timestamp": "2024-01-01T00:00:00.5", "horizon": 2, "model": "naive",
                          "base_mean": null, "metadata": {"b": 1, "a": [null, 2]}, "component_decomposition": "text",
                          "note": [1, 2, 3], "Mean": 4}]})");
    ASSERT_EQ(result.predictions().size(), 2u);
    // The ".5" fraction reads as 500,000,000 nanoseconds.
    EXPECT_EQ(result.predictions()[1].timestamp, ts(2024, 1, 1, 0, 0, 0, 500'000'000));
    // The integer 3 in the second row reads as the double 3.0.
    EXPECT_EQ(result.predictions()[1].mean, 3.0);
    ASSERT_EQ(result.intervals().size(), 1u);
    ASSERT_EQ(result.details().size(), 2u);
    const ForecastPredictionDetail& bare = result.details()[0];
    // The missing trailing positions of the four-element detail row leave every optional field
    // unset.
    EXPECT_FALSE(bare.base_mean || bare.spatial_correction || bare.kriging_variance || bare.metadata ||
                 bare.component_decomposition);
    EXPECT_TRUE(bare.selected_neighbors.empty());
    const ForecastPredictionDetail& rich = result.details()[1];
    // An explicit null base_mean reads as absent, not as an error.
    EXPECT_FALSE(rich.base_mean.has_value());
    // Metadata keeps any JSON, including nulls inside arrays, and is written back with its keys
    // sorted, so "a" comes before "b".
    EXPECT_EQ(json::to_text(*rich.metadata), R"({"a":[null,2],"b":1})");
    // The integer keeps its Unsigned JSON type instead of becoming a double.
    EXPECT_EQ(rich.metadata->as_object().at("b").type(), json::Value::Type::Unsigned);
    EXPECT_EQ(*rich.component_decomposition, json::Value("text"));

    // Other keys are skipped; a repeated key is refused by the parse, as every reader refuses it.
    const auto other = parts(R"({"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1,
                                   "model": "m", "mean": 7, "note": {"x": 1}}]})");
    // The unknown "note" member is skipped even though its value is an object.
    EXPECT_EQ(other.predictions[0].mean, 7.0);
    EXPECT_THROW(parts(R"({"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1,
                                           "model": "m", "mean": 1, "mean": 7}]})"),
                 json::JsonError);
}

// Each case has a name for SCOPED_TRACE, an input text and the exact expected message.
struct Refused {
    const char* name;
    std::string text;
    std::string message;
};

TEST(ForecastResultListForm, RefusesWithTheReadersMessages) {
    // p holds the four key fields of a keyed record without "mean". Its first 54 characters are
    // the series_id and timestamp members with their trailing ", ", which lets the "horizon 1.0"
    // case put in its own horizon.
    const std::string p = R"("series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1, "model": "naive")";
    // Horizon must be an unsigned integer: 1.0 and 1e0 are floats, -1 is an invalid value, and
    // 2^64 overflows into the float 1.8446744073709552e+19. Fields are checked in declaration
    // order, so a bad horizon is reported before a bad mean. Keys are case-sensitive. Timestamps
    // need a "T" separator and no zone. A null selected_neighbors is refused, although a null
    // base_mean is accepted.
    const std::vector<Refused> cases = {
        {"empty object", "{}", "missing field `predictions`"},
        {"top-level string", R"("x")", "invalid type: string \"x\", expected struct ForecastResult"},
        {"empty array", "[]", "invalid length 0, expected struct ForecastResult with 3 elements"},
        {"four elements", "[[], [], [], []]", "invalid length 4, expected fewer elements in array"},
        {"predictions null", R"({"predictions": null})", "invalid type: null, expected a sequence"},
        {"intervals object", R"({"predictions": [], "intervals": {}})", "invalid type: map, expected a sequence"},
        {"row not a record", R"({"predictions": [3]})", "invalid type: integer `3`, expected struct ForecastPrediction"},
        {"short row", R"({"predictions": [["a", "2024-01-01T00:00:00", 1, "naive"]]})",
         "invalid length 4, expected struct ForecastPrediction with 5 elements"},
        {"long row", R"({"predictions": [["a", "2024-01-01T00:00:00", 1, "naive", 1, 2]]})",
         "invalid length 6, expected fewer elements in array"},
        {"short interval", R"({"predictions": [], "intervals": [["a"]]})",
         "invalid length 1, expected struct ForecastIntervalPrediction with 7 elements"},
        {"short detail", R"({"predictions": [], "details": [["a", "2024-01-01T00:00:00", 1]]})",
         "invalid length 3, expected struct ForecastPredictionDetail with 10 elements"},
        {"horizon 1.0", "{\"predictions\": [{" + p.substr(0, 54) + R"("horizon": 1.0, "model": "m", "mean": 1}]})",
         "invalid type: floating point `1.0`, expected u64"},
        {"horizon 1e0", R"({"predictions": [["a", "2024-01-01T00:00:00", 1e0, "m", 1]]})",
         "invalid type: floating point `1.0`, expected u64"},
        {"horizon -1", R"({"predictions": [["a", "2024-01-01T00:00:00", -1, "m", 1]]})",
         "invalid value: integer `-1`, expected u64"},
        {"horizon too large", R"({"predictions": [["a", "2024-01-01T00:00:00", 18446744073709551616, "m", 1]]})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"mean string", "{\"predictions\": [{" + p + R"(, "mean": "3"}]})",
         "invalid type: string \"3\", expected f64"},
        {"bad horizon sorts before bad mean",
         R"({"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": -1, "model": "m", "mean": "x"}]})",
         "invalid value: integer `-1`, expected u64"},
        {"first missing in declaration order",
         R"({"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1}]})",
         "missing field `model`"},
        {"case matters", "{\"predictions\": [{" + p + R"(, "Mean": 1}]})", "missing field `mean`"},
        {"date only", R"({"predictions": [["a", "2024-01-01", 1, "m", 1]]})", "premature end of input"},
        {"space for T", R"({"predictions": [["a", "2024-01-01 00:00:00", 1, "m", 1]]})",
         "input contains invalid characters"},
        {"zone", R"({"predictions": [["a", "2024-01-01T00:00:00Z", 1, "m", 1]]})", "trailing input"},
        {"timestamp number", R"({"predictions": [["a", 5, 1, "m", 1]]})",
         "invalid type: integer `5`, expected a formatted date and time string"},
        {"series number", R"({"predictions": [[5, "2024-01-01T00:00:00", 1, "m", 1]]})",
         "invalid type: integer `5`, expected a string"},
        {"neighbours null", "{\"predictions\": [], \"details\": [{" + p + R"(, "selected_neighbors": null}]})",
         "invalid type: null, expected a sequence"},
        {"neighbour number", "{\"predictions\": [], \"details\": [{" + p + R"(, "selected_neighbors": ["x", 1]}]})",
         "invalid type: integer `1`, expected a string"},
        {"base_mean boolean", "{\"predictions\": [], \"details\": [{" + p + R"(, "base_mean": true}]})",
         "invalid type: boolean `true`, expected f64"},
    };
    // SCOPED_TRACE names the failing case. Each case must fail as a serialization error with
    // exactly the listed text.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_serialization([&] { ForecastResult::from_records_json(c.text); }, c.message);
    }
}

// Each input here reads without error and is then refused by the result's own checks. A horizon of
// 0 is a valid u64, an empty predictions list reads fine, and a null mean gets past the reader but
// not the finite-mean check.
TEST(ForecastResultListForm, AssemblyChecksApplyAfterReading) {
    testing::expect_invalid_input(
        [] { ForecastResult::from_records_json(R"({"predictions": [["a", "2024-01-01T00:00:00", 0, "m", 1]]})"); },
        "forecast horizon values must be positive");
    testing::expect_invalid_input([] { ForecastResult::from_records_json(R"({"predictions": []})"); },
                                  "forecast result must contain at least one prediction");
    testing::expect_invalid_input(
        [] { ForecastResult::from_records_json(R"({"predictions": [["a", "2024-01-01T00:00:00", 1, "m", null]]})"); },
        "forecast means must be finite");
}

}  // namespace
}  // namespace ferrolinde::core
