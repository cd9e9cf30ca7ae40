/*
 * Fits one series of the piecewise-linear seasonal model. Row timestamps become elapsed days,
 * changepoints are taken from the configuration or placed automatically, and extra regressors are
 * standardised. A PiecewiseSeriesDesign then bundles rows, days, changepoints, config, stats and
 * layout, so every solve reads the same inputs. Multiplicative settings first prefit the trend.
 * The weighted penalised solve follows, and under Huber loss it is repeated with IRLS weights
 * until the coefficients settle or the iteration budget ends. Finite coefficients, their
 * covariance, residuals and scales are then stored for the prediction and uncertainty code.
 */
#include "core/forecasting/piecewise/series_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/piecewise/normal_equations.hpp"
#include "core/forecasting/piecewise/weighted_fit.hpp"
#include "core/forecasting/step_predictions.hpp"
#include "core/loss/weighted_statistics.hpp"

namespace ferrolinde::core {

namespace {

// IRLS stops early once no coefficient moves by this much or more between solves.
constexpr double kIrlsTolerance = 1e-8;

// A ridge fit of the trend block alone, whose trend scales the multiplicative components.
std::vector<double> trend_prefit(const PiecewiseSeriesDesign& design) {
    const PiecewiseLinearSeasonalConfig& config = design.config;
    const std::size_t changepoint_count = design.changepoints.size();
    // The columns are the intercept, the slope and one hinge per changepoint, in the c0, c1,
    // c(2+j) order that piecewise_trend_linear reads.
    const std::size_t width = changepoint_count + 2;
    PiecewiseSquareMatrix normal(width);
    std::vector<double> rhs(width, 0.0);
    std::vector<double> x(width, 0.0);
    for (std::size_t index = 0; index < design.rows.size(); ++index) {
        base::check_interrupt();
        const ForecastRow& row = design.rows[index];
        // Bounds come from the row's own training covariates, so a logistic target is mapped to
        // the fitting scale with that row's floor and cap.
        const GrowthBounds bounds = resolve_growth_bounds(std::nullopt, &row.covariates, false, 0, config);
        const double target = piecewise_fitting_target(row.target, config, bounds);
        std::fill(x.begin(), x.end(), 0.0);
        x[0] = 1.0;
        // Under flat growth only the intercept column is non-zero, and the slope and hinge entries
        // stay 0.
        if (config.growth != PiecewiseLinearGrowth::Flat) {
            const double t = design.elapsed_days[index];
            x[1] = t;
            for (std::size_t changepoint = 0; changepoint < changepoint_count; ++changepoint) {
                x[2 + changepoint] = std::max(t - design.changepoints[changepoint], 0.0);
            }
        }
        // Only the upper triangle (k ≥ j) is accumulated; mirror_upper then copies it into the
        // lower half.
        for (std::size_t j = 0; j < width; ++j) {
            rhs[j] += x[j] * target;
            for (std::size_t k = j; k < width; ++k) normal.at(j, k) += x[j] * x[k];
        }
    }
    normal.mirror_upper();
    // The ridge penalty is added to every diagonal entry except the intercept's, so the level is
    // never shrunk.
    for (std::size_t column = 1; column < width; ++column) normal.at(column, column) += config.changepoint_l2_regularization;
    std::optional<std::vector<double>> solution =
        solve_piecewise_normal_equations(normal, rhs, changepoint_count, config);
    if (!solution) throw_invalid_input("could not solve piecewise linear seasonal trend prefit normal equations");
    return std::move(*solution);
}

// The largest |a_j − b_j| over the shorter list, NaN differences ignored.
double largest_change(std::span<const double> a, std::span<const double> b) {
    // Starting at 0 means empty lists, or lists whose differences are all NaN, report 0, which the
    // IRLS loop treats as converged.
    double largest = 0.0;
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t index = 0; index < count; ++index) {
        const double change = std::fabs(a[index] - b[index]);
        if (change > largest) largest = change;
    }
    return largest;
}

}  // namespace

std::vector<double> elapsed_days_since(std::span<const ForecastRow> rows, ForecastTimestamp start) {
    std::vector<double> days;
    days.reserve(rows.size());
    // One entry per row in row order, so index i lines up with design.rows[i].
    for (const ForecastRow& row : rows) days.push_back(elapsed_days(start, row.timestamp));
    return days;
}

std::vector<double> explicit_changepoint_days(std::span<const ForecastTimestamp> timestamps, ForecastTimestamp start,
                                              ForecastTimestamp last, std::string_view series_id) {
    std::vector<double> days;
    days.reserve(timestamps.size());
    for (const ForecastTimestamp& timestamp : timestamps) {
        // Both ends are excluded, so a changepoint at the first or last training timestamp is
        // refused. The check runs before sorting, which makes the error name the first offender in
        // configuration order.
        if (!(start < timestamp && timestamp < last)) {
            throw_invalid_input(fmt::format("changepoint timestamp {} must be inside the training range for series {}",
                                            timestamp_message_text(timestamp), series_id));
        }
        days.push_back(elapsed_days(start, timestamp));
    }
    std::sort(days.begin(), days.end());
    return days;
}

std::vector<double> place_changepoints(std::span<const double> elapsed_days, std::uint64_t changepoints,
                                       double changepoint_range) {
    const std::uint64_t n = elapsed_days.size();
    if (changepoints == 0 || n < 3) return {};
    // Example: n = 10 and range 0.8 give floor(9 × 0.8) = 7, so H = min(7, 8) = 7. With 3
    // changepoints, m = min(6, 3) = 3, and the rows are ⌊7/4⌋ = 1, ⌊14/4⌋ = 3 and ⌊21/4⌋ = 5. A
    // range of 0 still gives H = 1, m = 1 and row 1.
    const double span = std::max(std::floor(static_cast<double>(n - 1) * changepoint_range), 1.0);
    // Saturating conversion; the cap at n − 2 bounds it anyway.
    std::uint64_t horizon = span >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(span);
    // Capping at n − 2 keeps the last row out, and the clamp to at least 1 keeps the first row
    // (elapsed 0) out.
    horizon = std::min(horizon, n - 2);
    std::uint64_t count = std::max<std::uint64_t>(horizon > 0 ? horizon - 1 : 0, 1);
    count = std::min(count, changepoints);
    std::vector<double> positions;
    positions.reserve(count);
    for (std::uint64_t i = 1; i <= count; ++i) {
        // The 128-bit product keeps i × H from overflowing before the division.
        const auto scaled = static_cast<unsigned __int128>(i) * horizon / (count + 1);
        const std::uint64_t row = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(scaled), 1, horizon);
        positions.push_back(elapsed_days[row]);
    }
    return positions;
}

PiecewiseRegressorStatsMap extra_regressor_stats(const PiecewiseLinearSeasonalConfig& config,
                                                 std::span<const ForecastRow> rows) {
    PiecewiseRegressorStatsMap stats;
    for (const std::string& name : config.extra_regressors) {
        std::vector<double> values;
        values.reserve(rows.size());
        for (const ForecastRow& row : rows) {
            values.push_back(
                lookup_piecewise_covariate(name, kExtraRegressorLabel, std::nullopt, &row.covariates, false, 0, config));
        }
        PiecewiseLinearRegressorStats entry;
        const bool binary = std::all_of(values.begin(), values.end(), [](double value) {
            return std::fabs(value) < 1e-12 || std::fabs(value - 1.0) < 1e-12;
        });
        // Standardisation happens only under Auto with a non-empty, non-binary column. Any other
        // case keeps the default entry.
        if (config.regressor_standardization == PiecewiseLinearRegressorStandardization::Auto && !values.empty() &&
            !binary) {
            double sum = 0.0;
            for (double value : values) sum += value;
            const double mean = sum / static_cast<double>(values.size());
            double squares = 0.0;
            for (double value : values) squares += (value - mean) * (value - mean);
            // This is the population deviation, dividing by n rather than n − 1.
            const double deviation = std::sqrt(squares / static_cast<double>(values.size()));
            if (deviation > 1e-12 && std::isfinite(deviation)) entry = PiecewiseLinearRegressorStats{mean, deviation, true};
        }
        stats.insert_or_assign(name, entry);
    }
    return stats;
}

FittedPiecewiseLinearSeasonalSeries fit_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                         std::string_view series_id, std::span<const ForecastRow> rows) {
    if (rows.size() < 2) {
        throw_invalid_input(
            fmt::format("series {} requires at least two rows for piecewise linear seasonal forecasting", series_id));
    }
    FittedPiecewiseLinearSeasonalSeries fitted;
    fitted.start_timestamp = rows.front().timestamp;
    fitted.last_timestamp = rows.back().timestamp;
    const std::vector<double> elapsed = elapsed_days_since(rows, fitted.start_timestamp);
    // Configured timestamps replace automatic placement entirely, and the count setting is then
    // ignored.
    fitted.changepoints = config.changepoint_timestamps.empty()
                              ? place_changepoints(elapsed, config.changepoints, config.changepoint_range)
                              : explicit_changepoint_days(config.changepoint_timestamps, fitted.start_timestamp,
                                                          fitted.last_timestamp, series_id);
    fitted.regressor_stats = extra_regressor_stats(config, rows);
    // The layout's width depends on the changepoint count, so changepoints must be final before
    // the layout and design are built.
    const PiecewiseDesignLayout layout(config, fitted.changepoints.size());
    fitted.feature_count = layout.feature_count();
    const PiecewiseSeriesDesign design{rows, elapsed, fitted.changepoints, config, fitted.regressor_stats, layout};

    // The prefit runs for every multiplicative setting (its failures end the fit), but only
    // multiplicative component mode scales the design by its trend.
    std::vector<double> trend;
    if (config.has_multiplicative_component()) {
        std::vector<double> prefit = trend_prefit(design);
        if (config.component_mode == PiecewiseLinearComponentMode::Multiplicative) trend = std::move(prefit);
    }

    const bool need_covariance = config.needs_coefficient_covariance();
    const bool huber = config.fit_loss == PiecewiseLinearFitLoss::Huber;
    // The first solve is unweighted. Under Huber loss its covariance is skipped, because a
    // reweighted solve will replace it.
    std::optional<PiecewiseWeightedFit> fit = fit_piecewise_weighted(design, trend, std::nullopt, need_covariance && !huber);
    if (!fit) {
        throw_invalid_input(
            fmt::format("could not solve piecewise linear seasonal normal equations for series {}", series_id));
    }
    if (huber) {
        const std::uint64_t iterations = config.irls_iterations;
        // Each pass weights the previous coefficients' residuals, and covariance is requested only
        // on the last allowed pass. With zero iterations the first fit stands.
        for (std::uint64_t iteration = 1; iteration <= iterations; ++iteration) {
            base::check_interrupt();
            const std::vector<double> residuals = piecewise_transformed_residuals(design, trend, fit->coefficients);
            const std::vector<double> weights = huber_irls_weights(residuals, config.huber_delta);
            std::optional<PiecewiseWeightedFit> next =
                fit_piecewise_weighted(design, trend, std::span<const double>(weights),
                                       need_covariance && iteration == iterations);
            if (!next) {
                throw_invalid_input(fmt::format(
                    "could not solve robust piecewise linear seasonal normal equations for series {}", series_id));
            }
            // The change is measured against the previous coefficients before fit is replaced.
            const double change = largest_change(next->coefficients, fit->coefficients);
            fit = std::move(next);
            if (change < kIrlsTolerance) {
                // After early convergence the last solve usually lacked covariance, so one extra
                // solve with the same weights supplies it.
                if (need_covariance && fit->coefficient_covariance.empty()) {
                    std::optional<PiecewiseWeightedFit> with_covariance =
                        fit_piecewise_weighted(design, trend, std::span<const double>(weights), true);
                    if (!with_covariance) {
                        throw_invalid_input(fmt::format(
                            "could not solve robust piecewise linear covariance for series {}", series_id));
                    }
                    fit = std::move(with_covariance);
                }
                break;
            }
        }
    }

    // A solve can succeed on a system whose entries overflowed (targets near the float range, a
    // logistic span cap − floor beyond it): its coefficients are then not numbers, and a model built
    // on them would forecast nothing but NaN. Such a fit is refused instead of kept.
    for (const double coefficient : fit->coefficients) {
        if (!std::isfinite(coefficient)) {
            throw_invalid_input(fmt::format(
                "piecewise linear seasonal fit produced non-finite coefficients for series {}", series_id));
        }
    }
    fitted.coefficients = std::move(fit->coefficients);
    fitted.coefficient_covariance = std::move(fit->coefficient_covariance);
    // The residual scale is computed only when uncertainty outputs are requested and is 0
    // otherwise.
    fitted.transformed_residual_scale =
        config.requests_uncertainty() ? piecewise_residual_scale(design, fitted.coefficients) : 0.0;
    // These stored residuals are what the residual shock and the interval RMS of the prediction
    // code later read.
    fitted.residuals = piecewise_fitted_residuals(design, fitted.coefficients);
    fitted.trend_delta_scale = piecewise_trend_delta_scale(fitted.coefficients, fitted.changepoints.size());
    // This is the elapsed day of the final row, since rows are in timestamp order.
    fitted.last_elapsed_days = elapsed.back();
    return fitted;
}

}  // namespace ferrolinde::core
