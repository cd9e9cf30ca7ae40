#pragma once

// The result rows of the market forecaster's views.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geo_st/market/market_records.hpp"

namespace ferrolinde::geo_st {

// One forecast value of one lane at one step.
struct MarketForecastRow {
    std::string lane_id;
    std::int64_t timestamp = 0;  // forecast origin + step
    std::uint64_t horizon = 0;   // the step, from 1
    double primary = 0.0;
    double primary_lower = 0.0;
    double primary_upper = 0.0;
    double secondary = 0.0;  // never negative

    bool operator==(const MarketForecastRow&) const = default;
};

// Where a nowcast row's level comes from.
enum class MarketSupportKind : std::uint8_t { Lane, Hierarchy };

// The decomposition of a lane's latest observed primary value.
struct MarketNowcastRow {
    std::string lane_id;
    std::int64_t timestamp = 0;
    std::optional<double> observed_primary;
    MarketSupportKind support = MarketSupportKind::Lane;
    double smoothed_primary = 0.0;
    double market_component = 0.0;
    double local_or_mix_component = 0.0;
    double seasonal_component = 0.0;
    double residual_component = 0.0;
    double uncertainty = 0.0;
    std::optional<ExpertShiftKind> shift;
    std::vector<MarketRelationship> top_relationships;
    std::optional<ExpertEventLabel> expert_label;

    bool operator==(const MarketNowcastRow&) const = default;
};

// A forecast aggregated per lane and week (week start a multiple of 7).
struct MarketWeeklyRollupRow {
    std::string lane_id;
    std::int64_t week_start_timestamp = 0;
    std::uint64_t days = 0;
    double primary = 0.0;        // mean
    double primary_lower = 0.0;  // mean
    double primary_upper = 0.0;  // mean
    double secondary = 0.0;      // sum

    bool operator==(const MarketWeeklyRollupRow&) const = default;
};

}  // namespace ferrolinde::geo_st
