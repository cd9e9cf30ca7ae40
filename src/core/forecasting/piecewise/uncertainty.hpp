#pragma once

// The uncertainty of one future point of a piecewise-linear seasonal series, from three sources:
// the coefficient covariance (the point forecast's coefficient standard deviations), the residual
// scale of the fit, and the trend draws past the last training day (draws.hpp). Intervals and
// quantiles combine them in closed form around the empirical quantiles of the sorted trend draws;
// posterior samples draw them. Under linear and flat growth everything lives on the output scale;
// under logistic growth it is built on the fitting (logit) scale and saturated into (floor, cap).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/piecewise/point_forecast.hpp"
#include "core/forecasting/prediction.hpp"

namespace ferrolinde::core {

// sqrt(Σ e² / count) over every residual in order; 0 without residuals.
double piecewise_residual_rms(std::span<const double> residuals);

// Q(p) of ascending draws: m = clamp(p, 0, 1) × (n − 1), interpolated between ⌊m⌋ and ⌈m⌉; 0 for
// no draws.
double piecewise_empirical_quantile(std::span<const double> sorted, double p);

// The trend draws of one point, in sample order: on the fitting scale (noise × K) and on the output
// scale (× the magnitude of the growth link's slope at the linear predictor; none where that slope
// is 0 or not finite). Both are empty where the point has no trend draws.
struct PiecewiseTrendDraws {
    std::vector<double> output;
    std::vector<double> fitting;
};
PiecewiseTrendDraws piecewise_trend_draws(const PiecewiseLinearSeasonalConfig& config,
                                          const FittedPiecewiseLinearSeasonalSeries& fitted, std::uint64_t series_seed,
                                          std::uint64_t step, double t, double linear_predictor,
                                          const GrowthBounds& bounds);

// The output-scale trend draws of one point evaluated alone (its bounds and design row resolved
// afresh; their errors pass through).
std::vector<double> piecewise_sampled_point_forecast(const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                     std::string_view series_id, ForecastTimestamp timestamp,
                                                     std::uint64_t step, double t,
                                                     const PiecewiseLinearSeasonalConfig& config);

// One point with everything its intervals, quantiles and samples read. The draws are sorted
// ascending by `sort_draws` (intervals and quantiles); samples read them in sample order.
struct PiecewisePointUncertainty {
    PiecewisePointForecast forecast;
    GrowthBounds bounds;
    PiecewiseTrendDraws draws;
    double residual_scale = 0.0;              // r, on the output scale
    double transformed_residual_scale = 0.0;  // r_t: the fit's own when positive, else r
    double sd = 0.0;                          // sqrt(coefficient_sd² + r²)
    double transformed_sd = 0.0;              // sqrt(transformed_coefficient_sd² + r_t²)

    void sort_draws();
};
PiecewisePointUncertainty piecewise_point_uncertainty(const PiecewiseLinearSeasonalConfig& config,
                                                      const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                      std::uint64_t series_seed, std::uint64_t step, double t,
                                                      const PiecewisePointForecast& forecast,
                                                      const GrowthBounds& bounds, double residual_scale);

// The interval rows of one prediction, one per level in order. "piecewise seasonal residual scale
// must be finite and nonnegative" and "piecewise seasonal coefficient uncertainty scale must be
// finite and nonnegative" when r or the coefficient standard deviation is not; sorts the draws.
std::vector<ForecastIntervalPrediction> piecewise_interval_rows(const PiecewiseLinearSeasonalConfig& config,
                                                                const ForecastPrediction& prediction,
                                                                PiecewisePointUncertainty& point);

// The forecast quantile at level q of a point whose draws are sorted; strictly inside
// (floor, cap) by max(|cap − floor| × 1e-12, 2^−52) under logistic growth.
double piecewise_quantile_prediction(const PiecewiseLinearSeasonalConfig& config, const PiecewisePointUncertainty& point,
                                     double q);

// Posterior sample k of a point (draws in sample order) at `step`.
struct PiecewiseSample {
    double prediction = 0.0;
    double residual_draw = 0.0;
    double coefficient_draw = 0.0;
    double trend_draw = 0.0;
};
PiecewiseSample piecewise_sample(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalSeries& fitted,
                                 std::uint64_t series_seed, std::uint64_t step, std::uint64_t k,
                                 const PiecewisePointUncertainty& point);

}  // namespace ferrolinde::core
