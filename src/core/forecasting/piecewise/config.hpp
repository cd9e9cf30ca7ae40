#pragma once

// The settings of the piecewise-linear seasonal model (model key "piecewise_linear_seasonal"):
// trend growth and changepoints, Fourier and custom seasonalities, events, extra regressors,
// regularisation, the robust-fit loss, prediction-time inputs (future regressors, trend
// adjustments), residual shocks, uncertainty settings and logistic bounds. A plain value record;
// a forecaster only ever holds one that passed `validate`.
//
// Maps hold their entries in ascending key order (bytes for texts, numbers for horizon steps), so
// every walk over them, validation and JSON included, has one fixed order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {

enum class PiecewiseLinearGrowth { Linear, Flat, Logistic };
enum class PiecewiseLinearComponentMode { Additive, Multiplicative };
enum class PiecewiseLinearFitLoss { Squared, Huber };
enum class PiecewiseLinearRegressorStandardization { None, Auto };
enum class PiecewiseLinearTrendUncertaintyPolicy { Normal, Laplace };

// The lower-case texts the metadata writes ("linear", "multiplicative", "huber", "auto", "laplace").
std::string_view piecewise_growth_text(PiecewiseLinearGrowth growth) noexcept;
std::string_view piecewise_component_mode_text(PiecewiseLinearComponentMode mode) noexcept;
std::string_view piecewise_fit_loss_text(PiecewiseLinearFitLoss loss) noexcept;
std::string_view piecewise_regressor_standardization_text(PiecewiseLinearRegressorStandardization mode) noexcept;
std::string_view piecewise_trend_uncertainty_policy_text(PiecewiseLinearTrendUncertaintyPolicy policy) noexcept;

// One occurrence of a named event; occurrences may share a name. The window is in days relative to
// the occurrence's calendar date, both ends included.
struct PiecewiseLinearEvent {
    std::string name;
    ForecastTimestamp timestamp;
    std::int32_t lower_window = 0;
    std::int32_t upper_window = 0;

    friend bool operator==(const PiecewiseLinearEvent&, const PiecewiseLinearEvent&) = default;
};

// One custom seasonality: `fourier_order` sine/cosine pairs of period `period_days`, in its own mode
// (else the configuration's), gated by a covariate when `condition_name` is set (its terms count
// only where that covariate is above 0), penalised by its own L2 strength when set.
struct PiecewiseLinearSeasonality {
    std::string name;
    double period_days = 0.0;
    std::uint64_t fourier_order = 0;
    std::optional<PiecewiseLinearComponentMode> mode;
    std::optional<std::string> condition_name;
    std::optional<double> l2_regularization;

    friend bool operator==(const PiecewiseLinearSeasonality&, const PiecewiseLinearSeasonality&) = default;
};

template <class T>
using PiecewiseNameMap = std::map<std::string, T, std::less<>>;
// Future values of a covariate, one per horizon step from step 1.
using PiecewiseFutureRegressors = PiecewiseNameMap<std::vector<double>>;
// Trend multipliers by horizon step (from 1).
using PiecewiseStepMultipliers = std::map<std::uint64_t, double>;

inline constexpr std::uint64_t kDefaultPiecewiseUncertaintySeed = 14172296343723622691ULL;

// The 49 settings, in the order of their JSON form.
struct PiecewiseLinearSeasonalConfig {
    PiecewiseLinearGrowth growth = PiecewiseLinearGrowth::Linear;
    PiecewiseLinearComponentMode component_mode = PiecewiseLinearComponentMode::Additive;
    PiecewiseLinearFitLoss fit_loss = PiecewiseLinearFitLoss::Squared;
    double huber_delta = 1.345;
    std::uint64_t irls_iterations = 5;
    std::uint64_t changepoints = 25;
    double changepoint_range = 1.0;
    std::vector<ForecastTimestamp> changepoint_timestamps;
    std::uint64_t yearly_fourier_order = 0;
    std::uint64_t weekly_fourier_order = 3;
    std::uint64_t daily_fourier_order = 0;
    bool auto_yearly_seasonality = true;
    bool auto_weekly_seasonality = true;
    bool auto_daily_seasonality = true;
    std::vector<PiecewiseLinearSeasonality> custom_seasonalities;
    double changepoint_l2_regularization = 0.05;
    double changepoint_l1_regularization = 0.0;
    double seasonality_l2_regularization = 0.01;
    std::optional<double> yearly_l2_regularization;
    std::optional<double> weekly_l2_regularization;
    std::optional<double> daily_l2_regularization;
    double event_l2_regularization = 0.01;
    double regressor_l2_regularization = 0.01;
    PiecewiseNameMap<double> event_l2_regularization_by_name;
    PiecewiseNameMap<double> regressor_l2_regularization_by_name;
    std::vector<PiecewiseLinearEvent> events;
    std::optional<PiecewiseLinearComponentMode> event_mode;
    std::vector<std::string> extra_regressors;
    PiecewiseNameMap<PiecewiseLinearComponentMode> regressor_modes;
    PiecewiseNameMap<std::int8_t> extra_regressor_monotonic_constraints;
    PiecewiseLinearRegressorStandardization regressor_standardization = PiecewiseLinearRegressorStandardization::Auto;
    PiecewiseFutureRegressors future_regressors;
    PiecewiseNameMap<PiecewiseFutureRegressors> future_regressors_by_series;
    PiecewiseStepMultipliers trend_adjustments;
    PiecewiseNameMap<PiecewiseStepMultipliers> trend_adjustments_by_series;
    std::uint64_t residual_shock_window = 0;
    double residual_shock_scale = 0.0;
    double residual_shock_decay = 1.0;
    std::vector<double> interval_levels;
    std::vector<double> quantile_levels;
    std::uint64_t uncertainty_samples = 0;
    PiecewiseLinearTrendUncertaintyPolicy trend_uncertainty_policy = PiecewiseLinearTrendUncertaintyPolicy::Laplace;
    double trend_uncertainty_scale = 1.0;
    double coefficient_uncertainty_scale = 1.0;
    std::uint64_t uncertainty_seed = kDefaultPiecewiseUncertaintySeed;
    std::optional<double> cap;
    double floor = 0.0;
    std::optional<std::string> cap_regressor;
    std::optional<std::string> floor_regressor;

    // Checks every rule in one fixed order and throws CoreError::InvalidInput with the message of
    // the first broken one; nothing is corrected. After the listed rules, the sizes the model will
    // allocate from the settings (design width, event windows, sample count) are checked with
    // overflow-safe arithmetic: "piecewise seasonal configuration is too large".
    void validate() const;

    // Whether any seasonality, the events or a regressor enters multiplicatively (the per-series
    // fit then runs its trend prefit).
    bool has_multiplicative_component() const noexcept;
    // Intervals, quantiles or samples requested.
    bool requests_uncertainty() const noexcept;
    // requests_uncertainty() with a positive coefficient_uncertainty_scale: the fit keeps the
    // coefficient covariance.
    bool needs_coefficient_covariance() const noexcept;

    friend bool operator==(const PiecewiseLinearSeasonalConfig&, const PiecewiseLinearSeasonalConfig&) = default;
};

// The replacements a prediction request may carry; each present one replaces its whole field.
struct PiecewisePredictionOverrides {
    std::optional<PiecewiseFutureRegressors> future_regressors;
    std::optional<PiecewiseNameMap<PiecewiseFutureRegressors>> future_regressors_by_series;
    std::optional<std::vector<double>> interval_levels;
    std::optional<std::vector<double>> quantile_levels;
    std::optional<std::uint64_t> uncertainty_samples;
    std::optional<PiecewiseStepMultipliers> trend_adjustments;
    std::optional<PiecewiseNameMap<PiecewiseStepMultipliers>> trend_adjustments_by_series;
};

// A copy of `config` with every present override in place, validated. `config` itself is not
// touched, so a refused override leaves the caller's configuration exactly as it was.
PiecewiseLinearSeasonalConfig apply_prediction_overrides(const PiecewiseLinearSeasonalConfig& config,
                                                         const PiecewisePredictionOverrides& overrides);

// The quantile-level rule of `validate`: each level finite and strictly inside (0, 1) ("quantile
// levels must be finite and in (0, 1)"), no two closer than 1e-12 once sorted ("quantile levels
// must be unique"); the levels themselves keep their order.
void check_quantile_levels(const std::vector<double>& levels);

// The refusal of every size that overflows or cannot be allocated.
inline constexpr std::string_view kPiecewiseConfigurationTooLarge = "piecewise seasonal configuration is too large";
[[noreturn]] void throw_piecewise_configuration_too_large();

}  // namespace ferrolinde::core
