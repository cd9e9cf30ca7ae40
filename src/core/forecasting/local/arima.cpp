/*
 * Fits and forecasts ARIMA(p,d,q) for one series by regression. The target is differenced d times,
 * then the ARMA coefficients come from least-squares normal equations on lagged values and lagged
 * innovations. When q > 0, the innovations are re-estimated from each pass's residuals over
 * several passes. The fit keeps the differenced series, residuals and last values of each
 * difference order, which arima_forecast extends step by step and integrates back to levels. Two
 * root checks test AR stationarity and MA invertibility through a step-down recursion on
 * reflection coefficients.
 */
#include "core/forecasting/local/arima.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/local/recursions.hpp"

namespace ferrolinde::core {

namespace {

// One intercept plus the largest AR and MA orders bounds every system, so the normal equations fit
// in fixed-size arrays.
constexpr std::size_t kMaxCoefficients = 1 + kMaxArimaP + kMaxArimaQ;

// A ridge this small only breaks exact collinearity (a constant series regressed on its own lags);
// it leaves well-posed fits unchanged to the digits that matter.
constexpr double kNormalRidge = 1e-8;
// A pivot smaller than this after row exchange counts as singular and aborts the fit.
constexpr double kPivotFloor = 1e-12;
// Regression passes used when q > 0; a pure AR fit needs one pass because it has no innovations to
// refine.
constexpr int kMovingAveragePasses = 6;

// Strictly below 1 by 2^-46: a reflection coefficient this close to 1 is a root on the unit circle
// as far as the fitted coefficients can tell.
constexpr double kReflectionLimit = 0.9999999999999858;

struct NormalEquations {
    std::array<std::array<double, kMaxCoefficients>, kMaxCoefficients> matrix{};
    std::array<double, kMaxCoefficients> rhs{};
};

// Gauss-Jordan elimination with partial pivoting: per column the row at or below it with the largest
// magnitude (the first on ties) becomes the pivot row.
std::array<double, kMaxCoefficients> solve_normal_equations(NormalEquations system, std::size_t size) {
    // The system is taken by value, so the caller's matrix is untouched. Once every column is
    // reduced the left side is the identity and b holds the solution; entries past size stay 0.
    auto& a = system.matrix;
    auto& b = system.rhs;
    for (std::size_t column = 0; column < size; ++column) {
        std::size_t pivot = column;
        double largest = std::abs(a[column][column]);
        for (std::size_t row = column + 1; row < size; ++row) {
            if (std::abs(a[row][column]) > largest) {
                largest = std::abs(a[row][column]);
                pivot = row;
            }
        }
        if (largest < kPivotFloor) throw_invalid_input("could not solve ARIMA normal equations for coefficient fit");
        std::swap(a[pivot], a[column]);
        std::swap(b[pivot], b[column]);
        const double divisor = a[column][column];
        for (std::size_t entry = 0; entry < size; ++entry) a[column][entry] /= divisor;
        b[column] /= divisor;
        for (std::size_t row = 0; row < size; ++row) {
            if (row == column) continue;
            const double factor = a[row][column];
            for (std::size_t entry = 0; entry < size; ++entry) a[row][entry] -= factor * a[column][entry];
            b[row] -= factor * b[column];
        }
    }
    return b;
}

struct ArmaCoefficients {
    double intercept = 0.0;
    std::vector<double> ar;
    std::vector<double> ma;
};

// One estimation pass: w_t for t = start..L-1 regressed on (1, w_{t-1..t-p}, e_{t-1..t-q}).
ArmaCoefficients regress_pass(std::span<const double> w, std::span<const double> innovations, std::size_t p,
                              std::size_t q) {
    const std::size_t size = 1 + p + q;
    // The first rows lack full lags, so regression starts at max(p, q); on the first pass the
    // innovations are all zero.
    const std::size_t start = std::max(p, q);
    NormalEquations system;
    std::array<double, kMaxCoefficients> x{};
    for (std::size_t t = start; t < w.size(); ++t) {
        x[0] = 1.0;
        for (std::size_t lag = 0; lag < p; ++lag) x[1 + lag] = w[t - 1 - lag];
        for (std::size_t lag = 0; lag < q; ++lag) x[1 + p + lag] = innovations[t - 1 - lag];
        for (std::size_t row = 0; row < size; ++row) {
            for (std::size_t column = 0; column < size; ++column) system.matrix[row][column] += x[row] * x[column];
            system.rhs[row] += x[row] * w[t];
        }
    }
    // The ridge is added after accumulation, so it does not grow with the number of rows.
    for (std::size_t diagonal = 0; diagonal < size; ++diagonal) system.matrix[diagonal][diagonal] += kNormalRidge;
    const auto beta = solve_normal_equations(system, size);
    ArmaCoefficients out;
    out.intercept = beta[0];
    out.ar.assign(beta.begin() + 1, beta.begin() + 1 + static_cast<std::ptrdiff_t>(p));
    out.ma.assign(beta.begin() + 1 + static_cast<std::ptrdiff_t>(p),
                  beta.begin() + 1 + static_cast<std::ptrdiff_t>(p + q));
    return out;
}

std::vector<double> difference(std::span<const double> y, std::uint64_t d) {
    std::vector<double> w;
    if (d == 0) return std::vector<double>(y.begin(), y.end());
    if (y.size() <= d) return w;
    w.reserve(y.size() - d);
    for (std::size_t index = 0; index + d < y.size(); ++index) {
        // Only orders 1 and 2 are handled; validate_arima_order keeps d within its limit before
        // this runs.
        w.push_back(d == 1 ? y[index + 1] - y[index] : y[index + 2] - 2.0 * y[index + 1] + y[index]);
    }
    return w;
}

}  // namespace

void validate_arima_order(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
    if (p > kMaxArimaP) throw_invalid_input("ARIMA p must be <= 8");
    if (d > kMaxArimaD) throw_invalid_input("ARIMA d must be <= 2");
    if (q > kMaxArimaQ) throw_invalid_input("ARIMA q must be <= 8");
}

ArimaSeriesFit fit_arima_series(std::string_view series_id, std::span<const ForecastRow> rows, std::uint64_t p,
                                std::uint64_t d, std::uint64_t q) {
    validate_arima_order(p, d, q);
    const std::uint64_t n = rows.size();
    // e.g. n = 5, d = 1 gives supported_d 1 and room 3, so p and q up to 3 are accepted; a d that
    // the rows cannot support is reported with its reduced value.
    const std::uint64_t supported_d = std::min<std::uint64_t>({d, n == 0 ? 0 : n - 1, 2});
    const std::int64_t room = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(supported_d) - 1;
    const std::uint64_t supported = static_cast<std::uint64_t>(std::clamp<std::int64_t>(room, 0, 8));
    if (q > supported || supported_d != d || p > supported) {
        throw_invalid_input(fmt::format(
            "series {} has {} rows, which cannot support requested ARIMA({},{},{}); maximum supported order is "
            "ARIMA({},{},{})",
            series_id, n, p, d, q, std::min(p, supported), supported_d, std::min(q, supported)));
    }
    if (n <= d) throw_invalid_input("ARIMA differencing order leaves no observations");

    std::vector<double> y(n);
    for (std::size_t index = 0; index < n; ++index) y[index] = rows[index].target;
    ArimaSeriesFit fit;
    fit.differenced = difference(y, d);
    const std::vector<double>& w = fit.differenced;
    if (w.empty()) {
        throw_invalid_input(fmt::format("series {} has no differenced rows available for ARIMA fitting", series_id));
    }

    std::vector<double> innovations(w.size(), 0.0);
    // With no AR or MA terms the model is just the mean of the differenced series.
    if (p == 0 && q == 0) {
        double sum = 0.0;
        for (double value : w) sum += value;
        fit.intercept = sum / static_cast<double>(w.size());
    } else {
        const int passes = q == 0 ? 1 : kMovingAveragePasses;
        for (int pass = 0; pass < passes; ++pass) {
            ArmaCoefficients coefficients = regress_pass(w, innovations, p, q);
            fit.intercept = coefficients.intercept;
            fit.ar_coefficients = std::move(coefficients.ar);
            fit.ma_coefficients = std::move(coefficients.ma);
            // The new innovations are the residuals of this pass's coefficients, fed as regressors
            // into the next pass.
            innovations =
                arma_fitted_path(w, fit.ar_coefficients, fit.ma_coefficients, fit.intercept, innovations).residuals;
        }
    }
    ArmaPath path = arma_fitted_path(w, fit.ar_coefficients, fit.ma_coefficients, fit.intercept, innovations);
    fit.residuals = std::move(path.residuals);

    fit.fitted.resize(n);
    if (d == 0) {
        fit.fitted = std::move(path.fitted);
    } else if (d == 1) {
        fit.fitted[0] = y[0];
        // Since w[t-1] = y[t] - y[t-1], the fitted level is the previous observed level plus the
        // fitted difference; the first row has no difference and takes its own value.
        for (std::size_t t = 1; t < n; ++t) fit.fitted[t] = y[t - 1] + path.fitted[t - 1];
    } else {
        fit.fitted[0] = y[0];
        fit.fitted[1] = y[1];
        // w[t-2] = y[t] - 2y[t-1] + y[t-2], so the fitted level adds the last observed slope and
        // the fitted second difference.
        for (std::size_t t = 2; t < n; ++t) fit.fitted[t] = y[t - 1] + (y[t - 1] - y[t - 2]) + path.fitted[t - 2];
    }
    // State holds the last level, then the last first difference, then the last second difference,
    // so state.size() is d + 1 for arima_forecast.
    fit.integration_state.push_back(y[n - 1]);
    if (d >= 1) fit.integration_state.push_back(y[n - 1] - y[n - 2]);
    if (d == 2) fit.integration_state.push_back(y[n - 1] - 2.0 * y[n - 2] + y[n - 3]);
    fit.start = std::max(p, q);
    fit.last_timestamp = rows[n - 1].timestamp;
    return fit;
}

std::vector<double> arima_forecast(const ArimaSeriesFit& fit, std::uint64_t horizon) {
    const std::size_t p = fit.ar_coefficients.size();
    const std::size_t q = fit.ma_coefficients.size();
    // Histories grow by one value per step and are read from their ends; future shocks are zero.
    std::vector<double> ar_history(fit.differenced.end() - static_cast<std::ptrdiff_t>(p), fit.differenced.end());
    // The fitter requires more rows than p or q, so both tails exist; with p or q zero the history
    // is empty and never read.
    std::vector<double> ma_history(fit.residuals.end() - static_cast<std::ptrdiff_t>(q), fit.residuals.end());
    std::vector<double> state = fit.integration_state;
    const std::size_t d = state.size() - 1;
    std::vector<double> forecasts;
    forecasts.reserve(horizon);
    for (std::uint64_t step = 0; step < horizon; ++step) {
        check_interrupt_at_step(step + 1);
        double value = fit.intercept;
        for (std::size_t lag = 0; lag < p; ++lag) {
            value += fit.ar_coefficients[lag] * ar_history[ar_history.size() - 1 - lag];
        }
        for (std::size_t lag = 0; lag < q; ++lag) {
            value += fit.ma_coefficients[lag] * ma_history[ma_history.size() - 1 - lag];
        }
        if (p > 0) ar_history.push_back(value);
        if (q > 0) ma_history.push_back(0.0);
        // Integrates from the highest difference down; e.g. for d = 2 the forecast second
        // difference is added to the last slope, that new slope to the last level, and each result
        // becomes the new state.
        for (std::size_t order = d; order-- > 0;) {
            value = value + state[order];
            state[order] = value;
        }
        forecasts.push_back(value);
    }
    return forecasts;
}

bool is_stationary_polynomial(std::span<const double> coefficients) {
    for (double value : coefficients) {
        if (!std::isfinite(value)) return false;
    }
    std::vector<double> current(coefficients.begin(), coefficients.end());
    std::vector<double> next;
    // Step-down recursion: the last coefficient is the current reflection coefficient, and the
    // rest are reduced to the next lower order until none remain, so an empty polynomial passes.
    while (!current.empty()) {
        const std::size_t m = current.size();
        const double k = current[m - 1];
        // A reflection coefficient at or beyond the limit means a root on or inside the unit
        // circle, so the check fails.
        if (std::abs(k) >= kReflectionLimit) return false;
        next.resize(m - 1);
        const double scale = 1.0 - k * k;
        for (std::size_t index = 0; index + 1 < m; ++index) {
            next[index] = (current[index] + k * current[m - 2 - index]) / scale;
            if (!std::isfinite(next[index])) return false;
        }
        std::swap(current, next);
    }
    return true;
}

// Negating the MA coefficients turns 1 + theta z... into the AR form 1 - phi z..., so the
// stationarity test checks invertibility.
bool is_invertible_polynomial(std::span<const double> coefficients) {
    std::vector<double> negated(coefficients.size());
    for (std::size_t index = 0; index < coefficients.size(); ++index) negated[index] = -coefficients[index];
    return is_stationary_polynomial(negated);
}

}  // namespace ferrolinde::core
