/*
 * Fits exponential smoothing to one series and forecasts from the fitted result.
 * validate_ets_parameters checks the weights. fit_ets_series seeds a level, a trend and, with a
 * season length, a seasonal pattern, then runs the smoothing recursion over every row to record
 * the in-sample decomposition. ets_forecast reads only the final state it leaves, so a fit must
 * come first.
 */
#include "core/forecasting/local/ets.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/theta.hpp"

namespace ferrolinde::core {

namespace {

// open_below chooses (0, 1] over [0, 1]. The negated comparisons make NaN fail as well, and
// isfinite refuses infinity; 0.0 passes for beta but fails for alpha.
void check_range(double value, bool open_below, std::string_view name, std::string_view interval) {
    const bool above = open_below ? value > 0.0 : value >= 0.0;
    if (!std::isfinite(value) || !above || !(value <= 1.0)) {
        throw_invalid_input(fmt::format("{} must be finite and in {}", name, interval));
    }
}

// φ^h by repeated squaring, with h as a 32-bit count (the horizon guard keeps it in range): the
// integer power, whose rounding differs from the general power function.
double integer_power(double base, std::uint64_t exponent) {
    std::int32_t remaining = static_cast<std::int32_t>(exponent);
    double result = 1.0;
    for (;;) {
        // Binary exponentiation: h = 5 (binary 101) multiplies in φ and then φ⁴, giving φ⁵ after
        // two squarings.
        if (remaining & 1) result *= base;
        remaining /= 2;
        if (remaining == 0) break;
        base *= base;
    }
    return result;
}

}  // namespace

void validate_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length, double alpha,
                             double beta, double damping_phi) {
    check_range(alpha, true, "alpha", "(0, 1]");
    check_range(beta, false, "beta", "[0, 1]");
    check_range(damping_phi, true, "damping_phi", "(0, 1]");
    // γ and a season length must come together, since each alone is refused. With γ, a season
    // length of 0 or 1 is also refused.
    if (gamma) {
        check_range(*gamma, false, "gamma", "[0, 1]");
        if (!season_length) throw_invalid_input("ETS gamma requires season_length");
        if (*season_length <= 1) throw_invalid_input("ETS season_length must be greater than 1");
    } else if (season_length) {
        throw_invalid_input("ETS season_length requires gamma");
    }
}

EtsSeriesState fit_ets_series(std::string_view series_id, std::span<const ForecastRow> rows, double alpha, double beta,
                              std::optional<double> gamma, double damping_phi,
                              std::optional<std::uint64_t> season_length) {
    const std::size_t n = rows.size();
    if (n < 2) throw_invalid_input(fmt::format("series {} requires at least two rows for ETS forecasting", series_id));
    std::vector<double> y(n);
    for (std::size_t index = 0; index < n; ++index) y[index] = rows[index].target;

    EtsSeriesState state;
    std::vector<double> seasonal;
    double level = 0.0;
    double trend = 0.0;
    if (season_length) {
        const std::uint64_t m = *season_length;
        // The trend seed reads y[0..2m−1], so m must fit into the series twice. With n = 7 only m
        // ≤ 3 passes, and n = 8 allows m = 4.
        if (m == 0 || m > n / 2) {
            throw_invalid_input(
                fmt::format("series {} requires at least two full seasonal cycles for ETS seasonality", series_id));
        }
        seasonal = *seasonal_indices_for_theta(series_id, y, m, SeasonalityMode::Additive).pattern;
        level = y[0] - seasonal[0];
        const double cycle = static_cast<double>(m);
        // The trend seed averages the per-step slope across the first two cycles. With m = 2 and y
        // = 1, 2, 3, 4, both (3 − 1)/2 and (4 − 2)/2 are 1, so the trend is 1.
        double slope_sum = 0.0;
        for (std::uint64_t position = 0; position < m; ++position) slope_sum += (y[m + position] - y[position]) / cycle;
        trend = slope_sum / cycle;
    } else {
        level = y[0];
        trend = y[1] - y[0];
    }
    const std::size_t m = seasonal.size();

    state.fitted_values.resize(n);
    state.residuals.resize(n);
    state.levels.resize(n);
    state.trends.resize(n);
    state.seasonal_components.resize(n);
    // Row 0 only seeds the state, so its fit is the observation itself and its residual is 0.
    state.fitted_values[0] = y[0];
    state.residuals[0] = 0.0;
    state.levels[0] = level;
    state.trends[0] = trend;
    state.seasonal_components[0] = m > 0 ? seasonal[0] : 0.0;
    const double phi = damping_phi;
    for (std::size_t t = 1; t < n; ++t) {
        // Row t uses seasonal slot t mod m, the same cycle ets_forecast continues. The value is
        // read before this row updates the slot, and that pre-update value is what gets recorded.
        const double component = m > 0 ? seasonal[t % m] : 0.0;
        const double prediction = phi * trend + level;
        state.fitted_values[t] = prediction + component;
        state.residuals[t] = y[t] - (prediction + component);
        const double next_level = prediction * (1.0 - alpha) + (y[t] - component) * alpha;
        if (gamma && m > 0) seasonal[t % m] = component * (1.0 - *gamma) + (y[t] - next_level) * *gamma;
        // The trend is damped by φ before it is blended with the level change. It uses the old
        // level, so the level may be replaced only after this line.
        trend = trend * ((1.0 - beta) * phi) + (next_level - level) * beta;
        level = next_level;
        state.levels[t] = level;
        state.trends[t] = trend;
        state.seasonal_components[t] = component;
    }
    if (m > 0) state.seasonal_states = std::move(seasonal);
    state.observation_count = n;
    state.final_level = level;
    state.final_trend = trend;
    state.damping_phi = phi;
    state.last_timestamp = rows[n - 1].timestamp;
    return state;
}

double ets_forecast(const EtsSeriesState& state, std::uint64_t step) {
    double seasonal = 0.0;
    if (state.seasonal_states && !state.seasonal_states->empty()) {
        const std::vector<double>& states = *state.seasonal_states;
        // The forecast continues the fit's slot cycle at row n + h − 1; with n = 10, m = 4 and h =
        // 1 it reads slot 2.
        seasonal = states[(state.observation_count + step - 1) % states.size()];
    }
    const double phi = state.damping_phi;
    // The trend multiplier is φ + φ² + … + φʰ; φ = 0.5 and h = 2 give (1 − 0.25)·0.5/0.5 = 0.75.
    // Near φ = 1 the closed form would divide by almost zero, so the sum is taken as h.
    const double multiplier = std::abs(phi - 1.0) <= 2.220446049250313e-16
                                  ? static_cast<double>(step)
                                  : (1.0 - integer_power(phi, step)) * phi / (1.0 - phi);
    return seasonal + (state.final_level + multiplier * state.final_trend);
}

}  // namespace ferrolinde::core
