/*
 * Computes the two shared recursions as plain loops over spans, each returning new vectors filled
 * in index order.
 */
#include "core/forecasting/local/recursions.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace ferrolinde::core {

SesLevelPath ses_level_path(std::span<const double> values, double alpha) {
    FL_ENSURE(!values.empty(), "the smoothing path needs at least one value");
    SesLevelPath path;
    path.levels.resize(values.size());
    path.levels[0] = values[0];
    for (std::size_t index = 1; index < values.size(); ++index) {
        // Reads y[i − 1], not y[i], so level[i] never sees the value it forecasts: α = 0.5 and
        // values {10, 20, 30} give levels {10, 10, 15}.
        path.levels[index] = alpha * values[index - 1] + (1.0 - alpha) * path.levels[index - 1];
    }
    path.last = path.levels.back();
    return path;
}

ArmaPath arma_fitted_path(std::span<const double> values, std::span<const double> ar, std::span<const double> ma,
                          double intercept, std::span<const double> innovations) {
    const std::size_t n = values.size();
    const std::size_t start = std::max(ar.size(), ma.size());
    // Index i reads innovations down from i − 1, so the last index n − 1 needs n − 1 of them; AR
    // lags stay at or above i − p ≥ 0 because i starts at s.
    FL_ENSURE(ma.empty() || innovations.size() + 1 >= n, "the ARMA path needs an innovation per lagged value");
    ArmaPath path{std::vector<double>(n), std::vector<double>(n, 0.0)};
    for (std::size_t index = 0; index < std::min(start, n); ++index) path.fitted[index] = values[index];
    for (std::size_t index = start; index < n; ++index) {
        double fitted = intercept;
        for (std::size_t lag = 0; lag < ar.size(); ++lag) fitted += ar[lag] * values[index - 1 - lag];
        for (std::size_t lag = 0; lag < ma.size(); ++lag) fitted += ma[lag] * innovations[index - 1 - lag];
        path.fitted[index] = fitted;
        path.residuals[index] = values[index] - fitted;
    }
    return path;
}

}  // namespace ferrolinde::core
