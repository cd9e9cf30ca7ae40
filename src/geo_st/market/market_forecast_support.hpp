#pragma once

// Pieces the forecast shares with the nowcast, the rollups and the explorer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_st {

struct MarketStructureForecaster;

inline constexpr std::string_view kForecastTimestampRange = "forecast timestamps exceed the 64-bit time index";

// The lane's latest row whose primary was observed, searched from the last row back.
std::optional<std::size_t> latest_observed_row(const MarketStructureForecaster& model, std::size_t lane);

// Each lane's latest observed log primary, or its mean when it has none.
std::vector<double> market_primary_start_levels(const MarketStructureForecaster& model);

// InvalidFrame "market {view} produced a non-finite value for lane '{lane_id}'" when one of the
// values is not finite: a diverged fit, or a stored model whose values are out of the range a fit
// gives, would otherwise hand back infinities (or NaN, written as null).
void require_finite_market_values(std::initializer_list<double> values, std::string_view view, std::string_view lane_id);

// Refuses a forecast whose rows would exceed the memory budget ("forecast horizon is too large")
// or whose last timestamp would leave the 64-bit time index.
void check_forecast_reach(std::int64_t origin, std::uint64_t horizon, std::size_t lanes);

}  // namespace ferrolinde::geo_st
