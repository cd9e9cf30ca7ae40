#pragma once

// The checks every sequence operation applies before it computes, the two evaluations of the
// reference curve, and keyed prediction maps. Checks run in a fixed order and throw
// CoreError::InvalidInput with the first message met; nothing is modified. A text is empty when
// nothing remains after trimming Unicode white space; ids are kept and compared untrimmed.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core {

// At least one series; each series valid; no series id twice (tested after the series itself).
void validate_sequence_frame(const SequenceFrame& frame);

// The series rules; returns k, the length of the known prefix (the leading rows with a target).
// The prefix and the suffix after it must both be non-empty, and no target may follow a row
// without one.
std::size_t validate_sequence_series(const SequenceSeries& series);

// The row ids of the prediction suffix, after validating the series.
std::vector<std::string> sequence_prediction_row_ids(const SequenceSeries& series);

// At least two knots, axis and signal of equal length, finite, axis strictly increasing.
void validate_reference_signal(const ReferenceSignal& reference);

// The curve at x: the end values outside the knots, linear between them. Needs a valid reference.
double reference_signal_value(const ReferenceSignal& reference, double x);

// The slope of the segment at x (the left segment at an interior knot, the first at the first
// knot), 0 outside the knots. Needs a valid reference.
double reference_signal_slope(const ReferenceSignal& reference, double x);

void validate_state_space_config(const SequenceStateSpaceConfig& config);
void validate_reference_path_config(const ReferencePathConfig& config);

// Refuses an empty list, blank ids, non-finite values and a repeated (series_id, row_id).
KeyedPredictionMap build_keyed_prediction_map(std::span<const SequenceCandidatePrediction> predictions);

}  // namespace ferrolinde::core
