/*
 * Shared fixtures for the market forecaster tests. five_lane_frame builds a small deterministic
 * five-lane panel, quick_config shrinks training so fits stay short, and fitted creates a
 * forecaster from a config and fits it on a frame. Every function is inline, so each test file
 * that includes the header gets the same panel.
 */
#pragma once

// Panels shared by the market forecaster tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/market/market_panel_frame.hpp"

namespace market_test {

namespace geo_st = ferrolinde::geo_st;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Five lanes over `rows` days (timestamps from `first_day`): A→B, its reverse B→A, A→C (shared
// origin with A→B), D→B (shared destination) and an isolated X→Y. Smooth deterministic series
// with a weekly swing and a few missing primaries; one calendar column (weekend flag).
inline geo_st::MarketPanelFrame five_lane_frame(std::size_t rows = 28, std::int64_t first_day = 0,
                                                std::uint64_t horizon = 2) {
    geo_st::MarketPanelFrame frame;
    frame.lane_ids = {"A-B", "B-A", "A-C", "D-B", "X-Y"};
    frame.origin_ids = {"A", "B", "A", "D", "X"};
    frame.destination_ids = {"B", "A", "C", "B", "Y"};
    frame.coordinates = {{0.0, 0.0, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 5.0, 5.0},
                         {10.0, 10.0, 1.0, 0.0}, {50.0, 50.0, 60.0, 60.0}};
    frame.target_names = {"price", "volume"};
    frame.hierarchy_groups = {{"west"}, {"west"}, {"west", "all"}, {"all"}, {}};
    // Each row is one day, stamped first_day + row.
    for (std::size_t row = 0; row < rows; ++row) {
        const std::int64_t day = first_day + static_cast<std::int64_t>(row);
        frame.timestamps.push_back(day);
        const double t = static_cast<double>(row);
        std::vector<double> primary(5);
        std::vector<double> secondary(5);
        for (std::size_t lane = 0; lane < 5; ++lane) {
            const double l = static_cast<double>(lane);
            // The exponent lies between about 3.92 and 4.48, so prices run from roughly 50 to 88
            // and stay positive.
            primary[lane] = std::exp(4.0 + 0.1 * l + 0.05 * std::sin(0.9 * t + l) + 0.03 * std::cos(2.1 * t * (l + 1)));
            secondary[lane] = 10.0 + l + 2.0 * std::sin(0.5 * t + 0.3 * l);
        }
        // Lane 2 (A→C) is missing on rows 3, 8, 13 and so on; lane 3 (D→B) is missing on rows 4,
        // 11, 18 and 25.
        if (row % 5 == 3) primary[2] = kNaN;
        if (row % 7 == 4) primary[3] = kNaN;
        frame.primary.push_back(primary);
        frame.secondary.push_back(secondary);
        const std::size_t weekday = geo_st::market_weekday(day);
        // A weekday index of 5 or more gives a flag of 1.0, and any other gives 0.0.
        frame.calendar.push_back({weekday >= 5 ? 1.0 : 0.0});
    }
    frame.horizon = horizon;
    frame.frequency = "daily";
    return frame;
}

inline geo_st::MarketStructureConfig quick_config() {
    geo_st::MarketStructureConfig config;
    // Few epochs, a hidden size of 4 and no interval calibration keep each fit quick.
    config.neural_epochs = 3;
    config.neural_hidden_dim = 4;
    config.head_epochs = 5;
    config.calibrate_intervals = false;
    return config;
}

inline geo_st::MarketStructureForecaster fitted(const geo_st::MarketPanelFrame& frame,
                                                geo_st::MarketStructureConfig config = quick_config()) {
    // The config is moved into create, and the model is fitted on the frame before it is returned.
    auto model = geo_st::MarketStructureForecaster::create(std::move(config));
    model.fit(frame);
    return model;
}

}  // namespace market_test
