#pragma once

#include <vector>

#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_relationships.hpp"

namespace ferrolinde::geo_st {

// The panel on the model's scales, [time][lane]: ln(primary) with 0.0 where not observed (P), the
// observation flags (O) and ln(1 + secondary) (S).
struct MarketWorkingArrays {
    Rows primary;
    ObservedRows observed;
    Rows secondary;
};

MarketWorkingArrays market_working_arrays(const MarketPanelFrame& frame);

// Every per-lane statistic the fit computes itself, before the learned parts.
struct LaneStatistics {
    std::vector<double> primary_means;
    std::vector<double> secondary_means;
    Rows residuals;  // R: P − primary mean where observed, 0.0 elsewhere
    std::vector<double> primary_scales;
    std::vector<double> primary_interval_radii;
    std::vector<double> secondary_scales;
    Rows weekly_primary;
    Rows weekly_secondary;
    std::vector<double> primary_calendar_weights;
    std::vector<double> secondary_calendar_weights;
    std::vector<double> mix_coefficients;
    std::vector<double> cross_target_couplings;
};

// Levels with hierarchy partial pooling (eight pseudo-observations at the first listed group's
// mean), scales, interval radii, weekly profiles, calendar effects, mix coefficients and
// cross-target couplings. InvalidFrame "lane '{}' has no observed primary values in any supplied
// hierarchy group" / "lane '{}' has no hierarchy observations for uncertainty".
LaneStatistics market_lane_statistics(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays);

}  // namespace ferrolinde::geo_st
