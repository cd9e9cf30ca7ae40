/*
 * Assembles validated forecast results in three layers. from_predictions checks and orders the
 * predictions; with_intervals runs it and then checks intervals against the set of prediction
 * keys; with_details runs with_intervals and does the same for details. Each list is stably sorted
 * by prediction key, with intervals also ordered by level. Duplicates are found by comparing
 * neighbours, which works because equal keys become adjacent after sorting.
 * collect_forecast_predictions joins per-series prediction lists without checking them.
 */
#include "core/forecasting/result.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

namespace {

// Two interval levels of one prediction closer than this are the same level.
constexpr double kLevelTolerance = 1e-12;

// Provides one ordering for predictions and details alike, comparing prediction keys only; the
// stable sorts keep the input order of rows that tie.
template <class Row>
bool key_before(const Row& a, const Row& b) {
    return prediction_key(a) < prediction_key(b);
}

// Orders by key first, then by ascending level, so all intervals of one prediction are contiguous
// with increasing levels, as the near-duplicate check needs.
bool interval_before(const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
    const auto order = prediction_key(a) <=> prediction_key(b);
    if (order != 0) return order < 0;
    return a.level < b.level;
}

// Collects a sorted set of prediction keys for the logarithmic membership checks of intervals and
// details.
std::set<PredictionKey> key_set(const std::vector<ForecastPrediction>& predictions) {
    std::set<PredictionKey> keys;
    for (const ForecastPrediction& prediction : predictions) keys.insert(prediction_key(prediction));
    return keys;
}

// An absent value passes; only a present non-finite value is refused, and the message names its
// field.
void check_optional_finite(const std::optional<double>& value, std::string_view field) {
    if (value && !std::isfinite(*value)) {
        throw_invalid_input(fmt::format("forecast detail {} values must be finite", field));
    }
}

}  // namespace

ForecastResult ForecastResult::from_predictions(std::vector<ForecastPrediction> predictions) {
    if (predictions.empty()) throw_invalid_input("forecast result must contain at least one prediction");
    for (const ForecastPrediction& prediction : predictions) {
        if (prediction.horizon == 0) throw_invalid_input("forecast horizon values must be positive");
        if (!std::isfinite(prediction.mean)) throw_invalid_input("forecast means must be finite");
    }
    // Most forecasters emit their rows already in canonical order; a stable sort of a sorted list
    // is the identity, and checking costs one comparison per row instead of a merge sort.
    if (!std::is_sorted(predictions.begin(), predictions.end(), key_before<ForecastPrediction>)) {
        std::stable_sort(predictions.begin(), predictions.end(), key_before<ForecastPrediction>);
    }
    // After sorting, equal keys are neighbours, so one pass over adjacent pairs finds every
    // duplicate; the message names the first repeated key in canonical order.
    for (std::size_t index = 1; index < predictions.size(); ++index) {
        const PredictionKey key = prediction_key(predictions[index]);
        if (prediction_key(predictions[index - 1]) == key) {
            throw_invalid_input(fmt::format("duplicate forecast prediction for {}", prediction_key_message(key)));
        }
    }
    return ForecastResult(ForecastResultParts{std::move(predictions), {}, {}});
}

ForecastResult ForecastResult::with_intervals(std::vector<ForecastPrediction> predictions,
                                              std::vector<ForecastIntervalPrediction> intervals) {
    ForecastResult result = from_predictions(std::move(predictions));
    // Takes the keys of the already validated predictions; each interval must match one of them
    // exactly.
    const std::set<PredictionKey> keys = key_set(result.predictions());
    for (const ForecastIntervalPrediction& interval : intervals) {
        if (interval.horizon == 0) throw_invalid_input("forecast interval horizon values must be positive");
        // Levels form an open interval, so 0.0 and 1.0 are both refused.
        if (!std::isfinite(interval.level) || !(interval.level > 0.0) || !(interval.level < 1.0)) {
            throw_invalid_input("forecast interval levels must be finite and in (0, 1)");
        }
        if (!std::isfinite(interval.lower) || !std::isfinite(interval.upper)) {
            throw_invalid_input("forecast interval bounds must be finite");
        }
        if (interval.lower > interval.upper) {
            throw_invalid_input("forecast interval lower bounds must not exceed upper bounds");
        }
        if (!keys.contains(prediction_key(interval))) {
            throw_invalid_input(fmt::format("forecast interval has no matching prediction for {}",
                                            prediction_key_message(prediction_key(interval))));
        }
    }
    // Levels within one key are sorted, so any two within the tolerance have every level between
    // them within it too, and checking neighbours suffices. For example, 0.8 and 0.8 + 5e-13 are
    // refused, while 0.8 and 0.8 + 2e-12 are both kept.
    std::stable_sort(intervals.begin(), intervals.end(), interval_before);
    for (std::size_t index = 1; index < intervals.size(); ++index) {
        const ForecastIntervalPrediction& previous = intervals[index - 1];
        const ForecastIntervalPrediction& current = intervals[index];
        if (prediction_key(previous) == prediction_key(current) &&
            std::abs(current.level - previous.level) < kLevelTolerance) {
            throw_invalid_input(fmt::format("duplicate forecast interval level {} for {}",
                                            message_float_text(current.level),
                                            prediction_key_message(prediction_key(current))));
        }
    }
    // parts_ is reached directly from inside the class; the predictions keep the order
    // from_predictions gave them.
    result.parts_.intervals = std::move(intervals);
    return result;
}

ForecastResult ForecastResult::with_details(std::vector<ForecastPrediction> predictions,
                                            std::vector<ForecastIntervalPrediction> intervals,
                                            std::vector<ForecastPredictionDetail> details) {
    ForecastResult result = with_intervals(std::move(predictions), std::move(intervals));
    const std::set<PredictionKey> keys = key_set(result.predictions());
    for (const ForecastPredictionDetail& detail : details) {
        if (detail.horizon == 0) throw_invalid_input("forecast detail horizon values must be positive");
        check_optional_finite(detail.base_mean, "base_mean");
        check_optional_finite(detail.spatial_correction, "spatial_correction");
        check_optional_finite(detail.kriging_variance, "kriging_variance");
        // Runs after the finiteness check, so a present variance here is finite; zero is allowed.
        if (detail.kriging_variance && *detail.kriging_variance < 0.0) {
            throw_invalid_input("forecast detail kriging_variance values must be nonnegative");
        }
        if (!keys.contains(prediction_key(detail))) {
            throw_invalid_input(fmt::format("forecast detail has no matching prediction for {}",
                                            prediction_key_message(prediction_key(detail))));
        }
    }
    // Details have no level, so the key alone orders them and any repeated key is a duplicate.
    std::stable_sort(details.begin(), details.end(), key_before<ForecastPredictionDetail>);
    for (std::size_t index = 1; index < details.size(); ++index) {
        const PredictionKey key = prediction_key(details[index]);
        if (prediction_key(details[index - 1]) == key) {
            throw_invalid_input(fmt::format("duplicate forecast detail for {}", prediction_key_message(key)));
        }
    }
    result.parts_.details = std::move(details);
    return result;
}

// Moves each series' predictions out in series order, keeping the row order within each series;
// nothing is sorted or checked here, and the reserve makes a single allocation.
std::vector<ForecastPrediction> collect_forecast_predictions(std::vector<std::vector<ForecastPrediction>> per_series) {
    std::size_t total = 0;
    for (const auto& series : per_series) total += series.size();
    std::vector<ForecastPrediction> out;
    out.reserve(total);
    for (auto& series : per_series) {
        std::move(series.begin(), series.end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace ferrolinde::core
