#pragma once

// The per-series and per-row pieces the two kriging forecasters apply around the kriging
// operations: kriging observations and targets built from the series' coordinates, the cutoff
// texts, the kriging of each series' residual level from the other series' levels (with its
// neighbour fallback), the future paths of kriged regressors, and the spatial prediction interval.
// Coordinates are looked up by exact series id; the first failing series or row ends an operation.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/kriging/kriging_forecaster.hpp"
#include "core/forecasting/kriging/system.hpp"
#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/prediction.hpp"
#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

template <class T>
using SpatialSeriesMap = std::map<std::string, T, std::less<>>;

// One observation (x, y, last target) per series in map order; "missing kriging coordinate for
// series {}".
std::vector<KrigingObservation> kriging_forecast_observations(const SpatialSeriesMap<double>& last_target_by_series,
                                                              const KrigingCoordinates& coordinates);

// The rows at `row_indices` that carry `regressor`, as (x, y of the row's series, the value), in
// the listed order; "missing spatial piecewise kriging coordinate for series {}".
std::vector<KrigingObservation> kriged_regressor_observations(std::span<const ForecastRow> rows,
                                                              std::span<const std::size_t> row_indices,
                                                              std::string_view regressor,
                                                              const KrigingCoordinates& coordinates);

// The coordinates of every listed row's series, in the listed order.
std::vector<KrigingPoint> kriged_regressor_targets(std::span<const ForecastRow> rows,
                                                   std::span<const std::size_t> row_indices,
                                                   const KrigingCoordinates& coordinates);

// (series id, "%Y-%m-%dT%H:%M:%S") per entry, in id order.
std::vector<std::pair<std::string, std::string>> cutoff_texts(const SpatialSeriesMap<ForecastTimestamp>& cutoffs);

// One observation (x, y, level) per listed series: the coordinate first ("missing spatial piecewise
// kriging coordinate for series {}"), then the level ("missing residual kriging level for series {}").
std::vector<KrigingObservation> residual_level_observations(std::span<const std::string> series_ids,
                                                            const KrigingCoordinates& coordinates,
                                                            const SpatialSeriesMap<double>& levels);

// The full-list position of each neighbour of a prediction made from a held-out list, given the
// full-list position of every entry of that list.
std::vector<std::size_t> map_neighbor_positions(std::span<const std::size_t> neighbor_indices,
                                                std::span<const std::size_t> held_out_positions);

// Per series (ascending), per regressor name (ascending), the value repeated `horizon` times.
SpatialSeriesMap<std::vector<std::pair<std::string, std::vector<double>>>> future_regressor_paths(
    const SpatialSeriesMap<SpatialSeriesMap<double>>& latest_values, std::uint64_t horizon);

// The kriged residual level of one series: the prediction from the other series' levels, or with
// `fallback` set: mean 0, the population variance of all levels, no weights or neighbours.
struct ResidualKrigingOutcome {
    KrigingPrediction prediction;
    bool fallback = false;
};

// Kriges every listed series' level from the others' (leave one out). Fewer than two series fail
// with "residual kriging requires at least two spatial series so each target can be held out".
// When a series has too few neighbours and `allow_neighbor_fallback` is set it gets the fallback
// outcome; any other failure ends the call.
SpatialSeriesMap<ResidualKrigingOutcome> krige_residual_levels(std::span<const std::string> series_ids,
                                                              const KrigingCoordinates& coordinates,
                                                              const SpatialSeriesMap<double>& levels,
                                                              const OrdinaryKrigingConfig& config,
                                                              std::string_view backend, bool allow_neighbor_fallback);

// residual_shrinkage^(step − 1) by repeated squaring (0^0 = 1).
double residual_shrink_factor(double residual_shrinkage, std::uint64_t step);

// The spatial interval of one base interval: centred on the base mean plus the shrunk kriged
// correction, each half widened in quadrature by the shrunk kriging spread at the interval's level,
// kept inside floor and cap under logistic growth, and relabelled "spatial_piecewise_kriging".
// "missing base prediction for spatial interval {}" when `base_means` has no mean for its key. A
// base interval that does not contain its mean (possible under logistic growth) is first widened
// to [min(lower, mean), max(upper, mean)].
ForecastIntervalPrediction spatial_interval(const ForecastIntervalPrediction& base,
                                            const std::map<RecordKey, double>& base_means,
                                            const SpatialSeriesMap<ResidualKrigingOutcome>& outcomes,
                                            double residual_shrinkage, const PiecewiseLinearSeasonalConfig& config);

inline constexpr std::string_view kSpatialPiecewiseModelKey = "spatial_piecewise_kriging";

}  // namespace ferrolinde::core
