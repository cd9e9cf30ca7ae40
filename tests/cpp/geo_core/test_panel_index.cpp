/*
 * Checks PanelIndex construction and its JSON form. create takes entity ids and an optional
 * TimeIndex, refuses an empty id list or an empty id, and requires the time axis to match the id
 * count. to_json writes a fixed key layout with time as null or a nested object. from_json must
 * round-trip that layout and apply the same construction rules after reading.
 */
#include <gtest/gtest.h>

#include "geo_core/panel_index.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::expect_serialization_error;

TEST(PanelIndex, Rules) {
    // Duplicate ids are allowed, and size counts rows rather than distinct entities.
    EXPECT_EQ(PanelIndex::create({"a", "a", "b"}).size(), 3u);
    // A whitespace-only id is not empty, so it is accepted.
    EXPECT_EQ(PanelIndex::create({" "}).size(), 1u);
    expect_geo_error([] { PanelIndex::create({}); }, "entity ids must be non-empty");
    expect_geo_error([] { PanelIndex::create({"a", ""}); }, "entity ids must be non-empty");
    expect_geo_error([] { PanelIndex::create({"a", "b", "c"}, TimeIndex::create({"2024-03-01", "2024-03-02"})); },
                     "time length must match entity ids");
}

TEST(PanelIndex, Json) {
    // The second timestamp at 01:00+01:00 is stored as midnight UTC, which is what the expected
    // JSON shows.
    const auto panel = PanelIndex::create({"a", "b"}, TimeIndex::create({"2024-03-01", "2024-03-02T01:00:00+01:00"}));
    const std::string text = panel.to_json();
    EXPECT_EQ(text, R"({"entity_ids":["a","b"],"time":{"timestamps":["2024-03-01T00:00:00Z",)"
                    R"("2024-03-02T00:00:00Z"],"frequency":null,"timezone":"UTC"}})");
    // Reading the written text back must give an equal panel.
    EXPECT_EQ(PanelIndex::from_json(text), panel);
    // Ids are JSON-escaped, and a panel built without a time axis writes "time":null.
    EXPECT_EQ(PanelIndex::create({"x\"y"}).to_json(), R"({"entity_ids":["x\"y"],"time":null})");
    // A missing "time" key reads as no time axis rather than as an error.
    EXPECT_FALSE(PanelIndex::from_json(R"({"entity_ids":["a"]})").time().has_value());
    // A nested empty time axis is caught by the panel's own rule.
    expect_geo_error(
        [] { PanelIndex::from_json(R"({"entity_ids":["a"],"time":{"timestamps":[],"timezone":"UTC"}})"); },
        "time length must match entity ids");
    expect_geo_error([] { PanelIndex::from_json(R"({"entity_ids":[]})"); }, "entity ids must be non-empty");
    expect_serialization_error(
        [] { PanelIndex::from_json(R"({"entity_ids":["a"],"time":{"timestamps":["2024-03-01T00:00:00Z"]}})"); },
        "missing field `timezone`");
    // The array form is positional, so one element against the two members is refused.
    expect_serialization_error([] { PanelIndex::from_json(R"([["a"]])"); },
                               "invalid length 1, expected struct PanelIndex with 2 elements");
}

}  // namespace
}  // namespace ferrolinde::geo_core
