/*
 * Checks the JSON form of MarketStructureForecaster in five ways: the exact text of an unfitted
 * model, bit-exact round trips of a fitted model in keyed, reordered and positional forms,
 * defaults for absent keys, the reader's messages for malformed text, and refusal of states that
 * parse but break consistency rules. File save and load are checked as well. A single fitted
 * model, built once by fitted_model, feeds most tests. Each test either copies and mutates that
 * model or reshapes its text with edited or positional, then reads the result back. Error messages
 * are compared exactly, except that a trailing column number is checked only for being digits.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "geo_st/geo_st_test_helpers.hpp"
#include "geo_st/market/market_json.hpp"
#include "market_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using market_test::five_lane_frame;
using market_test::fitted;

// The default configuration in the writer's member order, with no spaces. It must match byte for
// byte because the unfitted test compares whole texts.
const std::string kConfigText =
    R"({"backend":"cpu","top_k":8,"neural_hidden_dim":16,"neural_epochs":20,"head_epochs":80,)"
    R"("head_learning_rate":0.02,"huber_delta":1.0,"quantile_levels":[0.1,0.5,0.9],"graph_strength":0.55,)"
    R"("local_strength":0.35,"correlation_floor":0.1,"shift_zscore":2.0,"calibrate_intervals":true})";

// The exact text an unfitted model writes. It holds all 32 members in order, empty arrays, a
// multiplier of 1.0 and null for each optional record.
const std::string kUnfittedText =
    R"({"config":)" + kConfigText +
    R"(,"lane_ids":[],"origin_ids":[],"destination_ids":[],"coordinates":[],"hierarchy_groups":[],"timestamps":[],)"
    R"("frequency":"","relationships":[],"target_names":[],"primary_means":[],"secondary_means":[],)"
    R"("primary_scales":[],"primary_interval_radii":[],"interval_calibration_multiplier":1.0,"secondary_scales":[],)"
    R"("weekly_primary":[],"weekly_secondary":[],"primary_calendar_weights":[],"secondary_calendar_weights":[],)"
    R"("primary_history":[],"primary_observed":[],"secondary_history":[],"calendar_width":0,"last_calendar":[],)"
    R"("mix_coefficients":[],"cross_target_couplings":[],"last_mix":null,"neural_embeddings":[],"joint_heads":null,)"
    R"("expert_shift_calibration":null,"expert_labels":[]})";

// Fits the model on first use and keeps it for the rest of the test binary, so the fitting cost is
// paid once. Callers that need to change it take a copy.
const MarketStructureForecaster& fitted_model() {
    static const MarketStructureForecaster model = [] {
        MarketPanelFrame frame = five_lane_frame();
        // Gives every row and lane the two mix features 0.25 and 1.0, so the fitted model carries
        // a mix.
        frame.mix = MarketMix(28, std::vector<std::vector<double>>(5, std::vector<double>{0.25, 1.0}));
        // Varies the first feature of lane 0 over the rows as 0.0, 0.1, 0.2, 0.0, and so on, so
        // that feature is not constant.
        for (std::size_t row = 0; row < 28; ++row) (*frame.mix)[row][0][0] = 0.1 * static_cast<double>(row % 3);
        // The last label's version holds a newline and a quote, so the round trip also covers
        // string escaping.
        frame.expert_labels = {{"A-B", 5, ExpertShiftKind::Market, "v"},
                               {"B-A", 6, ExpertShiftKind::Market, "v"},
                               {"A-B", 7, ExpertShiftKind::LocalOrMix, "v"},
                               {"D-B", 9, ExpertShiftKind::LocalOrMix, "v\n\"x\""}};
        MarketStructureConfig config = market_test::quick_config();
        // Turns interval calibration on for this fit, so the calibration-dependent fields hold
        // fitted values.
        config.calibrate_intervals = true;
        return fitted(frame, config);
    }();
    return model;
}

// The text with one member of the model object (or, with a dotted key, of a nested object)
// replaced by `value`, or removed when `value` is empty.
std::string edited(const std::string& text, const std::string& key, const std::string& value) {
    // Parses into a buffered tree whose objects keep their members in order, edits that tree, and
    // writes it back. If no member has the given name, the content comes back unchanged.
    json::BufferedValue document = json::parse_buffered(text);
    json::BufferedValue* object = &document;
    std::string name = key;
    // Only the first dot splits the key, so one level of nesting is reachable. For
    // "config.backend", the member backend of the nested config object is the target. If no
    // top-level member matches the prefix, the lookup stays on the top-level object.
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        for (auto& [member, nested] : document.as_object()) {
            if (member == key.substr(0, dot)) object = &nested;
        }
        name = key.substr(dot + 1);
    }
    auto& members = object->as_object();
    for (auto member = members.begin(); member != members.end(); ++member) {
        if (member->first != name) continue;
        // The loop breaks right after the erase because the erased iterator no longer points into
        // the members.
        if (value.empty()) {
            members.erase(member);
        } else {
            member->second = json::parse_buffered(value);
        }
        break;
    }
    return json::to_text(document);
}

// The model as an array of its 32 values (nested records stay objects).
std::string positional(const std::string& text, std::size_t keep) {
    // Moves out the values of the first keep members in document order and drops their keys. With
    // keep 31 the last member, expert_labels, is left out, which the PositionalShort case relies
    // on.
    json::BufferedValue document = json::parse_buffered(text);
    json::BufferedValue::Array values;
    for (auto& [key, value] : document.as_object()) {
        if (values.size() < keep) values.push_back(std::move(value));
    }
    return json::to_text(json::BufferedValue(std::move(values)));
}

// A default-created model writes exactly kUnfittedText, and reading that text gives an unfitted
// model equal to the created one.
TEST(MarketJson, UnfittedModelText) {
    const MarketStructureForecaster model = MarketStructureForecaster::create({});
    EXPECT_EQ(model.to_json(), kUnfittedText);
    const MarketStructureForecaster read = MarketStructureForecaster::from_json(kUnfittedText);
    EXPECT_FALSE(read.is_fitted());
    EXPECT_EQ(read, model);
}

TEST(MarketJson, FittedModelRoundTripsBitForBit) {
    MarketStructureForecaster model = fitted_model();
    ASSERT_TRUE(model.expert_shift_calibration.has_value());
    ASSERT_TRUE(model.last_mix.has_value());
    // Negative zero and a small float check that numbers are written with their sign and enough
    // digits to read back exactly. signbit is needed because -0.0 compares equal to 0.0.
    model.primary_means[0] = -0.0;
    model.neural_embeddings[1][2] = 1.0e-7F;
    const std::string text = model.to_json();
    // The writer emits no spaces or newlines anywhere.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    const MarketStructureForecaster read = MarketStructureForecaster::from_json(text);
    EXPECT_EQ(read, model);
    EXPECT_TRUE(std::signbit(read.primary_means[0]));
    // Writing the read model again gives the same bytes, so writing and reading are inverse on
    // this text.
    EXPECT_EQ(read.to_json(), text);
    // Another key order with an unknown nested member reads into the same model.
    json::BufferedValue reordered = json::parse_buffered(text);
    auto& members = reordered.as_object();
    // Members are matched by name, not by position. Reversed order and an unknown member, even
    // when repeated, still read into the same model. A repeated known member is refused instead
    // (see DuplicateLaneIds).
    std::reverse(members.begin(), members.end());
    members.emplace_back("notes", json::parse_buffered(R"({"a":[1,{"b":null}]})"));
    members.emplace_back("notes", json::parse_buffered("2"));
    EXPECT_EQ(MarketStructureForecaster::from_json(json::to_text(reordered)), model);
    // The positional form reads like the keyed one.
    EXPECT_EQ(MarketStructureForecaster::from_json(positional(text, 32)), model);
}

TEST(MarketJson, DefaultsOfAbsentKeys) {
    const std::string text = fitted_model().to_json();
    // Removes members that read back with defaults, including the nested config backend.
    std::string trimmed = text;
    for (const char* key : {"origin_ids", "destination_ids", "coordinates", "last_mix", "joint_heads",
                            "expert_shift_calibration", "config.backend"}) {
        trimmed = edited(trimmed, key, "");
    }
    const MarketStructureForecaster read = MarketStructureForecaster::from_json(trimmed);
    EXPECT_TRUE(read.origin_ids.empty());
    EXPECT_TRUE(read.coordinates.empty());
    EXPECT_FALSE(read.last_mix.has_value());
    EXPECT_FALSE(read.joint_heads.has_value());
    EXPECT_FALSE(read.expert_shift_calibration.has_value());
    // An absent backend reads as "cpu".
    EXPECT_EQ(read.config.backend, "cpu");
    // An empty calibration object reads as a default-constructed ExpertShiftCalibration.
    const MarketStructureForecaster empty_calibration =
        MarketStructureForecaster::from_json(edited(text, "expert_shift_calibration", "{}"));
    EXPECT_EQ(empty_calibration.expert_shift_calibration, ExpertShiftCalibration{});
    // Enumerations as one-key objects; a relationship weight given as an integer.
    const std::string relationships =
        R"([[{"source_lane_id":"A-B","target_lane_id":"B-A","weight":1,"periodic_weights":[1,1,1,1,1,1,1],)"
        R"("kinds":["expert",{"geographic":null}]}],[],[],[],[]])";
    // Enumerations read both as a plain lowercase string and as a one-key object whose value is
    // null. The integer weight 1 reads as 1.0.
    const MarketStructureForecaster kinds = MarketStructureForecaster::from_json(edited(text, "relationships", relationships));
    EXPECT_EQ(kinds.relationships[0][0].kinds,
              (std::vector<MarketRelationshipKind>{MarketRelationshipKind::Expert, MarketRelationshipKind::Geographic}));
    EXPECT_EQ(kinds.relationships[0][0].weight, 1.0);
    // A negative timestamp is accepted, and {"no_shift":null} maps to NoShift.
    const MarketStructureForecaster labels = MarketStructureForecaster::from_json(edited(
        text, "expert_labels", R"([{"lane_id":"A-B","timestamp":-5,"shift":{"no_shift":null},"version":"v"}])"));
    EXPECT_EQ(labels.expert_labels[0].timestamp, -5);
    EXPECT_EQ(labels.expert_labels[0].shift, ExpertShiftKind::NoShift);
    // Trailing whitespace after the value is allowed, unlike a second value (see the SecondValue
    // case).
    EXPECT_NO_THROW(MarketStructureForecaster::from_json(text + " \n\t"));
}

// One malformed input: the generated test's name, a function that turns the fitted model's text
// into the bad text, and the expected message.
struct ReaderCase {
    std::string name;
    std::function<std::string(const std::string&)> text;
    std::string message;  // after "serialization error: "
};

class MarketJsonReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(MarketJsonReader, RefusesWithTheReadersMessage) {
    const std::string text = GetParam().text(fitted_model().to_json());
    const std::string expected = "serialization error: " + GetParam().message;
    const std::string actual = error_text([&] { MarketStructureForecaster::from_json(text); });
    // When the expected text ends in "column ", only that prefix is compared, and the rest must be
    // a nonempty run of digits.
    if (expected.ends_with("column ")) {
        // The column depends on where in the long text the reader stopped.
        ASSERT_EQ(actual.substr(0, expected.size()), expected);
        const std::string column = actual.substr(expected.size());
        EXPECT_TRUE(!column.empty() && column.find_first_not_of("0123456789") == std::string::npos) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// Inserts an empty lane_ids ahead of the original one, so the key appears twice. substr(1) drops
// the opening brace, which the new prefix supplies.
std::string duplicated_lane_ids(const std::string& text) {
    return "{\"lane_ids\":[]," + text.substr(1);
}

// Every case here fails in the reader itself, before any state check. Most messages stop at
// "column " because the position depends on the length of the fitted text. Coordinate rows must
// have exactly 4 values and calibration entries exactly 3. A coordinate row that is too long fails
// as trailing characters rather than as a length error.
const ReaderCase kReaderCases[] = {
    {"EmptyObject", [](const std::string&) { return std::string("{}"); }, "missing field `config` at line 1 column 2"},
    {"MissingTimestamps", [](const std::string& t) { return edited(t, "timestamps", ""); },
     "missing field `timestamps` at line 1 column "},
    {"MissingCalendarWidth", [](const std::string& t) { return edited(t, "calendar_width", ""); },
     "missing field `calendar_width` at line 1 column "},
    {"DuplicateLaneIds", duplicated_lane_ids, "duplicate field `lane_ids` at line 1 column "},
    {"CoordinateRowOfThree", [](const std::string& t) { return edited(t, "coordinates", "[[1,2,3]]"); },
     "invalid length 3, expected an array of length 4 at line 1 column "},
    {"CoordinateRowOfFive", [](const std::string& t) { return edited(t, "coordinates", "[[1,2,3,4,5]]"); },
     "trailing characters at line 1 column "},
    {"CalibrationEntryOfTwo",
     [](const std::string& t) { return edited(t, "expert_shift_calibration", R"({"market":[1,2]})"); },
     "invalid length 2, expected an array of length 3 at line 1 column "},
    {"CapitalShift",
     [](const std::string& t) {
         // Shift names are case-sensitive: "Market" is refused while "market" is accepted.
         return edited(t, "expert_labels", R"([{"lane_id":"A-B","timestamp":1,"shift":"Market","version":"v"}])");
     },
     "unknown variant `Market`, expected one of `market`, `local_or_mix`, `no_shift` at line 1 column "},
    {"ShiftObjectWithValue",
     [](const std::string& t) {
         // In the one-key form the value must be null; an integer is refused.
         return edited(t, "expert_labels", R"([{"lane_id":"A-B","timestamp":1,"shift":{"no_shift":1},"version":"v"}])");
     },
     "invalid type: integer `1`, expected unit at line 1 column "},
    {"SpacedKind",
     [](const std::string& t) {
         // Spaces inside a kind name are not trimmed, so " expert" matches no variant.
         return edited(t, "relationships",
                       R"([[{"source_lane_id":"a","target_lane_id":"b","weight":1,"periodic_weights":[],"kinds":[" expert"]}]])");
     },
     "unknown variant ` expert`, expected one of `shared_origin`, `shared_destination`, `reverse_lane`, "
     "`geographic`, `residual_correlation`, `neural_kernel`, `expert` at line 1 column "},
    {"NegativeTopK", [](const std::string& t) { return edited(t, "config.top_k", "-1"); },
     "invalid value: integer `-1`, expected usize at line 1 column "},
    {"FractionalTopK", [](const std::string& t) { return edited(t, "config.top_k", "2.5"); },
     "invalid type: floating point `2.5`, expected usize at line 1 column "},
    {"ObjectBackend", [](const std::string& t) { return edited(t, "config.backend", "{}"); },
     "invalid type: map, expected a string at line 1 column "},
    {"FractionalLabelTimestamp",
     [](const std::string& t) {
         // Label timestamps must be integers; 1.5 is refused rather than truncated.
         return edited(t, "expert_labels", R"([{"lane_id":"A-B","timestamp":1.5,"shift":"market","version":"v"}])");
     },
     "invalid type: floating point `1.5`, expected i64 at line 1 column "},
    {"PositionalShort", [](const std::string& t) { return positional(t, 31); },
     "invalid length 31, expected struct MarketStructureForecaster with 32 elements at line 1 column "},
    {"PositionalLong",
     [](const std::string& t) {
         // Inserting ",0" before the closing bracket makes 33 values, which is refused as trailing
         // characters.
         std::string text = positional(t, 32);
         return text.insert(text.size() - 1, ",0");
     },
     "trailing characters at line 1 column "},
    {"EmptyConfigArray", [](const std::string& t) { return edited(t, "config", "[]"); },
     "invalid length 1, expected struct MarketStructureConfig with 13 elements at line 1 column "},
    {"SecondValue", [](const std::string& t) { return t + " {}"; }, "trailing characters at line 1 column "},
    {"NotARecord", [](const std::string&) { return std::string("7"); },
     "invalid type: integer `7`, expected struct MarketStructureForecaster at line 1 column 1"},
};

// Each case's name becomes its test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Market, MarketJsonReader, testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return info.param.name; });

// A change applied to a copy of the fitted model, and the detail expected after the state-error
// prefix.
struct StateCase {
    std::string name;
    std::function<void(MarketStructureForecaster&)> change;
    std::string detail;
};

class MarketJsonState : public testing::TestWithParam<StateCase> {};

// A text that reads is still refused when the state breaks what the views rely on.
TEST_P(MarketJsonState, InconsistentStatesAreRefusedOnReading) {
    // A copy, so the shared fitted model stays intact for the other cases.
    MarketStructureForecaster model = fitted_model();
    GetParam().change(model);
    // Writing accepts the broken state; only from_json refuses it, after the text has parsed.
    EXPECT_EQ(error_text([&] { MarketStructureForecaster::from_json(model.to_json()); }),
              "serialization error: invalid market structure forecaster state: " + GetParam().detail);
}

// These cases fix the accepted ranges. Scales and radii must be at least 1e-6, so 9e-7 fails. The
// multiplier must be at least 1, so 0.5 fails. Weekday weights must be exactly 7 values in [0.25,
// 1], relationship weights must lie in (0, 1], calendar weights within ±0.25, and couplings within
// ±0.02. The fitted model has 5 lanes and 28 rows, so weekly arrays need 7 rows of 5 and histories
// 28 rows of 5. NaN and infinite values survive the text and are refused on reading.
const StateCase kStateCases[] = {
    {"Configuration", [](MarketStructureForecaster& m) { m.config.top_k = 0; }, "invalid market structure configuration"},
    {"QuantileLevels", [](MarketStructureForecaster& m) { m.config.quantile_levels = {0.5, 0.4}; },
     "quantile levels must be strictly increasing values in (0, 1)"},
    {"Backend", [](MarketStructureForecaster& m) { m.config.backend = "auto"; }, "backend must name a compute backend"},
    {"DuplicateLanes", [](MarketStructureForecaster& m) { m.lane_ids[1] = m.lane_ids[0]; }, "lane_ids must be unique"},
    {"LongOrigins", [](MarketStructureForecaster& m) { m.origin_ids.push_back("Z"); },
     "origin_ids, destination_ids and coordinates must hold at most one entry per lane"},
    {"MissingRelationshipList", [](MarketStructureForecaster& m) { m.relationships.pop_back(); },
     "relationships must hold one list per lane"},
    {"ForeignSource", [](MarketStructureForecaster& m) { m.relationships[0][0].source_lane_id = "B-A"; },
     "relationships of lane 'A-B' must start from it"},
    {"UnknownTarget", [](MarketStructureForecaster& m) { m.relationships[0][0].target_lane_id = "Q"; },
     "relationship target 'Q' must be another lane"},
    {"ShortMeans", [](MarketStructureForecaster& m) { m.primary_means.pop_back(); },
     "primary_means must hold one value per lane"},
    {"NaNMean", [](MarketStructureForecaster& m) { m.secondary_means[2] = NAN; }, "secondary_means must be finite"},
    {"ZeroScale", [](MarketStructureForecaster& m) { m.primary_scales[1] = 0.0; },
     "primary_scales must be finite and at least 1e-6"},
    {"ScaleBelowTheFloor", [](MarketStructureForecaster& m) { m.secondary_scales[1] = 9e-7; },
     "secondary_scales must be finite and at least 1e-6"},
    {"HugeRadius", [](MarketStructureForecaster& m) { m.primary_interval_radii[0] = INFINITY; },
     "primary_interval_radii must be finite and at least 1e-6"},
    {"NaNMultiplier", [](MarketStructureForecaster& m) { m.interval_calibration_multiplier = NAN; },
     "interval_calibration_multiplier must be finite and at least 1"},
    {"NarrowingMultiplier", [](MarketStructureForecaster& m) { m.interval_calibration_multiplier = 0.5; },
     "interval_calibration_multiplier must be finite and at least 1"},
    {"NoWeekdayWeights", [](MarketStructureForecaster& m) { m.relationships[0][0].periodic_weights.clear(); },
     "relationship periodic_weights must hold 7 values in [0.25, 1]"},
    {"SixWeekdayWeights", [](MarketStructureForecaster& m) { m.relationships[0][0].periodic_weights.pop_back(); },
     "relationship periodic_weights must hold 7 values in [0.25, 1]"},
    {"WeekdayWeightAboveOne", [](MarketStructureForecaster& m) { m.relationships[1][0].periodic_weights[3] = 1e308; },
     "relationship periodic_weights must hold 7 values in [0.25, 1]"},
    {"WeekdayWeightNaN", [](MarketStructureForecaster& m) { m.relationships[1][0].periodic_weights[6] = NAN; },
     "relationship periodic_weights must hold 7 values in [0.25, 1]"},
    {"NegativeRelationshipWeight", [](MarketStructureForecaster& m) { m.relationships[0][0].weight = -1e308; },
     "relationship weights must be finite and in (0, 1]"},
    {"RelationshipWeightAboveOne", [](MarketStructureForecaster& m) { m.relationships[0][0].weight = 18446744073709551616.0; },
     "relationship weights must be finite and in (0, 1]"},
    {"CalendarWeightOutOfRange", [](MarketStructureForecaster& m) { m.secondary_calendar_weights[0] = 0.3; },
     "calendar weights must be finite and within [-0.25, 0.25]"},
    {"NullLastCalendar", [](MarketStructureForecaster& m) { m.last_calendar[0] = NAN; },
     "calendar values must be finite"},
    {"CouplingOutOfRange", [](MarketStructureForecaster& m) { m.cross_target_couplings[4] = -1e300; },
     "cross_target_couplings must be finite and within [-0.02, 0.02]"},
    {"NullCoordinate", [](MarketStructureForecaster& m) { m.coordinates[2][1] = NAN; }, "coordinates must be finite"},
    {"SixWeekdays", [](MarketStructureForecaster& m) { m.weekly_primary.pop_back(); },
     "weekly_primary must hold 7 rows of 5 values"},
    {"CalendarWidth", [](MarketStructureForecaster& m) { m.calendar_width = 2; },
     "primary_calendar_weights, secondary_calendar_weights and last_calendar must hold calendar_width values"},
    {"HistoryRows", [](MarketStructureForecaster& m) { m.secondary_history.pop_back(); },
     "secondary_history must hold 28 rows of 5 values"},
    {"ObservedWidth", [](MarketStructureForecaster& m) { m.primary_observed[3].pop_back(); },
     "primary_observed must hold 28 rows of 5 values"},
    {"UnsortedTimestamps", [](MarketStructureForecaster& m) { std::swap(m.timestamps[0], m.timestamps[1]); },
     "timestamps must be strictly increasing"},
    {"ShortLastMix", [](MarketStructureForecaster& m) { m.last_mix->pop_back(); },
     "last_mix must hold one value per lane"},
    {"RaggedEmbeddings", [](MarketStructureForecaster& m) { m.neural_embeddings[2].pop_back(); },
     "neural_embeddings must hold one row per lane, all of one width"},
    {"ShortHead", [](MarketStructureForecaster& m) { m.joint_heads->secondary_huber.pop_back(); },
     "joint_heads secondary_huber must hold 11 weights"},
    {"MissingQuantileHead", [](MarketStructureForecaster& m) { m.joint_heads->primary_quantiles.pop_back(); },
     "joint_heads must hold one quantile head per quantile level"},
    {"InfiniteCentroid", [](MarketStructureForecaster& m) { (*m.expert_shift_calibration->market)[1] = INFINITY; },
     "expert_shift_calibration must be finite"},
};

INSTANTIATE_TEST_SUITE_P(Market, MarketJsonState, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return info.param.name; });

TEST(MarketJson, NullFloatsReadAsNaNAndAreThenRefused) {
    // A float member reads null as NaN, so this text parses and then fails the state check. An
    // optional record, by contrast, reads null as absent.
    const std::string text = edited(fitted_model().to_json(), "interval_calibration_multiplier", "null");
    EXPECT_EQ(error_text([&] { MarketStructureForecaster::from_json(text); }),
              "serialization error: invalid market structure forecaster state: interval_calibration_multiplier must "
              "be finite and at least 1");
    // An optional value reads null as absent.
    EXPECT_FALSE(MarketStructureForecaster::from_json(edited(fitted_model().to_json(), "joint_heads", "null"))
                     .joint_heads.has_value());
}

// Each test gets its own folder under the system temp directory, named with the process id. SetUp
// creates it and TearDown removes it with all its contents.
class MarketFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("market_file_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

TEST_F(MarketFile, SaveHoldsTheTextAndReplacesAtomically) {
    const MarketStructureForecaster& model = fitted_model();
    const std::string path = (folder_ / "model.json").string();
    // Writes an unfitted model first and the fitted one second to the same path. Loading then
    // returns the fitted one, so the second save replaced the file.
    MarketStructureForecaster::create({}).save_file(path);
    model.save_file(path);
    EXPECT_EQ(MarketStructureForecaster::load_file(path), model);
    // The folder holds exactly one entry, so saving leaves no temporary or backup file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1);
    // rfind at position 0 checks only the "io error: " prefix. The same prefix is expected for a
    // missing parent folder, a path that names a folder, and loading a missing file.
    EXPECT_EQ(error_text([&] { model.save_file((folder_ / "missing" / "model.json").string()); }).rfind("io error: ", 0), 0U);
    EXPECT_EQ(error_text([&] { model.save_file(folder_.string()); }).rfind("io error: ", 0), 0U);
    EXPECT_EQ(error_text([&] { MarketStructureForecaster::load_file((folder_ / "none.json").string()); }).rfind("io error: ", 0), 0U);
}

}  // namespace
}  // namespace ferrolinde::geo_st
