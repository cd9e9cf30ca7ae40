/*
 * Gathers, once per fit, the frame and origin facts that candidate eligibility and validation
 * read: series lengths, whether any target is negative, the share of exact zeros, and the
 * level-shift rule. The frame's series feed the shortest length and the level-shift test, while
 * the rows feed the sign and zero counts. Each origin gets its own pair of training and held-out
 * lengths, stored in the origins' own order.
 */
#include "core/forecasting/auto/auto_frame_facts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "core/forecasting/auto/auto_validation.hpp"

namespace ferrolinde::core {

namespace {

// The recency-weighted candidate suits panels in which at least a fifth of the long-enough series
// moved their level over the last 2q observations.
bool level_shift_rule(const std::vector<SeriesRows>& all_series, std::uint64_t season_length, std::uint64_t window) {
    // The window is at least 2 and at most 28. For example, season 7 and window 14 give q = 14,
    // and season 52 gives q = 28.
    const std::uint64_t q = std::min<std::uint64_t>(std::max<std::uint64_t>({2, season_length, window}), 28);
    std::uint64_t counted = 0;
    std::uint64_t shifted = 0;
    for (const SeriesRows& series : all_series) {
        // Series shorter than 2q are left out of both counts.
        if (series.rows.size() < 2 * q) continue;
        ++counted;
        // The first q of these rows form the earlier half and the last q the later half.
        const auto tail = series.rows.last(static_cast<std::size_t>(2 * q));
        double absolute = 0.0;
        double earlier = 0.0;
        double later = 0.0;
        for (std::size_t index = 0; index < tail.size(); ++index) {
            absolute += std::fabs(tail[index].target);
            (index < q ? earlier : later) += tail[index].target;
        }
        // For example, earlier mean 10 and later mean 15 give scale 12.5 and shift 5. The ratio is
        // then 0.4, which reaches 0.35 and counts as shifted.
        const double scale = absolute / static_cast<double>(2 * q);
        const double shift = std::fabs(later / static_cast<double>(q) - earlier / static_cast<double>(q));
        // An all-zero tail has scale 0, so its series is counted but never shifted, and there is
        // no division by zero.
        if (scale > 0.0 && shift / scale >= 0.35) ++shifted;
    }
    // The panel qualifies when shifted is at least counted / 4, for example 2 of 8. With no series
    // long enough it never qualifies.
    return counted >= 1 && counted <= 4 * shifted;
}

std::map<std::string_view, std::uint64_t> series_lengths(std::span<const ForecastRow> rows) {
    std::map<std::string_view, std::uint64_t> counts;
    // The keys view the rows' own ids, so the counts are valid only while the rows live.
    for (const ForecastRow& row : rows) ++counts[row.series_id];
    return counts;
}

}  // namespace

std::uint64_t shortest_series_length(std::span<const ForecastRow> rows) {
    const auto counts = series_lengths(rows);
    if (counts.empty()) return 0;
    std::uint64_t shortest = counts.begin()->second;
    for (const auto& [series_id, count] : counts) shortest = std::min(shortest, count);
    return shortest;
}

std::uint64_t longest_series_length(std::span<const ForecastRow> rows) {
    const auto counts = series_lengths(rows);
    std::uint64_t longest = 0;
    for (const auto& [series_id, count] : counts) longest = std::max(longest, count);
    return counts.empty() ? 1 : longest;
}

AutoFrameFacts AutoFrameFacts::gather(const ForecastFrame& frame, std::span<const AutoValidationOrigin> origins,
                                      std::uint64_t season_length, std::uint64_t window) {
    AutoFrameFacts facts;
    const std::vector<ForecastRow>& rows = frame.rows();
    facts.has_rows = !rows.empty();
    const std::vector<SeriesRows> all_series = frame.series();
    if (!all_series.empty()) {
        facts.shortest = all_series.front().rows.size();
        for (const SeriesRows& series : all_series) facts.shortest = std::min<std::uint64_t>(facts.shortest, series.rows.size());
    }
    std::uint64_t zeros = 0;
    for (const ForecastRow& row : rows) {
        facts.any_negative = facts.any_negative || row.target < 0.0;
        zeros += row.target == 0.0 ? 1 : 0;
    }
    // For example, 3 zeros in 12 rows give 12 >= 12, which is true. Without has_rows, an empty
    // frame would pass as 0 >= 0.
    facts.mostly_zero = facts.has_rows && 4 * zeros >= rows.size();
    facts.level_shifted = level_shift_rule(all_series, season_length, window);
    facts.origins.reserve(origins.size());
    // Validation reads these by origin index, so they must stay in the same order as `origins`.
    for (const AutoValidationOrigin& origin : origins) {
        facts.origins.push_back(
            AutoOriginFacts{shortest_series_length(origin.training.rows()), longest_series_length(origin.held_out)});
    }
    return facts;
}

}  // namespace ferrolinde::core
