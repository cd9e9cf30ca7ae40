/*
 * Test builders for the sequence records. `sequence_row` fills one row, and `sequence_series` lays
 * out rows with ids "r0", "r1", ... at positions equal to their index. `keyed` makes a candidate
 * prediction addressed by series id and row id, so tests can match predictions to rows by key.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core::testing {

inline SequenceRow sequence_row(std::string row_id, double position, std::optional<double> target = std::nullopt) {
    SequenceRow row;
    row.row_id = std::move(row_id);
    row.position = position;
    row.target = target;
    return row;
}

// Rows r0, r1, ... at positions 0, 1, ...; the given targets first, then `suffix` rows without one.
inline SequenceSeries sequence_series(std::string series_id, const std::vector<double>& targets, std::size_t suffix) {
    SequenceSeries series{std::move(series_id), {}};
    for (std::size_t row = 0; row < targets.size() + suffix; ++row) {
        std::optional<double> target;
        // Rows past the given targets keep an empty target, which makes them the unlabelled tail
        // of the series.
        if (row < targets.size()) target = targets[row];
        series.rows.push_back(sequence_row("r" + std::to_string(row), static_cast<double>(row), target));
    }
    return series;
}

inline SequenceCandidatePrediction keyed(std::string series_id, std::string row_id, double value) {
    return SequenceCandidatePrediction{std::move(series_id), std::move(row_id), value};
}

}  // namespace ferrolinde::core::testing
