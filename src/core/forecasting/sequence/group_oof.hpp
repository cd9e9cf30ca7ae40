#pragma once

// Stacking support for sequence candidates evaluated by grouped cross-validation: one fold holds
// out a validation group and was trained on other groups. Its candidate predictions become
// meta-training rows; meta-training rows are checked against leakage of the held-out group into
// its own training groups; and grouped predictions are summarised per group.

#include <span>
#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core {

// One row per actual, in (series_id, row_id) order, holding every candidate's prediction for it.
// Refuses blank or leaking group ids, candidates that are missing, blank, repeated or not aligned
// to the actual rows, and actuals of another group.
std::vector<SequenceOofCandidateRow> generate_group_oof_candidate_rows(const SequenceOofFold& fold);

// Refuses an empty list, blank ids, non-finite values and a row whose group is among its own
// training groups. Repeated row ids and rows without candidates are accepted.
void validate_oof_meta_training_rows(std::span<const SequenceOofCandidateRow> rows);

// count, RMSE and MAE of every group (error = actual - prediction), by group id bytes.
SequenceGroupErrors sequence_group_errors(std::span<const SequenceGroupPrediction> rows);

}  // namespace ferrolinde::core
