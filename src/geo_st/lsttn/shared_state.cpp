// Cutting a shared state out of a trainable state and putting one back, and the compact
// shard-local form of a state (its local ranges only) with its expansion.

#include "geo_st/lsttn/shared_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Copies values[range.start, range.end) into a new vector. Callers pass only ranges from the
// state's own shared segment layout, after checking that the vectors hold the full parameter
// count.
std::vector<double> slice(const std::vector<double>& values, const ParameterRange& range) {
    return {values.begin() + static_cast<std::ptrdiff_t>(range.start),
            values.begin() + static_cast<std::ptrdiff_t>(range.end)};
}

// Compares the version, both fingerprints and eight dimensions. The node count is absent, so a
// state from a shard with any number of nodes matches. Steps and the target normalisation are not
// compared either.
bool same_architecture(const TrainableGraphTransformerState& state, const LsttnSharedState& shared) {
    return shared.version == kSharedStateVersion && shared.architecture_fingerprint == state.architecture_fingerprint &&
           shared.backbone_fingerprint == state.backbone_fingerprint && shared.hidden == state.hidden &&
           shared.attention_heads == state.attention_heads && shared.periodicity == state.periodicity &&
           shared.recent_window == state.recent_window && shared.context_window == state.context_window &&
           shared.horizons == state.horizons && shared.experts == state.experts &&
           shared.graph_order == state.graph_order;
}

}  // namespace

LsttnSharedState LsttnSharedState::from_trainable_state(const TrainableGraphTransformerState& state,
                                                         double target_mean, double target_scale) {
    // The segment ranges index the full vector. For that reason, a compact state (ranges recorded)
    // or vectors of any other length are refused before any slicing.
    const std::uint64_t count = state.layout().parameter_count();
    FL_ENSURE(state.parameters.size() == count && state.first_moment.size() == count &&
                  state.second_moment.size() == count && !state.local_parameter_ranges,
              "a shared state is cut from a full trainable state");
    LsttnSharedState shared;
    shared.architecture_fingerprint = state.architecture_fingerprint;
    shared.backbone_fingerprint = state.backbone_fingerprint;
    shared.hidden = state.hidden;
    shared.attention_heads = state.attention_heads;
    shared.periodicity = state.periodicity;
    shared.recent_window = state.recent_window;
    shared.context_window = state.context_window;
    shared.horizons = state.horizons;
    shared.experts = state.experts;
    shared.graph_order = state.graph_order;
    shared.steps = state.shared_steps;
    shared.target_mean = target_mean;
    shared.target_scale = target_scale;
    // One segment per layout entry, in layout order, each carrying its layout name.
    // `apply_shared_state` matches segments back by this position and name.
    for (const SharedSegmentRange& segment : lsttn_shared_segment_layout(state)) {
        shared.segments.push_back(LsttnSharedSegment{std::string(segment.name), slice(state.parameters, segment.range),
                                                     slice(state.first_moment, segment.range),
                                                     slice(state.second_moment, segment.range)});
    }
    return shared;
}

// A cursor sits at the end of the previous segment, and only gaps with cursor < start are added.
// For example, segments [10, 20) and [20, 30) yield just [0, 10), because the empty gap between
// them is skipped. No range is added past the last segment's end.
LocalParameterRanges lsttn_local_parameter_ranges(const TrainableGraphTransformerState& state) {
    LocalParameterRanges ranges;
    std::uint64_t cursor = 0;
    for (const SharedSegmentRange& segment : lsttn_shared_segment_layout(state)) {
        if (cursor < segment.range.start) ranges.emplace_back(cursor, segment.range.start);
        cursor = segment.range.end;
    }
    return ranges;
}

std::uint64_t lsttn_shared_state_fingerprint(const LsttnSharedState& shared) {
    // The digest covers the compact JSON text. Two shared states therefore get the same
    // fingerprint when that text is identical, including steps and normalisation.
    return length_prefixed_hash(shared_state_json(shared));
}

void TrainableGraphTransformerState::apply_shared_state(const LsttnSharedState& shared) {
    // The architecture check runs first, so a state of another architecture fails with the
    // architecture message rather than a segment message.
    if (!same_architecture(*this, shared)) throw_invalid_frame(std::string(messages::kSharedArchitecture));
    const auto layout = lsttn_shared_segment_layout(*this);
    if (shared.segments.size() != layout.size()) throw_invalid_frame(std::string(messages::kSharedSegmentCount));
    // Every segment is checked before any is copied, so a refused shared state changes nothing.
    for (std::size_t index = 0; index < layout.size(); ++index) {
        const LsttnSharedSegment& segment = shared.segments[index];
        // Lengths come from this state's layout, so each shared vector must match the receiving
        // layout exactly, not merely fit.
        const std::uint64_t size = layout[index].range.end - layout[index].range.start;
        if (segment.name != layout[index].name || segment.parameters.size() != size ||
            segment.first_moment.size() != size || segment.second_moment.size() != size) {
            throw_invalid_frame(fmt::format("shared LSTTN segment {} is incompatible", layout[index].name));
        }
    }
    // Only the last segment's end is compared with the three vector lengths. This check comes
    // after the InvalidFrame checks and reports through FL_ENSURE rather than InvalidFrame.
    FL_ENSURE(layout.back().range.end <= parameters.size() && layout.back().range.end <= first_moment.size() &&
                  layout.back().range.end <= second_moment.size(),
              "a shared state is applied to a full trainable state");
    for (std::size_t index = 0; index < layout.size(); ++index) {
        const LsttnSharedSegment& segment = shared.segments[index];
        // Each segment is copied to its layout start. Values outside the five segments, the local
        // part, are not touched.
        const auto at = static_cast<std::ptrdiff_t>(layout[index].range.start);
        std::copy(segment.parameters.begin(), segment.parameters.end(), parameters.begin() + at);
        std::copy(segment.first_moment.begin(), segment.first_moment.end(), first_moment.begin() + at);
        std::copy(segment.second_moment.begin(), segment.second_moment.end(), second_moment.begin() + at);
    }
    shared_steps = shared.steps;
    // Example: steps 40, shared steps 55 and local_steps 30 give steps 55. A shared count below
    // the old steps never lowers them.
    steps = std::max({steps, shared.steps, local_steps});
}

void TrainableGraphTransformerState::retain_local_parameters() {
    // The ranges must be taken from the full layout before shrinking, because afterwards the
    // vectors no longer match it.
    const LocalParameterRanges ranges = lsttn_local_parameter_ranges(*this);
    // Ranges are concatenated in list order. `expand_local_parameters` reads them back
    // sequentially in that same order.
    const auto keep = [&](std::vector<double>& values) {
        std::vector<double> kept;
        for (const auto& [start, end] : ranges) {
            kept.insert(kept.end(), values.begin() + static_cast<std::ptrdiff_t>(start),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
        }
        values = std::move(kept);
    };
    keep(parameters);
    keep(first_moment);
    keep(second_moment);
    // Recording the ranges is what marks the state compact. `from_trainable_state` refuses such a
    // state, and expansion needs the ranges.
    local_parameter_ranges = ranges;
}

void TrainableGraphTransformerState::expand_local_parameters() {
    if (!local_parameter_ranges) return;
    const LocalParameterRanges ranges = std::move(*local_parameter_ranges);
    local_parameter_ranges.reset();
    // The count saturates instead of wrapping. Absurd stored dimensions therefore fail the budget
    // test below instead of yielding a small count.
    const std::uint64_t count = saturating_parameter_count(layout_dimensions());
    // The full vectors are allocated from the stored dimensions: a layout no model could hold is no
    // layout this compact state belongs to.
    bool valid = saturating_product({3, count}) <= kMaxModelValues;
    // `stored` is the sum of the range lengths. For example, [0, 10) and [30, 35) give 15, and
    // each of the three vectors must then hold exactly 15 values.
    std::uint64_t stored = 0;
    for (const auto& [start, end] : ranges) {
        // Empty or reversed ranges and ranges past the layout end clear `valid`. Only well-formed
        // ranges add to `stored`.
        valid = valid && start < end && end <= count;
        if (start < end) stored = saturating_sum(stored, end - start);
    }
    valid = valid && stored == parameters.size() && stored == first_moment.size() && stored == second_moment.size();
    if (!valid) throw_invalid_frame(std::string(messages::kCompactIncompatible));
    const auto expand = [&](std::vector<double>& values) {
        // Positions that no range covers stay 0.0.
        std::vector<double> full(count, 0.0);
        auto read = values.begin();
        for (const auto& [start, end] : ranges) {
            const auto length = static_cast<std::ptrdiff_t>(end - start);
            std::copy(read, read + length, full.begin() + static_cast<std::ptrdiff_t>(start));
            // `read` walks the concatenated values, and the `stored` check above guarantees it
            // never runs past them.
            read += length;
        }
        values = std::move(full);
    };
    expand(parameters);
    expand(first_moment);
    expand(second_moment);
}

void check_shared_state_values(const LsttnSharedState& shared) {
    const StateCheck check("LSTTN shared");
    for (const LsttnSharedSegment& segment : shared.segments) {
        const auto finite = [&](const std::vector<double>& values, std::string_view vector) {
            for (const double value : values) {
                if (!std::isfinite(value)) check.fail(fmt::format("segment {} {} must be finite", segment.name, vector));
            }
        };
        finite(segment.parameters, "parameters");
        finite(segment.first_moment, "first_moment");
        finite(segment.second_moment, "second_moment");
        // Negative values are refused separately. A NaN passes this comparison, but the finite
        // check above has already reported it.
        for (const double value : segment.second_moment) {
            if (value < 0.0) check.fail(fmt::format("segment {} second_moment must not be negative", segment.name));
        }
    }
}

}  // namespace ferrolinde::geo_st::lsttn
