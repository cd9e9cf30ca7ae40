#pragma once

// The per-series kernels of the piecewise fit: the weighted, penalised least-squares solve over the
// design (with its optional coefficient covariance), the residuals on the fitting scale and their
// root mean square, and the changepoint scale. Everything is fitted on the fitting scale: the
// target itself, or under logistic growth its logit between the row's floor and cap.
//
// Rows are training rows of one series in timestamp order; `elapsed_days` holds one value per row
// (a shorter list limits the rows used). `trend` is the coefficient vector whose trend part gives
// the multiplicative scale under multiplicative component mode (empty reads as zeros).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/forecasting/piecewise/design.hpp"
#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

// The inputs every kernel of one series shares.
struct PiecewiseSeriesDesign {
    std::span<const ForecastRow> rows;
    std::span<const double> elapsed_days;
    std::span<const double> changepoints;
    const PiecewiseLinearSeasonalConfig& config;
    const PiecewiseRegressorStatsMap& regressor_stats;
    const PiecewiseDesignLayout& layout;
};

struct PiecewiseWeightedFit {
    std::vector<double> coefficients;
    std::vector<std::vector<double>> coefficient_covariance;  // empty unless requested
};

// 1 / (1 + e^−x) for x ≥ 0, e^x / (1 + e^x) below, so neither branch overflows.
double piecewise_logistic(double x);

// The trend of the trend coefficients at t: β0 under flat growth, else β0 + β1 t + Σ max(t − c_j, 0)
// β(2+j) (indices past the end read 0), mapped to floor + (cap − floor) σ(·) under logistic growth.
double piecewise_trend_value(std::span<const double> trend, double t, std::span<const double> changepoints,
                             const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds);

// The factor of multiplicative components: 1 unless component_mode is multiplicative, then
// max(|trend value|, 1e-9).
double piecewise_multiplicative_scale(std::span<const double> trend, double t, std::span<const double> changepoints,
                                      const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds);

// The fitting-scale target: the target, or under logistic growth ln(p / (1 − p)) with
// p = (target − floor) / (cap − floor) after "logistic piecewise seasonal targets must be strictly
// between floor and cap".
double piecewise_fitting_target(double target, const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds);

// The penalty of every design column: none for the intercept, the changepoint L2 strength for the
// slope and the changepoints, the per-block seasonal strengths, the per-name event and regressor
// strengths.
std::vector<double> piecewise_column_penalties(const PiecewiseLinearSeasonalConfig& config,
                                               const PiecewiseDesignLayout& layout);

// Solves (Xᵀ W X + diag(P)) β = Xᵀ W y′ (then the L1 and sign refinement). Nothing when the system
// is singular. Throws "piecewise robust fit received mismatched weight count", "piecewise robust
// fit weights must be finite nonnegative values" (rows of weight 0 are skipped, checks included),
// the row errors, and "could not invert piecewise linear covariance normal matrix".
std::optional<PiecewiseWeightedFit> fit_piecewise_weighted(const PiecewiseSeriesDesign& design,
                                                           std::span<const double> trend,
                                                           std::optional<std::span<const double>> weights,
                                                           bool with_covariance);

// y′ − x·β per row, with the bounds, targets and scale of the weighted fit.
std::vector<double> piecewise_transformed_residuals(const PiecewiseSeriesDesign& design, std::span<const double> trend,
                                                    std::span<const double> coefficients);

// sqrt(Σ r² / count) over the finite transformed residuals (the coefficients also serving as the
// trend); 0 when there are none or they sum to 0.
double piecewise_residual_scale(const PiecewiseSeriesDesign& design, std::span<const double> coefficients);

// target − prediction per row on the target's scale (the coefficients also serving as the trend;
// the linear predictor mapped between floor and cap under logistic growth).
std::vector<double> piecewise_fitted_residuals(const PiecewiseSeriesDesign& design, std::span<const double> coefficients);

// 0 without changepoints; else the median of |β_j| over the finite coefficients j = 2 .. C + 1
// (0 when none is finite).
double piecewise_trend_delta_scale(std::span<const double> coefficients, std::size_t changepoint_count);

}  // namespace ferrolinde::core
