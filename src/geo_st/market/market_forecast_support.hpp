#pragma once

// Pieces the forecast shares with the nowcast, the rollups and the explorer.

#include <cstddef>
#include <cstdint>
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

// Refuses a forecast whose rows would exceed the memory budget ("forecast horizon is too large")
// or whose last timestamp would leave the 64-bit time index.
void check_forecast_reach(std::int64_t origin, std::uint64_t horizon, std::size_t lanes);

}  // namespace ferrolinde::geo_st
