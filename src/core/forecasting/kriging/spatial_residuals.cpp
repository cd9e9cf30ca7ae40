/*
 * Supports the spatial piecewise kriging forecaster by turning series coordinates, forecast rows
 * and per-series residual levels into kriging inputs, and by turning kriging outputs back into
 * per-series results. Observations and targets are built by exact-id coordinate lookup, and the
 * first missing coordinate or level throws invalid input. krige_residual_levels runs a
 * leave-one-out kriging per series and keeps, for each prediction, neighbour positions in the
 * caller's series list. residual_shrink_factor and spatial_interval then apply those outcomes to
 * each base interval, one horizon step at a time.
 */
#include "core/forecasting/kriging/spatial_residuals.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/point_forecast.hpp"
#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {
namespace {

// Shared by the regressor observation, regressor target and residual level builders, so all three
// report a missing coordinate with the same message.
KrigingPoint spatial_coordinate(const KrigingCoordinates& coordinates, std::string_view series_id) {
    const auto found = coordinates.find(series_id);
    if (found == coordinates.end()) {
        throw_invalid_input(fmt::format("missing spatial piecewise kriging coordinate for series {}", series_id));
    }
    return found->second;
}

// Mean of the squared deviations from the mean, over the count; 0 for no levels.
double population_variance(const SpatialSeriesMap<double>& levels) {
    if (levels.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [series_id, level] : levels) sum += level;
    const double mean = sum / static_cast<double>(levels.size());
    double squares = 0.0;
    // Worked case: levels {1, 3} give mean 2 and squares 1 + 1 = 2, so the variance is 2 / 2 = 1.
    for (const auto& [series_id, level] : levels) squares += (level - mean) * (level - mean);
    return squares / static_cast<double>(levels.size());
}

}  // namespace

// Observations follow the map's ascending id order, not the order of the coordinates.
std::vector<KrigingObservation> kriging_forecast_observations(const SpatialSeriesMap<double>& last_target_by_series,
                                                              const KrigingCoordinates& coordinates) {
    std::vector<KrigingObservation> observations;
    observations.reserve(last_target_by_series.size());
    for (const auto& [series_id, target] : last_target_by_series) {
        const auto found = coordinates.find(series_id);
        if (found == coordinates.end()) {
            throw_invalid_input(fmt::format("missing kriging coordinate for series {}", series_id));
        }
        observations.push_back({found->second.x, found->second.y, target});
    }
    return observations;
}

// Rows without the regressor are skipped, so the result can be shorter than row_indices and does
// not line up one-to-one with kriged_regressor_targets for the same indices.
std::vector<KrigingObservation> kriged_regressor_observations(std::span<const ForecastRow> rows,
                                                              std::span<const std::size_t> row_indices,
                                                              std::string_view regressor,
                                                              const KrigingCoordinates& coordinates) {
    std::vector<KrigingObservation> observations;
    for (std::size_t index : row_indices) {
        // Indices are checked before each access, so one out-of-range index ends the call.
        FL_ENSURE(index < rows.size(), "kriged regressor row index out of range");
        const ForecastRow& row = rows[index];
        const auto value = row.covariates.find(regressor);
        if (value == row.covariates.end()) continue;
        const KrigingPoint point = spatial_coordinate(coordinates, row.series_id);
        observations.push_back({point.x, point.y, value->second});
    }
    return observations;
}

// One target per listed index, including rows that lack the regressor.
std::vector<KrigingPoint> kriged_regressor_targets(std::span<const ForecastRow> rows,
                                                   std::span<const std::size_t> row_indices,
                                                   const KrigingCoordinates& coordinates) {
    std::vector<KrigingPoint> targets;
    targets.reserve(row_indices.size());
    for (std::size_t index : row_indices) {
        FL_ENSURE(index < rows.size(), "kriged regressor row index out of range");
        targets.push_back(spatial_coordinate(coordinates, rows[index].series_id));
    }
    return targets;
}

std::vector<std::pair<std::string, std::string>> cutoff_texts(const SpatialSeriesMap<ForecastTimestamp>& cutoffs) {
    std::vector<std::pair<std::string, std::string>> texts;
    texts.reserve(cutoffs.size());
    for (const auto& [series_id, timestamp] : cutoffs) {
        texts.emplace_back(series_id, format_forecast_timestamp_seconds(timestamp));
    }
    return texts;
}

// Observations follow series_ids order, and krige_residual_levels relies on that order when it
// maps held-out positions back to series ids.
std::vector<KrigingObservation> residual_level_observations(std::span<const std::string> series_ids,
                                                            const KrigingCoordinates& coordinates,
                                                            const SpatialSeriesMap<double>& levels) {
    std::vector<KrigingObservation> observations;
    observations.reserve(series_ids.size());
    for (const std::string& series_id : series_ids) {
        const KrigingPoint point = spatial_coordinate(coordinates, series_id);
        const auto level = levels.find(series_id);
        if (level == levels.end()) {
            throw_invalid_input(fmt::format("missing residual kriging level for series {}", series_id));
        }
        observations.push_back({point.x, point.y, level->second});
    }
    return observations;
}

// Worked case: with three series and entry 1 held out, held_out_positions is {0, 2}, so neighbour
// index 1 maps to full-list position 2.
std::vector<std::size_t> map_neighbor_positions(std::span<const std::size_t> neighbor_indices,
                                                std::span<const std::size_t> held_out_positions) {
    std::vector<std::size_t> positions;
    positions.reserve(neighbor_indices.size());
    for (std::size_t index : neighbor_indices) {
        FL_ENSURE(index < held_out_positions.size(), "kriging neighbour index out of range");
        positions.push_back(held_out_positions[index]);
    }
    return positions;
}

SpatialSeriesMap<std::vector<std::pair<std::string, std::vector<double>>>> future_regressor_paths(
    const SpatialSeriesMap<SpatialSeriesMap<double>>& latest_values, std::uint64_t horizon) {
    std::size_t path_count = 0;
    for (const auto& [series_id, values] : latest_values) path_count += values.size();
    // Called with the total number of paths, the horizon and the element size before any path is
    // allocated; its return value is not used.
    forecast_row_count(path_count, horizon, sizeof(double));
    SpatialSeriesMap<std::vector<std::pair<std::string, std::vector<double>>>> paths;
    for (const auto& [series_id, values] : latest_values) {
        // operator[] creates the series entry even when it has no regressors, so every series in
        // latest_values appears with a possibly empty list.
        auto& series_paths = paths[series_id];
        for (const auto& [name, value] : values) {
            try {
                series_paths.emplace_back(name, std::vector<double>(static_cast<std::size_t>(horizon), value));
            } catch (const std::bad_alloc&) {
                throw_invalid_input(std::string(kHorizonTooLarge));
            }
        }
    }
    return paths;
}

SpatialSeriesMap<ResidualKrigingOutcome> krige_residual_levels(std::span<const std::string> series_ids,
                                                              const KrigingCoordinates& coordinates,
                                                              const SpatialSeriesMap<double>& levels,
                                                              const OrdinaryKrigingConfig& config,
                                                              std::string_view backend, bool allow_neighbor_fallback) {
    const std::vector<KrigingObservation> observations = residual_level_observations(series_ids, coordinates, levels);
    // Each held-out series needs at least one other series to krige from.
    if (observations.size() < 2) {
        throw_invalid_input("residual kriging requires at least two spatial series so each target can be held out");
    }
    SpatialSeriesMap<ResidualKrigingOutcome> outcomes;
    // Leave-one-out loop: n series cost n kriging calls, each using n − 1 observations.
    for (std::size_t held_out = 0; held_out < observations.size(); ++held_out) {
        // Checked once per held-out series, so a long loop can be interrupted between kriging
        // calls.
        base::check_interrupt();
        std::vector<KrigingObservation> others;
        std::vector<std::size_t> positions;
        others.reserve(observations.size() - 1);
        positions.reserve(observations.size() - 1);
        for (std::size_t index = 0; index < observations.size(); ++index) {
            if (index == held_out) continue;
            others.push_back(observations[index]);
            positions.push_back(index);
        }
        const KrigingPoint target{observations[held_out].x, observations[held_out].y};
        KrigingOutcome<std::vector<KrigingPrediction>> kriged =
            try_ordinary_kriging_predict_many(others, std::span<const KrigingPoint>(&target, 1), config, backend);
        ResidualKrigingOutcome outcome;
        // Only a neighbour shortfall can take the fallback; any other kriging failure is left to
        // the kriging call itself.
        if (auto* shortfall = std::get_if<KrigingNeighborShortfall>(&kriged)) {
            if (!allow_neighbor_fallback) throw_invalid_input(shortfall->message);
            // The fallback variance is taken over all levels, including the held-out series' own
            // level.
            outcome.prediction = KrigingPrediction{target.x, target.y, 0.0, population_variance(levels), {}, {}};
            outcome.fallback = true;
        } else {
            // The single-target call returns one prediction, and its neighbour indices refer to
            // `others` until they are remapped through `positions`.
            outcome.prediction = std::move(std::get<std::vector<KrigingPrediction>>(kriged).front());
            outcome.prediction.neighbor_indices = map_neighbor_positions(outcome.prediction.neighbor_indices, positions);
        }
        // Keyed by id, so if series_ids repeats an id, the later outcome overwrites the earlier
        // one.
        outcomes.insert_or_assign(series_ids[held_out], std::move(outcome));
    }
    return outcomes;
}

// Worked case: shrinkage 0.5 at step 4 gives exponent 3. Bit 1 sets result to 0.5 and squares base
// to 0.25, then the next bit gives 0.125 = 0.5³. Steps 0 and 1 both give 1.
double residual_shrink_factor(double residual_shrinkage, std::uint64_t step) {
    double result = 1.0;
    double base = residual_shrinkage;
    for (std::uint64_t exponent = step > 0 ? step - 1 : 0; exponent > 0; exponent >>= 1) {
        if (exponent & 1) result *= base;
        base *= base;
    }
    return result;
}

ForecastIntervalPrediction spatial_interval(const ForecastIntervalPrediction& base,
                                            const std::map<RecordKey, double>& base_means,
                                            const SpatialSeriesMap<ResidualKrigingOutcome>& outcomes,
                                            double residual_shrinkage, const PiecewiseLinearSeasonalConfig& config) {
    const RecordKey key = prediction_record_key(base.series_id, base.timestamp, base.horizon);
    const auto found = base_means.find(key);
    if (found == base_means.end()) {
        throw_invalid_input(fmt::format("missing base prediction for spatial interval {}", record_key_text(key)));
    }
    const double mean = found->second;
    // Under logistic growth the base interval is built around the fitting-scale mean while the mean
    // carries trend multipliers and residual shocks, so it can fall outside; the interval is then
    // stretched to reach it rather than refused.
    const double lower_bound = std::fmin(base.lower, mean);
    const double upper_bound = std::fmax(base.upper, mean);
    // The shrink depends on the interval's horizon, so step 1 carries the full correction and
    // later steps decay geometrically.
    const double shrink = residual_shrink_factor(residual_shrinkage, base.horizon);
    double correction = 0.0;
    double spread = 0.0;
    // A series without an outcome gets zero correction and zero spread, so it keeps the stretched
    // base interval around its mean.
    if (const auto outcome = outcomes.find(base.series_id); outcome != outcomes.end()) {
        correction = shrink * outcome->second.prediction.mean;
        // The spread is the kriging standard deviation times the two-sided normal quantile. For
        // level 0.9 that quantile is inverse_normal_cdf(0.95) ≈ 1.645.
        spread = shrink * (std::sqrt(outcome->second.prediction.variance) * inverse_normal_cdf((base.level + 1.0) * 0.5));
    }
    const GrowthBounds bounds = future_growth_bounds(base.series_id, base.horizon, config);
    const bool logistic = config.growth == PiecewiseLinearGrowth::Logistic;
    double centre = mean + correction;
    // The shifted centre is clamped first so the half-widths start from a value inside the growth
    // bounds.
    if (logistic) centre = std::fmin(std::fmax(centre, bounds.floor), logistic_cap(bounds));
    // Half-widths add in quadrature. A base half-width of 3 and a spread of 4 give 5 on that side.
    double lower = centre - std::hypot(mean - lower_bound, spread);
    double upper = centre + std::hypot(upper_bound - mean, spread);
    if (logistic) {
        // Clamping happens again after widening, because the added spread can push either end past
        // the floor or the cap.
        lower = std::fmax(lower, bounds.floor);
        upper = std::fmin(upper, logistic_cap(bounds));
    }
    return ForecastIntervalPrediction{base.series_id, base.timestamp, base.horizon, std::string(kSpatialPiecewiseModelKey),
                                      base.level, lower, upper};
}

}  // namespace ferrolinde::core
