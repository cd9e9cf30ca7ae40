#pragma once

// Validation on a held-out tail, shared by the searching models (optimized_theta, auto_ets): one
// holdout length for the whole panel, set by its shortest series; each series fitted on all but its
// last H rows and scored by the squared errors of its forecasts of those rows; a candidate scored by
// the errors of all series pooled together. The winner rule is shared with the Kalman searches.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/local/per_series.hpp"

namespace ferrolinde::core {

// 2m with a season length m, else 2. A season length whose double overflows the count fails with
// "{} seasonal history requirement (2 x season_length) overflows the unsigned size type".
std::uint64_t validation_minimum_history(std::optional<std::uint64_t> season_length, std::string_view model);

// The holdout length H from the shortest series g and the minimum history a: "{} requires at least
// one series for validation" without series; "{} requires more than {} rows per series for a real
// holdout; minimum history is {}" (model, a, g) when g < a; 0 when g = a (scoring falls back to
// in-sample residuals); else min(g − a, 1 when g < 5, otherwise min(⌊g / 5⌋, 8)).
std::uint64_t validate_panel_holdout(std::span<const SeriesRows> series, std::uint64_t minimum_history,
                                     std::string_view model);

// The squared errors of one series for one candidate and how many values they cover.
struct ValidationSum {
    double squared_error = 0.0;
    std::uint64_t count = 0;
};

// With H > 0: `fit(first n − H rows)`, then `forecast(state, h)` for h = 1..H against the held-out
// targets, squared errors summed in row order ("series {} {} validation error must be finite" when
// the sum is not). With H = 0: `fit(all rows)` and the squared `residuals(state)` of rows 1..n−1.
template <class Fit, class Forecast, class Residuals>
ValidationSum score_validation_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                      std::uint64_t holdout, std::string_view model, Fit&& fit, Forecast&& forecast,
                                      Residuals&& residuals) {
    const std::size_t n = rows.size();
    if (holdout == 0) {
        const auto state = fit(rows);
        const std::vector<double>& in_sample = residuals(state);
        double sum = 0.0;
        for (std::size_t index = 1; index < n; ++index) sum += in_sample[index] * in_sample[index];
        return ValidationSum{sum, n - 1};
    }
    const std::size_t training = n - holdout;
    const auto state = fit(rows.first(training));
    double sum = 0.0;
    for (std::uint64_t step = 1; step <= holdout; ++step) {
        const double error = forecast(state, step) - rows[training + step - 1].target;
        sum += error * error;
    }
    if (!std::isfinite(sum)) {
        throw_invalid_input(fmt::format("series {} {} validation error must be finite", series_id, model));
    }
    return ValidationSum{sum, holdout};
}

// Every series scored in parallel; sums and counts added in series-id order, so the mean squared
// error never depends on the number of workers. A failing series fails the candidate with the error
// of the first failing series in id order. "{} validation MSE must be finite" when the pooled mean
// is not.
template <class ScoreSeries>
double pooled_validation_mse(std::span<const SeriesRows> series, std::string_view model, ScoreSeries&& score) {
    const std::vector<ValidationSum> sums =
        map_in_item_order<ValidationSum>(series.size(), [&](std::size_t index) { return score(series[index]); });
    double total = 0.0;
    std::uint64_t count = 0;
    for (const ValidationSum& sum : sums) {
        total += sum.squared_error;
        count += sum.count;
    }
    const double mse = total / static_cast<double>(count);
    if (!std::isfinite(mse)) throw_invalid_input(fmt::format("{} validation MSE must be finite", model));
    return mse;
}

// The index of the winning candidate (0 for none): `before(a, b)` is true when a ranks strictly
// before b. The first of equally ranked candidates wins, a later one replacing the best only when
// strictly before it, so the enumeration order settles ties.
template <class Candidate, class Before>
std::size_t first_best(const std::vector<Candidate>& candidates, Before&& before) {
    std::size_t best = 0;
    for (std::size_t index = 1; index < candidates.size(); ++index) {
        if (before(candidates[index], candidates[best])) best = index;
    }
    return best;
}

}  // namespace ferrolinde::core
