/*
 * Evaluates a fitted piecewise series at one time point: the trend, the design row dotted with the
 * fitted coefficients, the trend adjustment multiplier and a decaying residual shock, combined
 * into a mean, then a coefficient standard deviation from the fitted covariance.
 * PiecewisePointEvaluator keeps the configuration, the fitted series and one reusable design row.
 * evaluate fills that row and point_forecast reads it, so point_forecast must follow the evaluate
 * call for the same point. Future points receive multipliers and shocks; history points use
 * training covariates and receive neither.
 */
#include "core/forecasting/piecewise/point_forecast.hpp"

#include <algorithm>
#include <cmath>

#include "core/forecasting/piecewise/draws.hpp"

namespace ferrolinde::core {

namespace {

// A missing coefficient counts as 0, so a short coefficient vector drops terms instead of reading
// past its end.
double coefficient_at(std::span<const double> coefficients, std::size_t index) noexcept {
    return index < coefficients.size() ? coefficients[index] : 0.0;
}

// x'Σx for the row x, or 0 unless Σ is exactly the row's square; a negative value is taken as 0.
double coefficient_variance(std::span<const double> row, const std::vector<std::vector<double>>& covariance) {
    // Any shape mismatch, including an empty covariance for a non-empty row, gives 0 variance and
    // so no coefficient spread.
    if (covariance.size() != row.size()) return 0.0;
    for (const std::vector<double>& line : covariance) {
        if (line.size() != row.size()) return 0.0;
    }
    double variance = 0.0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        double inner = 0.0;
        // inner is (Σx)_i; e.g. x = (1, 2), Σ = [[1, 0], [0, 4]] gives 1·1 + 2·8 = 17.
        for (std::size_t j = 0; j < row.size(); ++j) inner += covariance[i][j] * row[j];
        variance += row[i] * inner;
    }
    return variance < 0.0 ? 0.0 : variance;
}

double finite_or_zero(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

}  // namespace

double logistic_function(double x) noexcept {
    // The two branches keep exp's argument at or below zero so it never overflows, e.g. x = 1000
    // gives 1/(1 + e^-1000) = 1 rather than e^1000/(1 + e^1000), which is inf/inf.
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// Maps the linear value into the band between floor and cap; x = 0 gives the midpoint, e.g. floor
// 0 and cap 10 give 5.
double logistic_saturation(const GrowthBounds& bounds, double x) {
    const double cap = logistic_cap(bounds);
    return bounds.floor + (cap - bounds.floor) * logistic_function(x);
}

double logistic_growth_slope(const GrowthBounds& bounds, PiecewiseLinearGrowth growth, double x) {
    // Other growth has an identity link with slope 1; for logistic this is the derivative (cap −
    // floor)·σ(1 − σ), used below to carry a standard deviation onto the saturated scale.
    if (growth != PiecewiseLinearGrowth::Logistic) return 1.0;
    const double s = logistic_function(x);
    return (logistic_cap(bounds) - bounds.floor) * s * (1.0 - s);
}

double piecewise_trend_linear(const FittedPiecewiseLinearSeasonalSeries& fitted, PiecewiseLinearGrowth growth, double t) {
    const std::span<const double> coefficients = fitted.coefficients;
    double trend = coefficient_at(coefficients, 0);
    // Flat growth is the intercept alone; slope and changepoint coefficients are ignored even when
    // present.
    if (growth == PiecewiseLinearGrowth::Flat) return trend;
    trend += coefficient_at(coefficients, 1) * t;
    for (std::size_t changepoint = 0; changepoint < fitted.changepoints.size(); ++changepoint) {
        // Each delta acts on the time past its changepoint, e.g. intercept 1, slope 2 and a
        // changepoint at 0.5 with delta −1 give 1 + 1.6 − 0.3 = 2.3 at t = 0.8.
        trend += coefficient_at(coefficients, 2 + changepoint) * std::max(t - fitted.changepoints[changepoint], 0.0);
    }
    return trend;
}

double piecewise_trend_multiplier(const PiecewiseLinearSeasonalConfig& config, std::string_view series_id,
                                  std::uint64_t step) {
    // The series' own table wins per step; a step missing there falls back to the shared table,
    // and a step in neither gets 1.
    const auto own = config.trend_adjustments_by_series.find(series_id);
    if (own != config.trend_adjustments_by_series.end()) {
        const auto entry = own->second.find(step);
        if (entry != own->second.end()) return entry->second;
    }
    const auto shared = config.trend_adjustments.find(step);
    return shared != config.trend_adjustments.end() ? shared->second : 1.0;
}

double piecewise_residual_shock(const PiecewiseLinearSeasonalConfig& config, std::span<const double> residuals,
                                std::uint64_t step) {
    // No shock for a zero window, a scale that is not positive (NaN included), or no residuals.
    if (config.residual_shock_window == 0 || !(config.residual_shock_scale > 0.0) || residuals.empty()) return 0.0;
    // The window shrinks to the residuals available, e.g. window 5 over 3 residuals averages all
    // 3.
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(config.residual_shock_window, residuals.size()));
    const std::span<const double> last = residuals.last(window);
    const bool positive = last.front() > 0.0;
    double sum = 0.0;
    for (const double residual : last) {
        // A shock needs a trailing run of finite, non-zero residuals of one sign; any break
        // cancels it entirely.
        if (!std::isfinite(residual) || residual == 0.0 || (residual > 0.0) != positive) return 0.0;
        sum += residual;
    }
    const double mean = sum / static_cast<double>(window);
    // Step 1 uses the full scaled mean and each later step multiplies by the decay once more:
    // scale 2, mean 0.5 and decay 0.5 give 1, 0.5, 0.25 for steps 1 to 3; step 0 counts as step 1.
    return repeated_squaring_power(config.residual_shock_decay, step > 0 ? step - 1 : 0) *
           (config.residual_shock_scale * mean);
}

GrowthBounds future_growth_bounds(std::string_view series_id, std::uint64_t step,
                                  const PiecewiseLinearSeasonalConfig& config) {
    return resolve_growth_bounds(series_id, nullptr, true, step, config);
}

// The layout is built from the fitted changepoint count and row_ sized to it once, so repeated
// evaluate calls reuse one row.
PiecewisePointEvaluator::PiecewisePointEvaluator(const PiecewiseLinearSeasonalConfig& config,
                                                 const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                 std::string_view series_id)
    : config_(config), fitted_(fitted), series_id_(series_id), layout_(config, fitted.changepoints.size()),
      row_(layout_.feature_count()) {}

PiecewisePointEvaluation PiecewisePointEvaluator::evaluate(ForecastTimestamp timestamp, std::uint64_t step, double t,
                                                           const GrowthBounds& bounds,
                                                           const Covariates* training_covariates) {
    const bool logistic = config_.growth == PiecewiseLinearGrowth::Logistic;
    PiecewisePointEvaluation point;
    point.trend_linear = piecewise_trend_linear(fitted_, config_.growth, t);
    point.trend = logistic ? logistic_saturation(bounds, point.trend_linear) : point.trend_linear;
    // The scale handed to the design row is |trend|, at least 1e-9, in multiplicative mode and 1
    // otherwise.
    const double scale = config_.component_mode == PiecewiseLinearComponentMode::Multiplicative
                             ? std::max(std::fabs(point.trend), 1e-9)
                             : 1.0;
    // A null covariates pointer marks a future point: the design then gets the step and the series
    // id.
    const bool future = training_covariates == nullptr;
    const PiecewiseDesignContext context{config_,
                                         fitted_.changepoints,
                                         future,
                                         step,
                                         future ? std::optional<std::string_view>(series_id_) : std::nullopt,
                                         training_covariates,
                                         scale,
                                         &fitted_.regressor_stats,
                                         timestamp};
    fill_piecewise_design_row(row_, layout_, context, t);
    point.linear_predictor = piecewise_row_dot(row_, fitted_.coefficients);
    // The whole linear predictor goes through the same logistic saturation as the trend.
    point.fitted = logistic ? logistic_saturation(bounds, point.linear_predictor) : point.linear_predictor;
    // Only future points take a multiplier and shock; e.g. fitted 10, trend 8, multiplier 1.25 and
    // shock 0.5 make the mean below 10 + (10 − 8) + 0.5 = 12.5.
    if (future) {
        point.multiplier = piecewise_trend_multiplier(config_, series_id_, step);
        point.residual_shock = piecewise_residual_shock(config_, fitted_.residuals, step);
    }
    // The multiplier enters as K·R − R, the same expression the component records report.
    point.mean = (point.fitted + (point.trend * point.multiplier - point.trend)) + point.residual_shock;
    return point;
}

PiecewisePointEvaluation PiecewisePointEvaluator::evaluate_future(ForecastTimestamp timestamp, std::uint64_t step,
                                                                  double t, const GrowthBounds& bounds) {
    return evaluate(timestamp, step, t, bounds, nullptr);
}

PiecewisePointEvaluation PiecewisePointEvaluator::evaluate_history(ForecastTimestamp timestamp,
                                                                   const Covariates& training_covariates, double t,
                                                                   const GrowthBounds& bounds) {
    // History points use step 0 and the training covariates, so no future-only terms enter.
    return evaluate(timestamp, 0, t, bounds, &training_covariates);
}

PiecewisePointForecast PiecewisePointEvaluator::point_forecast(const PiecewisePointEvaluation& point,
                                                               const GrowthBounds& bounds) const {
    PiecewisePointForecast forecast;
    forecast.mean = point.mean;
    // The transformed mean is the linear predictor before logistic saturation, while the mean is
    // on the output scale.
    forecast.transformed_mean = point.linear_predictor;
    double variance = 0.0;
    // The variance reads row_ as left by the last evaluate, so `point` must come from this
    // evaluator's latest call; a zero uncertainty or residual scale skips the covariance
    // altogether.
    if (config_.coefficient_uncertainty_scale > 0.0 && fitted_.transformed_residual_scale > 0.0) {
        variance = coefficient_variance(row_, fitted_.coefficient_covariance);
    }
    if (variance > 0.0 && std::isfinite(variance)) {
        // For example, variance 0.04 with uncertainty scale 1 and residual scale 3 gives 0.2 · 1 ·
        // 3 = 0.6.
        forecast.transformed_coefficient_sd = finite_or_zero(std::sqrt(variance) * config_.coefficient_uncertainty_scale *
                                                             fitted_.transformed_residual_scale);
    }
    // The slope carries the spread to the output scale at the linear predictor; any non-finite
    // result becomes 0.
    forecast.coefficient_sd = finite_or_zero(
        forecast.transformed_coefficient_sd *
        std::fabs(logistic_growth_slope(bounds, config_.growth, point.linear_predictor)));
    return forecast;
}

PiecewisePointForecast piecewise_point_forecast(const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                std::string_view series_id, ForecastTimestamp timestamp,
                                                std::uint64_t step, double t, const GrowthBounds& bounds,
                                                const PiecewiseLinearSeasonalConfig& config) {
    // Builds a fresh evaluator, layout and row included, for a single future point on every call.
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const PiecewisePointEvaluation point = evaluator.evaluate_future(timestamp, step, t, bounds);
    return evaluator.point_forecast(point, bounds);
}

}  // namespace ferrolinde::core
