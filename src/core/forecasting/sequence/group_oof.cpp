/*
 * Turns one grouped cross-validation fold into out-of-fold meta-training rows, and summarises
 * grouped prediction errors. Generation checks the fold's ids and candidates, keys the actuals and
 * every candidate by (series_id, row_id), and requires each candidate to cover exactly the actual
 * keys. It then emits one row per actual carrying every candidate's value at that key. The
 * finished rows pass through validate_oof_meta_training_rows before they are returned.
 * sequence_group_errors accumulates per-group counts and squared and absolute errors, and hands
 * the sums to group_error_rows for RMSE and MAE.
 */
#include "core/forecasting/sequence/group_oof.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/keyed_summary.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

bool listed(std::span<const std::string> ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

[[noreturn]] void leakage(std::string_view group_id) {
    throw_invalid_input(fmt::format("leakage check failed: validation group '{}' appears in its training groups", group_id));
}

bool same_keys(const KeyedPredictionMap& a, const KeyedPredictionMap& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

std::vector<SequenceOofCandidateRow> generate_group_oof_candidate_rows(const SequenceOofFold& fold) {
    if (is_blank_text(fold.validation_group_id)) throw_invalid_input("OOF validation_group_id must be non-empty");
    if (fold.train_group_ids.empty()) throw_invalid_input("OOF train_group_ids must be nonempty");
    // This is separate from the empty-list test so that a blank id gets its own message.
    if (std::any_of(fold.train_group_ids.begin(), fold.train_group_ids.end(), [](const std::string& id) { return is_blank_text(id); })) {
        throw_invalid_input("OOF train_group_ids must be non-empty");
    }
    // Leakage is checked before any candidate is keyed, so a leaking fold fails without further
    // work.
    if (listed(fold.train_group_ids, fold.validation_group_id)) leakage(fold.validation_group_id);
    if (fold.candidates.empty()) throw_invalid_input("OOF candidate generation requires at least one candidate");
    const KeyedPredictionMap actuals = build_keyed_prediction_map(fold.actuals);
    for (const auto& [key, value] : actuals) {
        // Each output row takes its group id from the fold, not from the key, so every actual must
        // already carry the held-out group id.
        if (key.first != fold.validation_group_id) {
            throw_invalid_input(fmt::format("OOF actual series_id '{}' does not match validation group '{}'", key.first,
                                            fold.validation_group_id));
        }
    }
    // The views point into the names in fold.candidates, which stay alive for the whole call. A
    // failed insert means the name is repeated.
    std::set<std::string_view> names;
    std::vector<std::pair<std::string_view, KeyedPredictionMap>> aligned;
    aligned.reserve(fold.candidates.size());
    for (const SequenceCandidate& candidate : fold.candidates) {
        if (is_blank_text(candidate.name)) throw_invalid_input("OOF candidate names must be non-empty");
        if (!names.insert(candidate.name).second) {
            throw_invalid_input(fmt::format("duplicate OOF candidate name '{}'", candidate.name));
        }
        KeyedPredictionMap keyed = build_keyed_prediction_map(candidate.predictions);
        // Requiring the exact key set means keyed.at(key) below finds every actual key.
        if (!same_keys(keyed, actuals)) {
            throw_invalid_input(fmt::format("OOF candidate '{}' is not aligned to validation actual rows", candidate.name));
        }
        aligned.emplace_back(candidate.name, std::move(keyed));
    }
    std::vector<SequenceOofCandidateRow> rows;
    rows.reserve(actuals.size());
    for (const auto& [key, actual] : actuals) {
        SequenceOofCandidateRow row;
        row.group_id = fold.validation_group_id;
        row.row_id = key.second;
        row.actual = actual;
        // Candidate names are unique by now, so no emplace is skipped, and each row holds one
        // prediction per candidate.
        for (const auto& [name, keyed] : aligned) row.candidate_predictions.emplace(std::string(name), keyed.at(key));
        row.train_group_ids = fold.train_group_ids;
        rows.push_back(std::move(row));
    }
    // Re-validating catches non-finite actuals and predictions, which none of the checks above
    // test.
    validate_oof_meta_training_rows(rows);
    return rows;
}

void validate_oof_meta_training_rows(std::span<const SequenceOofCandidateRow> rows) {
    if (rows.empty()) throw_invalid_input("OOF meta-training rows must be nonempty");
    for (const SequenceOofCandidateRow& row : rows) {
        if (is_blank_text(row.group_id) || is_blank_text(row.row_id)) {
            throw_invalid_input("OOF group_id and row_id must be non-empty");
        }
        const bool finite = std::isfinite(row.actual) &&
                            std::all_of(row.candidate_predictions.begin(), row.candidate_predictions.end(),
                                        [](const auto& entry) { return std::isfinite(entry.second); });
        if (!finite) throw_invalid_input("OOF actuals and candidate predictions must be finite");
        // Each row carries its own training groups, so leakage is checked row by row and rows from
        // different folds can be mixed.
        if (listed(row.train_group_ids, row.group_id)) leakage(row.group_id);
    }
}

SequenceGroupErrors sequence_group_errors(std::span<const SequenceGroupPrediction> rows) {
    if (rows.empty()) throw_invalid_input("group predictions must be nonempty");
    std::map<std::string, GroupErrorSums> sums;
    for (const SequenceGroupPrediction& row : rows) {
        if (is_blank_text(row.group_id) || is_blank_text(row.row_id)) {
            throw_invalid_input("group prediction ids must be non-empty");
        }
        if (!std::isfinite(row.actual) || !std::isfinite(row.prediction)) {
            throw_invalid_input("group prediction actuals and predictions must be finite");
        }
        const double error = row.actual - row.prediction;
        // operator[] creates zeroed sums at a group's first row. The map keeps groups in id byte
        // order.
        GroupErrorSums& group = sums[row.group_id];
        group.count += 1;
        // Example: errors 3 and −1 in one group give count 2, squared sum 10 and absolute sum 4,
        // so RMSE is √5 ≈ 2.236 and MAE is 2.
        group.squared += error * error;
        group.absolute += std::fabs(error);
    }
    SequenceGroupErrors summaries;
    // Each returned row supplies the count, RMSE and MAE stored under its group id.
    for (GroupErrorRow& row : group_error_rows(std::move(sums))) {
        summaries.emplace_hint(summaries.end(), std::move(row.group_id),
                               SequenceGroupErrorSummary{row.count, row.rmse, row.mae});
    }
    return summaries;
}

}  // namespace ferrolinde::core
