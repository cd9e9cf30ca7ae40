// The read-only views of a fitted market forecaster: the nowcast decomposition of every lane's
// latest observation, the weekly rollups of a forecast, the explorer document and the relationship
// listing.

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <string_view>
#include <tuple>

#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/market/joint_market_heads.hpp"
#include "geo_st/market/market_forecast_support.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/market/market_json.hpp"
#include "geo_st/memory_budget.hpp"

namespace ferrolinde::geo_st {

namespace {

// Floors each lane's scale before residuals are divided by it, so a lane with a zero spread gives
// large but finite z-scores instead of dividing by zero.
constexpr double kNowcastScaleFloor = 1e-8;
// Absolute last-mix value above which mix counts as active; one active lane blocks the Market
// classification for every lane.
constexpr double kMixActivity = 1e-12;

// The nearest centroid (squared distance, total order, earlier kind on a tie), or none without one.
std::optional<ExpertShiftKind> calibrated_shift(const ExpertShiftCalibration& calibration, const EvidenceTriple& point) {
    // Pointers to the optional centroids avoid copying them; centroids that are absent are skipped
    // below.
    const std::array<std::pair<ExpertShiftKind, const std::optional<EvidenceTriple>*>, 3> centroids{{
        {ExpertShiftKind::Market, &calibration.market},
        {ExpertShiftKind::LocalOrMix, &calibration.local_or_mix},
        {ExpertShiftKind::NoShift, &calibration.no_shift},
    }};
    std::optional<ExpertShiftKind> best;
    // Only read once best is set, so this start value never decides the result.
    double best_distance = 0.0;
    for (const auto& [kind, centroid] : centroids) {
        if (!centroid->has_value()) continue;
        double distance = 0.0;
        for (std::size_t component = 0; component < 3; ++component) {
            const double delta = point[component] - (**centroid)[component];
            distance += delta * delta;
        }
        // strong_order keeps the comparison total even when a distance is NaN, where < would be
        // false. Example: point (2, 0, 0) is 4 from a Market centroid at (0, 0, 0) and 1 from a
        // NoShift centroid at (2, 1, 0), so NoShift wins.
        if (!best || std::strong_order(distance, best_distance) < 0) {
            best = kind;
            best_distance = distance;
        }
    }
    return best;
}

// Builds one lane's JSON entry; lane must be below lane_ids.size(). Missing ids become null,
// missing coordinates default to zeros, and non-finite coordinates become null because JSON has no
// NaN or infinity.
json::Value lane_object(const MarketStructureForecaster& model, std::size_t lane) {
    json::Value::Object object;
    const auto id_or_null = [lane](const std::vector<std::string>& ids) {
        return lane < ids.size() ? json::Value(ids[lane]) : json::Value(nullptr);
    };
    const geo_core::LaneCoordinateRow coordinates =
        lane < model.coordinates.size() ? model.coordinates[lane] : geo_core::LaneCoordinateRow{0.0, 0.0, 0.0, 0.0};
    const auto number = [](double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); };
    object.emplace("lane_id", json::Value(model.lane_ids[lane]));
    object.emplace("origin_id", id_or_null(model.origin_ids));
    object.emplace("destination_id", id_or_null(model.destination_ids));
    object.emplace("origin_x", number(coordinates[0]));
    object.emplace("origin_y", number(coordinates[1]));
    object.emplace("destination_x", number(coordinates[2]));
    object.emplace("destination_y", number(coordinates[3]));
    return json::Value(std::move(object));
}

}  // namespace

// Splits each lane's latest level into mean, weekday, calendar, relationship and mix parts,
// classifies whether the lane shifted, and attaches any expert label recorded at that timestamp.
// Levels are compared with expected values directly and exponentiated for the observed, smoothed
// and market outputs.
std::vector<MarketNowcastRow> MarketStructureForecaster::nowcast() const {
    if (!is_fitted() || primary_history.empty() || timestamps.empty()) throw GeoStError::not_fit();
    const std::size_t lanes = lane_ids.size();
    const std::vector<double> levels = market_primary_start_levels(*this);
    // Without a last mix every term stays zero, so mix_free equals levels and residual equals
    // mix_free_residual.
    std::vector<double> mix_terms(lanes, 0.0);
    bool mix_active = false;
    if (last_mix.has_value()) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            mix_terms[lane] = mix_coefficients[lane] * (*last_mix)[lane];
            mix_active = mix_active || std::abs((*last_mix)[lane]) > kMixActivity;
        }
    }
    std::vector<double> mix_free(lanes);
    // The relationship signal reads these mix-free levels rather than the raw levels.
    for (std::size_t lane = 0; lane < lanes; ++lane) mix_free[lane] = levels[lane] - mix_terms[lane];

    const RelationshipSignal signal(relationships, lane_ids);
    // One calendar term is shared by every lane.
    const double calendar = joint_head_output(primary_calendar_weights, last_calendar);
    const double threshold = config.shift_zscore;
    std::vector<MarketNowcastRow> rows;
    rows.reserve(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        base::check_interrupt();
        // An empty result means the lane was never observed: the row uses the final timestamp,
        // gets Hierarchy support and no observed value, and stays NoShift unless a calibration
        // overrides it.
        const std::optional<std::size_t> latest = latest_observed_row(*this, lane);
        const bool observed = latest.has_value();
        const std::int64_t timestamp = observed ? timestamps[*latest] : timestamps.back();
        // Example: with 10 history rows and the latest observation at row 7, 7 + 1 != 10, so the
        // lane is stale.
        const bool stale = observed && *latest + 1 != primary_history.size();
        const double weekly = weekly_primary[market_weekday(timestamp)][lane];
        const double relationship_signal = signal(lane, mix_free, primary_means, timestamp);
        // Example: mean 2.0, weekday 0.1, calendar -0.05, graph_strength 0.5 and signal 0.4 give
        // 2.25.
        const double expected = primary_means[lane] + weekly + calendar + config.graph_strength * relationship_signal;
        const double residual = levels[lane] - expected;
        const double mix_free_residual = residual - mix_terms[lane];
        const double scale = std::max(primary_scales[lane], kNowcastScaleFloor);

        // The latest move: between the last two observed rows of the lane.
        double change = 0.0;
        if (observed) {
            // The post-decrement condition walks from latest - 1 down to 0 without unsigned wrap;
            // with no earlier observed row, change stays 0 and the rules cannot flag the lane.
            for (std::size_t row = *latest; row-- > 0;) {
                if (!primary_observed[row][lane]) continue;
                change = std::abs(primary_history[row][lane] - primary_history[*latest][lane]);
                break;
            }
        }
        ExpertShiftKind shift = ExpertShiftKind::NoShift;
        // The negated test also passes a NaN ratio. Example: scale 0.1 and threshold 3 with signal
        // 0.4 (4.0) and mix-free residual 0.2 (2.0), with no mix active, give Market.
        if (observed && !stale && !(change / scale < 1.0)) {
            if (std::abs(relationship_signal) / scale >= threshold && !mix_active &&
                std::abs(mix_free_residual) / scale < threshold) {
                shift = ExpertShiftKind::Market;
            } else if (std::abs(residual) / scale >= threshold || std::abs(mix_terms[lane]) / scale >= threshold) {
                shift = ExpertShiftKind::LocalOrMix;
            }
        }
        // A calibration with any centroid replaces the rule result outright, even for unobserved
        // or stale lanes.
        if (expert_shift_calibration.has_value()) {
            const EvidenceTriple point{std::abs(relationship_signal) / scale, std::abs(residual) / scale,
                                       std::abs(mix_terms[lane]) / scale};
            if (const auto calibrated = calibrated_shift(*expert_shift_calibration, point)) shift = *calibrated;
        }
        std::optional<ExpertEventLabel> label;
        // Linear search per lane; the first label matching both the lane id and the timestamp is
        // taken.
        const auto found = std::find_if(expert_labels.begin(), expert_labels.end(), [&](const ExpertEventLabel& entry) {
            return entry.lane_id == lane_ids[lane] && entry.timestamp == timestamp;
        });
        if (found != expert_labels.end()) label = *found;

        MarketNowcastRow row;
        row.lane_id = lane_ids[lane];
        row.timestamp = timestamp;
        if (observed) row.observed_primary = std::exp(levels[lane]);
        row.support = observed ? MarketSupportKind::Lane : MarketSupportKind::Hierarchy;
        row.smoothed_primary = std::exp(expected);
        row.market_component = std::exp(primary_means[lane] + weekly + calendar);
        // Left as a level difference, while the smoothed and market components are exponentiated.
        row.local_or_mix_component = residual;
        row.seasonal_component = weekly + calendar;
        row.residual_component = mix_free_residual;
        row.uncertainty = scale;
        row.shift = shift;
        row.top_relationships = relationships[lane];
        row.expert_label = std::move(label);
        // An unobserved lane contributes 0 in place of its missing value; a non-finite part
        // throws, naming the lane.
        require_finite_market_values({row.observed_primary.value_or(0.0), row.smoothed_primary, row.market_component,
                                      row.local_or_mix_component, row.seasonal_component, row.residual_component,
                                      row.uncertainty},
                                     "nowcast", row.lane_id);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Groups forecast rows by lane and week start, averaging primary and its bounds over the days
// present while summing secondary.
std::vector<MarketWeeklyRollupRow> MarketStructureForecaster::weekly_rollups(std::uint64_t horizon,
                                                                             const Rows* future_calendar) const {
    const std::vector<MarketForecastRow> forecast = predict(horizon, future_calendar);
    // (lane id, week start, forecast position): sorting keeps each group's rows in forecast order.
    std::vector<std::tuple<std::string_view, std::int64_t, std::size_t>> keys;
    keys.reserve(forecast.size());
    for (std::size_t index = 0; index < forecast.size(); ++index) {
        const std::int64_t timestamp = forecast[index].timestamp;
        std::int64_t week_start = 0;
        // Week start is the timestamp minus its weekday; the checked subtraction refuses
        // timestamps so low that it would overflow.
        if (__builtin_sub_overflow(timestamp, static_cast<std::int64_t>(market_weekday(timestamp)), &week_start)) {
            throw_invalid_frame(std::string(kForecastTimestampRange));
        }
        keys.emplace_back(forecast[index].lane_id, week_start, index);
    }
    // Tuples sort by lane id text, then week start, then position. The string_views point into
    // forecast, which outlives keys.
    std::sort(keys.begin(), keys.end());
    std::vector<MarketWeeklyRollupRow> rollups;
    for (std::size_t begin = 0; begin < keys.size();) {
        std::size_t end = begin;
        MarketWeeklyRollupRow rollup;
        rollup.lane_id = std::string(std::get<0>(keys[begin]));
        rollup.week_start_timestamp = std::get<1>(keys[begin]);
        // Consumes the run of keys sharing this lane and week; the run holds at least the first
        // key, so days is never zero.
        while (end < keys.size() && std::get<0>(keys[end]) == std::get<0>(keys[begin]) &&
               std::get<1>(keys[end]) == std::get<1>(keys[begin])) {
            const MarketForecastRow& row = forecast[std::get<2>(keys[end])];
            rollup.primary += row.primary;
            rollup.primary_lower += row.primary_lower;
            rollup.primary_upper += row.primary_upper;
            rollup.secondary += row.secondary;
            ++end;
        }
        rollup.days = end - begin;
        // Example: three days with primary 10, 12 and 14 average to 12, while secondary 1, 2 and 3
        // sum to 6.
        const auto days = static_cast<double>(rollup.days);
        rollup.primary /= days;
        rollup.primary_lower /= days;
        rollup.primary_upper /= days;
        // A week of finite values near the largest double can still sum past it.
        require_finite_market_values({rollup.primary, rollup.primary_lower, rollup.primary_upper, rollup.secondary},
                                     "forecast", rollup.lane_id);
        rollups.push_back(std::move(rollup));
        begin = end;
    }
    return rollups;
}

// Puts together lanes, a forecast over horizon, the nowcast, the flattened relationships and
// target names in one JSON object.
json::Value MarketStructureForecaster::explorer(std::uint64_t horizon) const {
    if (!is_fitted()) throw GeoStError::not_fit();
    json::Value::Array lanes;
    lanes.reserve(lane_ids.size());
    for (std::size_t lane = 0; lane < lane_ids.size(); ++lane) lanes.push_back(lane_object(*this, lane));

    std::optional<Rows> calendar;
    // With no calendar row or a zero horizon, predict is called without a future calendar.
    if (!last_calendar.empty() && horizon > 0) {
        // The forecast's own guard first: the calendar repeated over the horizon is built before it.
        if (!timestamps.empty()) check_forecast_reach(timestamps.back(), horizon, lane_ids.size());
        check_value_budget(row_list_values(horizon, last_calendar.size()), "forecast horizon");
        // Repeats the last calendar row once per forecast step, after the budget check has bounded
        // its size.
        calendar.emplace(horizon, last_calendar);
    }
    const auto forecasts = predict(horizon, calendar ? &*calendar : nullptr);
    const auto explanations = nowcast();
    json::Value::Array names;
    for (const auto& name : target_names) names.emplace_back(name);

    json::Value::Object document;
    document.emplace("lanes", json::Value(std::move(lanes)));
    document.emplace("forecasts", json::to_value(forecasts));
    document.emplace("explanations", json::to_value(explanations));
    // The relationship listing is published under the key "kernels".
    document.emplace("kernels", json::to_value(relationship_list()));
    document.emplace("target_names", json::Value(std::move(names)));
    return json::Value(std::move(document));
}

// Flattens the per-lane lists in lane order, keeping duplicates.
std::vector<MarketRelationship> MarketStructureForecaster::relationship_list() const {
    if (!is_fitted()) throw GeoStError::not_fit();
    std::vector<MarketRelationship> all;
    for (const auto& list : relationships) all.insert(all.end(), list.begin(), list.end());
    return all;
}

}  // namespace ferrolinde::geo_st
