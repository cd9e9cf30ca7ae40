#pragma once

// The two recursions the classical fits are built on, each written once: the one-step smoothed
// path of simple exponential smoothing (theta) and the conditional ARMA recursion (the ARIMA
// estimation passes and in-sample fit). Pure functions; the products and sums are taken in the
// order written, which fixes the rounding of every fit built on them.

#include <span>
#include <vector>

namespace ferrolinde::core {

// level[0] = y[0]; level[i] = alpha × y[i − 1] + (1 − alpha) × level[i − 1]. level[i] is the
// one-step forecast of y[i] from the values before it; `last` is level[n − 1]. The caller passes
// at least one value.
struct SesLevelPath {
    std::vector<double> levels;
    double last = 0.0;
};
SesLevelPath ses_level_path(std::span<const double> values, double alpha);

// With s = max(p, q): for i < s the fitted value is y[i] and the residual 0; from s on
// fitted[i] = c + Σ_l ar[l] × y[i − 1 − l] + Σ_m ma[m] × innovations[i − 1 − m], summed in that
// order, and residual[i] = y[i] − fitted[i]. The moving-average terms read the given innovations,
// not the residuals being computed; the caller passes at least n − 1 of them when q > 0.
struct ArmaPath {
    std::vector<double> fitted;
    std::vector<double> residuals;
};
ArmaPath arma_fitted_path(std::span<const double> values, std::span<const double> ar, std::span<const double> ma,
                          double intercept, std::span<const double> innovations);

}  // namespace ferrolinde::core
