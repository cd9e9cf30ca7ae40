/*
 * Checks a market panel before any fit uses it. create takes the frame by value, runs validate and
 * returns it; validate raises InvalidFrame with the message of the first rule that fails. The
 * checks run in an order that later ones rely on. Counts and shapes are checked before any cell is
 * indexed, and increasing timestamps before labels are found by binary search. The lane-id set
 * built early is reused for the priors and labels.
 */
#include "geo_st/market/market_panel_frame.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

// Negative zero counts as zero, so it passes.
bool nonnegative_finite(double value) { return value >= 0.0 && std::isfinite(value); }

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

void check_primary_and_secondary(const MarketPanelFrame& frame) {
    const std::size_t lanes = frame.lane_ids.size();
    for (std::size_t row = 0; row < frame.timestamps.size(); ++row) {
        const auto& primary = frame.primary[row];
        const auto& secondary = frame.secondary[row];
        const bool shaped = primary.size() == lanes && secondary.size() == lanes;
        // NaN is the only missing marker allowed, and only in the primary; secondary cells must be
        // finite and at least zero.
        const bool valid =
            shaped &&
            std::all_of(primary.begin(), primary.end(), [](double v) { return std::isnan(v) || positive_finite(v); }) &&
            std::all_of(secondary.begin(), secondary.end(), nonnegative_finite);
        if (!valid) {
            throw_invalid_frame(
                "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]");
        }
    }
}

void check_pooling_support(const MarketPanelFrame& frame) {
    for (std::size_t lane = 0; lane < frame.lane_ids.size(); ++lane) {
        const bool observed = std::any_of(frame.primary.begin(), frame.primary.end(),
                                          [lane](const std::vector<double>& row) { return !std::isnan(row[lane]); });
        // A lane with no observation must list some group. market_lane_statistics still rejects it
        // later if none of those groups has an observed value.
        if (!observed && frame.hierarchy_groups[lane].empty()) {
            throw_invalid_frame(fmt::format(
                "lane '{}' has no observed primary values and no hierarchy group for partial pooling",
                frame.lane_ids[lane]));
        }
    }
}

void check_mix(const MarketMix& mix, std::size_t rows, std::size_t lanes) {
    const bool shaped = mix.size() == rows && std::all_of(mix.begin(), mix.end(), [lanes](const auto& row) {
                            return row.size() == lanes;
                        });
    if (!shaped) throw_invalid_frame("mix must have shape [time, lane, feature]");
    // The earlier lane and horizon checks ensure at least two rows and one lane, so the first cell
    // exists. Its feature count becomes the width every cell must match.
    const std::size_t features = mix.front().front().size();
    const bool valid = features >= 1 && std::all_of(mix.begin(), mix.end(), [features](const auto& row) {
                           return std::all_of(row.begin(), row.end(), [features](const std::vector<double>& entry) {
                               return entry.size() == features && all_finite(entry);
                           });
                       });
    if (!valid) throw_invalid_frame("mix features must be nonempty, finite, and rectangular");
}

}  // namespace

// The frame is validated in place and returned, so an invalid frame never leaves create.
MarketPanelFrame MarketPanelFrame::create(MarketPanelFrame values) {
    values.validate();
    return values;
}

void MarketPanelFrame::validate() const {
    const std::size_t lanes = lane_ids.size();
    const std::size_t rows = timestamps.size();
    // With a horizon of 3 the frame needs at least four timestamps.
    if (lanes == 0 || horizon == 0 || horizon >= rows) {
        throw_invalid_frame("market frame requires lanes and more rows than a positive horizon");
    }
    // A repeated lane id would make every lookup by id (relationships, priors, labels, nowcast
    // labels) silently pick one of the lanes.
    std::unordered_set<std::string_view> known_lanes(lane_ids.begin(), lane_ids.end());
    if (known_lanes.size() != lanes) throw_invalid_frame("lane ids must be unique");
    if (target_names.size() != 2 || target_names[0].empty() || target_names[1].empty() ||
        target_names[0] == target_names[1]) {
        throw_invalid_frame("market frame requires two distinct nonempty target names");
    }
    if (primary.size() != rows || secondary.size() != rows || calendar.size() != rows || origin_ids.size() != lanes ||
        destination_ids.size() != lanes || hierarchy_groups.size() != lanes || coordinates.size() != lanes) {
        throw_invalid_frame("market frame dimensions do not agree");
    }
    // greater_equal finds the first pair that fails to rise, so a repeat such as 1, 2, 2 is
    // rejected as well as a drop.
    if (std::adjacent_find(timestamps.begin(), timestamps.end(), std::greater_equal<>()) != timestamps.end()) {
        throw_invalid_frame("market timestamps must be strictly increasing");
    }
    const std::size_t width = calendar_width();
    if (!std::all_of(calendar.begin(), calendar.end(),
                     [width](const std::vector<double>& row) { return row.size() == width && all_finite(row); })) {
        throw_invalid_frame("calendar features must be finite and rectangular");
    }
    check_primary_and_secondary(*this);
    check_pooling_support(*this);
    // Only finiteness is checked here; the count of coordinate entries was checked with the other
    // dimensions.
    for (const auto& lane : coordinates) {
        if (!std::all_of(lane.begin(), lane.end(), [](double value) { return std::isfinite(value); })) {
            throw_invalid_frame("lane coordinates must be finite");
        }
    }
    if (mix.has_value()) check_mix(*mix, rows, lanes);
    for (const auto& prior : expert_priors) {
        // A zero weight is accepted, but the version must be nonempty.
        if (!known_lanes.contains(prior.source_lane_id) || !known_lanes.contains(prior.target_lane_id) ||
            !nonnegative_finite(prior.weight) || prior.version.empty()) {
            throw_invalid_frame("expert priors must reference known lanes with a nonnegative finite weight and version");
        }
    }
    for (const auto& label : expert_labels) {
        // binary_search depends on the increasing-timestamp check above, and a label must match an
        // existing timestamp exactly.
        if (!known_lanes.contains(label.lane_id) ||
            !std::binary_search(timestamps.begin(), timestamps.end(), label.timestamp) || label.version.empty()) {
            throw_invalid_frame("expert labels must reference a known lane, observed timestamp, and version");
        }
    }
}

}  // namespace ferrolinde::geo_st
