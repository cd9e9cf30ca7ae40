/*
 * Tests the sequence JSON codec in both directions: reading series, frames, configurations,
 * candidate maps and folds, and writing path, blend and error results. Rows read either as objects
 * or as fixed six-element arrays. The refusal helper reduces each reader error to its message
 * without position, so a table of bad inputs can be checked by text. The writers give compact JSON
 * with sorted map keys, integers widened to a decimal form, and null for NaN or infinity.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "codec/sequence_json.hpp"

namespace ferrolinde::py::codec {
namespace {

// The reader's message without its " at line {} column {}" suffix.
std::string refusal(const std::function<void()>& read) {
    // Any other exception type escapes this helper and fails the test instead of being turned into
    // text.
    try {
        read();
    } catch (const json::JsonError& error) {
        const std::string text = error.what();
        // When the message has no " at line " part, rfind gives npos and substr keeps the whole
        // text.
        return text.substr(0, text.rfind(" at line "));
    }
    // A reader that does not throw shows up as a mismatch against the expected message, not as a
    // crash.
    return "accepted";
}

TEST(SequenceJson, RowsAndTheirOptionalNumbers) {
    // Wraps one row's text into a series with id "s" and returns its first row; at(0) throws if
    // the series ends up with no rows.
    const auto row = [](const std::string& text) {
        return read_sequence_series(R"({"series_id":"s","rows":[)" + text + "]}").rows.at(0);
    };
    const core::SequenceRow plain = row(R"({"row_id":"r1","position":0})");
    EXPECT_EQ(plain.row_id, "r1");
    EXPECT_EQ(plain.position, 0.0);
    EXPECT_FALSE(plain.target || plain.reference_axis || plain.reference_signal || plain.auxiliary_rate);
    // An explicit null leaves the optional empty, just as a missing key does.
    EXPECT_FALSE(row(R"({"row_id":"r1","position":0,"target":null})").target);
    // Keys that name no field are skipped, whatever their case.
    const core::SequenceRow skipped = row(R"({"row_id":"r1","position":1,"signal":1.5,"Target":2})");
    EXPECT_FALSE(skipped.target || skipped.reference_signal);
    // The array form is positional: row_id, position, then the four optional numbers. So 0.5 is
    // the position and 1.2 the target.
    const core::SequenceRow array = row(R"(["r1",0.5,1.2,null,null,null])");
    EXPECT_EQ(array.position, 0.5);
    EXPECT_EQ(array.target, 1.2);
}

// Each case pairs a reader call with the message expected before its position suffix. Seven array
// elements are reported as trailing characters rather than as a length error. A duplicate "rows"
// key is refused here, unlike duplicate keys inside the maps tested later.
TEST(SequenceJson, ReadingRefusals) {
    const struct {
        std::function<void()> read;
        std::string message;
    } cases[] = {
        {[] { read_sequence_series(R"({"series_id":"s","rows":[["r1",0.5]]})"); },
         "invalid length 2, expected struct SequenceRow with 6 elements"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[["r1",0.5,1,null,null,null,7]]})"); },
         "trailing characters"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[{"row_id":"r1"}]})"); }, "missing field `position`"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[{}]})"); }, "missing field `row_id`"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[{"row_id":"r","position":"1.0"}]})"); },
         R"(invalid type: string "1.0", expected f64)"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[{"row_id":"r","position":null}]})"); },
         "invalid type: null, expected f64"},
        {[] { read_sequence_series(R"({"series_id":"s","rows":[],"rows":[]})"); }, "duplicate field `rows`"},
        {[] { read_sequence_series(R"(7)"); }, "invalid type: integer `7`, expected struct SequenceSeries"},
        {[] { read_sequence_frame(R"({"series":[]} {})"); }, "trailing characters"},
        {[] { read_sequence_frame(R"({"series":[]}x)"); }, "trailing characters"},
        {[] { read_state_space_config("{}"); }, "missing field `initial_axis_variance`"},
        {[] {
             // Every variance and sigma_point_beta are present, and sigma_point_kappa and
             // sigma_point_lambda are absent too, yet the message names sigma_point_alpha.
             read_state_space_config(R"({"initial_axis_variance":1,"initial_rate_variance":1,"axis_process_variance":1,)"
                                     R"("rate_process_variance":1,"signal_observation_variance":1,"sigma_point_beta":2})");
         },
         "missing field `sigma_point_alpha`"},
        {[] { read_reference_path_config("{}"); }, "missing field `emission_scale`"},
        {[] { read_reference_signal(R"({"axis":[0,null],"signal":[1,2]})"); }, "invalid type: null, expected f64"},
        {[] { read_reference_signal(R"({"axis":[0,1e999],"signal":[1,2]})"); }, "number out of range"},
        {[] { read_sequence_candidates(R"([{"name":"a"}])"); }, "missing field `predictions`"},
        {[] { read_oof_fold(R"([])"); }, "invalid length 0, expected struct SequenceOofFold with 4 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.read), c.message);
}

// Reads configurations whose trailing optional fields are absent, and maps that contain duplicate
// keys.
TEST(SequenceJson, ConfigurationsAndMaps) {
    const core::SequenceStateSpaceConfig config = read_state_space_config(
        R"({"initial_axis_variance":2,"initial_rate_variance":1,"axis_process_variance":0.5,"rate_process_variance":1,)"
        R"("signal_observation_variance":1,"sigma_point_alpha":1,"sigma_point_beta":2,"sigma_point_kappa":0,)"
        R"("sigma_point_lambda":3})");
    EXPECT_EQ(config.initial_axis_variance, 2.0);
    // rate_observation_variance is optional, and leaving it out of the text leaves it empty.
    EXPECT_FALSE(config.rate_observation_variance);
    const core::ReferencePathConfig path = read_reference_path_config(
        R"({"emission_scale":1,"student_t_df":4,"transition_penalty":0.5,"smoothness_penalty":0,"start_penalty":0})");
    EXPECT_EQ(path.transition_penalty, 0.5);
    EXPECT_FALSE(path.start_axis);

    const auto rows = read_oof_candidate_rows(
        R"([{"group_id":"g","row_id":"r","actual":1,"candidate_predictions":{"b":1,"a":2,"b":3},"train_group_ids":["h"]}])");
    // The duplicate "b" keeps its later value 3, and the result holds "a" before "b" whatever the
    // input order.
    EXPECT_EQ(rows.at(0).candidate_predictions, (std::map<std::string, double>{{"a", 2.0}, {"b", 3.0}}));
    // On output, the integer input 1 becomes 1.0, the map is in key order, and no whitespace
    // appears.
    EXPECT_EQ(oof_candidate_rows_json(rows),
              R"([{"group_id":"g","row_id":"r","actual":1.0,"candidate_predictions":{"a":2.0,"b":3.0},"train_group_ids":["h"]}])");
    // Blend weights follow the same rule: the later "b" of 2 replaces the earlier 1.
    EXPECT_EQ(read_blend_weights(R"({"b":1,"a":0.5,"b":2})"), (core::BlendWeights{{"a", 0.5}, {"b", 2.0}}));
}

TEST(SequenceJson, Results) {
    core::StateSpacePathResult path;
    core::StateSpacePoint point;
    point.row_id = "r";
    point.position = 1.0;
    point.predicted_axis = 2.5;
    // Written as "1e16", in exponent form without a plus sign.
    point.predicted_signal = 1e16;
    point.covariance = {{{1.0, 0.5}, {0.5, 2.0}}};
    // Infinity here and NaN below are both written as null. Unset observed and innovation_variance
    // also write null, while unset predicted_rate writes 0.0.
    point.innovation = std::numeric_limits<double>::infinity();
    path.points.push_back(point);
    path.log_likelihood = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(state_space_path_json(path),
              R"({"points":[{"row_id":"r","position":1.0,"observed":null,"predicted_axis":2.5,"predicted_rate":0.0,)"
              R"("predicted_signal":1e16,"covariance":[[1.0,0.5],[0.5,2.0]],"innovation":null,)"
              R"("innovation_variance":null}],"log_likelihood":null})");

    // The aggregate order is row_id, position, axis, signal for the point, then a score of 3.25.
    core::ReferencePathResult reference{{core::ReferencePathPoint{"r", 0.5, 1.0, -2.0}}, 3.25};
    EXPECT_EQ(reference_path_json(reference),
              R"({"points":[{"row_id":"r","position":0.5,"axis":1.0,"signal":-2.0}],"score":3.25})");

    // The errors are given "b" first, yet the text lists "a" first. Each entry is count, rmse,
    // mae.
    const core::SequenceGroupErrors errors = {{"b", {3, 1.0, 0.5}}, {"a", {1, 2.0, 2.0}}};
    EXPECT_EQ(group_errors_json(errors),
              R"({"a":{"count":1,"rmse":2.0,"mae":2.0},"b":{"count":3,"rmse":1.0,"mae":0.5}})");

    // The prediction is built as series, row, value, but row_id is written before series_id.
    EXPECT_EQ(sequence_blend_result_json({core::SequenceCandidatePrediction{"s", "r", 2.0}}, {{"c", 1.0}}),
              R"({"predictions":[{"row_id":"r","series_id":"s","value":2.0}],"weights":{"c":1.0}})");
}

}  // namespace
}  // namespace ferrolinde::py::codec
