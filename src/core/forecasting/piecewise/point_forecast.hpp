#pragma once

// The value of a fitted piecewise-linear seasonal series at one point: its trend, its design row
// and linear predictor, the trend multiplier and residual shock of a forecast step, and the
// coefficient standard deviation. Predictions, intervals, quantiles, samples and both component
// documents all evaluate their points here, so they agree to the bit (a component record's
// "prediction" is the point forecast's mean).
//
// Fitted records are taken as stored (an artifact is not cross-checked on reading): a coefficient
// beyond the stored list reads as 0, and a coefficient covariance whose shape is not the design's
// square gives no coefficient uncertainty.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/piecewise/design.hpp"
#include "core/forecasting/piecewise/fitted_state.hpp"

namespace ferrolinde::core {

// The logistic function, one exponential either way: 1 / (1 + e^−x) for x ≥ 0, e^x / (1 + e^x) below.
double logistic_function(double x) noexcept;

// floor + (cap − floor) × s(x): the logistic saturation between validated logistic bounds.
double logistic_saturation(const GrowthBounds& bounds, double x);

// (cap − floor) × s(x) × (1 − s(x)) under logistic growth, 1 under the other growths.
double logistic_growth_slope(const GrowthBounds& bounds, PiecewiseLinearGrowth growth, double x);

// The trend before saturation: c0 under flat growth, else c0 + c1 × t + Σ_j c(2+j) × max(t − c_j, 0),
// added left to right.
double piecewise_trend_linear(const FittedPiecewiseLinearSeasonalSeries& fitted, PiecewiseLinearGrowth growth, double t);

// The trend multiplier of a step: the series' own entry for the step, else the shared one, else 1.
double piecewise_trend_multiplier(const PiecewiseLinearSeasonalConfig& config, std::string_view series_id,
                                  std::uint64_t step);

// scale × (mean of the last min(window, count) residuals) × decay^(step − 1) when those residuals
// are all finite, non-zero and of one sign; 0 otherwise, or without window, scale or residuals.
double piecewise_residual_shock(const PiecewiseLinearSeasonalConfig& config, std::span<const double> residuals,
                                std::uint64_t step);

// The point forecast of one future point.
struct PiecewisePointForecast {
    double mean = 0.0;                        // output scale, with trend adjustment and residual shock
    double transformed_mean = 0.0;            // the linear predictor G on the fitting scale
    double coefficient_sd = 0.0;              // output scale
    double transformed_coefficient_sd = 0.0;  // fitting scale
};

// Everything one point's decomposition reads.
struct PiecewisePointEvaluation {
    double trend_linear = 0.0;      // λ, before saturation
    double trend = 0.0;             // R: λ saturated under logistic growth
    double linear_predictor = 0.0;  // G
    double fitted = 0.0;            // G saturated under logistic growth
    double multiplier = 1.0;        // K (1 for history rows)
    double residual_shock = 0.0;    // S (0 for history rows)
    double mean = 0.0;              // (fitted + (K × R − R)) + S
};

// Evaluates the points of one fitted series; owns the series' design layout and one row buffer, so
// a loop over many points allocates nothing per point. Not shareable between threads.
class PiecewisePointEvaluator {
public:
    // "piecewise seasonal configuration is too large" when the stored changepoints make the design
    // too wide to hold.
    PiecewisePointEvaluator(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalSeries& fitted,
                            std::string_view series_id);

    // A future point at `step` (covariates from the future tables), or a history row (covariates
    // from `training_covariates`, no multiplier, no shock). Errors of the design row pass through.
    PiecewisePointEvaluation evaluate_future(ForecastTimestamp timestamp, std::uint64_t step, double t,
                                             const GrowthBounds& bounds);
    PiecewisePointEvaluation evaluate_history(ForecastTimestamp timestamp, const Covariates& training_covariates,
                                              double t, const GrowthBounds& bounds);

    // The point forecast of the point evaluate_future last evaluated (its row is still in place).
    PiecewisePointForecast point_forecast(const PiecewisePointEvaluation& point, const GrowthBounds& bounds) const;

    // The design row of the last evaluated point.
    std::span<const double> row() const noexcept { return row_; }
    const PiecewiseDesignLayout& layout() const noexcept { return layout_; }
    const FittedPiecewiseLinearSeasonalSeries& fitted() const noexcept { return fitted_; }
    std::string_view series_id() const noexcept { return series_id_; }

private:
    PiecewisePointEvaluation evaluate(ForecastTimestamp timestamp, std::uint64_t step, double t, const GrowthBounds& bounds,
                                      const Covariates* training_covariates);

    const PiecewiseLinearSeasonalConfig& config_;
    const FittedPiecewiseLinearSeasonalSeries& fitted_;
    std::string_view series_id_;
    PiecewiseDesignLayout layout_;
    std::vector<double> row_;
};

// The point forecast of one future point, evaluated alone.
PiecewisePointForecast piecewise_point_forecast(const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                std::string_view series_id, ForecastTimestamp timestamp,
                                                std::uint64_t step, double t, const GrowthBounds& bounds,
                                                const PiecewiseLinearSeasonalConfig& config);

// The growth bounds of a future point of `series_id` at `step`.
GrowthBounds future_growth_bounds(std::string_view series_id, std::uint64_t step,
                                  const PiecewiseLinearSeasonalConfig& config);

}  // namespace ferrolinde::core
