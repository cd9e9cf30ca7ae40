// The checks a market model read from JSON passes before it can be used. A text the writer made
// from a fit always passes; a hand-edited one whose lists disagree with the lanes, the rows or the
// configuration is refused here instead of failing (or reading out of bounds) in a later view.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/model_state_checks.hpp"

namespace ferrolinde::geo_st {

namespace {

// A fit floors every scale and radius at 1e-6.
constexpr double kScaleFloor = 1e-6;

// The negated condition also rejects NaN, which fails every comparison.
void scales(const StateCheck& check, std::span<const double> values, std::size_t lanes, std::string_view name) {
    if (values.size() != lanes) check.fail(fmt::format("{} must hold one value per lane", name));
    for (const double value : values) {
        if (!(std::isfinite(value) && value >= kScaleFloor)) {
            check.fail(fmt::format("{} must be finite and at least 1e-6", name));
        }
    }
}

// Finite values within [-bound, bound], the range a fit clamps them to.
void bounded(const StateCheck& check, std::span<const double> values, double bound, std::string_view name) {
    // No length check here; the callers check the sizes separately.
    for (const double value : values) {
        if (!(std::isfinite(value) && std::abs(value) <= bound)) {
            check.fail(fmt::format("{} must be finite and within [-{}, {}]", name, bound, bound));
        }
    }
}

// Lane-indexed values need only be finite, with no lower bound.
void lane_values(const StateCheck& check, std::span<const double> values, std::size_t lanes, std::string_view name) {
    if (values.size() != lanes) check.fail(fmt::format("{} must hold one value per lane", name));
    check.finite(values, name);
}

// `lanes` holds views of the model's lane ids, so membership tests need no copies.
void check_relationships(const StateCheck& check, const MarketStructureForecaster& model,
                         const std::unordered_set<std::string_view>& lanes) {
    if (model.relationships.size() != model.lane_ids.size()) check.fail("relationships must hold one list per lane");
    for (std::size_t lane = 0; lane < model.lane_ids.size(); ++lane) {
        for (const auto& relationship : model.relationships[lane]) {
            if (relationship.source_lane_id != model.lane_ids[lane]) {
                check.fail(fmt::format("relationships of lane '{}' must start from it", model.lane_ids[lane]));
            }
            // A target must be a known lane and never the list's own lane.
            if (!lanes.contains(relationship.target_lane_id) || relationship.target_lane_id == model.lane_ids[lane]) {
                check.fail(fmt::format("relationship target '{}' must be another lane", relationship.target_lane_id));
            }
            // A weight is the relationship's share of its list's score; the weekday weights of a
            // fit are seven values in [0.25, 1] (a shorter list would silently weigh the missing
            // weekdays by 1).
            if (!(std::isfinite(relationship.weight) && relationship.weight > 0.0 && relationship.weight <= 1.0)) {
                check.fail("relationship weights must be finite and in (0, 1]");
            }
            // A fit writes exactly seven weekday weights, and each must lie in [0.25, 1].
            if (relationship.periodic_weights.size() != 7 ||
                !std::all_of(relationship.periodic_weights.begin(), relationship.periodic_weights.end(),
                             [](double value) { return value >= 0.25 && value <= 1.0; })) {
                check.fail("relationship periodic_weights must hold 7 values in [0.25, 1]");
            }
        }
    }
}

// Heads are optional; when present every weight row must match the feature row width.
void check_heads(const StateCheck& check, const MarketStructureForecaster& model, std::size_t embedding_width) {
    if (!model.joint_heads.has_value()) return;
    const JointMarketHeads& heads = *model.joint_heads;
    // The width is 6 plus calendar_width plus the embedding width; calendar width 3 with
    // embeddings of width 8 gives 17.
    const std::uint64_t width = 6 + model.calendar_width + embedding_width;
    const std::uint64_t levels = model.config.quantile_levels.size();
    const auto head = [&](const std::vector<double>& weights, std::string_view name) {
        if (weights.size() != width) check.fail(fmt::format("joint_heads {} must hold {} weights", name, width));
        check.finite(weights, "joint_heads");
    };
    head(heads.primary_huber, "primary_huber");
    head(heads.secondary_huber, "secondary_huber");
    // The quantile head counts are compared with the configured levels before each row is checked.
    if (heads.primary_quantiles.size() != levels || heads.secondary_quantiles.size() != levels) {
        check.fail("joint_heads must hold one quantile head per quantile level");
    }
    for (const auto& weights : heads.primary_quantiles) head(weights, "primary_quantiles");
    for (const auto& weights : heads.secondary_quantiles) head(weights, "secondary_quantiles");
}

// Returns the width of the first row, or 0 with no embeddings, so the heads are then sized without
// embedding features.
std::size_t check_embeddings(const StateCheck& check, const EmbeddingRows& embeddings, std::size_t lanes) {
    if (embeddings.empty()) return 0;
    const std::size_t width = embeddings.front().size();
    if (embeddings.size() != lanes ||
        std::any_of(embeddings.begin(), embeddings.end(), [width](const auto& row) { return row.size() != width; })) {
        check.fail("neural_embeddings must hold one row per lane, all of one width");
    }
    for (const auto& row : embeddings) {
        // Every float must be finite, since cosine sums over NaN or infinity give no usable
        // similarity.
        if (!std::all_of(row.begin(), row.end(), [](float value) { return std::isfinite(value); })) {
            check.fail("neural_embeddings must be finite");
        }
    }
    return width;
}

}  // namespace

// The configuration and backend are checked for every model; an unfitted one stops there, since
// its fitted lists carry nothing to check.
void MarketStructureForecaster::check_state() const {
    const StateCheck check("market structure forecaster");
    check.run([this] { config.check_rules(); });
    if (!accelerator::is_known_backend_name(config.backend)) check.fail("backend must name a compute backend");
    if (!is_fitted()) return;

    const std::size_t lanes = lane_ids.size();
    // A set smaller than the lane count means a repeated id.
    const std::unordered_set<std::string_view> known(lane_ids.begin(), lane_ids.end());
    if (known.size() != lanes) check.fail("lane_ids must be unique");
    // These lists may be shorter than the lanes but never longer.
    if (origin_ids.size() > lanes || destination_ids.size() > lanes || coordinates.size() > lanes) {
        check.fail("origin_ids, destination_ids and coordinates must hold at most one entry per lane");
    }
    for (const auto& row : coordinates) check.finite(row, "coordinates");
    if (hierarchy_groups.size() != lanes) check.fail("hierarchy_groups must hold one list per lane");
    if (timestamps.empty()) check.fail("timestamps must not be empty");
    // Finds the first pair whose earlier value is at least the later; 3, 5, 5 fails at the two 5s.
    if (std::adjacent_find(timestamps.begin(), timestamps.end(), std::greater_equal<>()) != timestamps.end()) {
        check.fail("timestamps must be strictly increasing");
    }
    if (target_names.size() != 2) check.fail("target_names must hold the primary and the secondary name");
    check_relationships(check, *this, known);

    lane_values(check, primary_means, lanes, "primary_means");
    lane_values(check, secondary_means, lanes, "secondary_means");
    scales(check, primary_scales, lanes, "primary_scales");
    scales(check, primary_interval_radii, lanes, "primary_interval_radii");
    // 1 unless the fit calibrated the intervals, and a calibration never narrows them.
    if (!(std::isfinite(interval_calibration_multiplier) && interval_calibration_multiplier >= 1.0)) {
        check.fail("interval_calibration_multiplier must be finite and at least 1");
    }
    scales(check, secondary_scales, lanes, "secondary_scales");
    // Weekly tables must have the 7-by-lanes shape.
    check.matrix(weekly_primary, 7, lanes, "weekly_primary");
    check.matrix(weekly_secondary, 7, lanes, "weekly_secondary");
    // The three calendar lists are compared with the stored calendar_width, the same width the
    // heads are sized by.
    for (const auto* list : {&primary_calendar_weights, &secondary_calendar_weights, &last_calendar}) {
        if (list->size() != calendar_width) {
            check.fail("primary_calendar_weights, secondary_calendar_weights and last_calendar must hold "
                       "calendar_width values");
        }
    }
    // Calendar weights must stay within ±0.25, the range a fit clamps them to.
    bounded(check, primary_calendar_weights, 0.25, "calendar weights");
    bounded(check, secondary_calendar_weights, 0.25, "calendar weights");
    check.finite(last_calendar, "calendar values");
    // The histories hold one row per timestamp and one column per lane.
    const std::size_t rows = timestamps.size();
    check.matrix(primary_history, rows, lanes, "primary_history");
    check.matrix(secondary_history, rows, lanes, "secondary_history");
    // Observation flags must match the histories' shape row by row.
    if (primary_observed.size() != rows ||
        std::any_of(primary_observed.begin(), primary_observed.end(), [lanes](const auto& row) { return row.size() != lanes; })) {
        check.fail(fmt::format("primary_observed must hold {} rows of {} values", rows, lanes));
    }
    lane_values(check, mix_coefficients, lanes, "mix_coefficients");
    if (cross_target_couplings.size() != lanes) check.fail("cross_target_couplings must hold one value per lane");
    // Couplings are bounded far tighter, at ±0.02.
    bounded(check, cross_target_couplings, 0.02, "cross_target_couplings");
    if (last_mix.has_value()) lane_values(check, *last_mix, lanes, "last_mix");
    // Embeddings are checked first so the heads are sized with the width they report.
    check_heads(check, *this, check_embeddings(check, neural_embeddings, lanes));
    // Only the centroids present are checked, and each must be finite.
    if (expert_shift_calibration.has_value()) {
        for (const auto* entry : {&expert_shift_calibration->market, &expert_shift_calibration->local_or_mix,
                                  &expert_shift_calibration->no_shift}) {
            if (entry->has_value()) check.finite(**entry, "expert_shift_calibration");
        }
    }
}

}  // namespace ferrolinde::geo_st
