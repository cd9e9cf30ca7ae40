/*
 * Turns the automatic forecaster's candidate keys into unfitted forecasters and trims the lag
 * feature configuration those candidates share, so each validation origin keeps enough history.
 * configured_auto_candidates picks a prefix of the fixed key list. shared_candidate_config caps
 * lags by the earliest origin's shortest series, lowers the cap further when lag_plus is in that
 * prefix, and adds seasonal multiples. prepare_candidate_config narrows the result again for the
 * direct and rectified-recursive keys, and parse_auto_candidate builds a forecaster from it.
 * HorizonCandidateForecaster fixes the fit horizon of a direct or rectified-recursive model and
 * forwards fit, predict and metadata to whichever alternative its variant holds.
 */
#include "core/forecasting/auto/auto_candidates.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/expert_bank/classical_expert_bank.hpp"
#include "core/forecasting/horizon_training.hpp"
#include "core/forecasting/intermittent/selection.hpp"
#include "core/forecasting/lag_plus_forecaster.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/transforms/target_transform_forecasters.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// Order matters because configured_auto_candidates keeps a prefix of this list. With
// max_candidate_count 3 only the first three keys compete. lag_plus, the twelfth key, joins only
// from a count of 12, and that also decides whether shared_candidate_config lowers the lag cap for
// it. Every entry must be a key that parse_auto_candidate accepts.
constexpr std::array<std::string_view, 13> kDefaultCandidates{
    "ferrolinde_lag",   "recency_weighted_lag", "scaled_lag",       "delta_lag",
    "scaled_delta_lag", "seasonal_delta_lag",   "scaled_seasonal_delta_lag",
    "ewm_lag",          "ferrolinde_direct",    "ferrolinde_rectified_recursive",
    "log1p_scaled_lag", "lag_plus",             "intermittent_demand"};

// Passed to LocalStandardScalerForecaster for every candidate built by scaled(), including the
// inner model of log1p_scaled_lag.
constexpr double kCandidateMinScale = 1e-6;
// The shrinkage_strength of the lag_plus candidate; no field of AutoForecastConfig overrides it.
constexpr double kLagPlusShrinkage = 4.0;

template <class T>
void sort_unique(std::vector<T>& values) {
    // std::unique drops only adjacent repeats, so the sort must come first: {7, 1, 7} becomes {1,
    // 7}, whereas unique alone would leave it unchanged.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

template <class T>
std::vector<T> kept_between(const std::vector<T>& values, std::uint64_t low, std::uint64_t high, bool high_inclusive) {
    std::vector<T> out;
    for (const T value : values) {
        // Keeps values in [low, high], or in [low, high) when high_inclusive is false. With low 1
        // and inclusive high 10, {28, 7, 0, 7, 1} yields {1, 7}; input order is lost because the
        // result is sorted.
        if (value >= low && (high_inclusive ? value <= high : value < high)) out.push_back(value);
    }
    sort_unique(out);
    return out;
}

// Floors at zero instead of wrapping: saturating_sub(3, 5) is 0, which the lag caps below treat as
// no usable history.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // __builtin_mul_overflow is a GCC/Clang builtin that reports whether a*b wrapped. On overflow
    // the product is pinned to the maximum, so a later saturating_sub gives 0 rather than
    // subtracting a small wrapped number.
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Builds a plain lag forecaster; booster and backend always come from config. A non-null
// lag_features replaces config.lag_features, so a caller such as ewm_lag can pass a modified copy
// without touching the shared config.
std::unique_ptr<Forecaster> lag_candidate(const AutoForecastConfig& config, LagTargetMode mode,
                                          SampleWeightMode weights = SampleWeightMode::uniform(),
                                          const LagFeatureConfig* lag_features = nullptr) {
    return std::make_unique<FerrolindeLagForecaster>(FerrolindeLagForecaster::create(
        lag_features ? *lag_features : config.lag_features, config.booster, mode, weights, config.backend));
}

// Wraps inner in a local standard scaler whose name is the candidate key passed in.
std::unique_ptr<Forecaster> scaled(std::unique_ptr<Forecaster> inner, std::string_view name) {
    return std::make_unique<LocalStandardScalerForecaster>(std::move(inner), std::string(name), kCandidateMinScale);
}

std::unique_ptr<Forecaster> horizon_candidate(HorizonCandidateForecaster::Inner inner, std::uint64_t fit_horizon,
                                              std::string_view name) {
    return std::make_unique<HorizonCandidateForecaster>(
        HorizonCandidateForecaster::create(std::move(inner), fit_horizon, std::string(name)));
}

}  // namespace

std::span<const std::string_view> default_auto_candidates() { return kDefaultCandidates; }

std::span<const std::string_view> configured_auto_candidates(const AutoForecastConfig& config) {
    // A count above 13 is clamped before the size_t cast. AutoForecastModel::create rejects 0, so
    // a config that passed through it never yields an empty span.
    const std::size_t count =
        config.max_candidate_count ? static_cast<std::size_t>(std::min<std::uint64_t>(*config.max_candidate_count, 13))
                                   : kDefaultCandidates.size();
    return std::span<const std::string_view>(kDefaultCandidates).first(count);
}

// Only the direct and rectified-recursive keys are compared with max_direct_horizon, which is the
// fit horizon AutoForecastModel::fit gives parse_auto_candidate; any other key returns without a
// check.
void check_auto_candidate_horizon(std::string_view key, const AutoForecastConfig& config, std::uint64_t horizon) {
    if (key == FerrolindeDirectForecaster::kModel) {
        check_fitted_horizons(FerrolindeDirectForecaster::kHorizonLabel, config.max_direct_horizon, horizon);
    } else if (key == RectifiedRecursiveForecaster::kModel) {
        check_fitted_horizons(RectifiedRecursiveForecaster::kHorizonLabel, config.max_direct_horizon, horizon);
    }
}

std::unique_ptr<Forecaster> parse_auto_candidate(std::string_view key, const AutoForecastConfig& config,
                                                 std::uint64_t fit_horizon) {
    const LagTargetMode configured = config.target_mode;
    // Both target modes are built up front; seasonal is shared by the two seasonal-delta keys.
    const LagTargetMode seasonal = LagTargetMode::seasonal_delta(config.season_length);
    if (key == "ferrolinde_lag") return lag_candidate(config, configured);
    if (key == "recency_weighted_lag") {
        // The half-life is the largest of 2, season_length and the validation window (1 if unset).
        // With season 7 and window 8 it is 8; with season 1 and no window it is 2.
        const std::uint64_t half_life =
            std::max<std::uint64_t>({2, config.season_length, config.validation_window.value_or(1)});
        return lag_candidate(config, configured, SampleWeightMode::exponential_recency(half_life));
    }
    if (key == "scaled_lag") return scaled(lag_candidate(config, configured), key);
    if (key == "delta_lag") return lag_candidate(config, LagTargetMode::delta_from_last());
    if (key == "scaled_delta_lag") return scaled(lag_candidate(config, LagTargetMode::delta_from_last()), key);
    if (key == "seasonal_delta_lag") return lag_candidate(config, seasonal);
    if (key == "scaled_seasonal_delta_lag") return scaled(lag_candidate(config, seasonal), key);
    if (key == "ewm_lag") {
        // Works on a copy of the lag features and adds a 90 percent EWM alpha, deduplicated so a
        // config already listing 90 does not get it twice; the shared config stays untouched.
        LagFeatureConfig lag_features = config.lag_features;
        lag_features.ewm_alpha_percents.push_back(90);
        sort_unique(lag_features.ewm_alpha_percents);
        return lag_candidate(config, configured, SampleWeightMode::uniform(), &lag_features);
    }
    if (key == "ferrolinde_direct") {
        return horizon_candidate(FerrolindeDirectForecaster::create(config.lag_features, config.booster, config.backend),
                                 fit_horizon, key);
    }
    if (key == "ferrolinde_rectified_recursive") {
        return horizon_candidate(
            RectifiedRecursiveForecaster::create(config.lag_features, config.booster, config.backend), fit_horizon, key);
    }
    // The inner scaler is named log1p_scaled_lag_transformed so it stays apart from the outer
    // Log1pTargetForecaster, which carries the key itself.
    if (key == "log1p_scaled_lag") {
        return std::make_unique<Log1pTargetForecaster>(
            scaled(lag_candidate(config, configured), "log1p_scaled_lag_transformed"), std::string(key));
    }
    if (key == "lag_plus") {
        // Every setting except shrinkage comes from config. validation_window stays optional here,
        // though a config from shared_candidate_config always carries it.
        LagPlusSettings settings;
        settings.validation_window = config.validation_window;
        settings.seasonal_bucket_period = config.season_length;
        settings.target_mode = configured;
        settings.booster = config.booster;
        settings.lag_features = config.lag_features;
        settings.backend = config.backend;
        settings.shrinkage_strength = kLagPlusShrinkage;
        settings.objective = config.objective;
        return std::make_unique<LagPlusForecaster>(LagPlusForecaster::create(std::move(settings)));
    }
    if (key == "intermittent_demand") {
        IntermittentDemandConfig settings;
        settings.validation_window = config.validation_window;
        // The smoothing constants and the bucket size are fixed for this candidate; only the
        // window and the objective follow the config.
        settings.alpha = 0.2;
        settings.beta = 0.2;
        settings.bucket_size = 7;
        settings.objective = config.objective;
        return std::make_unique<IntermittentDemandForecaster>(IntermittentDemandForecaster::create(settings));
    }
    // This key is not in kDefaultCandidates, so no configured_auto_candidates prefix ever includes
    // it.
    if (key == "classical_expert_bank") {
        std::vector<ClassicalExpert> experts = auto_classical_experts(config.season_length);
        // The experts are validated before the bank is built. The bank always scores with mean
        // squared error, not with config.objective.
        validate_classical_experts(experts, std::nullopt, ValidationObjective::mean_squared_error());
        // value_or(1) covers an unset window, and the outer max lifts an explicit 0 to 1, so the
        // bank's window is at least one row.
        const std::uint64_t window = std::max<std::uint64_t>(1, config.validation_window.value_or(1));
        return std::make_unique<ClassicalExpertBank>(
            ClassicalExpertBank::create(std::move(experts), window, ValidationObjective::mean_squared_error()));
    }
    // Any key not matched exactly above ends here, including keys that differ only in case or
    // padding.
    throw_invalid_input(fmt::format("unknown auto forecast candidate '{}'", key));
}

LagFeatureConfig limit_lag_config_to_history(const LagFeatureConfig& config, std::uint64_t max_lag) {
    LagFeatureConfig out = config;
    // Each list is filtered against max_lag (called L here). For example, L = 10 turns lags {1, 7,
    // 14, 28} into {1, 7}.
    out.lags = kept_between(config.lags, 1, max_lag, true);
    out.rolling_mean_windows = kept_between(config.rolling_mean_windows, 1, max_lag, true);
    out.rolling_min_windows = kept_between(config.rolling_min_windows, 1, max_lag, true);
    out.rolling_max_windows = kept_between(config.rolling_max_windows, 1, max_lag, true);
    // Deviation and trend windows need at least two points, so 1 is dropped even though it lies
    // within L.
    out.rolling_std_windows = kept_between(config.rolling_std_windows, 2, max_lag, true);
    out.rolling_trend_windows = kept_between(config.rolling_trend_windows, 2, max_lag, true);
    // Difference lags use an exclusive bound: with L = 10, {1, 7, 10} becomes {1, 7}.
    out.difference_lags = kept_between(config.difference_lags, 1, max_lag, false);
    out.partial_rolling_mean_windows.clear();
    // Partial rolling windows are not capped by L. Zeros are removed, and the whole list is
    // dropped when L is 0.
    if (max_lag >= 1) {
        for (const std::uint64_t window : config.partial_rolling_mean_windows) {
            if (window != 0) out.partial_rolling_mean_windows.push_back(window);
        }
    }
    sort_unique(out.partial_rolling_mean_windows);
    // EWM alphas are not tied to history length; they are only sorted and deduplicated.
    sort_unique(out.ewm_alpha_percents);
    // Calendar and covariate features count as features left, so a config with only those keeps no
    // lags.
    const bool nothing_left = out.lags.empty() && out.rolling_mean_windows.empty() && out.rolling_min_windows.empty() &&
                              out.rolling_max_windows.empty() && out.rolling_std_windows.empty() &&
                              out.partial_rolling_mean_windows.empty() && out.ewm_alpha_percents.empty() &&
                              out.difference_lags.empty() && out.rolling_trend_windows.empty() &&
                              out.calendar_features.empty() && out.covariate_features.empty() &&
                              out.covariate_indicator_values.empty();
    // Falls back to lag 1 so the candidate has at least one feature. With L = 0 there is no
    // fallback, and the result may have no features at all.
    if (nothing_left && max_lag >= 1) out.lags = {1};
    return out;
}

AutoForecastConfig shared_candidate_config(const AutoForecastConfig& config, std::span<const ForecastRow> earliest_rows,
                                           std::uint64_t window) {
    // Counts the shortest series in the earliest origin's training rows, then delegates.
    return shared_candidate_config(config, shortest_series_length(earliest_rows), window);
}

AutoForecastConfig shared_candidate_config(const AutoForecastConfig& config, std::uint64_t earliest_shortest,
                                           std::uint64_t window) {
    AutoForecastConfig out = config;
    // The chosen window replaces any configured one, so candidates use the same window the model
    // validates with.
    out.validation_window = window;
    const std::uint64_t shortest = earliest_shortest;
    // A series of n rows can feed lags up to n - 1: shortest 30 gives 29, and shortest 0 gives 0.
    std::uint64_t max_lag = saturating_sub(shortest, 1);
    const auto keys = configured_auto_candidates(config);
    if (std::find(keys.begin(), keys.end(), "lag_plus") != keys.end()) {
        // When lag_plus is among the configured keys, the cap drops by one window. Shortest 30 and
        // window 8 give min(29, 21) = 21; shortest <= window gives 0.
        max_lag = std::min(max_lag, shortest <= window ? 0 : shortest - window - 1);
    }
    out.lag_features = limit_lag_config_to_history(config.lag_features, max_lag);
    const std::uint64_t season = config.season_length;
    // Seasonal multiples are added after trimming, only up to max_lag and at most four of them.
    // Season 7 with max_lag 21 adds 7, 14 and 21; season 1 adds nothing.
    if (season > 1 && max_lag >= season) {
        LagFeatureConfig& lag = out.lag_features;
        for (std::uint64_t multiple = 1; multiple <= 4 && season * multiple <= max_lag; ++multiple) {
            const std::uint64_t value = season * multiple;
            for (std::vector<std::uint64_t>* list :
                 {&lag.lags, &lag.rolling_mean_windows, &lag.rolling_std_windows, &lag.rolling_min_windows,
                  &lag.rolling_max_windows, &lag.rolling_trend_windows, &lag.difference_lags}) {
                // A multiple is added to a list only if it is missing; the lists are sorted
                // afterwards.
                if (std::find(list->begin(), list->end(), value) == list->end()) list->push_back(value);
            }
        }
    }
    LagFeatureConfig& lag = out.lag_features;
    // Every list is sorted again because the seasonal multiples were pushed onto the end.
    for (std::vector<std::uint64_t>* list : {&lag.lags, &lag.rolling_mean_windows, &lag.rolling_std_windows,
                                             &lag.rolling_min_windows, &lag.rolling_max_windows, &lag.difference_lags,
                                             &lag.rolling_trend_windows}) {
        sort_unique(*list);
    }
    sort_unique(lag.ewm_alpha_percents);
    return out;
}

AutoForecastConfig prepare_candidate_config(std::string_view key, const AutoForecastConfig& config,
                                            std::span<const ForecastRow> rows) {
    return prepare_candidate_config(key, config, shortest_series_length(rows));
}

AutoForecastConfig prepare_candidate_config(std::string_view key, const AutoForecastConfig& config,
                                            std::uint64_t shortest) {
    // Every other key keeps the shared config, including lag_plus, whose lower cap
    // shared_candidate_config already applied.
    if (key != "ferrolinde_direct" && key != "ferrolinde_rectified_recursive") return config;
    const std::uint64_t n = shortest;
    const std::uint64_t w = config.validation_window.value_or(1);
    const std::uint64_t horizon = config.max_direct_horizon;
    // f is the number of rows left before the earliest validation origin. n = 100, window 8 and
    // two origins give f = 84; an overflowing product saturates, and f becomes 0.
    const std::uint64_t f = saturating_sub(n, saturating_mul(w, config.validation_origin_count));
    std::uint64_t max_lag = 0;
    if (key == "ferrolinde_direct") {
        // Direct keeps history for max_direct_horizon steps and for one window inside f. With n =
        // 100, horizon 28, f = 84 and w = 8, the cap is min(72, 76) = 72.
        max_lag = std::min(saturating_sub(n, horizon), saturating_sub(f, w));
    } else {
        // Rectified-recursive reserves the larger of the horizon and default_holdout_length for
        // the full series. It also reserves the larger of the window and default_holdout_length
        // for f, plus one row each. The smaller of the two remainders becomes the cap.
        const std::uint64_t h = std::max(horizon, default_holdout_length(n, 28));
        const std::uint64_t v = std::max(w, default_holdout_length(f, 28));
        max_lag = std::min(saturating_sub(saturating_sub(n, h), 1), saturating_sub(saturating_sub(f, v), 1));
    }
    AutoForecastConfig out = config;
    // A cap of 0, which n = 20 with horizon 28 gives, empties every lag, window and difference
    // list.
    out.lag_features = limit_lag_config_to_history(config.lag_features, max_lag);
    return out;
}

std::vector<ClassicalExpert> auto_classical_experts(std::uint64_t season_length) {
    std::vector<ClassicalExpert> experts{expert::Naive{},
                                         expert::WindowAverage{3},
                                         expert::WindowAverage{7},
                                         expert::Theta{2.0, 0.3},
                                         expert::Theta{2.0, 0.5},
                                         expert::OptimizedTheta{std::nullopt},
                                         expert::Ets{0.3, 0.1},
                                         expert::Ets{0.5, 0.1},
                                         expert::AutoArima{2, 1},
                                         expert::LocalLevelKalman{},
                                         expert::Kalman{},
                                         expert::AutoLocalLevelKalman{},
                                         expert::AutoKalman{}};
    // The seven seasonal experts are added only when a season spans more than one row.
    if (season_length > 1) {
        const std::uint64_t s = season_length;
        experts.insert(experts.end(), {expert::SeasonalNaive{s}, expert::SeasonalWindowAverage{s, 3},
                                       expert::OptimizedTheta{s}, expert::SeasonalEts{0.3, 0.1, 0.1, s},
                                       expert::SeasonalEts{0.5, 0.1, 0.1, s}, expert::SeasonalEts{0.5, 0.1, 0.3, s},
                                       expert::AutoEts{s}});
    }
    return experts;
}

HorizonCandidateForecaster HorizonCandidateForecaster::create(Inner inner, std::uint64_t fit_horizon, std::string name) {
    if (fit_horizon == 0) throw_invalid_input("auto direct fit horizon must be positive");
    return HorizonCandidateForecaster(std::move(inner), fit_horizon, std::move(name));
}

void HorizonCandidateForecaster::fit(const ForecastFrame& frame) {
    // Frame checks report the candidate key, not the inner model's name.
    check_regular_observed_frame(frame, name_);
    // The visit calls fit on whichever forecaster the variant holds, always with the fixed
    // fit_horizon_.
    std::visit([&](auto& inner) { inner.fit(frame, fit_horizon_); }, inner_);
}

void HorizonCandidateForecaster::check_forecast_horizon(std::uint64_t horizon) const {
    // The message uses the held type's kHorizonLabel, so it names the direct or the
    // rectified-recursive model as appropriate.
    std::visit([&](const auto& inner) { check_fitted_horizons(inner.kHorizonLabel, fit_horizon_, horizon); }, inner_);
}

ForecastResult HorizonCandidateForecaster::predict(std::uint64_t horizon) const {
    // Forwards the requested horizon unchanged to the held model.
    return std::visit([&](const auto& inner) { return inner.predict(horizon); }, inner_);
}

json::Value HorizonCandidateForecaster::metadata() const {
    json::Value::Object object;
    // The model field reports the candidate key, while inner carries the wrapped model's own
    // metadata.
    object.insert_or_assign("model", json::Value(name_));
    object.insert_or_assign("fit_horizon", json::Value(fit_horizon_));
    object.insert_or_assign("inner", std::visit([](const auto& inner) { return inner.metadata(); }, inner_));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
