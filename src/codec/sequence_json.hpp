#pragma once

// JSON of the sequence tools. Readers take the whole text of one argument: a record as an object
// (keys in any order, unknown keys skipped, a repeated key or a missing required one refused) or
// as an array of its fields in declaration order, optional numbers given or null; number fields
// take JSON numbers only (null is refused), texts JSON strings only. Each throws json::JsonError
// whose message ends with the line and column. Writers produce compact text and cannot fail;
// numbers are the forecast documents' shortest form, non-finite numbers and absent values null.

#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::py::codec {

core::SequenceFrame read_sequence_frame(std::string_view text);
core::SequenceSeries read_sequence_series(std::string_view text);
core::ReferenceSignal read_reference_signal(std::string_view text);
core::SequenceStateSpaceConfig read_state_space_config(std::string_view text);
core::ReferencePathConfig read_reference_path_config(std::string_view text);
core::SequenceOofFold read_oof_fold(std::string_view text);
std::vector<core::SequenceCandidate> read_sequence_candidates(std::string_view text);
std::vector<core::SequenceCandidatePrediction> read_sequence_predictions(std::string_view text);
std::vector<core::SequenceGroupPrediction> read_group_predictions(std::string_view text);
std::vector<core::SequenceOofCandidateRow> read_oof_candidate_rows(std::string_view text);
// An object from candidate name to number; a repeated name keeps its later value.
core::BlendWeights read_blend_weights(std::string_view text);

// {"points":[{"row_id",...,"innovation_variance"}...],"log_likelihood":...}
std::string state_space_path_json(const core::StateSpacePathResult& result);
// {"points":[{"row_id","position","axis","signal"}...],"score":...}
std::string reference_path_json(const core::ReferencePathResult& result);
// {"<group>":{"count","rmse","mae"},...} by group id bytes.
std::string group_errors_json(const core::SequenceGroupErrors& errors);
std::string oof_candidate_rows_json(const std::vector<core::SequenceOofCandidateRow>& rows);
// {"predictions":[{"row_id","series_id","value"}...],"weights":{...}}: a generic document, so
// every object lists its keys in byte order.
std::string sequence_blend_result_json(const std::vector<core::SequenceCandidatePrediction>& predictions,
                                       const core::BlendWeights& weights);

}  // namespace ferrolinde::py::codec
