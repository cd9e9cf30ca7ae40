/*
 * Computes competition-style forecast scores: sMAPE and MASE of a forecast against actuals, their
 * ratios to baseline scores and their mean as OWA, the seasonal scales that MASE and RMSSE divide
 * by, request-ordered non-negative weights, and an equal-weight mean of per-level WRMSSE values.
 * competition_forecast_metrics checks actuals and forecasts before it calls mase_scale, so bad
 * forecast input is reported ahead of a bad training set. The functions share no state.
 */
#include "core/metrics/competition.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/core_error.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

// Pools every series: the sum of |y[t+m] - y[t]| over all series longer than m, divided by the
// total count of those differences. For m = 1, {1, 3, 6} adds 2 + 3 and {0, 4} adds 4, so the
// scale is 9 / 3 = 3.
double mase_scale(std::span<const std::vector<double>> training_series, std::uint64_t seasonality) {
    if (seasonality == 0) throw_invalid_input("competition seasonality must be positive");
    if (training_series.empty()) throw_invalid_input("competition MASE requires training series");
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const auto& series : training_series) {
        for (double value : series) {
            // All values are checked, including those of series too short to add any difference
            // below.
            if (!std::isfinite(value)) throw_invalid_input("M-competition training values must be finite");
        }
        if (series.size() <= seasonality) continue;
        const std::size_t m = static_cast<std::size_t>(seasonality);
        for (std::size_t index = 0; index + m < series.size(); ++index) {
            sum += std::abs(series[index + m] - series[index]);
        }
        count += series.size() - m;
    }
    if (count == 0) {
        throw_invalid_input("M-competition MASE requires more training rows than the seasonality");
    }
    const double scale = sum / static_cast<double>(count);
    // The negated comparison refuses a zero scale, which arises when every eligible series repeats
    // its value one season later.
    if (!(scale > 0.0)) throw_invalid_input("M-competition MASE scale is zero");
    return scale;
}

namespace {

bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

CompetitionMetrics competition_forecast_metrics(std::span<const std::vector<double>> training_series,
                                                std::span<const double> actuals,
                                                std::span<const double> forecasts,
                                                std::uint64_t seasonality,
                                                std::optional<CompetitionBaselines> baselines) {
    if (seasonality == 0) throw_invalid_input("competition seasonality must be positive");
    if (actuals.empty()) throw_invalid_input("competition metrics require at least one actual value");
    if (forecasts.size() != actuals.size()) {
        throw_invalid_input("competition actual and forecast lengths must match");
    }
    for (std::size_t index = 0; index < actuals.size(); ++index) {
        if (!std::isfinite(actuals[index]) || !std::isfinite(forecasts[index])) {
            throw_invalid_input("competition actual and forecast values must be finite");
        }
    }
    double absolute_sum = 0.0;
    double smape_sum = 0.0;
    std::size_t smape_count = 0;
    // Accumulates absolute error for MASE and the sMAPE term 2|a - f| / (|a| + |f|), which lies in
    // [0, 2] and is not scaled by 100; a = 100, f = 110 gives 20 / 210, about 0.095.
    for (std::size_t index = 0; index < actuals.size(); ++index) {
        const double d = std::abs(actuals[index] - forecasts[index]);
        const double g = std::abs(forecasts[index]) + std::abs(actuals[index]);
        absolute_sum += d;
        // A pair with actual and forecast both zero has no sMAPE term and is left out of the sMAPE
        // mean, but still counts toward MASE; if every pair is like that, sMAPE is 0.
        if (g > 0.0) {
            smape_sum += 2.0 * d / g;
            ++smape_count;
        }
    }
    CompetitionMetrics metrics;
    metrics.smape = smape_count == 0 ? 0.0 : smape_sum / static_cast<double>(smape_count);
    const double scale = mase_scale(training_series, seasonality);
    metrics.mase = (absolute_sum / static_cast<double>(actuals.size())) / scale;
    if (baselines) {
        if (!finite_non_negative(baselines->smape) || !finite_non_negative(baselines->mase)) {
            throw_invalid_input("competition baseline metrics must be finite and non-negative");
        }
        // The 1e-12 floor keeps a zero baseline from dividing by zero. Example: sMAPE 0.1 against
        // 0.2 gives 0.5, MASE 1.2 against 1.0 gives 1.2, so OWA is 0.85. Without baselines the
        // three optional fields stay empty.
        const double smape_ratio = metrics.smape / std::max(baselines->smape, 1e-12);
        const double mase_ratio = metrics.mase / std::max(baselines->mase, 1e-12);
        metrics.smape_ratio_to_baseline = smape_ratio;
        metrics.mase_ratio_to_baseline = mase_ratio;
        metrics.owa = (mase_ratio + smape_ratio) * 0.5;
    }
    return metrics;
}

// Needs more values than seasonal_period. For {1, 2, 4} with period 1 the differences 1 and 2
// square to 1 and 4, so the scale is 5 / 2 = 2.5.
double rmsse_scale(std::span<const double> training, std::uint64_t seasonal_period) {
    if (seasonal_period == 0) throw_invalid_input("RMSSE seasonal_period must be positive");
    if (seasonal_period >= training.size()) {
        throw_invalid_input("RMSSE training history must be longer than seasonal_period");
    }
    for (double value : training) {
        if (!std::isfinite(value)) throw_invalid_input("RMSSE training values must be finite");
    }
    const std::size_t m = static_cast<std::size_t>(seasonal_period);
    double sum = 0.0;
    for (std::size_t index = 0; index + m < training.size(); ++index) {
        const double difference = training[index + m] - training[index];
        sum += difference * difference;
    }
    const double scale = sum / static_cast<double>(training.size() - m);
    // Finite values whose seasonal differences square beyond the double range.
    if (!std::isfinite(scale)) throw_invalid_input("RMSSE scale produced non-finite values");
    if (!(scale > 0.0)) throw_invalid_input("RMSSE scale is zero");
    return scale;
}

// Raw weights whose id is not requested are dropped, and a repeated raw id keeps its last weight
// because the map entry is overwritten. Requested ids are not checked, and a repeated one yields
// one entry per occurrence.
std::vector<OrderedWeight> ordered_nonnegative_weights(
    std::span<const std::string> ids, std::span<const std::pair<std::string, double>> raw_weights) {
    if (ids.empty()) throw_invalid_input("ordered weights require at least one id");
    std::map<std::string, double, std::less<>> by_id;
    for (const auto& [id, weight] : raw_weights) {
        if (is_blank_text(id)) throw_invalid_input("ordered weight ids must be non-empty");
        if (!std::isfinite(weight)) throw_invalid_input("ordered weights must be finite");
        by_id[id] = weight;
    }
    std::vector<OrderedWeight> out;
    out.reserve(ids.size());
    double total = 0.0;
    for (const auto& id : ids) {
        const auto found = by_id.find(id);
        // Example: ids {a, b, c} with raw {a: 2, b: -1} give 2, 0, 0 with total 2, so they stand;
        // raw {a: -1} alone gives total 0 and every weight becomes 1.0.
        const double weight = found == by_id.end() ? 0.0 : std::max(found->second, 0.0);
        out.push_back({id, weight});
        total += weight;
    }
    if (total <= 0.0) {
        for (auto& entry : out) entry.weight = 1.0;
    }
    return out;
}

// Each of L levels weighs 1 / L, so four levels weigh 0.25 each and the aggregate is the sum of
// weight x value. Names are only checked for being empty, and repeated names stay separate levels.
AggregateWrmsse aggregate_equal_level_wrmsse(std::span<const std::pair<std::string, double>> level_scores) {
    if (level_scores.empty()) {
        throw_invalid_input("aggregate WRMSSE requires at least one hierarchy level");
    }
    for (const auto& [level, value] : level_scores) {
        if (level.empty()) throw_invalid_input("hierarchy level names must be non-empty");
        if (!finite_non_negative(value)) {
            throw_invalid_input("hierarchy level WRMSSE values must be finite and non-negative");
        }
    }
    AggregateWrmsse aggregate;
    const double level_weight = 1.0 / static_cast<double>(level_scores.size());
    aggregate.levels.reserve(level_scores.size());
    for (const auto& [level, value] : level_scores) {
        const double contribution = level_weight * value;
        aggregate.levels.push_back({level, value, level_weight, contribution});
        aggregate.wrmsse += contribution;
    }
    return aggregate;
}

}  // namespace ferrolinde::core
