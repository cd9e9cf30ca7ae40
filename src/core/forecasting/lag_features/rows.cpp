/*
 * Turns series rows into the lag feature rows of the boosted models. compute_features is the one
 * column builder. build_lag_training_rows feeds it every position of every series, together with
 * running prefix sums and EWM prefix means. lag_feature_row and lag_feature_row_at feed it a copy
 * of the target prefix and let it sum each window directly. Covariates reach it through a lookup
 * callback, so training and prediction differ only in where a name is looked up. A position short
 * of history makes compute_features return false; callers skip it, or turn it into nullopt or the
 * not-enough-history error. Non-finite values throw at once.
 */
#include "core/forecasting/lag_features/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/lag_features/history_checks.hpp"

namespace ferrolinde::core {

namespace {

constexpr double indicator_tolerance = 1e-12;

// The training build's constant-time forms of the windowed means: the running prefix sums
// (S[0] = 0, S[k + 1] = S[k] + v[k]) and the EWM of every prefix, per percent. Prediction rows have
// none and sum their windows directly; both ways are part of the behaviour and may differ in the
// last bits of a mean.
struct PrefixForms {
    // n + 1 entries for n targets, so the window [p − w, p) sums to sums[p] − sums[p − w]; targets
    // 2, 4, 6 give 0, 2, 6, 12, and w = 2 at p = 3 gives 12 − 2 = 10, mean 5.
    std::span<const double> sums;
    // Indexed [percent index in config order][p], holding the EWM of the first p targets; it
    // points at a vector owned by the caller, which must outlive this struct.
    const std::vector<std::vector<double>>* ewm = nullptr;
};

// NaN and both infinities fail, with a message naming the feature and the series.
void require_finite(double value, std::string_view what, std::string_view series_id) {
    if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} for series {} is not finite", what, series_id));
}

// Sums left to right; an empty span gives 0.
double direct_sum(std::span<const double> values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum;
}

// Rolling minimum / maximum pass over NaN values; all NaN leaves the starting infinity.
double window_min(std::span<const double> values) {
    // A window of all NaN returns +infinity here, which compute_features then refuses as a
    // non-finite rolling minimum.
    double smallest = std::numeric_limits<double>::infinity();
    for (double value : values) {
        if (!std::isnan(value) && value < smallest) smallest = value;
    }
    return smallest;
}

double window_max(std::span<const double> values) {
    double biggest = -std::numeric_limits<double>::infinity();
    for (double value : values) {
        if (!std::isnan(value) && value > biggest) biggest = value;
    }
    return biggest;
}

// Population standard deviation (divisor w) around the window's own mean.
double window_std(std::span<const double> values) {
    const double count = static_cast<double>(values.size());
    // Unlike min and max, a NaN is not skipped here: it spreads into the result and the caller
    // throws.
    const double mean = direct_sum(values) / count;
    double squares = 0.0;
    for (double value : values) squares += (value - mean) * (value - mean);
    // Example: values 1, 3 give mean 2, squares 1 + 1 = 2, and sqrt(2 / 2) = 1.
    return std::sqrt(squares / count);
}

// Seeds with the first value and blends each later one with weight alpha, the same recurrence as
// ewm_prefix_means; percent 50 over 2, 4 gives 2 × 0.5 + 4 × 0.5 = 3. front() needs a non-empty
// span, and the caller only calls it when p ≥ 1.
double direct_ewm(std::span<const double> values, std::uint8_t percent) {
    const double alpha = static_cast<double>(percent) / 100.0;
    double mean = values.front();
    for (std::size_t k = 1; k < values.size(); ++k) mean = mean * (1.0 - alpha) + values[k] * alpha;
    return mean;
}

// The features of position p, in column order, appended to `out`. `v` holds at least the first p
// targets. Returns false as soon as a column needs more history than p (the position is then not
// usable); value and covariate failures throw. `lookup(name)` gives a pointer to the covariate's
// value, or null when no source row holds it.
template <class Lookup>
bool compute_features(const LagFeatureConfig& config, std::string_view series_id, std::span<const double> v,
                      std::size_t p, ForecastTimestamp timestamp, const PrefixForms* prefix, Lookup&& lookup,
                      std::vector<double>& out) {
    // Lag L reads the L-th most recent prior target: p = 5 and L = 1 read v[4].
    for (std::uint64_t lag : config.lags) {
        // Each family checks its own history need; a false return leaves out partly filled, and
        // both callers clear or discard it.
        if (p < lag) return false;
        out.push_back(v[p - lag]);
    }
    for (std::uint64_t window : config.rolling_mean_windows) {
        if (p < window) return false;
        // Both indices stay within the n + 1 sums because p is at most n.
        const double sum = prefix != nullptr ? prefix->sums[p] - prefix->sums[p - window] : direct_sum(v.subspan(p - window, window));
        const double mean = sum / static_cast<double>(window);
        require_finite(mean, "rolling mean", series_id);
        out.push_back(mean);
    }
    for (std::uint64_t window : config.partial_rolling_mean_windows) {
        if (p < 1) return false;
        // Averages only the available prior targets, up to the window, so one prior row is enough:
        // window 7 at p = 3 averages v[0..2] over 3.
        const std::size_t count = std::min<std::uint64_t>(p, window);
        const double sum = prefix != nullptr ? prefix->sums[p] - prefix->sums[p - count] : direct_sum(v.subspan(p - count, count));
        const double mean = sum / static_cast<double>(count);
        require_finite(mean, "partial rolling mean", series_id);
        out.push_back(mean);
    }
    for (std::uint64_t window : config.rolling_std_windows) {
        if (p < window) return false;
        const double value = window_std(v.subspan(p - window, window));
        require_finite(value, "rolling standard deviation", series_id);
        out.push_back(value);
    }
    for (std::uint64_t window : config.rolling_min_windows) {
        if (p < window) return false;
        const double value = window_min(v.subspan(p - window, window));
        require_finite(value, "rolling minimum", series_id);
        out.push_back(value);
    }
    for (std::uint64_t window : config.rolling_max_windows) {
        if (p < window) return false;
        const double value = window_max(v.subspan(p - window, window));
        require_finite(value, "rolling maximum", series_id);
        out.push_back(value);
    }
    for (std::size_t index = 0; index < config.ewm_alpha_percents.size(); ++index) {
        if (p < 1) return false;
        // The prefix path reads the precomputed EWM of the first p targets; the direct path
        // recomputes it over v.first(p) with the same percent.
        const double value = prefix != nullptr ? (*prefix->ewm)[index][p] : direct_ewm(v.first(p), config.ewm_alpha_percents[index]);
        require_finite(value, "exponentially weighted mean", series_id);
        out.push_back(value);
    }
    for (std::uint64_t lag : config.difference_lags) {
        if (p <= lag) return false;  // p ≥ lag + 1, without overflow
        // The latest prior target minus the one lag steps before it: p = 4 and lag 2 give v[3] −
        // v[1].
        const double value = v[p - 1] - v[p - 1 - lag];
        require_finite(value, "lag delta", series_id);
        out.push_back(value);
    }
    for (std::uint64_t window : config.rolling_trend_windows) {
        if (p < window) return false;
        // The change from the window's first target to its last, spread over window − 1 steps:
        // window 3 with v[p − 3] = 2 and v[p − 1] = 8 gives 3.
        const double value = (v[p - 1] - v[p - window]) / static_cast<double>(window - 1);
        require_finite(value, "rolling trend", series_id);
        out.push_back(value);
    }
    // Remembers where the calendar values start, so the interaction loop can read calendar_count
    // of them from here, one per configured calendar feature.
    const std::size_t calendar_begin = out.size();
    push_calendar_feature_values(out, config.calendar_features, timestamp, p);
    const std::size_t calendar_count = config.calendar_features.size();

    // Every covariate column and indicator source must resolve to a finite value; otherwise the
    // whole row fails with an error, rather than being skipped.
    const auto covariate = [&](const std::string& name) {
        const double* value = lookup(name);
        if (value == nullptr) throw_invalid_input(fmt::format("missing covariate {} for series {}", name, series_id));
        if (!std::isfinite(*value)) {
            throw_invalid_input(fmt::format("covariate {} for series {} is not finite", name, series_id));
        }
        return *value;
    };
    const std::size_t covariate_begin = out.size();
    for (const std::string& name : config.covariate_features) out.push_back(covariate(name));
    for (const auto& [name, values] : config.covariate_indicator_values) {
        const double observed = covariate(name);
        // One 0/1 column per listed value, in list order.
        for (double value : values) out.push_back(std::abs(observed - value) <= indicator_tolerance ? 1.0 : 0.0);
    }
    const std::size_t indicator_end = out.size();
    // Each covariate and indicator column times each calendar column, covariate-major: 2 such
    // columns and 3 calendar columns append 6 products, column c times calendar 0, 1 and 2 in
    // turn.
    if (config.covariate_calendar_interactions) {
        for (std::size_t column = covariate_begin; column < indicator_end; ++column) {
            for (std::size_t calendar = 0; calendar < calendar_count; ++calendar) {
                out.push_back(out[column] * out[calendar_begin + calendar]);
            }
        }
    }
    return true;
}

// The pointer refers to the map's own entry and stays valid while that map lives.
const double* find_covariate(const Covariates& covariates, std::string_view name) {
    const auto found = covariates.find(name);
    return found == covariates.end() ? nullptr : &found->second;
}

}  // namespace

// One entry per series, each viewing the frame's rows, so the frame must outlive the map.
SeriesHistories history_by_series(const ForecastFrame& frame) {
    SeriesHistories histories;
    for (const SeriesRows& series : frame.series()) histories.emplace(std::string(series.series_id), series.rows);
    return histories;
}

std::vector<LagTrainingRow> build_lag_training_rows(const LagFeatureLayout& layout, const ForecastFrame& frame) {
    const LagFeatureConfig& config = layout.config();
    // Clamps required_history to size_t so the reservation count below cannot wrap.
    const std::size_t start = static_cast<std::size_t>(
        std::min<std::uint64_t>(config.required_history(), std::numeric_limits<std::size_t>::max()));
    const std::vector<SeriesRows> all_series = frame.series();
    std::size_t usable = 0;
    // Reserves for the rows past the required history in each series; 10 rows with start 3 count
    // 7. compute_features still decides which positions are kept.
    for (const SeriesRows& series : all_series) usable += series.rows.size() > start ? series.rows.size() - start : 0;
    std::vector<LagTrainingRow> out;
    out.reserve(usable);
    std::vector<double> targets;
    std::vector<double> sums;
    for (const SeriesRows& series : all_series) {
        // Polled once per series, before that series' prefix forms are built.
        base::check_interrupt();
        const std::span<const ForecastRow> rows = series.rows;
        const std::size_t n = rows.size();
        targets.resize(n);
        for (std::size_t index = 0; index < n; ++index) targets[index] = rows[index].target;
        // S[0] = 0, so a window that begins at position 0 still has a lower sum to subtract.
        sums.assign(n + 1, 0.0);
        for (std::size_t index = 0; index < n; ++index) sums[index + 1] = sums[index] + targets[index];
        // Computed once per series, one vector per configured percent, so each position reads its
        // EWM in constant time.
        const std::vector<std::vector<double>> ewm = ewm_prefix_means(config.ewm_alpha_percents, targets);
        const PrefixForms prefix{sums, &ewm};
        std::vector<double> features;
        for (std::size_t position = 0; position < n; ++position) {
            const ForecastRow& row = rows[position];
            // The row's own covariates come first, then the previous row's; position 0 has no
            // previous row to fall back on.
            const auto lookup = [&](std::string_view name) -> const double* {
                if (const double* value = find_covariate(row.covariates, name)) return value;
                return position >= 1 ? find_covariate(rows[position - 1].covariates, name) : nullptr;
            };
            features.clear();
            features.reserve(layout.column_count());
            // A short-history position is skipped silently, while a throw fails the whole build.
            if (!compute_features(config, series.series_id, targets, position, row.timestamp, &prefix, lookup, features)) {
                continue;
            }
            // Copies the reused buffer into the row; features is cleared again for the next
            // position.
            out.push_back(LagTrainingRow{std::string(series.series_id), features, row.target, row.timestamp});
        }
    }
    return out;
}

std::optional<std::vector<double>> lag_feature_row_at(const LagFeatureLayout& layout, std::string_view series_id,
                                                      std::span<const ForecastRow> history, std::size_t position,
                                                      ForecastTimestamp target, const Covariates* known_covariates) {
    // Only the targets before position are copied, so no feature can read the target at or after
    // it.
    std::vector<double> targets(position);
    for (std::size_t index = 0; index < position; ++index) targets[index] = history[index].target;
    const Covariates* source = known_covariates;
    // A non-null known map, even an empty one, wins; otherwise the last row before position is
    // used. At position 0 with no map, any covariate column throws as missing.
    if (source == nullptr && position >= 1) source = &history[position - 1].covariates;
    const auto lookup = [&](std::string_view name) -> const double* {
        return source == nullptr ? nullptr : find_covariate(*source, name);
    };
    std::vector<double> features;
    features.reserve(layout.column_count());
    // A null prefix makes every window sum directly over the copied targets.
    if (!compute_features(layout.config(), series_id, targets, position, target, nullptr, lookup, features)) {
        return std::nullopt;
    }
    return features;
}

std::vector<double> lag_feature_row(const LagFeatureLayout& layout, std::string_view series_id,
                                    std::span<const ForecastRow> history, ForecastTimestamp target,
                                    const Covariates* known_covariates) {
    if (history.empty()) throw_invalid_input(fmt::format("series {} has no history for lag features", series_id));
    for (const ForecastRow& row : history) {
        if (row.series_id != series_id) {
            throw_invalid_input(fmt::format("history for series {} contains another series", series_id));
        }
    }
    for (std::size_t index = 1; index < history.size(); ++index) {
        if (!(history[index - 1].timestamp < history[index].timestamp)) {
            throw_invalid_input(fmt::format("history for series {} must be strictly sorted by timestamp", series_id));
        }
    }
    // Counts the rows strictly before target: timestamps 1, 2, 3 with target 3 give position 2,
    // and the row at 3 is ignored.
    const auto before = std::lower_bound(history.begin(), history.end(), target,
                                         [](const ForecastRow& row, ForecastTimestamp t) { return row.timestamp < t; });
    const auto position = static_cast<std::size_t>(before - history.begin());
    auto features = lag_feature_row_at(layout, series_id, history, position, target, known_covariates);
    // This text is the one is_insufficient_history_error looks for.
    if (!features) {
        throw_invalid_input(fmt::format("series {} does not have enough prior history for lag features", series_id));
    }
    return std::move(*features);
}

}  // namespace ferrolinde::core
