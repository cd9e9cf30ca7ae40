#pragma once

// What the automatic forecaster's candidate preparation and validation ask of the frame and of its
// validation origins: series lengths, the sign and zero share of the targets, the level-shift rule.
// Gathered once per fit and read by every candidate and origin, instead of being counted again
// over all rows for each of them.

#include <cstdint>
#include <span>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

struct AutoValidationOrigin;

struct AutoOriginFacts {
    std::uint64_t shortest_training = 0;  // rows of the shortest training series (0 without rows)
    std::uint64_t longest_held_out = 1;   // rows of the longest held-out series (1 without rows)
};

struct AutoFrameFacts {
    bool has_rows = false;
    std::uint64_t shortest = 0;  // rows of the shortest series (0 without rows)
    bool any_negative = false;
    bool mostly_zero = false;    // at least a quarter of the targets exactly 0
    bool level_shifted = false;  // the recency-weighting rule, for the season and window of the fit
    std::vector<AutoOriginFacts> origins;

    // `window` is the validation window of the fit (the shared configuration's).
    static AutoFrameFacts gather(const ForecastFrame& frame, std::span<const AutoValidationOrigin> origins,
                                 std::uint64_t season_length, std::uint64_t window);
};

// The smallest per-series row count of the rows, 0 when there are none.
std::uint64_t shortest_series_length(std::span<const ForecastRow> rows);

// The largest per-series row count of the rows, 1 when there are none.
std::uint64_t longest_series_length(std::span<const ForecastRow> rows);

}  // namespace ferrolinde::core
