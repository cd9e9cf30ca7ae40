#pragma once

// Row conversions of the piecewise class's structured options: lists of Python values already
// extracted into native tuples become the model's own records, one row at a time in list order,
// the first failing row ending the conversion with its error (no Python object is touched).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/piecewise/config.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::forecasting {

// (name, timestamp text, lower window or None, upper window or None).
using PiecewiseEventRow =
    std::tuple<std::string, std::string, std::optional<std::int32_t>, std::optional<std::int32_t>>;
// (name, period_days, fourier_order, mode text or None, condition_name or None, l2 or None).
using PiecewiseSeasonalityRow = std::tuple<std::string, double, std::uint64_t, std::optional<std::string>,
                                           std::optional<std::string>, std::optional<double>>;

// Each text through the forecast timestamp parser (its CoreError leaves as "invalid input: ...").
std::vector<core::ForecastTimestamp> piecewise_timestamps(const std::vector<std::string>& texts);

// The timestamp parsed, an absent window taken as 0.
std::vector<core::PiecewiseLinearEvent> piecewise_events(std::vector<PiecewiseEventRow> rows);

// The mode text parsed as a component mode (an absent mode stays absent).
std::vector<core::PiecewiseLinearSeasonality> piecewise_seasonalities(std::vector<PiecewiseSeasonalityRow> rows);

// (series id, own copy of the timestamps) for every id, in order.
std::vector<std::pair<std::string, std::vector<core::ForecastTimestamp>>> series_timestamp_copies(
    const std::vector<std::string>& series_ids, const std::vector<core::ForecastTimestamp>& timestamps);

// A converted dict as the model's name map.
template <class Map>
auto name_map(Map map) {
    return core::PiecewiseNameMap<typename Map::mapped_type>(std::make_move_iterator(map.begin()),
                                                              std::make_move_iterator(map.end()));
}

// dict of str to a sequence of floats (future regressor values by step); dict of int to float
// (trend multipliers by step); and their per-series dicts.
core::PiecewiseFutureRegressors to_future_table(kit::Borrowed object);
core::PiecewiseStepMultipliers to_step_map(kit::Borrowed object);
core::PiecewiseNameMap<core::PiecewiseFutureRegressors> to_series_future_tables(kit::Borrowed object);
core::PiecewiseNameMap<core::PiecewiseStepMultipliers> to_series_step_maps(kit::Borrowed object);

// Integers that must fit 32 or 8 signed bits (OverflowError otherwise).
std::int32_t to_i32(kit::Borrowed object);
std::int8_t to_i8(kit::Borrowed object);

// The tuple converters of the two row kinds: a real tuple of exactly 4 or 6 items.
PiecewiseEventRow to_event_row(kit::Borrowed object);
PiecewiseSeasonalityRow to_seasonality_row(kit::Borrowed object);

}  // namespace ferrolinde::py::forecasting
