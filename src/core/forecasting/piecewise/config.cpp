/*
 * Validates the piecewise linear seasonal model's settings and derives a few yes/no queries from
 * them. validate() checks scalar fields first, then names and their maps, then levels and the
 * logistic bounds, and the design size last, so the first broken rule in that order is the one
 * reported. Each failure goes through throw_invalid_input with a message naming the field. The
 * anonymous helpers each cover one group of fields. The regressor helpers share one sorted copy of
 * the extra regressor names, made in validate(), which their binary searches need.
 * apply_prediction_overrides() reruns the whole validation on the overridden copy.
 */
#include "core/forecasting/piecewise/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/piecewise/design.hpp"

namespace ferrolinde::core {

// Linear shares the fallback return with any value outside the enumerators, so both read "linear".
std::string_view piecewise_growth_text(PiecewiseLinearGrowth growth) noexcept {
    switch (growth) {
        case PiecewiseLinearGrowth::Flat:
            return "flat";
        case PiecewiseLinearGrowth::Logistic:
            return "logistic";
        case PiecewiseLinearGrowth::Linear:
            break;
    }
    return "linear";
}

// These four text mappings each test one enumerator only, and every other value reads as the
// alternative: any mode but Multiplicative is "additive".
std::string_view piecewise_component_mode_text(PiecewiseLinearComponentMode mode) noexcept {
    return mode == PiecewiseLinearComponentMode::Multiplicative ? "multiplicative" : "additive";
}

std::string_view piecewise_fit_loss_text(PiecewiseLinearFitLoss loss) noexcept {
    return loss == PiecewiseLinearFitLoss::Huber ? "huber" : "squared";
}

std::string_view piecewise_regressor_standardization_text(PiecewiseLinearRegressorStandardization mode) noexcept {
    return mode == PiecewiseLinearRegressorStandardization::Auto ? "auto" : "none";
}

std::string_view piecewise_trend_uncertainty_policy_text(PiecewiseLinearTrendUncertaintyPolicy policy) noexcept {
    return policy == PiecewiseLinearTrendUncertaintyPolicy::Normal ? "normal" : "laplace";
}

void throw_piecewise_configuration_too_large() { throw_invalid_input(std::string(kPiecewiseConfigurationTooLarge)); }

namespace {

// Negative zero passes both tests, NaN neither.
bool finite_nonnegative(double value) { return std::isfinite(value) && !(value < 0.0); }
// Rejects zero, -0.0, NaN and both infinities.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

void require_nonnegative(double value, std::string_view field) {
    // A failure reads, for example, "trend_uncertainty_scale must be a finite nonnegative value".
    if (!finite_nonnegative(value)) throw_invalid_input(fmt::format("{} must be a finite nonnegative value", field));
}

void check_step_map(const PiecewiseStepMultipliers& map, std::string_view label) {
    for (const auto& [step, multiplier] : map) {
        // Each entry is checked key first, so an entry with both a bad key and a bad multiplier
        // reports the key. Step 0 is refused and step 1 is the first step accepted.
        if (step < 1) throw_invalid_input(fmt::format("{} horizon keys must be positive", label));
        if (!finite_positive(multiplier)) {
            throw_invalid_input(fmt::format("{} multipliers must be positive finite values", label));
        }
    }
}

// Each level in (0, 1) in list order, then no two sorted neighbours closer than 1e-12.
void check_levels(const std::vector<double>& levels, std::string_view range_message, std::string_view unique_message) {
    // All range checks run before any uniqueness check, so {0.9, 1.2, 0.9} reports the range
    // message.
    for (double level : levels) {
        if (!(std::isfinite(level) && level > 0.0 && level < 1.0)) throw_invalid_input(std::string(range_message));
    }
    // Sorting a copy leaves the caller's order intact while making near-duplicates neighbours: 0.5
    // and 0.5 + 1e-13 are refused as equal, while 0.5 and 0.5 + 1e-11 are kept.
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t index = 1; index < sorted.size(); ++index) {
        if (std::fabs(sorted[index] - sorted[index - 1]) < 1e-12) throw_invalid_input(std::string(unique_message));
    }
}

bool contains_name(const std::vector<std::string>& sorted_names, std::string_view name) {
    // The precondition is that sorted_names is ascending under std::string's operator<.
    // std::less<> compares the string_view against the strings without building a temporary
    // string.
    return std::binary_search(sorted_names.begin(), sorted_names.end(), name, std::less<>());
}

void check_custom_seasonalities(const std::vector<PiecewiseLinearSeasonality>& seasonalities) {
    for (std::size_t index = 0; index < seasonalities.size(); ++index) {
        const PiecewiseLinearSeasonality& seasonality = seasonalities[index];
        if (seasonality.name.empty()) throw_invalid_input("custom seasonality names must not be empty");
        // The pairwise scan runs in list order, so a duplicate is reported at its second
        // occurrence, after the first occurrence has passed all its own checks.
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (seasonalities[earlier].name == seasonality.name) {
                throw_invalid_input("custom seasonality names must be unique");
            }
        }
        if (!finite_positive(seasonality.period_days)) {
            throw_invalid_input(
                fmt::format("custom seasonality {} period_days must be a positive finite value", seasonality.name));
        }
        if (seasonality.fourier_order < 1) {
            throw_invalid_input(fmt::format("custom seasonality {} fourier_order must be positive", seasonality.name));
        }
        // An absent condition_name is allowed; only a present but empty one is refused.
        if (seasonality.condition_name && seasonality.condition_name->empty()) {
            throw_invalid_input(fmt::format("custom seasonality {} condition_name must not be empty", seasonality.name));
        }
        if (seasonality.l2_regularization && !finite_nonnegative(*seasonality.l2_regularization)) {
            throw_invalid_input(fmt::format("custom seasonality {} l2_regularization must be a finite nonnegative value",
                                            seasonality.name));
        }
    }
}

void check_regressor_maps(const PiecewiseLinearSeasonalConfig& config, const std::vector<std::string>& regressors) {
    // Every key must name an extra regressor. `regressors` is the sorted list built by validate(),
    // as contains_name requires.
    for (const auto& [name, mode] : config.regressor_modes) {
        if (name.empty()) throw_invalid_input("regressor mode names must not be empty");
        if (!contains_name(regressors, name)) {
            throw_invalid_input(fmt::format("regressor mode {} does not match an extra regressor", name));
        }
    }
    for (const auto& [name, sign] : config.extra_regressor_monotonic_constraints) {
        if (name.empty()) throw_invalid_input("extra regressor monotonic constraint names must not be empty");
        if (!contains_name(regressors, name)) {
            throw_invalid_input(fmt::format("extra regressor monotonic constraint {} does not match an extra regressor",
                                            name));
        }
        // The name is checked before the sign, so an unknown name with sign 2 reports the name.
        if (sign < -1 || sign > 1) throw_invalid_input("extra regressor monotonic constraints must be -1, 0, or 1");
    }
}

void check_future_tables(const PiecewiseLinearSeasonalConfig& config) {
    // Only non-empty names and finite values are checked here; the lengths of the value lists are
    // not compared with anything.
    for (const auto& [name, values] : config.future_regressors) {
        if (name.empty()) throw_invalid_input("future regressor names must not be empty");
        for (double value : values) {
            if (!std::isfinite(value)) throw_invalid_input(fmt::format("future regressor {} values must be finite", name));
        }
    }
    for (const auto& [series_id, table] : config.future_regressors_by_series) {
        if (series_id.empty()) throw_invalid_input("future regressor series ids must not be empty");
        for (const auto& [name, values] : table) {
            if (name.empty()) throw_invalid_input("per-series future regressor names must not be empty");
            for (double value : values) {
                if (!std::isfinite(value)) {
                    throw_invalid_input(fmt::format("per-series future regressor {} for series {} values must be finite",
                                                    name, series_id));
                }
            }
        }
    }
    // Trend adjustments are checked here too. The per-series label carries the id, giving messages
    // such as "trend_adjustments_by_series[a] horizon keys must be positive".
    check_step_map(config.trend_adjustments, "trend_adjustments");
    for (const auto& [series_id, map] : config.trend_adjustments_by_series) {
        if (series_id.empty()) throw_invalid_input("trend adjustment series ids must not be empty");
        check_step_map(map, fmt::format("trend_adjustments_by_series[{}]", series_id));
    }
}

void check_penalty_maps(const PiecewiseLinearSeasonalConfig& config, const std::vector<std::string>& regressors) {
    std::vector<std::string> event_names;
    event_names.reserve(config.events.size());
    // Events may share a name, so the names are sorted and deduplicated to give contains_name its
    // sorted list.
    for (const PiecewiseLinearEvent& event : config.events) event_names.push_back(event.name);
    std::sort(event_names.begin(), event_names.end());
    event_names.erase(std::unique(event_names.begin(), event_names.end()), event_names.end());
    // Each map key must name a configured event and carry a finite nonnegative strength; name
    // errors are reported before strength errors.
    for (const auto& [name, strength] : config.event_l2_regularization_by_name) {
        if (name.empty()) throw_invalid_input("event l2 regularization names must not be empty");
        if (!contains_name(event_names, name)) {
            throw_invalid_input(fmt::format("event l2 regularization {} does not match a configured event", name));
        }
        if (!finite_nonnegative(strength)) {
            throw_invalid_input(fmt::format("event l2 regularization {} must be a finite nonnegative value", name));
        }
    }
    for (const auto& [name, strength] : config.regressor_l2_regularization_by_name) {
        if (name.empty()) throw_invalid_input("regressor l2 regularization names must not be empty");
        if (!contains_name(regressors, name)) {
            throw_invalid_input(fmt::format("regressor l2 regularization {} does not match an extra regressor", name));
        }
        if (!finite_nonnegative(strength)) {
            throw_invalid_input(fmt::format("regressor l2 regularization {} must be a finite nonnegative value", name));
        }
    }
}

// The sizes the model allocates from its settings alone: the design width (with the explicit
// changepoints; automatic ones are bounded by the rows), which also bounds the event columns, and
// the per-point sample buffers. Fourier orders, windows and the sample count are otherwise free.
void check_sizes(const PiecewiseLinearSeasonalConfig& config) {
    // Only the call matters here; the width it returns is discarded.
    piecewise_feature_count(config, config.changepoint_timestamps.size());
    // A sample count larger than a vector<double> can ever hold is refused before any buffer is
    // sized from it.
    if (config.uncertainty_samples > std::vector<double>().max_size()) throw_piecewise_configuration_too_large();
}

}  // namespace

void PiecewiseLinearSeasonalConfig::validate() const {
    // The negated form also refuses NaN, which fails every comparison. A value of 1.0 is accepted
    // and 0.0 is not.
    if (!(std::isfinite(changepoint_range) && changepoint_range > 0.0 && changepoint_range <= 1.0)) {
        throw_invalid_input("changepoint_range must be finite and in (0, 1]");
    }
    require_nonnegative(changepoint_l2_regularization, "changepoint_l2_regularization");
    require_nonnegative(changepoint_l1_regularization, "changepoint_l1_regularization");
    if (!finite_positive(huber_delta)) throw_invalid_input("huber_delta must be a finite positive value");
    require_nonnegative(seasonality_l2_regularization, "seasonality_l2_regularization");
    // The per-period strengths are optional and are checked only when set.
    if (yearly_l2_regularization) require_nonnegative(*yearly_l2_regularization, "yearly_l2_regularization");
    if (weekly_l2_regularization) require_nonnegative(*weekly_l2_regularization, "weekly_l2_regularization");
    if (daily_l2_regularization) require_nonnegative(*daily_l2_regularization, "daily_l2_regularization");
    require_nonnegative(event_l2_regularization, "event_l2_regularization");
    require_nonnegative(regressor_l2_regularization, "regressor_l2_regularization");
    require_nonnegative(trend_uncertainty_scale, "trend_uncertainty_scale");
    require_nonnegative(coefficient_uncertainty_scale, "coefficient_uncertainty_scale");

    // Sorting a copy makes equal timestamps adjacent, so adjacent_find finds any duplicate without
    // changing the stored order.
    std::vector<ForecastTimestamp> timestamps = changepoint_timestamps;
    std::sort(timestamps.begin(), timestamps.end());
    if (std::adjacent_find(timestamps.begin(), timestamps.end()) != timestamps.end()) {
        throw_invalid_input("changepoint_timestamps must be unique");
    }

    check_custom_seasonalities(custom_seasonalities);
    for (const PiecewiseLinearEvent& event : events) {
        if (event.name.empty()) throw_invalid_input("piecewise seasonal event names must not be empty");
        // Equal windows are allowed, such as lower 0 and upper 0; only lower > upper is refused.
        if (event.lower_window > event.upper_window) {
            throw_invalid_input(fmt::format("piecewise seasonal event {} lower_window must be <= upper_window", event.name));
        }
    }

    // This sorted copy is reused by check_regressor_maps and check_penalty_maps for binary search.
    // The empty-name test runs first, so two empty names report emptiness rather than a duplicate.
    std::vector<std::string> regressors = extra_regressors;
    std::sort(regressors.begin(), regressors.end());
    if (std::any_of(regressors.begin(), regressors.end(), [](const std::string& name) { return name.empty(); })) {
        throw_invalid_input("extra regressor names must not be empty");
    }
    if (std::adjacent_find(regressors.begin(), regressors.end()) != regressors.end()) {
        throw_invalid_input("extra regressor names must be unique");
    }
    check_regressor_maps(*this, regressors);
    check_future_tables(*this);

    require_nonnegative(residual_shock_scale, "residual_shock_scale");
    // This is the same form of range test as changepoint_range but closed at both ends: 0, -0.0
    // and 1 pass, and NaN fails.
    if (!(std::isfinite(residual_shock_decay) && !(residual_shock_decay < 0.0) && residual_shock_decay <= 1.0)) {
        throw_invalid_input("residual_shock_decay must be finite and in [0, 1]");
    }
    check_penalty_maps(*this, regressors);
    check_levels(interval_levels, "prediction interval levels must be finite and in (0, 1)",
                 "prediction interval levels must be unique");
    // Quantile levels follow the same rules as interval levels, through check_quantile_levels,
    // which can also be called on its own.
    check_quantile_levels(quantile_levels);

    // Floor is checked for every growth mode, before the logistic cap is compared with it.
    if (!std::isfinite(floor)) throw_invalid_input("piecewise seasonal floor must be finite");
    if (cap_regressor && cap_regressor->empty()) throw_invalid_input("cap_regressor must not be empty");
    if (floor_regressor && floor_regressor->empty()) throw_invalid_input("floor_regressor must not be empty");
    // Under logistic growth a fixed cap or a cap regressor must be set, and a fixed cap must be
    // strictly above floor, so floor 0 with cap 0 is refused. A cap regressor is only checked for
    // a non-empty name.
    if (growth == PiecewiseLinearGrowth::Logistic) {
        if (!cap && !cap_regressor) throw_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
        if (cap && !(std::isfinite(*cap) && *cap > floor)) {
            throw_invalid_input("logistic piecewise seasonal cap must be finite and greater than floor");
        }
    }
    // Runs last, after every field it reads has passed its own checks.
    check_sizes(*this);
}

bool PiecewiseLinearSeasonalConfig::has_multiplicative_component() const noexcept {
    constexpr auto kMultiplicative = PiecewiseLinearComponentMode::Multiplicative;
    // Returns true as soon as any mode is multiplicative: the shared component mode, the event
    // mode, any custom seasonality, or any entry of regressor_modes.
    if (component_mode == kMultiplicative || event_mode == kMultiplicative) return true;
    for (const PiecewiseLinearSeasonality& seasonality : custom_seasonalities) {
        if (seasonality.mode == kMultiplicative) return true;
    }
    for (const auto& [name, mode] : regressor_modes) {
        if (mode == kMultiplicative) return true;
    }
    return false;
}

bool PiecewiseLinearSeasonalConfig::requests_uncertainty() const noexcept {
    // Any one of interval levels, quantile levels or a positive sample count asks for uncertainty.
    return !interval_levels.empty() || !quantile_levels.empty() || uncertainty_samples > 0;
}

bool PiecewiseLinearSeasonalConfig::needs_coefficient_covariance() const noexcept {
    // A coefficient_uncertainty_scale of 0 turns the covariance off even when intervals are
    // requested. A positive scale needs no covariance without an uncertainty request.
    return coefficient_uncertainty_scale > 0.0 && requests_uncertainty();
}

void check_quantile_levels(const std::vector<double>& levels) {
    check_levels(levels, "quantile levels must be finite and in (0, 1)", "quantile levels must be unique");
}

PiecewiseLinearSeasonalConfig apply_prediction_overrides(const PiecewiseLinearSeasonalConfig& config,
                                                         const PiecewisePredictionOverrides& overrides) {
    // Works on a copy, so the input config is left unchanged whether or not validation passes.
    PiecewiseLinearSeasonalConfig updated = config;
    // Each present override replaces the whole field instead of merging maps, so an override with
    // one regressor drops the config's others.
    if (overrides.future_regressors) updated.future_regressors = *overrides.future_regressors;
    if (overrides.future_regressors_by_series) updated.future_regressors_by_series = *overrides.future_regressors_by_series;
    if (overrides.interval_levels) updated.interval_levels = *overrides.interval_levels;
    if (overrides.quantile_levels) updated.quantile_levels = *overrides.quantile_levels;
    if (overrides.uncertainty_samples) updated.uncertainty_samples = *overrides.uncertainty_samples;
    if (overrides.trend_adjustments) updated.trend_adjustments = *overrides.trend_adjustments;
    if (overrides.trend_adjustments_by_series) updated.trend_adjustments_by_series = *overrides.trend_adjustments_by_series;
    // The whole result is validated again, so an override that breaks any rule, such as a level of
    // 1.0, throws here, and so does a base config that was never valid.
    updated.validate();
    return updated;
}

}  // namespace ferrolinde::core
