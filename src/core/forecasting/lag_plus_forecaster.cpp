/*
 * Wraps a global lag model with additive bias corrections chosen on a tail holdout of every
 * series. fit cuts the same number of final rows off each series and trains a throwaway inner
 * model on the rest. It forecasts that many steps and pairs each forecast with its held-out row by
 * series, timestamp and horizon to get residuals. The residuals become shrunken horizon,
 * seasonal-bucket and series means, each fitted on what the earlier ones leave, and are kept only
 * if the holdout objective does not get worse. predict needs a prior fit and adds the kept
 * corrections to the refitted inner model's forecasts; metadata reports settings, errors and
 * corrections.
 */
#include "core/forecasting/lag_plus_forecaster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/transforms/target_transform_forecasters.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// Day number of 1970-01-01 when 0001-01-01 is day 1.
constexpr std::int64_t kEpochDayNumber = 719163;
// lag_plus_seasonal_bucket casts the period to a signed 64-bit divisor, and create rejects periods
// above this bound, so that cast always stays in range.
constexpr std::uint64_t kMaxSeasonalBucketPeriod = std::numeric_limits<std::int32_t>::max();

// Returns a fresh, unfitted inner model each call with uniform sample weights, so the validation
// model and the final model are built from identical settings.
FerrolindeLagForecaster build_inner(const LagPlusSettings& settings) {
    return FerrolindeLagForecaster::create(settings.lag_features, settings.booster, settings.target_mode,
                                           SampleWeightMode::uniform(), settings.backend);
}

// series_id views the id string inside fit's local `series` vector, so a point is only valid while
// that vector lives. horizon is the 1-based position of the row within its series' holdout.
struct HoldoutPoint {
    std::string_view series_id;
    std::uint64_t horizon = 0;
    ForecastTimestamp timestamp;
    double target = 0.0;
};

// A key absent from the map contributes 0, so groups whose mean was not finite, and maps cleared
// after a failed comparison, leave a prediction unchanged.
template <class Map, class Key>
double correction_or_zero(const Map& map, const Key& key) {
    const auto found = map.find(key);
    return found == map.end() ? 0.0 : found->second;
}

// Stores the shrunken mean of every group that is finite.
template <class Out, class Groups>
void store_shrunken_means(Out& out, const Groups& groups, double strength) {
    // Group keys are unique, so emplace never meets an existing entry here; a NaN or infinite mean
    // simply leaves its key out of `out`.
    for (const auto& [key, values] : groups) {
        const double value = lag_plus_shrunken_mean(values, strength);
        if (std::isfinite(value)) out.emplace(key, value);
    }
}

struct HoldoutErrors {
    double rmse = 0.0;
    double wape = 0.0;
    double objective = 0.0;
};

// count must be positive. The scale is the mean absolute target because target_sum is built from
// fabs(target); e.g. rmse 2, target_sum 40 and absolute_sum 6 over 4 points give normalized 2/10 =
// 0.2, wape 0.15, and a RmseWape objective of 0.175.
HoldoutErrors holdout_errors(double absolute_sum, double squared_sum, double target_sum, double count,
                             ForecastObjective objective) {
    HoldoutErrors errors;
    const double mean_square = squared_sum / count;
    errors.rmse = std::sqrt(mean_square);
    errors.wape = target_sum > 0.0 ? absolute_sum / target_sum : 0.0;
    const double scale = target_sum / count;
    double normalized = 0.0;
    if (scale > 0.0) {
        normalized = errors.rmse / scale;
    } else if (mean_square != 0.0) {  // also for NaN
        normalized = errors.rmse / 1e-12;
    }
    switch (objective) {
        case ForecastObjective::Rmse: errors.objective = errors.rmse; break;
        case ForecastObjective::Wape: errors.objective = errors.wape; break;
        case ForecastObjective::RmseWape: errors.objective = (normalized + errors.wape) / 2.0; break;
    }
    return errors;
}

}  // namespace

// Example: epoch_days 0 gives day 719163, which is 4 modulo 7, so every timestamp on 1970-01-01
// falls in bucket 4 of a period-7 cycle. The adjustment on a negative remainder keeps days before
// day 0 in [0, period).
std::uint64_t lag_plus_seasonal_bucket(ForecastTimestamp timestamp, std::uint64_t period) {
    const std::int64_t divisor = static_cast<std::int64_t>(period);
    const std::int64_t day = timestamp.epoch_days() + kEpochDayNumber;
    const std::int64_t remainder = day % divisor;
    return static_cast<std::uint64_t>(remainder < 0 ? remainder + divisor : remainder);
}

// Equivalent to sum / (count + strength); e.g. values {2, 4} with strength 4 give 3 * 2/6 = 1, and
// strength 0 gives the plain mean.
double lag_plus_shrunken_mean(std::span<const double> values, double strength) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (const double value : values) sum += value;
    const double count = static_cast<double>(values.size());
    return (sum / count) * (count / (count + strength));
}

ForecastPrediction lag_plus_adjust_prediction(const ForecastPrediction& inner, const LagPlusFittedState& state,
                                              std::optional<std::uint64_t> seasonal_bucket_period) {
    // When fit cleared the corrections, all three lookups return 0 and only the model label
    // changes.
    double mean = inner.mean + correction_or_zero(state.horizon_corrections, inner.horizon);
    if (seasonal_bucket_period) {
        mean += correction_or_zero(state.seasonal_corrections,
                                   lag_plus_seasonal_bucket(inner.timestamp, *seasonal_bucket_period));
    }
    mean += correction_or_zero(state.series_corrections, inner.series_id);
    return ForecastPrediction{inner.series_id, inner.timestamp, inner.horizon, std::string(LagPlusForecaster::kModel),
                              mean};
}

LagPlusForecaster LagPlusForecaster::create(LagPlusSettings settings) {
    if (settings.validation_window && *settings.validation_window == 0) {
        throw_invalid_input("LagPlus validation_window must be positive");
    }
    if (!std::isfinite(settings.shrinkage_strength) || settings.shrinkage_strength < 0.0) {
        throw_invalid_input("LagPlus shrinkage_strength must be finite and non-negative");
    }
    if (settings.seasonal_bucket_period && *settings.seasonal_bucket_period == 0) {
        throw_invalid_input("LagPlus seasonal_bucket_period must be positive");
    }
    if (settings.seasonal_bucket_period && *settings.seasonal_bucket_period > kMaxSeasonalBucketPeriod) {
        throw_invalid_input(fmt::format("LagPlus seasonal_bucket_period must be at most {}", kMaxSeasonalBucketPeriod));
    }
    // The inner model is built even before any fit, so metadata can always report its metadata.
    FerrolindeLagForecaster inner = build_inner(settings);
    return LagPlusForecaster(std::move(settings), std::move(inner));
}

void LagPlusForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, kModel);
    const std::vector<SeriesRows> series = frame.series();
    if (series.empty()) throw_invalid_input("LagPlus requires at least one series for validation");
    // The shortest series bounds the holdout window, because every series must keep at least one
    // training row after its last `window` rows are cut.
    std::size_t shortest = series.front().rows.size();
    for (const SeriesRows& one : series) shortest = std::min(shortest, one.rows.size());
    if (shortest < 2) throw_invalid_input("LagPlus requires at least two rows per series for a real holdout");

    std::size_t window = 0;
    if (settings_.validation_window) {
        // e.g. a shortest series of 10 rows accepts a window of at most 9; 10 would leave that
        // series with no training rows.
        if (*settings_.validation_window >= shortest) {
            throw_invalid_input(fmt::format("LagPlus validation_window must be smaller than every series history; "
                                            "minimum history is {}, got {}",
                                            shortest, *settings_.validation_window));
        }
        window = static_cast<std::size_t>(*settings_.validation_window);
    } else {
        window = default_holdout_length(shortest, 8);
    }

    std::vector<ForecastRow> training;
    std::vector<HoldoutPoint> holdout;
    std::size_t longest_holdout = 0;
    for (const SeriesRows& one : series) {
        // e.g. 12 rows and window 3 give cut 9, so rows 9, 10 and 11 become horizons 1, 2 and 3
        // and rows 0 to 8 go to training.
        const std::size_t cut = one.rows.size() - window;
        training.insert(training.end(), one.rows.begin(), one.rows.begin() + static_cast<std::ptrdiff_t>(cut));
        for (std::size_t index = cut; index < one.rows.size(); ++index) {
            const ForecastRow& row = one.rows[index];
            holdout.push_back(HoldoutPoint{one.series_id, index - cut + 1, row.timestamp, row.target});
        }
        // size - cut equals window for every series, so each series contributes exactly `window`
        // holdout points.
        longest_holdout = std::max(longest_holdout, one.rows.size() - cut);
    }
    const ForecastFrame training_frame = ForecastFrame::create(std::move(training), frame.frequency(), frame.metadata());
    FerrolindeLagForecaster validation_model = build_inner(settings_);
    validation_model.fit(training_frame);
    // Forecasting starts from the end of each training series, so forecast step h should land on
    // the timestamp of holdout row h; a timestamp that does not match makes the lookup below
    // throw.
    const ForecastResult validation = validation_model.predict(std::max<std::size_t>(longest_holdout, 1));

    using PointKey = std::tuple<std::string_view, ForecastTimestamp, std::uint64_t>;
    // The string_view keys view strings owned by `validation`, which outlives this map; on a
    // duplicate key emplace keeps the first prediction.
    std::map<PointKey, double> forecasts;
    for (const ForecastPrediction& prediction : validation.predictions()) {
        forecasts.emplace(PointKey{prediction.series_id, prediction.timestamp, prediction.horizon}, prediction.mean);
    }
    std::vector<double> predicted;
    std::vector<double> residuals;
    predicted.reserve(holdout.size());
    residuals.reserve(holdout.size());
    for (const HoldoutPoint& point : holdout) {
        const auto found = forecasts.find(PointKey{point.series_id, point.timestamp, point.horizon});
        if (found == forecasts.end()) {
            throw_invalid_input(fmt::format("missing LagPlus validation forecast for series {}, timestamp {}, horizon {}",
                                            point.series_id, timestamp_message_text(point.timestamp), point.horizon));
        }
        predicted.push_back(found->second);
        // Residual is target minus forecast, so a positive correction raises later forecasts that
        // ran low on the holdout.
        residuals.push_back(point.target - found->second);
    }

    const double strength = settings_.shrinkage_strength;
    const std::optional<std::uint64_t> period = settings_.seasonal_bucket_period;
    LagPlusFittedState state;
    state.objective = settings_.objective;

    // Horizon corrections are learned first on raw residuals; the seasonal and series stages below
    // fit only what earlier stages leave, matching the order in which lag_plus_adjust_prediction
    // adds them.
    std::map<std::uint64_t, std::vector<double>> by_horizon;
    for (std::size_t index = 0; index < holdout.size(); ++index) {
        by_horizon[holdout[index].horizon].push_back(residuals[index]);
    }
    store_shrunken_means(state.horizon_corrections, by_horizon, strength);

    if (period) {
        std::map<std::uint64_t, std::vector<double>> by_bucket;
        for (std::size_t index = 0; index < holdout.size(); ++index) {
            by_bucket[lag_plus_seasonal_bucket(holdout[index].timestamp, *period)].push_back(
                residuals[index] - correction_or_zero(state.horizon_corrections, holdout[index].horizon));
        }
        store_shrunken_means(state.seasonal_corrections, by_bucket, strength);
    }

    // Keys are owned strings because series_corrections keys on std::string and must outlive the
    // frame.
    std::map<std::string, std::vector<double>, std::less<>> by_series;
    for (std::size_t index = 0; index < holdout.size(); ++index) {
        double value = residuals[index] - correction_or_zero(state.horizon_corrections, holdout[index].horizon);
        if (period) {
            value -= correction_or_zero(state.seasonal_corrections,
                                        lag_plus_seasonal_bucket(holdout[index].timestamp, *period));
        }
        by_series[std::string(holdout[index].series_id)].push_back(value);
    }
    store_shrunken_means(state.series_corrections, by_series, strength);

    double target_sum = 0.0;
    double base_absolute = 0.0;
    double corrected_absolute = 0.0;
    double base_squared = 0.0;
    double corrected_squared = 0.0;
    // Rebuilds each corrected holdout prediction exactly as lag_plus_adjust_prediction would, so
    // the comparison below judges the corrections that predict will apply.
    for (std::size_t index = 0; index < holdout.size(); ++index) {
        const HoldoutPoint& point = holdout[index];
        double corrected = correction_or_zero(state.horizon_corrections, point.horizon) + predicted[index];
        if (period) {
            corrected += correction_or_zero(state.seasonal_corrections, lag_plus_seasonal_bucket(point.timestamp, *period));
        }
        corrected += correction_or_zero(state.series_corrections, point.series_id);
        // Absolute targets make the WAPE denominator and RMSE scale non-negative even for negative
        // series.
        target_sum += std::fabs(point.target);
        base_absolute += std::fabs(predicted[index] - point.target);
        corrected_absolute += std::fabs(corrected - point.target);
        base_squared += (predicted[index] - point.target) * (predicted[index] - point.target);
        corrected_squared += (corrected - point.target) * (corrected - point.target);
    }
    const double count = static_cast<double>(holdout.size());
    const HoldoutErrors base = holdout_errors(base_absolute, base_squared, target_sum, count, settings_.objective);
    const HoldoutErrors corrected =
        holdout_errors(corrected_absolute, corrected_squared, target_sum, count, settings_.objective);
    state.base_rmse = base.rmse;
    state.corrected_rmse = corrected.rmse;
    state.base_wape = base.wape;
    state.corrected_wape = corrected.wape;
    state.base_objective = base.objective;
    state.corrected_objective = corrected.objective;
    // The negated comparison is also true when either objective is NaN, so NaN clears every
    // correction; the same case leaves enabled false, and a tie keeps the corrections enabled.
    if (!(corrected.objective <= base.objective)) {
        state.horizon_corrections.clear();
        state.seasonal_corrections.clear();
        state.series_corrections.clear();
    }
    state.enabled = base.objective >= corrected.objective;
    const std::size_t series_count = training_frame.series_ids().size();
    // Every series contributes the same number of points, so this recovers the window used; the
    // zero guard only avoids a division by zero.
    state.validation_window = holdout.size() / (series_count == 0 ? 1 : series_count);

    // The corrections were learned against the validation model, yet they are added to forecasts
    // of this model refitted on the whole frame.
    FerrolindeLagForecaster final_model = build_inner(settings_);
    final_model.fit(frame);
    inner_ = std::move(final_model);
    fitted_ = std::move(state);
}

ForecastResult LagPlusForecaster::predict(std::uint64_t horizon) const {
    // A call before any successful fit fails here with the kNotFitted message.
    check_predict_request(horizon, fitted_.has_value(), kNotFitted);
    const ForecastResult inner = inner_.predict(horizon);
    return map_result_predictions(inner, [&](const ForecastPrediction& prediction) {
        return lag_plus_adjust_prediction(prediction, *fitted_, settings_.seasonal_bucket_period);
    });
}

json::Value LagPlusForecaster::metadata() const {
    // Reads one numeric field through a pointer to member; non-finite values and an unfitted model
    // both give JSON null.
    const auto fitted_number = [&](double LagPlusFittedState::*field) {
        return fitted_ ? finite_or_null((*fitted_).*field) : json::Value(nullptr);
    };
    const auto correction_object = [](const auto& map) {
        json::Value::Object object;
        for (const auto& [key, value] : map) {
            // JSON object keys are strings, so integer horizon and bucket keys are converted with
            // to_string; series keys are used as they are.
            if constexpr (std::is_integral_v<std::decay_t<decltype(key)>>) {
                object.insert_or_assign(std::to_string(key), finite_or_null(value));
            } else {
                object.insert_or_assign(key, finite_or_null(value));
            }
        }
        return json::Value(std::move(object));
    };
    json::Value::Object object;
    object.insert_or_assign("backend", json::Value(settings_.backend));
    object.insert_or_assign("base_metadata", inner_.metadata());
    object.insert_or_assign("base_model", json::Value(FerrolindeLagForecaster::kModel));
    object.insert_or_assign("base_objective", fitted_number(&LagPlusFittedState::base_objective));
    object.insert_or_assign("base_rmse", fitted_number(&LagPlusFittedState::base_rmse));
    object.insert_or_assign("base_wape", fitted_number(&LagPlusFittedState::base_wape));
    object.insert_or_assign("corrected_objective", fitted_number(&LagPlusFittedState::corrected_objective));
    object.insert_or_assign("corrected_rmse", fitted_number(&LagPlusFittedState::corrected_rmse));
    object.insert_or_assign("corrected_wape", fitted_number(&LagPlusFittedState::corrected_wape));
    // The "corrections" entry holds the horizon corrections only; seasonal and series corrections
    // have their own entries.
    object.insert_or_assign("corrections",
                            fitted_ ? correction_object(fitted_->horizon_corrections) : json::Value(nullptr));
    object.insert_or_assign("enabled", fitted_ ? json::Value(fitted_->enabled) : json::Value(nullptr));
    object.insert_or_assign("model", json::Value(kModel));
    object.insert_or_assign("objective",
                            fitted_ ? json::Value(forecast_objective_name(fitted_->objective)) : json::Value(nullptr));
    object.insert_or_assign("seasonal_bucket_period", settings_.seasonal_bucket_period
                                                          ? json::Value(*settings_.seasonal_bucket_period)
                                                          : json::Value(nullptr));
    object.insert_or_assign("seasonal_corrections",
                            fitted_ ? correction_object(fitted_->seasonal_corrections) : json::Value(nullptr));
    object.insert_or_assign("series_corrections",
                            fitted_ ? correction_object(fitted_->series_corrections) : json::Value(nullptr));
    object.insert_or_assign("shrinkage_strength", finite_or_null(settings_.shrinkage_strength));
    object.insert_or_assign("validation_window",
                            fitted_ ? json::Value(fitted_->validation_window) : json::Value(nullptr));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
