/*
 * Tests saving and loading the state of NaiveForecaster and SeasonalNaiveForecaster as JSON text.
 * It covers the unfitted record forms the reader accepts, round trips of fitted state in series-id
 * order, and exact parse errors with line and column. It also shows that a loaded state whose
 * history or anchors disagree with its stored frame is refused as a Serialization error. The frame
 * itself must pass the usual frame checks on load, and so must the model's fit requirement.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/local_state_json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_serialization;
using testing::means;

// Series b is listed first and ends in a NaN target, and a has a fractional value. Both later show
// in the saved text: id order, the anchor of a missing row, and an exact number to edit.
NaiveForecaster fitted_naive() {
    NaiveForecaster model;
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    model.fit(daily_frame({{"b", {1, 2, std::numeric_limits<double>::quiet_NaN()}}, {"a", {4, 5.25}}}, metadata));
    return model;
}

TEST(LocalStateJson, UnfittedStatesAreTheBareRecords) {
    // The seasonal record writes season_length before fitted.
    EXPECT_EQ(naive_state_to_json(NaiveForecaster()), R"({"fitted":null})");
    EXPECT_EQ(seasonal_naive_state_to_json(SeasonalNaiveForecaster::create(7)), R"({"season_length":7,"fitted":null})");
    // The reader accepts a missing fitted field, an unknown extra field, the positional array form
    // and surrounding whitespace.
    for (const char* text : {"{}", R"({"fitted":null})", R"({"fitted":null,"comment":"x"})", "[null]",
                             " {\"fitted\":null} \n\t\r"}) {
        EXPECT_FALSE(naive_state_from_json(text).state().fitted.has_value()) << text;
    }
    // In the array form the fields are positional: season length, then fitted state.
    EXPECT_EQ(seasonal_naive_state_from_json("[3, null]").state().season_length, 3u);
}

TEST(LocalStateJson, FittedStatesRoundTripAndListSeriesInIdOrder) {
    const NaiveForecaster model = fitted_naive();
    const std::string text = naive_state_to_json(model);
    EXPECT_LT(text.find(R"("history_by_series":{"a":)"), text.find(R"("b":[)"));
    // Series b's anchor is the 3rd, the day of its NaN row, not its last observed day.
    EXPECT_NE(text.find(R"("anchor_timestamp_by_series":{"a":"2024-01-02T00:00:00","b":"2024-01-03T00:00:00"})"),
              std::string::npos);
    const NaiveForecaster loaded = naive_state_from_json(text);
    // Saving the loaded model gives the same text, so load then save is stable.
    EXPECT_EQ(naive_state_to_json(loaded), text);
    EXPECT_EQ(loaded.predict(3), model.predict(3));

    SeasonalNaiveForecaster seasonal = SeasonalNaiveForecaster::create(2);
    seasonal.fit(daily_frame({{"x", {1, 2, 3}}, {"y", {4, 5}}}));
    const SeasonalNaiveForecaster back = seasonal_naive_state_from_json(seasonal_naive_state_to_json(seasonal));
    EXPECT_EQ(back.predict(4), seasonal.predict(4));
}

TEST(LocalStateJson, ReaderRefusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    const std::vector<Case> naive_cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"fitted":null}x)", "trailing characters at line 1 column 16"},
        {R"({"fitted":null} {})", "trailing characters at line 1 column 17"},
        {"[null, null]", "trailing characters at line 1 column 8"},
        {"[]", "invalid length 0, expected struct NaiveForecaster with 1 element at line 1 column 2"},
        {R"("x")", "invalid type: string \"x\", expected struct NaiveForecaster at line 1 column 3"},
        {R"({"fitted":[]})",
         "invalid length 0, expected struct FittedLocalState with 3 elements at line 1 column 12"},
        {R"({"fitted":{"history_by_series":{},"anchor_timestamp_by_series":{}}})",
         "missing field `frame` at line 1 column 66"},
    };
    for (const Case& one : naive_cases) {
        expect_serialization([&] { naive_state_from_json(one.text); }, one.message);
    }
    const std::vector<Case> seasonal_cases = {
        {R"({"fitted":null})", "missing field `season_length` at line 1 column 15"},
        {R"({"season_length":7,"season_length":7,"fitted":null})",
         "duplicate field `season_length` at line 1 column 34"},
        {R"({"season_length":-1,"fitted":null})", "invalid value: integer `-1`, expected usize at line 1 column 19"},
        {R"({"season_length":1.5,"fitted":null})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 20"},
        {R"({"season_length":0,"fitted":null})", "season_length must be positive at line 1 column 33"},
    };
    for (const Case& one : seasonal_cases) {
        expect_serialization([&] { seasonal_naive_state_from_json(one.text); }, one.message);
    }
}

// A saved fitted state with one part of it replaced.
std::string edited(const std::string& text, const std::string& from, const std::string& to) {
    // Only the first occurrence of from is replaced.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

TEST(LocalStateJson, ACraftedStateNeverReachesPredict) {
    const std::string text = naive_state_to_json(fitted_naive());
    const std::string history_a = R"("history_by_series":{"a":)";
    struct Case {
        std::string text;
        std::string message;
    };
    // Each edit breaks one agreement between the stored frame, history and anchors, and every
    // failure must be a Serialization error carrying its position.
    const std::vector<Case> cases = {
        {edited(text, history_a, R"("history_by_series":{"c":)"),
         "history_by_series must hold exactly the series of the fitted frame"},
        {edited(text, R"("anchor_timestamp_by_series":{"a":)", R"("anchor_timestamp_by_series":{"z":)"),
         "anchor_timestamp_by_series must hold exactly the series of the fitted frame"},
        {edited(text, R"("anchor_timestamp_by_series":{"a":"2024-01-02T00:00:00")",
                R"("anchor_timestamp_by_series":{"a":"2023-01-02T00:00:00")"),
         "anchor timestamp of series a precedes its last history row"},
        {edited(text, R"("target":5.25)", R"("target":6.25)"),
         "history_by_series rows of series a differ from the fitted frame"},
        // The frame itself goes through the frame checks.
        {edited(text, R"({"fitted":{"frame":{"rows":[{"series_id":"a","timestamp":"2024-01-01T00:00:00")",
                R"({"fitted":{"frame":{"rows":[{"series_id":"a","timestamp":"2024-01-02T00:00:00")"),
         "duplicate forecast timestamp"},
    };
    for (const Case& one : cases) {
        try {
            naive_state_from_json(one.text);
            // Reaching this line means the crafted text was loaded.
            ADD_FAILURE() << one.message;
        } catch (const CoreError& error) {
            EXPECT_EQ(error.kind(), CoreError::Kind::Serialization);
            EXPECT_EQ(error.detail().rfind(one.message, 0), 0u) << error.detail();
            EXPECT_NE(error.detail().find(" at line 1 column "), std::string::npos) << error.detail();
        }
    }

    SeasonalNaiveForecaster seasonal = SeasonalNaiveForecaster::create(2);
    seasonal.fit(daily_frame({{"x", {1, 2, 3}}, {"y", {4, 5}}}));
    // A season length of 3 against series y's two rows fails the same row check as fit, reported
    // with a position.
    const std::string longer = edited(seasonal_naive_state_to_json(seasonal), R"({"season_length":2)",
                                      R"({"season_length":3)");
    try {
        seasonal_naive_state_from_json(longer);
        ADD_FAILURE();
    } catch (const CoreError& error) {
        EXPECT_EQ(error.detail().rfind("series y has 2 rows; seasonal_naive requires at least 3 rows for one complete "
                                       "requested season at line 1 column ",
                                       0),
                  0u)
            << error.detail();
    }
}

}  // namespace
}  // namespace ferrolinde::core
