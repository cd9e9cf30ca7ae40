/*
 * Builds and maintains the flat trainable state. `init_trainable_state` fills a fresh parameter
 * vector from a deterministic stream and then sets the layer-norm gains. The shared-segment and
 * frozen-encoder helpers zero chosen index ranges of a caller's vector through `fill_range`.
 * `check_trainable_values` and `clip_gradient_norm` guard loaded values and gradients. All offsets
 * come from `LsttnParameterLayout`, so any vector passed to the zeroing helpers must have the
 * layout's full length.
 */
#include "geo_st/lsttn/state.hpp"

#include <algorithm>
#include <cmath>

#include "geo_st/model_state_checks.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Requires start <= end <= vector.size(). Every caller passes offsets from the layout of the same
// state the vector belongs to.
void fill_range(std::span<double> vector, std::uint64_t start, std::uint64_t end, double value) {
    std::fill(vector.begin() + static_cast<std::ptrdiff_t>(start), vector.begin() + static_cast<std::ptrdiff_t>(end),
              value);
}

}  // namespace

void check_trainable_values(const TrainableGraphTransformerState& state) {
    const StateCheck check("LSTTN");
    check.finite(state.parameters, "trainable_state parameters");
    check.finite(state.first_moment, "trainable_state first_moment");
    check.finite(state.second_moment, "trainable_state second_moment");
    // The update divides by the square root of the second moment.
    if (std::any_of(state.second_moment.begin(), state.second_moment.end(), [](double value) { return value < 0.0; })) {
        check.fail("trainable_state second_moment must not be negative");
    }
}

TrainableGraphTransformerState init_trainable_state(const StateDimensions& d) {
    TrainableGraphTransformerState state;
    state.nodes = d.nodes;
    state.hidden = d.hidden;
    state.attention_heads = d.attention_heads;
    state.periodicity = d.periodicity;
    state.recent_window = d.recent_window;
    state.context_window = d.context_window;
    state.horizons = d.horizons;
    state.experts = d.experts;
    state.graph_order = d.graph_order;
    const LsttnParameterLayout layout = state.layout();
    const std::uint64_t count = layout.parameter_count();

    state.parameters.resize(count);
    // This is xorshift64 with shifts 13, 7 and 17. From a nonzero seed the stream never reaches
    // zero, and the same dimensions always give the same parameters.
    std::uint64_t x = kInitialParameterSeed;
    for (double& parameter : state.parameters) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The conversion rounds to the nearest double; 2^-64 then maps the stream onto [0, 1].
        parameter = (static_cast<double>(x) * 0x1p-64 - 0.5) * 0.08;
    }

    // Layer-norm gains start at one; their biases keep the random values.
    const std::uint64_t h = d.hidden;
    std::span<double> parameters(state.parameters);
    for (std::uint64_t layer = 0; layer < 8; ++layer) {
        // Worked example with h = 4: layer 0's gains start at layout[18] + 4·55 = layout[18] +
        // 220, and each later layer starts 4·54 = 216 further on.
        const std::uint64_t start = layout[18] + h * (12 * h + 7) + layer * h * (12 * h + 6);
        fill_range(parameters, start, start + h, 1.0);
    }
    for (std::uint64_t run = 0; run < 8; ++run) {
        // The gains sit every 2h values. With h = 4 they start at offsets 0, 8, …, 56 from
        // layout[36], each followed by h values left random.
        const std::uint64_t start = layout[36] + 2 * run * h;
        fill_range(parameters, start, start + h, 1.0);
    }
    // Two gain blocks of width h at layout[44]; the block between them keeps its random values.
    fill_range(parameters, layout[44], layout[44] + h, 1.0);
    fill_range(parameters, layout[44] + 2 * h, layout[44] + 3 * h, 1.0);

    state.first_moment.assign(count, 0.0);
    state.second_moment.assign(count, 0.0);
    return state;
}

std::array<SharedSegmentRange, 5> lsttn_shared_segment_layout(const TrainableGraphTransformerState& state) {
    return shared_segment_ranges(state.layout());
}

void zero_shared_segment_entries(const TrainableGraphTransformerState& state, std::span<double> vector) {
    for (const SharedSegmentRange& segment : lsttn_shared_segment_layout(state)) {
        fill_range(vector, segment.range.start, segment.range.end, 0.0);
    }
}

void zero_frozen_encoder_entries(const LsttnParameterLayout& layout, std::span<double> vector) {
    fill_range(vector, layout[0], layout[8], 0.0);
    fill_range(vector, layout[31], layout[45], 0.0);
}

void clip_gradient_norm(std::span<double> vector) {
    double sum = -0.0;
    for (const double value : vector) sum += value * value;
    const double norm = std::sqrt(sum);
    // The negated comparison makes a NaN norm return early, as well as any norm at or below 3.
    if (!(norm > 3.0)) return;
    // Example: the vector (3, 4) has norm 5, factor 0.6, and becomes (1.8, 2.4) with norm 3.
    const double factor = 3.0 / norm;
    for (double& value : vector) value *= factor;
}

}  // namespace ferrolinde::geo_st::lsttn
