/*
 * Cuts every series of a frame into sliding windows of consecutive targets and records each
 * series' latest values. series_windows validates every series and counts its windows in a first
 * pass, weighs the total copy against the memory budget, then builds the windows and tails in a
 * second pass over the same series list. The last-row helpers look up one series, or all of them,
 * and copy its final row.
 */
#include "neural/forecasting/series_windows.hpp"

#include <fmt/format.h>

#include "neural/forecasting/memory_budget.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

SeriesWindowSet series_windows(const core::ForecastFrame& frame, std::uint64_t input_size) {
    if (input_size == 0) throw_invalid_argument("input_size must be positive");
    // Held locally so the counting pass and the building pass walk the same series list.
    const std::vector<core::SeriesRows> all_series = frame.series();
    std::uint64_t window_count = 0;
    for (const core::SeriesRows& series : all_series) {
        // Throws at the first series that is too short, before anything is copied or reserved.
        if (input_size >= series.rows.size()) {
            throw_invalid_argument(fmt::format("series '{}' needs more than {} rows", series.series_id, input_size));
        }
        // With lookback k, rows k..n-1 each become a target, giving n - k windows; for example, 5
        // rows and k = 3 give 2 windows.
        window_count += series.rows.size() - input_size;
    }
    // Every window copies its inputs: a lookback near the series length would need rows x lookback
    // values, so the request is weighed before anything is copied.
    const std::uint64_t window_bytes = saturating_sum(sizeof(SeriesWindow), saturating_product({input_size, sizeof(double)}));
    // Saturating products keep a huge count from wrapping to a small byte total that would slip
    // under the budget.
    if (!fits_memory_budget(saturating_product({window_count, window_bytes}))) {
        throw_invalid_argument(
            fmt::format("{} training windows of {} inputs exceed the memory budget", window_count, input_size));
    }
    SeriesWindowSet set;
    set.frequency = frame.frequency();
    set.windows.reserve(window_count);
    for (const core::SeriesRows& series : all_series) {
        const std::size_t count = series.rows.size();
        std::vector<double> targets;
        targets.reserve(count);
        for (const core::ForecastRow& row : series.rows) targets.push_back(row.target);
        const auto width = static_cast<std::ptrdiff_t>(input_size);
        // next is the index of the window's target, and its inputs are the width targets in [next
        // - width, next).
        for (std::size_t next = input_size; next < count; ++next) {
            const auto end = targets.begin() + static_cast<std::ptrdiff_t>(next);
            set.windows.push_back(
                SeriesWindow{std::string(series.series_id), std::vector<double>(end - width, end), targets[next]});
        }
        // The tail includes the final row, which no window's inputs contain; insert_or_assign
        // keeps the later series' tail if an id repeats.
        set.tails.insert_or_assign(std::string(series.series_id), std::vector<double>(targets.end() - width, targets.end()));
    }
    return set;
}

std::optional<std::pair<std::string, core::ForecastRow>> last_rows_by_series(const core::ForecastFrame& frame,
                                                                            std::string series_id) {
    const std::vector<const core::ForecastRow*> rows = frame.rows_for_series(series_id);
    if (rows.empty()) return std::nullopt;
    // The id is moved into the result only after the lookup has used it; the row itself is copied.
    return std::make_pair(std::move(series_id), *rows.back());
}

NameMap<core::ForecastRow> last_rows_of(const core::ForecastFrame& frame) {
    NameMap<core::ForecastRow> last_rows;
    for (const core::SeriesRows& series : frame.series()) {
        // Series without rows are left out of the map rather than given an empty entry.
        if (!series.rows.empty()) last_rows.insert_or_assign(std::string(series.series_id), series.rows.back());
    }
    return last_rows;
}

}  // namespace ferrolinde::neural
