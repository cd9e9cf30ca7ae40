#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geo_core/lane_coordinates.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/market/market_records.hpp"

namespace ferrolinde::geo_st {

// Mix features by [time][lane][feature].
using MarketMix = std::vector<std::vector<std::vector<double>>>;

// The training panel of the market structure forecaster: L origin-destination lanes observed at T
// common, strictly increasing integer timestamps (day numbers: the weekday is the timestamp modulo
// 7). Built once and validated; the forecaster never keeps a reference to it.
struct MarketPanelFrame {
    std::vector<std::string> lane_ids;            // L ≥ 1, unique
    std::vector<std::int64_t> timestamps;         // T
    std::vector<std::string> target_names;        // primary, secondary
    Rows primary;                                 // [time][lane]: positive and finite, or NaN
    Rows secondary;                               // [time][lane]: finite and ≥ 0
    std::vector<std::string> origin_ids;          // L
    std::vector<std::string> destination_ids;     // L
    std::vector<geo_core::LaneCoordinateRow> coordinates;  // L
    Rows calendar;                                // [time][feature], C ≥ 0 columns
    std::vector<std::vector<std::string>> hierarchy_groups;  // L lists, in priority order
    std::optional<MarketMix> mix;                 // the forecaster reads the first feature only
    std::vector<ExpertRelationshipPrior> expert_priors;
    std::vector<ExpertEventLabel> expert_labels;
    std::uint64_t horizon = 1;                    // 1 ≤ horizon < T
    std::string frequency;                        // kept, never interpreted

    // Validates the values and returns them as a frame (InvalidFrame with the first failed check).
    static MarketPanelFrame create(MarketPanelFrame values);

    // The checks, in order; InvalidFrame carrying the message of the first that fails.
    void validate() const;

    // The calendar width: the length of the first calendar row, 0 without rows.
    std::size_t calendar_width() const noexcept { return calendar.empty() ? 0 : calendar.front().size(); }
};

}  // namespace ferrolinde::geo_st
