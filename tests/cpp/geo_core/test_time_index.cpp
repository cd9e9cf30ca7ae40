/*
 * Checks how TimeIndex is built from timestamp texts and how it is written to and read from JSON.
 * create turns each text into a UTC timestamp and keeps the input order. to_json writes the
 * timestamps with a Z suffix, and from_json reads either the object form or a three-element array
 * back. Bad input at create raises a geo error, while malformed JSON at from_json raises a
 * serialization error; each test checks the message text.
 */
#include <gtest/gtest.h>

#include "geo_core/time_index.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::expect_serialization_error;

TEST(TimeIndex, BuildsFromTexts) {
    // Three accepted forms: a bare date (taken as midnight), a date and time separated by a space,
    // and an ISO text with +02:00, which is shifted back to 10:00 UTC. Texts with no offset are
    // taken as UTC.
    const auto index = TimeIndex::create({"2024-03-01", "2024-03-02 12:30:00", "2024-03-01T12:00:00+02:00"});
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.timestamps(), (std::vector<std::string>{"2024-03-01T00:00:00+00:00", "2024-03-02T12:30:00+00:00",
                                                            "2024-03-01T10:00:00+00:00"}));
    EXPECT_EQ(index.timezone(), "UTC");
    EXPECT_FALSE(index.frequency().has_value());
    // The JSON form writes Z where timestamps() shows +00:00, and writes a missing frequency as
    // null.
    EXPECT_EQ(index.to_json(),
              R"({"timestamps":["2024-03-01T00:00:00Z","2024-03-02T12:30:00Z","2024-03-01T10:00:00Z"],)"
              R"("frequency":null,"timezone":"UTC"})");
    // Frequency and timezone are stored as given, and an empty timezone is not rejected.
    EXPECT_EQ(TimeIndex::create({"2024-03-01"}, "D", "").to_json(),
              R"({"timestamps":["2024-03-01T00:00:00Z"],"frequency":"D","timezone":""})");
    // Order and repeats are not examined.
    EXPECT_EQ(TimeIndex::create({"2024-03-02", "2024-03-01", "2024-03-01"}).size(), 3u);
}

TEST(TimeIndex, ConstructionFailures) {
    expect_geo_error([] { TimeIndex::create({}); }, "timestamps must not be empty");
    // The first bad text is named, later ones are not looked at.
    expect_geo_error([] { TimeIndex::create({"2024-03-01", "03/01/2024", "bad"}); },
                     "invalid timestamp \"03/01/2024\"");
    // A trailing space makes an otherwise valid text invalid, and the message quotes the whole
    // text, space included.
    expect_geo_error([] { TimeIndex::create({"2024-03-01 10:20:30 "}); },
                     "invalid timestamp \"2024-03-01 10:20:30 \"");
}

TEST(TimeIndex, JsonRoundTripAndReaderRules) {
    // A fractional second and a leap second (:60) both survive. The fraction is written with three
    // digits, so 30.5 becomes 30.500.
    const auto index = TimeIndex::create({"2024-03-01T10:20:30.5Z", "2016-12-31T23:59:60Z"}, "H", "Europe/Berlin");
    const std::string text = index.to_json();
    EXPECT_EQ(text, R"({"timestamps":["2024-03-01T10:20:30.500Z","2016-12-31T23:59:60Z"],"frequency":"H",)"
                    R"("timezone":"Europe/Berlin"})");
    // Reading the written text gives an equal index, and writing that index again reproduces the
    // text byte for byte.
    EXPECT_EQ(TimeIndex::from_json(text), index);
    EXPECT_EQ(TimeIndex::from_json(text).to_json(), text);

    // Keys in any order, unknown keys skipped, frequency optional, the array form, offsets.
    const auto read = TimeIndex::from_json(
        R"( {"extra":[1,{"a":2}],"timezone":"UTC","timestamps":["2024-03-01T12:00:00+02:00","2024-03-01T10:00:00"]} )");
    // The +02:00 text at 12:00 and the offset-less 10:00 both land on 10:00 UTC, so the two
    // entries compare equal.
    EXPECT_EQ(read.timestamps(), (std::vector<std::string>{"2024-03-01T10:00:00+00:00", "2024-03-01T10:00:00+00:00"}));
    EXPECT_FALSE(read.frequency().has_value());
    // The array form is positional: timestamps, then frequency, then timezone.
    EXPECT_EQ(TimeIndex::from_json(R"([["2024-03-01T00:00:00Z"],null,"UTC"])").size(), 1u);

    // An empty array is valid JSON but breaks the same rule as create, so it surfaces as a geo
    // error rather than a serialization error.
    expect_geo_error([] { TimeIndex::from_json(R"({"timestamps":[],"timezone":"UTC"})"); },
                     "timestamps must not be empty");
    expect_serialization_error([] { TimeIndex::from_json(R"({"timestamps":["2024-03-01T00:00:00Z"]})"); },
                               "missing field `timezone`");
    expect_serialization_error([] { TimeIndex::from_json(R"({})"); }, "missing field `timestamps`");
    // The reader is stricter than create: a bare date that create accepts is refused here, as a
    // serialization error.
    expect_serialization_error([] { TimeIndex::from_json(R"({"timestamps":["2024-03-01"],"timezone":"UTC"})"); },
                               "invalid timestamp \"2024-03-01\"");
    // The duplicate key is caught while parsing, before the empty timestamps array that follows it
    // could be reported.
    expect_serialization_error(
        [] { TimeIndex::from_json(R"({"timezone":"UTC","timezone":"UTC","timestamps":[]})"); },
        "duplicate field `timezone`");
    expect_serialization_error([] { TimeIndex::from_json(R"([["2024-03-01T00:00:00Z"],null])"); },
                               "invalid length 2, expected struct TimeIndex with 3 elements");
    expect_serialization_error([] { TimeIndex::from_json(R"("x")"); }, "invalid type: string \"x\", expected struct TimeIndex");
    // The text after the closing brace is reported, not the empty timestamps inside the object.
    // Only the word "trailing" is required in the message.
    expect_serialization_error([] { TimeIndex::from_json(R"({"timestamps":[],"timezone":"UTC"} x)"); }, "trailing");
}

}  // namespace
}  // namespace ferrolinde::geo_core
