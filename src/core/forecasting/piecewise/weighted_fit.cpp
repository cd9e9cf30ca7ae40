/*
 * Fits the coefficients of one series' piecewise-linear seasonal design by penalized, optionally
 * weighted least squares, and derives residuals and scales from a fit. For each training row,
 * growth bounds come from the row's own covariates. Its target moves to the fitting (logit) scale
 * under logistic growth, and a multiplicative scale from a given trend shapes its design row. The
 * rows accumulate into one normal matrix, per-column ridge penalties are added to its diagonal,
 * and the normal-equation solver returns the coefficients. The residual helpers rebuild the same
 * rows from a coefficient vector, which also serves as the trend.
 */
#include "core/forecasting/piecewise/weighted_fit.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/piecewise/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

// Missing coefficients read as 0, so a trend shorter than the changepoint list adds no delta for
// the missing changepoints.
double coefficient_at(std::span<const double> coefficients, std::size_t index) {
    return index < coefficients.size() ? coefficients[index] : 0.0;
}

// Training rows resolve bounds with no series id, as not-future at step 0, from the row's own
// covariates.
GrowthBounds training_bounds(const ForecastRow& row, const PiecewiseLinearSeasonalConfig& config) {
    return resolve_growth_bounds(std::nullopt, &row.covariates, false, 0, config);
}

PiecewiseDesignContext training_context(const PiecewiseSeriesDesign& design, const ForecastRow& row, double scale) {
    return PiecewiseDesignContext{design.config,         design.changepoints, false, 0, std::nullopt, &row.covariates,
                                  scale, &design.regressor_stats, row.timestamp};
}

// Rows beyond the shorter of the two vectors are left out of every loop below.
std::size_t usable_rows(const PiecewiseSeriesDesign& design) {
    return std::min(design.rows.size(), design.elapsed_days.size());
}

}  // namespace

double piecewise_logistic(double x) {
    // Two forms keep exp's argument non-positive, so it never overflows and the result stays
    // within [0, 1].
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

double piecewise_trend_value(std::span<const double> trend, double t, std::span<const double> changepoints,
                             const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds) {
    // Example: trend [1, 0.5, 0.2], changepoints [10] and t = 12 give 1 + 0.5×12 + 0.2×(12 − 10) =
    // 7.4; flat growth keeps only the intercept 1.
    double value = coefficient_at(trend, 0);
    if (config.growth != PiecewiseLinearGrowth::Flat) {
        value += coefficient_at(trend, 1) * t;
        for (std::size_t index = 0; index < changepoints.size(); ++index) {
            // Each changepoint is a hinge: its delta bends the slope only once t passes it.
            value += std::max(t - changepoints[index], 0.0) * coefficient_at(trend, 2 + index);
        }
    }
    if (config.growth == PiecewiseLinearGrowth::Logistic) {
        value = bounds.floor + (logistic_cap(bounds) - bounds.floor) * piecewise_logistic(value);
    }
    return value;
}

double piecewise_multiplicative_scale(std::span<const double> trend, double t, std::span<const double> changepoints,
                                      const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds) {
    if (config.component_mode != PiecewiseLinearComponentMode::Multiplicative) return 1.0;
    // The 1e-9 floor keeps a zero trend from wiping out the columns it scales.
    return std::max(std::fabs(piecewise_trend_value(trend, t, changepoints, config, bounds)), 1e-9);
}

double piecewise_fitting_target(double target, const PiecewiseLinearSeasonalConfig& config, const GrowthBounds& bounds) {
    if (config.growth != PiecewiseLinearGrowth::Logistic) return target;
    const double cap = logistic_cap(bounds);
    // The negated test also rejects NaN; a target on the floor or cap would give an infinite
    // logit.
    if (!(bounds.floor < target && target < cap)) {
        throw_invalid_input("logistic piecewise seasonal targets must be strictly between floor and cap");
    }
    // Example: floor 0, cap 10 and target 2.5 give p = 0.25 and log(1/3) ≈ −1.0986.
    const double p = (target - bounds.floor) / (cap - bounds.floor);
    return std::log(p / (1.0 - p));
}

std::vector<double> piecewise_column_penalties(const PiecewiseLinearSeasonalConfig& config,
                                               const PiecewiseDesignLayout& layout) {
    // Column 0 is never assigned here, so it keeps penalty 0.
    std::vector<double> penalties(layout.feature_count(), 0.0);
    auto fill_block = [&](std::size_t start, std::uint64_t order, double strength) {
        // Each seasonality block spans 2 × fourier_order columns sharing one strength; order 0
        // fills nothing.
        std::fill_n(penalties.begin() + static_cast<std::ptrdiff_t>(start), 2 * order, strength);
    };
    // Columns 1 to changepoint_count + 1 hold the slope and the changepoint deltas: with 3
    // changepoints, columns 1 to 4 take changepoint_l2_regularization.
    for (std::size_t column = 1; column < layout.changepoint_count() + 2; ++column) {
        penalties[column] = config.changepoint_l2_regularization;
    }
    const double seasonal = config.seasonality_l2_regularization;
    // A seasonality without its own strength uses seasonality_l2_regularization.
    fill_block(layout.yearly_start(), config.yearly_fourier_order, config.yearly_l2_regularization.value_or(seasonal));
    fill_block(layout.weekly_start(), config.weekly_fourier_order, config.weekly_l2_regularization.value_or(seasonal));
    fill_block(layout.daily_start(), config.daily_fourier_order, config.daily_l2_regularization.value_or(seasonal));
    for (std::size_t index = 0; index < config.custom_seasonalities.size(); ++index) {
        const PiecewiseLinearSeasonality& seasonality = config.custom_seasonalities[index];
        fill_block(layout.custom_starts()[index], seasonality.fourier_order,
                   seasonality.l2_regularization.value_or(seasonal));
    }
    for (std::size_t index = 0; index < layout.event_columns().size(); ++index) {
        // A per-name strength overrides the shared event or regressor default.
        const auto found = config.event_l2_regularization_by_name.find(layout.event_columns()[index].name);
        penalties[layout.event_start() + index] =
            found != config.event_l2_regularization_by_name.end() ? found->second : config.event_l2_regularization;
    }
    for (std::size_t index = 0; index < config.extra_regressors.size(); ++index) {
        const auto found = config.regressor_l2_regularization_by_name.find(config.extra_regressors[index]);
        penalties[layout.regressor_start() + index] =
            found != config.regressor_l2_regularization_by_name.end() ? found->second : config.regressor_l2_regularization;
    }
    return penalties;
}

std::optional<PiecewiseWeightedFit> fit_piecewise_weighted(const PiecewiseSeriesDesign& design,
                                                           std::span<const double> trend,
                                                           std::optional<std::span<const double>> weights,
                                                           bool with_covariance) {
    // The count is checked against all rows, while the loop below stops at the usable rows.
    if (weights && weights->size() != design.rows.size()) {
        throw_invalid_input("piecewise robust fit received mismatched weight count");
    }
    const PiecewiseLinearSeasonalConfig& config = design.config;
    const std::size_t width = design.layout.feature_count();
    // The normal matrix first: it is the largest buffer, so an impossible width fails before the rows.
    PiecewiseSquareMatrix normal(width);
    std::vector<double> rhs(width, 0.0);
    std::vector<double> x(width, 0.0);
    const std::size_t count = usable_rows(design);
    for (std::size_t index = 0; index < count; ++index) {
        // A row adds F² products to the normal matrix: wide designs look at every row.
        base::check_interrupt();
        double weight = 1.0;
        if (weights) {
            weight = (*weights)[index];
            if (!std::isfinite(weight) || weight < 0.0) {
                throw_invalid_input("piecewise robust fit weights must be finite nonnegative values");
            }
            // Negative and non-finite weights throw above; a zero weight drops the row before its
            // design row is built.
            if (weight <= 0.0) continue;
        }
        const ForecastRow& row = design.rows[index];
        const double t = design.elapsed_days[index];
        const GrowthBounds bounds = training_bounds(row, config);
        // Under logistic growth this throws for a target not strictly inside its row's bounds.
        const double target = piecewise_fitting_target(row.target, config, bounds);
        const double scale = piecewise_multiplicative_scale(trend, t, design.changepoints, config, bounds);
        fill_piecewise_design_row(x, design.layout, training_context(design, row, scale), t);
        // One pass over the upper triangle, mirrored once at the end: F² memory whatever the rows.
        for (std::size_t j = 0; j < width; ++j) {
            const double weighted = x[j] * weight;
            rhs[j] += weighted * target;
            std::span<double> normal_row = normal.row(j);
            for (std::size_t k = j; k < width; ++k) normal_row[k] += weighted * x[k];
        }
    }
    // Only the upper triangle was summed; mirroring makes the matrix symmetric before the
    // penalties and the solve.
    normal.mirror_upper();
    const std::vector<double> penalties = piecewise_column_penalties(config, design.layout);
    // The loop starts at column 1, leaving the intercept unshrunk.
    for (std::size_t column = 1; column < width; ++column) normal.at(column, column) += penalties[column];

    std::optional<std::vector<double>> solution =
        solve_piecewise_normal_equations(normal, rhs, design.layout.changepoint_count(), config);
    // A failed solve yields no fit rather than an error; a failed covariance inversion below
    // throws instead.
    if (!solution) return std::nullopt;
    PiecewiseWeightedFit fit{std::move(*solution), {}};
    if (with_covariance) {
        // The covariance inverts the penalized matrix, so it includes the ridge terms.
        std::optional<std::vector<std::vector<double>>> inverse = invert_piecewise_normal_matrix(normal);
        if (!inverse) throw_invalid_input("could not invert piecewise linear covariance normal matrix");
        fit.coefficient_covariance = std::move(*inverse);
    }
    return fit;
}

std::vector<double> piecewise_transformed_residuals(const PiecewiseSeriesDesign& design, std::span<const double> trend,
                                                    std::span<const double> coefficients) {
    const std::size_t count = usable_rows(design);
    std::vector<double> residuals;
    residuals.reserve(count);
    std::vector<double> x(design.layout.feature_count());
    for (std::size_t index = 0; index < count; ++index) {
        const ForecastRow& row = design.rows[index];
        const double t = design.elapsed_days[index];
        const GrowthBounds bounds = training_bounds(row, design.config);
        const double target = piecewise_fitting_target(row.target, design.config, bounds);
        const double scale = piecewise_multiplicative_scale(trend, t, design.changepoints, design.config, bounds);
        fill_piecewise_design_row(x, design.layout, training_context(design, row, scale), t);
        // These residuals are on the fitting scale: under logistic growth, the target's logit
        // minus the linear predictor.
        residuals.push_back(target - piecewise_row_dot(x, coefficients));
    }
    return residuals;
}

double piecewise_residual_scale(const PiecewiseSeriesDesign& design, std::span<const double> coefficients) {
    double sum = 0.0;
    std::size_t count = 0;
    // The coefficients serve both as the trend for the multiplicative scale and as the row
    // weights. Non-finite residuals are skipped, and having none finite, or all zero, gives 0.
    for (double residual : piecewise_transformed_residuals(design, coefficients, coefficients)) {
        if (!std::isfinite(residual)) continue;
        sum += residual * residual;
        ++count;
    }
    return count > 0 && sum > 0.0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

std::vector<double> piecewise_fitted_residuals(const PiecewiseSeriesDesign& design, std::span<const double> coefficients) {
    const std::size_t count = usable_rows(design);
    std::vector<double> residuals;
    residuals.reserve(count);
    std::vector<double> x(design.layout.feature_count());
    for (std::size_t index = 0; index < count; ++index) {
        const ForecastRow& row = design.rows[index];
        const double t = design.elapsed_days[index];
        const GrowthBounds bounds = training_bounds(row, design.config);
        // The trend for the multiplicative scale is read from the coefficients themselves.
        const double scale = piecewise_multiplicative_scale(coefficients, t, design.changepoints, design.config, bounds);
        fill_piecewise_design_row(x, design.layout, training_context(design, row, scale), t);
        double prediction = piecewise_row_dot(x, coefficients);
        // Saturating the prediction first puts these residuals on the output scale, unlike
        // piecewise_transformed_residuals.
        if (design.config.growth == PiecewiseLinearGrowth::Logistic) {
            prediction = bounds.floor + (logistic_cap(bounds) - bounds.floor) * piecewise_logistic(prediction);
        }
        residuals.push_back(row.target - prediction);
    }
    return residuals;
}

double piecewise_trend_delta_scale(std::span<const double> coefficients, std::size_t changepoint_count) {
    if (changepoint_count == 0) return 0.0;
    std::vector<double> magnitudes;
    // Changepoint deltas sit at indices 2 to changepoint_count + 1; the result is the median of
    // their finite magnitudes.
    const std::size_t end = std::min(coefficients.size(), changepoint_count + 2);
    for (std::size_t index = 2; index < end; ++index) {
        if (std::isfinite(coefficients[index])) magnitudes.push_back(std::fabs(coefficients[index]));
    }
    if (magnitudes.empty()) return 0.0;
    std::sort(magnitudes.begin(), magnitudes.end());
    // Example: sorted magnitudes [0.1, 0.2, 0.4, 0.9] give position 1.5 and 0.5 × 0.4 + 0.5 × 0.2
    // = 0.3; an odd count lands exactly on the middle value.
    const double position = static_cast<double>(magnitudes.size() - 1) * 0.5;
    const double lower = std::floor(position);
    const double fraction = position - lower;
    return fraction * magnitudes[static_cast<std::size_t>(std::ceil(position))] +
           (1.0 - fraction) * magnitudes[static_cast<std::size_t>(lower)];
}

}  // namespace ferrolinde::core
