/*
 * Checks that the validation report writer gives compact JSON with each series' members in key
 * order, escapes a quote inside a series id, and writes an empty report as an empty series array.
 */
#include <gtest/gtest.h>

#include "codec/sequence_validation_json.hpp"

namespace ferrolinde::py::codec {
namespace {

TEST(SequenceValidationJson, CompactRowsInKeyOrder) {
    SequenceValidationReport report;
    report.series.push_back({2, {"r3", "r4"}, "s1"});
    EXPECT_EQ(sequence_validation_json(report),
              R"({"series":[{"known_prefix_rows":2,"prediction_row_ids":["r3","r4"],"series_id":"s1"}]})");
    report.series.push_back({0, {}, "s\"2"});
    EXPECT_EQ(sequence_validation_json(report),
              R"({"series":[{"known_prefix_rows":2,"prediction_row_ids":["r3","r4"],"series_id":"s1"},)"
              R"({"known_prefix_rows":0,"prediction_row_ids":[],"series_id":"s\"2"}]})");
    EXPECT_EQ(sequence_validation_json({}), R"({"series":[]})");
}

}  // namespace
}  // namespace ferrolinde::py::codec
