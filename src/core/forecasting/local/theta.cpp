/*
 * Fits and forecasts the theta method for one series. fit_theta_series takes the classical
 * seasonal pattern out of the targets when a seasonality is given, then fits a least-squares slope
 * and a smoothing path on the adjusted values; each in-sample fit joins the smoothed level with
 * the slope of the rows before it and is put back on the seasonal scale before its residual is
 * taken. theta_forecast extrapolates the stored level, slope, θ and α and reapplies the pattern
 * where each step falls.
 */
#include "core/forecasting/local/theta.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/recursions.hpp"

namespace ferrolinde::core {

namespace {

ThetaSeasonality theta_seasonality(std::uint64_t season_length, SeasonalityMode mode) {
    if (season_length <= 1) throw_invalid_input("season_length must be greater than 1 for theta seasonality");
    return ThetaSeasonality{season_length, mode};
}

double mean_in_order(std::span<const double> values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

// Least-squares slope of values[i] against i, by the two-pass centred sums; 0 for a flat design.
double least_squares_slope(std::span<const double> values) {
    const double n = static_cast<double>(values.size());
    // The design points are 0..n − 1 with mean (n − 1)/2; values {1, 3, 5} give y_mean 3, sxy 4,
    // sxx 2 and slope 2. A single value makes sxx 0.
    const double x_mean = (n - 1.0) * 0.5;
    const double y_mean = mean_in_order(values);
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t index = 0; index < values.size(); ++index) {
        const double dx = static_cast<double>(index) - x_mean;
        sxy += dx * (values[index] - y_mean);
        sxx += dx * dx;
    }
    return sxx == 0.0 ? 0.0 : sxy / sxx;
}

// The slope over every prefix a[0..j) for j = 1..n, by the one-pass (Welford) co-moment update:
// O(n) instead of refitting each prefix, and as stable as the two-pass sums.
std::vector<double> prefix_slopes(std::span<const double> values) {
    std::vector<double> slopes(values.size(), 0.0);
    if (values.empty()) return slopes;
    double x_mean = 0.0;
    double y_mean = values[0];
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t count = 1; count < values.size(); ++count) {
        // slopes[count − 1], the slope of the first count values, is recorded before values[count]
        // is folded in.
        slopes[count - 1] = sxx == 0.0 ? 0.0 : sxy / sxx;
        const double x = static_cast<double>(count);
        const double next = static_cast<double>(count + 1);
        const double dx = x - x_mean;
        x_mean += dx / next;
        y_mean += (values[count] - y_mean) / next;
        // The co-moments multiply the deviation from the old x mean by the deviation from the
        // updated mean; {1, 3, 5} gives slopes {0, 2, 2}, each equal to the two-pass slope of its
        // prefix.
        sxy += dx * (values[count] - y_mean);
        sxx += dx * (x - x_mean);
    }
    slopes[values.size() - 1] = sxx == 0.0 ? 0.0 : sxy / sxx;
    return slopes;
}

double reseasonalised(double value, const std::vector<double>& pattern, std::size_t position, SeasonalityMode mode) {
    return mode == SeasonalityMode::Multiplicative ? value * pattern[position] : value + pattern[position];
}

}  // namespace

std::string_view seasonality_mode_name(SeasonalityMode mode) noexcept {
    return mode == SeasonalityMode::Multiplicative ? "multiplicative" : "additive";
}

ThetaSeasonality additive_theta_seasonality(std::uint64_t season_length) {
    return theta_seasonality(season_length, SeasonalityMode::Additive);
}

ThetaSeasonality multiplicative_theta_seasonality(std::uint64_t season_length) {
    return theta_seasonality(season_length, SeasonalityMode::Multiplicative);
}

void validate_theta_parameters(double theta, double alpha) {
    // The finite 1 − 1/θ test refuses a positive θ so small that its reciprocal overflows; the
    // negated comparisons also refuse NaN.
    if (!std::isfinite(theta) || !(theta > 0.0) || !std::isfinite(1.0 - 1.0 / theta)) {
        throw_invalid_input("theta must be a positive finite value with a finite reciprocal");
    }
    if (!std::isfinite(alpha) || !(alpha > 0.0) || !(alpha <= 1.0)) {
        throw_invalid_input("alpha must be finite and in (0, 1]");
    }
}

SeasonalAdjustment seasonal_indices_for_theta(std::string_view series_id, std::span<const double> values,
                                              std::uint64_t season_length, std::optional<SeasonalityMode> mode) {
    if (!mode) return SeasonalAdjustment{std::vector<double>(values.begin(), values.end()), std::nullopt};
    const std::size_t n = values.size();
    const std::uint64_t m = season_length;
    // n / 2 truncates, so 2m values are needed: n = 7, m = 3 passes and n = 5, m = 3 fails. Every
    // position then holds at least two values, so no count below is 0.
    if (m == 0 || m > n / 2) {
        throw_invalid_input(
            fmt::format("series {} requires at least two full seasonal cycles for theta seasonality", series_id));
    }
    if (*mode == SeasonalityMode::Multiplicative) {
        for (double value : values) {
            if (!(value > 0.0)) {
                throw_invalid_input(fmt::format(
                    "series {} uses multiplicative seasonality but contains non-positive values", series_id));
            }
        }
    }
    std::vector<double> pattern(m, 0.0);
    std::vector<double> counts(m, 0.0);
    for (std::size_t index = 0; index < n; ++index) {
        pattern[index % m] += values[index];
        counts[index % m] += 1.0;
    }
    for (std::size_t position = 0; position < m; ++position) pattern[position] /= counts[position];
    // Multiplicative indices are scaled to mean 1, additive ones shifted to mean 0: additive {1,
    // 3, 1, 3} with m = 2 gives position means {1, 3}, pattern {−1, 1} and adjusted values {2, 2,
    // 2, 2}.
    if (*mode == SeasonalityMode::Multiplicative) {
        const double overall = mean_in_order(values);
        for (double& value : pattern) value /= overall;
        const double pattern_mean = mean_in_order(pattern);
        for (double& value : pattern) value /= pattern_mean;
    } else {
        const double pattern_mean = mean_in_order(pattern);
        for (double& value : pattern) value -= pattern_mean;
    }
    std::vector<double> adjusted(n);
    for (std::size_t index = 0; index < n; ++index) {
        adjusted[index] = *mode == SeasonalityMode::Multiplicative ? values[index] / pattern[index % m]
                                                                    : values[index] - pattern[index % m];
    }
    return SeasonalAdjustment{std::move(adjusted), std::move(pattern)};
}

ThetaSeriesState fit_theta_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                  const std::optional<ThetaSeasonality>& seasonality, double theta, double alpha) {
    const std::size_t n = rows.size();
    if (n <= 1) {
        throw_invalid_input(fmt::format("series {} requires at least two rows for theta forecasting", series_id));
    }
    std::vector<double> targets(n);
    for (std::size_t index = 0; index < n; ++index) targets[index] = rows[index].target;
    const std::optional<SeasonalityMode> mode =
        seasonality ? std::optional<SeasonalityMode>(seasonality->mode) : std::nullopt;
    SeasonalAdjustment adjustment =
        seasonal_indices_for_theta(series_id, targets, seasonality ? seasonality->season_length : 0, mode);
    const std::vector<double>& a = adjustment.adjusted;

    ThetaSeriesState state;
    state.slope = least_squares_slope(a);
    const std::vector<double> smoothed = ses_level_path(a, alpha).levels;
    // One smoothing step past the path: smoothed[n − 1] forecasts a[n − 1] from earlier values,
    // and this line folds a[n − 1] in.
    state.level = a[n - 1] * alpha + (1.0 - alpha) * smoothed[n - 1];

    const std::vector<double> slopes = prefix_slopes(a);
    const double drift_share = 1.0 - 1.0 / theta;
    state.fitted_values.resize(n);
    state.residuals.resize(n);
    for (std::size_t index = 0; index < n; ++index) {
        double value = a[0];
        if (index > 0) {
            // This is (1 − (1 − α)^i)/α, and slopes[index − 1] covers only a[0..index), so no fit
            // sees its own row; at index 1 that slope is 0 and the fit is a[0].
            const double lag_factor = 1.0 / alpha - std::pow(1.0 - alpha, static_cast<double>(index)) / alpha;
            value = smoothed[index] + (drift_share * slopes[index - 1]) * lag_factor;
        }
        if (adjustment.pattern) {
            value = reseasonalised(value, *adjustment.pattern, index % adjustment.pattern->size(), *mode);
        }
        state.fitted_values[index] = value;
        // Residuals are on the original scale, after the pattern is put back.
        state.residuals[index] = targets[index] - value;
    }
    state.seasonal_pattern = std::move(adjustment.pattern);
    state.observation_count = n;
    state.theta = theta;
    state.alpha = alpha;
    state.smoothed_length = a.size();
    state.last_timestamp = rows[n - 1].timestamp;
    return state;
}

double theta_forecast(const ThetaSeriesState& state, const std::optional<ThetaSeasonality>& seasonality,
                      std::uint64_t step) {
    const double alpha = state.alpha;
    const double n = static_cast<double>(state.observation_count);
    // drift is (h − 1) + (1 − (1 − α)^n)/α, the in-sample lag factor at n plus one per further
    // step; with α = 1 and θ = 2 it is h, and base is level + h × slope / 2.
    const double drift = (static_cast<double>(step - 1) + 1.0 / alpha) - std::pow(1.0 - alpha, n) / alpha;
    const double base = state.level + drift * (state.slope * (1.0 - 1.0 / state.theta));
    // Needs both the stored pattern and the given seasonality; otherwise the deseasonalised base
    // is the forecast.
    if (!state.seasonal_pattern || !seasonality) return base;
    // The cycle continues after the last row: n = 7, m = 3, step 1 gives position 7 mod 3 = 1.
    const std::uint64_t position = (state.observation_count + step - 1) % seasonality->season_length;
    return reseasonalised(base, *state.seasonal_pattern, position, seasonality->mode);
}

}  // namespace ferrolinde::core
