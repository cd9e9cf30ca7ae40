/*
 * Scores point forecasts by indexing the predictions by (series id, timestamp, horizon), looking
 * each actual up once, and adding absolute, signed, squared and symmetric errors in actual order
 * before dividing them into the metric set. MASE divides MAE by a seasonal-naive scale pooled from
 * separate training actuals. Per-fold sets are averaged field by field. WRMSSE validates every
 * series in a first pass, then scores each against its own training scale and normalized weight.
 */
#include "core/forecasting/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/metrics/competition.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

// (series id, timestamp, horizon), viewing the id of a row that outlives the key.
struct MetricKey {
    // A view, not a copy: keys live only during a call and point into the prediction or actual
    // rows they came from.
    std::string_view series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;

    friend bool operator==(const MetricKey&, const MetricKey&) = default;
};

// Combines the three field hashes in a fixed order, so keys equal under the defaulted == hash
// equally.
struct MetricKeyHash {
    std::size_t operator()(const MetricKey& key) const noexcept {
        std::size_t seed = std::hash<std::string_view>{}(key.series_id);
        const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        mix(ForecastTimestampHash{}(key.timestamp));
        mix(std::hash<std::uint64_t>{}(key.horizon));
        return seed;
    }
};

std::string key_text(const MetricKey& key) {
    return fmt::format("series {}, timestamp {}, horizon {}", key.series_id, timestamp_message_text(key.timestamp),
                       key.horizon);
}

// The pooled seasonal-naive scale of the training actuals: per series (in ascending id order, so
// the total does not depend on hash order), the rows ordered by timestamp (stable), then
// |x[i+m] - x[i]| over every series longer than m.
double pooled_mase_scale(std::span<const ForecastActual> training, std::uint64_t seasonality) {
    if (seasonality == 0) throw_invalid_input("MASE seasonality must be positive");
    if (training.empty()) throw_invalid_input("MASE requires training actuals");
    // Keys view the training rows' ids, so the map is usable only while training is.
    std::unordered_map<std::string_view, std::vector<std::pair<ForecastTimestamp, double>>> groups;
    for (const ForecastActual& row : training) {
        if (!std::isfinite(row.actual)) throw_invalid_input("training actual values must be finite");
        // Timestamps are kept as given; repeated timestamps are allowed and keep their input order
        // through the stable sort.
        groups[row.series_id].emplace_back(row.timestamp, row.actual);
    }
    std::vector<std::string_view> ids;
    ids.reserve(groups.size());
    for (const auto& entry : groups) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    double total = 0.0;
    std::uint64_t count = 0;
    for (const std::string_view id : ids) {
        auto& rows = groups[id];
        // A series of no more than m rows has no seasonal pair and adds nothing; with m = 1 a
        // three-row series adds two differences.
        if (rows.size() <= seasonality) continue;
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::size_t m = static_cast<std::size_t>(seasonality);
        for (std::size_t index = 0; index + m < rows.size(); ++index) {
            total += std::abs(rows[index + m].second - rows[index].second);
        }
        // Equals the number of differences the loop just added.
        count += rows.size() - m;
    }
    // Reached when every series is at most m rows long.
    if (count == 0) throw_invalid_input("MASE requires more training rows than the seasonality");
    const double scale = total / static_cast<double>(count);
    // A zero scale, as from series that repeat exactly every m steps, would make MASE divide by
    // zero.
    if (scale == 0.0) throw_invalid_input("MASE scale must be non-zero");
    return scale;
}

}  // namespace

ForecastMetricSet match_forecasts_to_actuals(const ForecastResult& forecast, std::span<const ForecastActual> actuals,
                                             std::span<const ForecastActual> training_actuals,
                                             std::optional<std::uint64_t> mase_seasonality) {
    // An empty set would divide every mean below by zero.
    if (actuals.empty()) throw_invalid_input("forecast metrics require at least one actual value");
    const std::vector<ForecastPrediction>& predictions = forecast.predictions();
    std::unordered_map<MetricKey, double, MetricKeyHash> predicted;
    predicted.reserve(predictions.size());
    for (const ForecastPrediction& prediction : predictions) {
        const MetricKey key{prediction.series_id, prediction.timestamp, prediction.horizon};
        // Predictions of different models with the same key collide here, since the model is not
        // part of the key.
        if (!predicted.emplace(key, prediction.mean).second) {
            throw_invalid_input("duplicate forecast for " + key_text(key));
        }
    }

    std::unordered_set<MetricKey, MetricKeyHash> seen;
    seen.reserve(actuals.size());
    double absolute_error_sum = 0.0;
    double error_sum = 0.0;
    double squared_error_sum = 0.0;
    double absolute_actual_sum = 0.0;
    double smape_sum = 0.0;
    std::uint64_t smape_count = 0;
    for (const ForecastActual& row : actuals) {
        if (!std::isfinite(row.actual)) throw_invalid_input("actual forecast values must be finite");
        const MetricKey key{row.series_id, row.timestamp, row.horizon};
        // seen also records which predictions were matched, which the check after the loop uses.
        if (!seen.insert(key).second) throw_invalid_input("duplicate actual for " + key_text(key));
        const auto found = predicted.find(key);
        if (found == predicted.end()) throw_invalid_input("missing forecast for " + key_text(key));
        const double f = found->second;
        const double a = row.actual;
        const double e = f - a;
        absolute_error_sum += std::abs(e);
        error_sum += e;
        squared_error_sum += e * e;
        absolute_actual_sum += std::abs(a);
        const double magnitude = std::abs(f) + std::abs(a);
        // A pair whose forecast and actual are both zero has no sMAPE term and is left out of its
        // count; forecast 3 against actual 1 adds 2·2/4 = 1.0.
        if (magnitude > 0.0) {
            smape_sum += 2.0 * std::abs(e) / magnitude;
            ++smape_count;
        }
    }
    // Every actual found its own prediction, so the predictions are all matched exactly when there
    // are no more of them than actuals; otherwise the first unmatched one in result order is named.
    if (predicted.size() > seen.size()) {
        for (const ForecastPrediction& prediction : predictions) {
            const MetricKey key{prediction.series_id, prediction.timestamp, prediction.horizon};
            if (!seen.contains(key)) throw_invalid_input("forecast has no matching actual for " + key_text(key));
        }
    }

    // Every actual was paired, so n is also the number of pairs.
    const double n = static_cast<double>(actuals.size());
    ForecastMetricSet metrics;
    metrics.mae = absolute_error_sum / n;
    metrics.rmse = std::sqrt(squared_error_sum / n);
    const double mean_absolute_actual = absolute_actual_sum / n;
    // Example: errors 1 and −3 over actuals 2 and 4 give rmse √5 ≈ 2.236 and a mean absolute
    // actual of 3, so normalized_rmse ≈ 0.745.
    if (mean_absolute_actual > 0.0) {
        metrics.normalized_rmse = metrics.rmse / mean_absolute_actual;
    } else {
        // All actuals zero: a tiny denominator keeps a wrong forecast visible instead of dividing by 0.
        metrics.normalized_rmse = squared_error_sum != 0.0 ? metrics.rmse / 1e-12 : 0.0;
    }
    // WAPE is total absolute error over total absolute actual, not a mean of ratios; with all
    // actuals zero it is reported as 0.
    metrics.wape = absolute_actual_sum > 0.0 ? absolute_error_sum / absolute_actual_sum : 0.0;
    metrics.smape = smape_count == 0 ? 0.0 : smape_sum / static_cast<double>(smape_count);
    metrics.bias = error_sum / n;
    // Training actuals are read only here, so without a seasonality they are never checked; a
    // scale failure throws after the other figures are computed.
    if (mase_seasonality) metrics.mase = metrics.mae / pooled_mase_scale(training_actuals, *mase_seasonality);
    return metrics;
}

std::optional<ForecastMetricSet> mean_fold_metrics(std::span<const ForecastMetricSet> folds) {
    if (folds.empty()) return std::nullopt;
    ForecastMetricSet sum;
    double mase_sum = 0.0;
    std::size_t mase_count = 0;
    for (const ForecastMetricSet& fold : folds) {
        sum.mae += fold.mae;
        sum.rmse += fold.rmse;
        sum.normalized_rmse += fold.normalized_rmse;
        sum.wape += fold.wape;
        sum.smape += fold.smape;
        sum.bias += fold.bias;
        // MASE is averaged only over the folds that carry it: values 1.0, none and 3.0 give 2.0,
        // while the other figures divide by all 3 folds.
        if (fold.mase) {
            mase_sum += *fold.mase;
            ++mase_count;
        }
    }
    const double k = static_cast<double>(folds.size());
    // The aggregate follows the field order mae, rmse, normalized_rmse, wape, smape, bias, then
    // mase; rmse is the mean of the fold RMSEs, not a pooled root.
    ForecastMetricSet mean{sum.mae / k, sum.rmse / k, sum.normalized_rmse / k, sum.wape / k,
                           sum.smape / k, sum.bias / k, std::nullopt};
    if (mase_count > 0) mean.mase = mase_sum / static_cast<double>(mase_count);
    return mean;
}

WrmsseResult weighted_rmsse(std::span<const WrmsseSeries> series, std::uint64_t seasonal_period) {
    if (series.empty()) throw_invalid_input("WRMSSE requires at least one series");
    if (seasonal_period == 0) throw_invalid_input("WRMSSE seasonal_period must be positive");
    double weight_total = 0.0;
    for (const WrmsseSeries& item : series) {
        if (is_blank_text(item.series_id)) throw_invalid_input("WRMSSE series ids must be non-empty");
        if (item.actual.empty()) throw_invalid_input("WRMSSE actual values must contain at least one horizon");
        if (item.actual.size() != item.forecast.size()) {
            throw_invalid_input(fmt::format("WRMSSE actual and forecast lengths differ for series '{}'", item.series_id));
        }
        const auto finite = [](double value) { return std::isfinite(value); };
        if (!std::all_of(item.actual.begin(), item.actual.end(), finite) ||
            !std::all_of(item.forecast.begin(), item.forecast.end(), finite)) {
            throw_invalid_input("WRMSSE actual and forecast values must be finite");
        }
        if (!std::isfinite(item.weight) || item.weight < 0.0) {
            throw_invalid_input("WRMSSE weights must be finite and non-negative");
        }
        // Computed here only for its validation, so a bad training history fails before any score;
        // the scale is computed again below.
        static_cast<void>(rmsse_scale(item.train, seasonal_period));
        weight_total += item.weight;
    }
    // Written as a negation so that a NaN sum also fails; any single weight may be zero, but not
    // all of them.
    if (!(weight_total > 0.0)) throw_invalid_input("WRMSSE weights must sum to a positive value");

    WrmsseResult result;
    result.series.reserve(series.size());
    for (const WrmsseSeries& item : series) {
        const double scale = rmsse_scale(item.train, seasonal_period);
        double squared_sum = 0.0;
        for (std::size_t step = 0; step < item.actual.size(); ++step) {
            const double difference = item.actual[step] - item.forecast[step];
            squared_sum += difference * difference;
        }
        const double mse = squared_sum / static_cast<double>(item.actual.size());
        const double rmsse = std::sqrt(mse / scale);
        // Weights 1 and 3 normalize to 0.25 and 0.75; with RMSSEs 2 and 1 the WRMSSE is 0.5 + 0.75
        // = 1.25.
        const double normalized_weight = item.weight / weight_total;
        const double contribution = normalized_weight * rmsse;
        // The raw weight is kept next to its normalized share.
        result.series.push_back(WrmsseSeriesScore{item.series_id, item.weight, normalized_weight, scale, rmsse, contribution});
        result.wrmsse += contribution;
    }
    return result;
}

}  // namespace ferrolinde::core
