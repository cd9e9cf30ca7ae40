#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/frame_json.hpp"
#include "core/forecasting/model_metadata_json.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::row;
using testing::ts;

// Stands for a missing target, which is written as null and read back as NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ForecastFrameJson, WritesRowsMetadataAndFrequencyInOrder) {
    ForecastFrameMetadata metadata;
    metadata.target_col = "y";
    metadata.static_covariates = {"s"};
    // Both flags are required here. The two "A" rows are 12:30:05.25 apart rather than one hour,
    // and the second row has a NaN target, so the frame is refused without them.
    metadata.allow_irregular = true;
    metadata.allow_missing_targets = true;
    const ForecastFrame frame = ForecastFrame::create(
        {row("A", ts(2024, 3, 1), 3.0), row("A", ts(2024, 3, 1, 12, 30, 5, 250'000'000), kNaN, {{"b", 1.0}, {"A", 1e16}}),
         row("B\"", ts(2024, 3, 1, 12, 30, 5, 1000), 2.5e-7)},
        ForecastFrequency::Hourly, metadata);
    // Covariate keys come out sorted, so "A" comes before "b". A fraction of 250000000 ns is
    // written with three digits and 1000 ns with six, while a whole second gets no fraction. Unset
    // column names are written as null, and the quote in the series id is escaped.
    EXPECT_EQ(forecast_frame_to_json(frame),
              R"({"rows":[{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":3.0,"covariates":{}},)"
              R"({"series_id":"A","timestamp":"2024-03-01T12:30:05.250","target":null,"covariates":{"A":1e16,"b":1.0}},)"
              R"({"series_id":"B\"","timestamp":"2024-03-01T12:30:05.000001","target":2.5e-7,"covariates":{}}],)"
              R"("frequency":"hourly","metadata":{"timestamp_col":null,"target_col":"y","series_id_col":null,)"
              R"("static_covariates":["s"],"known_future_covariates":[],"historical_covariates":[],)"
              R"("allow_irregular":true,"allow_missing_targets":true,"allow_missing_covariates":false}})");
    // Null reads back as NaN, so a frame with missing targets survives its own text.
    EXPECT_EQ(forecast_frame_from_json(forecast_frame_to_json(frame)), frame);
}

TEST(ForecastFrameJson, ReadsDefaultsShapesAndUnknownKeys) {
    // The reader skips the unknown "version", "extra" and "other" keys. It takes the frequency as
    // a one-key object with a null value. It reads the first row as a three-element array with
    // unpadded date fields and an integer target.
    const ForecastFrame frame = forecast_frame_from_json(R"( {"version": 2, "metadata":
        {"static_covariates": [], "known_future_covariates": [], "historical_covariates": [], "extra": {"x": [1]}},
        "frequency": {"daily": null},
        "rows": [["A", "2024-3-1T0:0:0", 5], {"timestamp": "2024-03-02T00:00:00", "series_id": "A", "target": 1,
                  "covariates": {"x": 1, "x": 2}, "other": null}]} )");
    EXPECT_EQ(frame.frequency(), ForecastFrequency::Daily);
    // Metadata that gives only the three covariate lists equals the default-constructed value, so
    // absent column names and flags take their defaults.
    EXPECT_EQ(frame.metadata(), ForecastFrameMetadata{});
    ASSERT_EQ(frame.rows().size(), 2u);
    EXPECT_EQ(frame.rows()[0], row("A", ts(2024, 3, 1), 5.0));
    // The duplicated covariate key "x" keeps its last value, 2.0, whereas a duplicated row field
    // is refused in the next test.
    EXPECT_EQ(frame.rows()[1].covariates.at("x"), 2.0);
    // The whole frame may also be a positional array of rows, frequency and metadata. In the
    // metadata array the third slot is series_id_col, and the omitted flags default.
    const ForecastFrame weekly = forecast_frame_from_json(
        R"([[["A", "2024-03-01T00:00:00", 1.0]], "weekly", [null, null, "id", [], [], []]])");
    EXPECT_EQ(weekly.frequency(), ForecastFrequency::Weekly);
    EXPECT_EQ(weekly.metadata().series_id_col, std::optional<std::string>("id"));
}

// name labels the failure trace, text is the whole input, and message is the exact expected error
// text.
struct Refused {
    const char* name;
    std::string text;
    std::string message;
};

// Builds a frame object in writer key order with daily frequency and metadata holding just the
// three required lists, so each case changes only one part.
std::string frame_text(const std::string& rows, const std::string& frequency = R"("daily")",
                       const std::string& metadata = R"({"static_covariates":[],"known_future_covariates":[],"historical_covariates":[]})") {
    return R"({"rows":)" + rows + R"(,"frequency":)" + frequency + R"(,"metadata":)" + metadata + "}";
}

// Columns are one-based positions in the single-line text. For "empty rows" the text is 8 + 2 + 20
// + 12 + 80 + 1 = 123 characters: the rows key, [], the frequency part, the metadata key, the
// metadata and the closing brace. The validation error therefore lands on the final brace at
// column 123.
TEST(ForecastFrameJson, RefusesWithPositions) {
    const std::string one = R"([{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":1}])";
    // The gap rows are listed newest first yet reported from 2024-03-01 to 2024-03-05, so
    // validation compares timestamps in time order; 345600 observed seconds is 4 × 86400. A null
    // target passes parsing and is refused only by validation, while 1e999 already fails as a
    // number.
    const std::vector<Refused> cases = {
        {"missing target", frame_text(R"([{"series_id":"A","timestamp":"2024-03-01T00:00:00"}])"),
         "missing field `target` at line 1 column 60"},
        {"target twice", frame_text(R"([{"series_id":"A","target":1,"target":2}])"),
         "duplicate field `target` at line 1 column 45"},
        {"rows twice", R"({"rows":[],"rows":[]})", "duplicate field `rows` at line 1 column 17"},
        {"missing historical", frame_text(one, R"("daily")", R"({"static_covariates":[],"known_future_covariates":[]})"),
         "missing field `historical_covariates` at line 1 column 157"},
        {"capital Daily", frame_text(one, R"("Daily")"),
         "unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly` at line 1 column 92"},
        {"short H", frame_text(one, R"("H")"),
         "unknown variant `H`, expected one of `hourly`, `daily`, `weekly` at line 1 column 88"},
        {"number frequency", frame_text(one, "3"), "expected value at line 1 column 86"},
        {"frequency object with true", frame_text(one, R"({"weekly":true})"),
         "invalid type: boolean `true`, expected unit at line 1 column 99"},
        {"space for T", frame_text(R"([{"series_id":"A","timestamp":"2024-03-01 00:00:00","target":1}])"),
         "input contains invalid characters at line 1 column 59"},
        {"string target", frame_text(R"([{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":"1"}])"),
         "invalid type: string \"1\", expected f64 at line 1 column 72"},
        {"short row array", frame_text(R"([["A","2024-03-01T00:00:00"]])"),
         "invalid length 2, expected struct ForecastRow with 4 elements at line 1 column 36"},
        {"long row array", frame_text(R"([["A","2024-03-01T00:00:00",1,{},5]])"), "trailing characters at line 1 column 42"},
        {"metadata array without names", frame_text(one, R"("daily")", "[[], [], []]"),
         "invalid type: sequence, expected a string at line 1 column 105"},
        {"not a record", "5", "invalid type: integer `5`, expected struct ForecastFrame at line 1 column 1"},
        {"unsorted rows are validated",
         frame_text(R"([{"series_id":"A","timestamp":"2024-03-02T00:00:00","target":1},)"
                    R"({"series_id":"A","timestamp":"2024-03-02T00:00:00","target":2}])"),
         "duplicate forecast timestamp 2024-03-02 00:00:00 for series A at line 1 column 248"},
        {"gap refused unless irregular",
         frame_text(R"([{"series_id":"A","timestamp":"2024-03-05T00:00:00","target":1},)"
                    R"({"series_id":"A","timestamp":"2024-03-01T00:00:00","target":2}])"),
         "irregular forecast frequency for series A between 2024-03-01 00:00:00 and 2024-03-05 00:00:00; expected "
         "86400 seconds and 0 nanoseconds, observed 345600 seconds and 0 nanoseconds at line 1 column 248"},
        {"out of range target", frame_text(R"([{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":1e999}])"),
         "number out of range at line 1 column 74"},
        {"nan target without the flag",
         frame_text(R"([{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":null}])"),
         "forecast targets must be finite unless allow_missing_targets is enabled at line 1 column 188"},
        {"empty rows", frame_text("[]"), "forecast frame must contain at least one row at line 1 column 123"},
    };
    // Many messages differ only in their column, so the case name on each failure tells them
    // apart.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_serialization([&] { forecast_frame_from_json(c.text); }, c.message);
    }
}

// The lambda places the value as the last field of otherwise valid metadata, after a 93-character
// prefix, so the value starts at column 94.
TEST(ForecastFrameJson, OptionalColumnNames) {
    auto read = [](const std::string& value) {
        return json::from_text<ForecastFrameMetadata>(
            R"({"static_covariates":[],"known_future_covariates":[],"historical_covariates":[],"target_col":)" + value +
            "}");
    };
    EXPECT_EQ(read("null").target_col, std::nullopt);
    EXPECT_EQ(read(R"("y")").target_col, std::optional<std::string>("y"));
    struct Case {
        const char* value;
        const char* message;
    };
    // "nil" fails at column 95, the "i" where it stops matching null, while the integer 5 is
    // refused at its own column 94.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected a string at line 1 column 94"},
        {"nil", "expected ident at line 1 column 95"},
    };
    for (const Case& c : cases) {
        try {
            read(c.value);
            ADD_FAILURE() << c.value;
        } catch (const json::JsonError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Input that ends inside a literal is compared through detail(), which holds the message
    // without a position.
    try {
        json::from_text<ForecastFrameMetadata>(R"({"target_col":nul)");
        ADD_FAILURE();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.detail(), "EOF while parsing a value");
    }
}

TEST(ForecastFrameJson, ValidatesFromAGenericValueToo) {
    // An empty series_id is accepted here, and the rows are given out of time order.
    const json::Value value = json::parse(frame_text(
        R"([{"series_id":"","timestamp":"2024-03-02T00:00:00","target":1},{"series_id":"A","timestamp":"2024-03-01T00:00:00","target":2}])"));
    const ForecastFrame frame = json::from_value<ForecastFrame>(value);
    // The empty id becomes "__single__", and "A" sorts before it because uppercase letters precede
    // the underscore in byte order.
    EXPECT_EQ(frame.series_ids(), (std::vector<std::string>{"A", "__single__"}));
    const json::Value bad = json::parse(frame_text("[]"));
    try {
        json::from_value<ForecastFrame>(bad);
        FAIL();
    } catch (const json::JsonError& error) {
        // A generic value has no text positions, so what() holds the bare validation message.
        EXPECT_STREQ(error.what(), "forecast frame must contain at least one row");
    }
}

TEST(ModelMetadataJson, SortsItsKeys) {
    ModelMetadata metadata{"ferrolinde-core", "0.3.11", std::nullopt};
    // An unset description is left out rather than written as null, and the keys appear in
    // alphabetical order.
    EXPECT_EQ(json::to_text(model_metadata_json(metadata)),
              R"({"library_name":"ferrolinde-core","library_version":"0.3.11"})");
    metadata.description = "lag model";
    EXPECT_EQ(json::to_text(model_metadata_json(metadata)),
              R"({"description":"lag model","library_name":"ferrolinde-core","library_version":"0.3.11"})");
}

}  // namespace
}  // namespace ferrolinde::core
