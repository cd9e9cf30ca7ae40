/*
 * Derives the minimum history a series keeps for fitting and, from it and the panel's shortest
 * series, the single holdout length used for every series; bad input fails through
 * throw_invalid_input naming the model.
 */
#include "core/forecasting/local/validation.hpp"

#include <algorithm>
#include <limits>

#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

std::uint64_t validation_minimum_history(std::optional<std::uint64_t> season_length, std::string_view model) {
    if (!season_length) return 2;
    // Guards the doubling below, since any larger season length would wrap; a season length of 12
    // gives 24.
    if (*season_length > std::numeric_limits<std::uint64_t>::max() / 2) {
        throw_invalid_input(fmt::format(
            "{} seasonal history requirement (2 x season_length) overflows the unsigned size type", model));
    }
    return 2 * *season_length;
}

std::uint64_t validate_panel_holdout(std::span<const SeriesRows> series, std::uint64_t minimum_history,
                                     std::string_view model) {
    if (series.empty()) throw_invalid_input(fmt::format("{} requires at least one series for validation", model));
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (const SeriesRows& one : series) shortest = std::min<std::uint64_t>(shortest, one.rows.size());
    if (shortest < minimum_history) {
        throw_invalid_input(fmt::format(
            "{} requires more than {} rows per series for a real holdout; minimum history is {}", model,
            minimum_history, shortest));
    }
    // Exactly the minimum history leaves nothing to hold out.
    if (shortest == minimum_history) return 0;
    const std::uint64_t cap = default_holdout_length(shortest, 8);
    // Each series keeps at least minimum_history rows for fitting, so shortest 10 with minimum 4
    // holds out at most 6.
    return std::min(shortest - minimum_history, cap);
}

}  // namespace ferrolinde::core
