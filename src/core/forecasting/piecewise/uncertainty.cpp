/*
 * Turns one fitted future point into its spread from three sources: trend draws sized by the fit's
 * changepoint scale, a coefficient standard deviation and a residual scale. These are combined in
 * closed form around empirical quantiles of sorted draws for intervals and quantiles, or draw by
 * draw for samples. piecewise_point_uncertainty gathers the pieces into one
 * PiecewisePointUncertainty. piecewise_interval_rows sorts that point's draws in place, so later
 * quantile calls read them sorted, while piecewise_sample indexes draws by sample position.
 * Logistic growth works on the fitting scale and saturates only at the end.
 */
#include "core/forecasting/piecewise/uncertainty.hpp"

#include <algorithm>
#include <cmath>

#include "core/core_error.hpp"
#include "core/forecasting/piecewise/draws.hpp"

namespace ferrolinde::core {

namespace {

bool is_logistic(const PiecewiseLinearSeasonalConfig& config) { return config.growth == PiecewiseLinearGrowth::Logistic; }

// A saturated value kept strictly inside (floor, cap); std::fmax and std::fmin let the bound win
// over a NaN value.
double inside_logistic_bounds(const GrowthBounds& bounds, double value) {
    const double cap = logistic_cap(bounds);
    // Example: floor 0 and cap 10 give margin max(1e-11, about 2.2e-16) = 1e-11, so results stay
    // within [1e-11, 10 − 1e-11]. The relative term scales with wide bounds; the 2^−52 term covers
    // narrow ones.
    const double margin = std::max(std::fabs(cap - bounds.floor) * 1e-12, 0x1p-52);
    return std::fmin(std::fmax(value, bounds.floor + margin), cap - margin);
}

// A sample index past the draws, which includes every k when the point has no trend draws, adds no
// trend term.
double draw_at(const std::vector<double>& draws, std::uint64_t k) { return k < draws.size() ? draws[k] : 0.0; }

}  // namespace

double piecewise_residual_rms(std::span<const double> residuals) {
    // Returning before the division avoids 0/0 for an empty span.
    if (residuals.empty()) return 0.0;
    double squares = 0.0;
    for (const double residual : residuals) squares += residual * residual;
    return std::sqrt(squares / static_cast<double>(residuals.size()));
}

double piecewise_empirical_quantile(std::span<const double> sorted, double p) {
    if (sorted.empty()) return 0.0;
    // Example: five draws and p = 0.3 give m = 1.2, so ⌊m⌋ = 1, ⌈m⌉ = 2 and the result is 0.2 ×
    // sorted[2] + 0.8 × sorted[1]. With p = 0.5, m = 2 and the branch below returns sorted[2]
    // exactly.
    const double m = std::min(std::max(p, 0.0), 1.0) * static_cast<double>(sorted.size() - 1);
    const double lower = std::floor(m);
    const double upper = std::ceil(m);
    const auto f = static_cast<std::size_t>(lower);
    const auto c = static_cast<std::size_t>(upper);
    if (f == c) return sorted[f];
    const double fraction = m - lower;
    return fraction * sorted[c] + (1.0 - fraction) * sorted[f];
}

PiecewiseTrendDraws piecewise_trend_draws(const PiecewiseLinearSeasonalConfig& config,
                                          const FittedPiecewiseLinearSeasonalSeries& fitted, std::uint64_t series_seed,
                                          std::uint64_t step, double t, double linear_predictor,
                                          const GrowthBounds& bounds) {
    PiecewiseTrendDraws draws;
    const double scale = piecewise_trend_draw_scale(config, fitted.trend_delta_scale, fitted.last_elapsed_days, step, t);
    // A zero scale means no trend uncertainty: both vectors stay empty, and every consumer falls
    // back to the closed-form spread alone.
    if (scale == 0.0) return draws;
    // The fitting-scale draws are produced from the series seed, the step,
    // config.uncertainty_samples and the trend scale.
    draws.fitting = sample_standard_noise(config, 0, config.uncertainty_samples, series_seed, step, scale);
    const double slope = std::fabs(logistic_growth_slope(bounds, config.growth, linear_predictor));
    // A zero or non-finite slope leaves `output` empty while `fitting` stays filled, so logistic
    // intervals, which read `fitting`, still get trend spread.
    if (slope != 0.0 && std::isfinite(slope)) {
        // (noise × K) × slope: the fitting-scale draw times the slope, rounded as one product chain.
        draws.output.reserve(draws.fitting.size());
        for (const double draw : draws.fitting) draws.output.push_back(draw * slope);
    }
    return draws;
}

std::vector<double> piecewise_sampled_point_forecast(const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                     std::string_view series_id, ForecastTimestamp timestamp,
                                                     std::uint64_t step, double t,
                                                     const PiecewiseLinearSeasonalConfig& config) {
    // Checked before the bounds and design row are resolved, so a point without trend draws
    // returns empty without that work or its errors.
    if (piecewise_trend_draw_scale(config, fitted.trend_delta_scale, fitted.last_elapsed_days, step, t) == 0.0) return {};
    const GrowthBounds bounds = future_growth_bounds(series_id, step, config);
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    const PiecewisePointEvaluation point = evaluator.evaluate_future(timestamp, step, t, bounds);
    // Only the output-scale draws are kept, in sample order and unsorted.
    return piecewise_trend_draws(config, fitted, piecewise_series_seed(series_id), step, t, point.linear_predictor, bounds)
        .output;
}

void PiecewisePointUncertainty::sort_draws() {
    // Each vector is sorted on its own, so after this index k no longer pairs an output draw with
    // its fitting draw.
    std::sort(draws.output.begin(), draws.output.end());
    std::sort(draws.fitting.begin(), draws.fitting.end());
}

PiecewisePointUncertainty piecewise_point_uncertainty(const PiecewiseLinearSeasonalConfig& config,
                                                      const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                      std::uint64_t series_seed, std::uint64_t step, double t,
                                                      const PiecewisePointForecast& forecast,
                                                      const GrowthBounds& bounds, double residual_scale) {
    PiecewisePointUncertainty point;
    point.forecast = forecast;
    point.bounds = bounds;
    point.draws = piecewise_trend_draws(config, fitted, series_seed, step, t, forecast.transformed_mean, bounds);
    point.residual_scale = residual_scale;
    point.transformed_residual_scale =
        fitted.transformed_residual_scale > 0.0 ? fitted.transformed_residual_scale : residual_scale;
    // Independent sources add in quadrature: coefficient sd 3 and r 4 give sd 5.
    point.sd = std::sqrt(forecast.coefficient_sd * forecast.coefficient_sd + residual_scale * residual_scale);
    point.transformed_sd = std::sqrt(forecast.transformed_coefficient_sd * forecast.transformed_coefficient_sd +
                                     point.transformed_residual_scale * point.transformed_residual_scale);
    return point;
}

std::vector<ForecastIntervalPrediction> piecewise_interval_rows(const PiecewiseLinearSeasonalConfig& config,
                                                                const ForecastPrediction& prediction,
                                                                PiecewisePointUncertainty& point) {
    // Negated tests so that NaN fails as well as negatives. Both checks run before sorting, so a
    // throw leaves `point` unchanged.
    if (!(std::isfinite(point.residual_scale) && point.residual_scale >= 0.0)) {
        throw_invalid_input("piecewise seasonal residual scale must be finite and nonnegative");
    }
    const double coefficient_sd = point.forecast.coefficient_sd;
    if (!(std::isfinite(coefficient_sd) && coefficient_sd >= 0.0)) {
        throw_invalid_input("piecewise seasonal coefficient uncertainty scale must be finite and nonnegative");
    }
    // This mutates the caller's point: quantile calls made afterwards read sorted draws, and
    // sample calls see sorted rather than sample-order draws.
    point.sort_draws();
    std::vector<ForecastIntervalPrediction> rows;
    rows.reserve(config.interval_levels.size());
    for (const double level : config.interval_levels) {
        // Example: level 0.8 gives z = Φ⁻¹(0.9) ≈ 1.2816, with draw quantiles taken at 0.1 and
        // 0.9.
        const double z = inverse_normal_cdf((1.0 + level) / 2.0);
        const double low_p = (1.0 - level) / 2.0;
        const double high_p = (1.0 + level) / 2.0;
        double lower = 0.0;
        double upper = 0.0;
        if (is_logistic(config)) {
            const std::vector<double>& draws = point.draws.fitting;
            const double center = point.forecast.transformed_mean;
            const double spread = z * point.transformed_sd;
            const double low = draws.empty() ? center - spread : (center + piecewise_empirical_quantile(draws, low_p)) - spread;
            const double high = draws.empty() ? center + spread : (center + piecewise_empirical_quantile(draws, high_p)) + spread;
            // Each end is saturated, then clamped to the closed range [floor, cap], whereas
            // quantiles and samples stay strictly inside.
            lower = std::fmax(logistic_saturation(point.bounds, low), point.bounds.floor);
            upper = std::fmin(logistic_saturation(point.bounds, high), logistic_cap(point.bounds));
        } else {
            const std::vector<double>& draws = point.draws.output;
            const double mean = point.forecast.mean;
            const double spread = point.sd * z;
            // Without draws the interval is the symmetric mean ± z·sd; with draws it follows their
            // own, possibly asymmetric, quantiles.
            lower = draws.empty() ? mean - spread : (mean + piecewise_empirical_quantile(draws, low_p)) - spread;
            upper = draws.empty() ? mean + spread : (mean + piecewise_empirical_quantile(draws, high_p)) + spread;
        }
        rows.push_back(ForecastIntervalPrediction{prediction.series_id, prediction.timestamp, prediction.horizon,
                                                  prediction.model, level, lower, upper});
    }
    return rows;
}

double piecewise_quantile_prediction(const PiecewiseLinearSeasonalConfig& config, const PiecewisePointUncertainty& point,
                                     double q) {
    // The same draw-quantile-plus-z·sd construction as one interval end, but with no validation of
    // the scales.
    const double z = inverse_normal_cdf(q);
    if (!is_logistic(config)) {
        return (point.forecast.mean + piecewise_empirical_quantile(point.draws.output, q)) + z * point.sd;
    }
    const double y = (point.forecast.transformed_mean + piecewise_empirical_quantile(point.draws.fitting, q)) +
                     z * point.transformed_sd;
    return inside_logistic_bounds(point.bounds, logistic_saturation(point.bounds, y));
}

PiecewiseSample piecewise_sample(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalSeries& fitted,
                                 std::uint64_t series_seed, std::uint64_t step, std::uint64_t k,
                                 const PiecewisePointUncertainty& point) {
    const PiecewiseSampleNoise noise = piecewise_sample_noise(series_seed, config.uncertainty_seed, step, k);
    PiecewiseSample sample;
    // These recorded components are output-scale values even under logistic growth, where the
    // prediction below is built from fitting-scale terms instead.
    sample.residual_draw = point.residual_scale * noise.residual;
    sample.coefficient_draw = point.forecast.coefficient_sd * noise.coefficient;
    sample.trend_draw = draw_at(point.draws.output, k);
    if (!is_logistic(config)) {
        // Parenthesised to fix the summation order: mean, then residual, coefficient and trend.
        sample.prediction = ((point.forecast.mean + sample.residual_draw) + sample.coefficient_draw) + sample.trend_draw;
        return sample;
    }
    // The draw is made on the fitting scale with the fit's own residual scale, then saturated.
    const double y = ((point.forecast.transformed_mean + noise.residual * fitted.transformed_residual_scale) +
                      point.forecast.transformed_coefficient_sd * noise.coefficient) +
                     draw_at(point.draws.fitting, k);
    // As in the quantile path, the sample is saturated and held strictly inside (floor, cap).
    sample.prediction = inside_logistic_bounds(point.bounds, logistic_saturation(point.bounds, y));
    return sample;
}

}  // namespace ferrolinde::core
