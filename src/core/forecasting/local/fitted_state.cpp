/*
 * Builds and checks the stored state of the per-series models and prepares frames before a fit.
 * FittedLocalState::create copies each series' rows and records the anchors. check_consistent
 * later confirms that a stored state still matches its frame. The free functions remove missing
 * targets, refuse frames a regular model cannot use, format the row-count error and extract
 * targets.
 */
#include "core/forecasting/local/fitted_state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

FittedLocalState FittedLocalState::create(const ForecastFrame& frame, std::span<const ForecastRow> anchor_rows) {
    FittedLocalState state{frame, {}, {}};
    for (const SeriesRows& series : frame.series()) {
        state.history_by_series.emplace(std::string(series.series_id),
                                        std::vector<ForecastRow>(series.rows.begin(), series.rows.end()));
    }
    for (const ForecastRow& row : anchor_rows) {
        // insert_or_assign lets a later anchor row of the same series overwrite an earlier one.
        state.anchor_timestamp_by_series.insert_or_assign(row.series_id, row.timestamp);
    }
    return state;
}

void FittedLocalState::check_consistent() const {
    const std::vector<SeriesRows> series = frame.series();
    auto same_series = [&](const auto& map) {
        // Sizes are compared first, so the walk below never steps past the map's end. The walk
        // relies on the map and the frame both listing ids in ascending order.
        if (map.size() != series.size()) return false;
        auto entry = map.begin();
        for (const SeriesRows& one : series) {
            if (entry->first != one.series_id) return false;
            ++entry;
        }
        return true;
    };
    if (!same_series(history_by_series)) {
        throw_invalid_input("history_by_series must hold exactly the series of the fitted frame");
    }
    if (!same_series(anchor_timestamp_by_series)) {
        throw_invalid_input("anchor_timestamp_by_series must hold exactly the series of the fitted frame");
    }
    for (const SeriesRows& one : series) {
        // find cannot miss here, because same_series has just matched every id.
        const std::vector<ForecastRow>& history = history_by_series.find(one.series_id)->second;
        // The comparison is row by row with lengths included, so a history one row shorter or
        // longer fails.
        if (!std::equal(history.begin(), history.end(), one.rows.begin(), one.rows.end())) {
            throw_invalid_input(
                fmt::format("history_by_series rows of series {} differ from the fitted frame", one.series_id));
        }
        // An anchor equal to the last history timestamp is allowed; only an earlier one fails.
        if (anchor_timestamp_by_series.find(one.series_id)->second < history.back().timestamp) {
            throw_invalid_input(
                fmt::format("anchor timestamp of series {} precedes its last history row", one.series_id));
        }
    }
}

ForecastFrame drop_missing_target_rows(const ForecastFrame& frame, std::string_view model) {
    const std::vector<ForecastRow>& rows = frame.rows();
    bool any_missing = false;
    for (const ForecastRow& row : rows) any_missing = any_missing || std::isnan(row.target);
    // The fast path returns a copy of the frame with its metadata untouched.
    if (!any_missing) return frame;

    std::vector<ForecastRow> kept;
    kept.reserve(rows.size());
    for (const SeriesRows& series : frame.series()) {
        bool observed = false;
        for (const ForecastRow& row : series.rows) {
            // Only NaN counts as missing, so infinite targets are kept.
            if (std::isnan(row.target)) continue;
            observed = true;
            kept.push_back(row);
        }
        if (!observed) {
            throw_invalid_input(fmt::format("{} requires at least one observed target row for series {}", model,
                                            series.series_id));
        }
    }
    ForecastFrameMetadata metadata = frame.metadata();
    // Dropping rows leaves gaps, so the new frame allows irregular spacing. It no longer holds any
    // missing target.
    metadata.allow_irregular = true;
    metadata.allow_missing_targets = false;
    return ForecastFrame::create(std::move(kept), frame.frequency(), std::move(metadata));
}

void check_regular_observed_frame(const ForecastFrame& frame, std::string_view model) {
    for (const ForecastRow& row : frame.rows()) {
        // Every row is scanned for a NaN target before the irregular flag is read, so a frame with
        // both problems reports the missing target.
        if (std::isnan(row.target)) {
            throw_invalid_input(fmt::format("{} requires observed finite targets; drop missing target rows or use a "
                                            "model that supports allow_missing_targets",
                                            model));
        }
    }
    if (frame.metadata().allow_irregular) {
        throw_invalid_input(fmt::format("{} requires a regular ForecastFrame; use a regularized frame or a model that "
                                        "supports irregular history",
                                        model));
    }
}

void throw_too_few_rows(std::string_view series_id, std::size_t rows, std::string_view model, std::uint64_t required,
                        std::string_view purpose) {
    throw_invalid_input(
        fmt::format("series {} has {} rows; {} requires at least {} rows for {}", series_id, rows, model, required,
                    purpose));
}

std::vector<double> series_targets(std::span<const ForecastRow> rows) {
    std::vector<double> targets;
    targets.reserve(rows.size());
    for (const ForecastRow& row : rows) targets.push_back(row.target);
    return targets;
}

}  // namespace ferrolinde::core
