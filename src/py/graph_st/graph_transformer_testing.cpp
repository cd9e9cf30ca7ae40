// Test-only entries of `_testing` that reach the graph transformer's layout, initial parameters and
// hash, so that the Python tests can compare them with numpy and with the interpreter's SipHash.

#include <string>
#include <vector>

#include "geo_st/lsttn/layout.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "geo_st/lsttn/state.hpp"
#include "geo_st/lsttn/tape_size.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"

namespace ferrolinde::py {

namespace {

using kit::Call;
using kit::Owned;

// Converts the nine dimension arguments with to_u64, in the order kStateParameters lists them.
geo_st::lsttn::StateDimensions state_dimensions(Call& call) {
    geo_st::lsttn::StateDimensions dims;
    dims.nodes = call.get("nodes", kit::to_u64);
    dims.hidden = call.get("hidden", kit::to_u64);
    dims.attention_heads = call.get("attention_heads", kit::to_u64);
    dims.periodicity = call.get("periodicity", kit::to_u64);
    dims.recent_window = call.get("recent_window", kit::to_u64);
    dims.context_window = call.get("context_window", kit::to_u64);
    dims.horizons = call.get("horizons", kit::to_u64);
    dims.experts = call.get("experts", kit::to_u64);
    dims.graph_order = call.get("graph_order", kit::to_u64);
    return dims;
}

// One signature string shared by the layout and initial-parameter entries, so both take the same
// keyword arguments.
constexpr std::string_view kStateParameters =
    "nodes, hidden, attention_heads, periodicity, recent_window, context_window, horizons, experts, graph_order";

Owned graph_transformer_layout(Call& call) {
    // The lambda builds a state that holds only dimensions; fields it does not set keep their
    // defaults, and layout() is then taken from this shape alone.
    const geo_st::lsttn::TrainableGraphTransformerState shape = [&] {
        geo_st::lsttn::TrainableGraphTransformerState state;
        const auto dims = state_dimensions(call);
        state.nodes = dims.nodes;
        state.hidden = dims.hidden;
        state.horizons = dims.horizons;
        state.experts = dims.experts;
        state.graph_order = dims.graph_order;
        state.periodicity = dims.periodicity;
        state.context_window = dims.context_window;
        return state;
    }();
    const auto layout = shape.layout();
    // The offsets are copied into a vector of unsigned 64-bit values, which converts to a Python
    // list of int.
    return kit::to_py(std::vector<std::uint64_t>(layout.offsets.begin(), layout.offsets.end()));
}

Owned graph_transformer_initial_parameters(Call& call) {
    // A full state is initialized from the dimensions, and only its parameters vector is returned.
    return kit::to_py(geo_st::lsttn::init_trainable_state(state_dimensions(call)).parameters);
}

// The length-prefixed SipHash-1-3 of the UTF-8 bytes of a text.
Owned graph_transformer_hash(Call& call) {
    // A non-str argument fails during conversion, before any hashing takes place.
    return kit::to_py(geo_st::lsttn::length_prefixed_hash(call.get("text", kit::to_str)));
}

// The node count of one training step's tape and the budget it is checked against.
Owned graph_transformer_training_tape(Call& call) {
    // Unlike the forecaster's constructor, the profile is checked before any other argument is
    // converted, so an unknown profile raises ValueError even when later arguments are also bad;
    // config fields not set below keep their defaults.
    geo_st::lsttn::PaperGraphTransformerConfig config;
    const auto profile = geo_st::lsttn::parse_profile_option(call.get("profile", kit::to_str));
    if (!profile) {
        kit::throw_value_error(
            "unknown profile; expected one of heterogeneous_moe, efficient_high_order, long_short_fusion, "
            "gated_graph_temporal or spatial_shift_graphon_moe");
    }
    config.profile = *profile;
    config.lookback = call.get("lookback", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.attention_heads = call.get("attention_heads", kit::to_u64);
    config.graph_order = call.get("graph_order", kit::to_u64);
    config.experts = call.get("experts", kit::to_u64);
    config.periodicity = call.get("periodicity", kit::to_u64);
    const auto nodes = call.get("nodes", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const auto edges = call.get("edges", kit::to_u64);
    // Returns the tuple (tape node count, budget); the budget takes no arguments, so it is the
    // same for every call.
    return kit::to_py_tuple(geo_st::lsttn::training_tape_nodes(config, nodes, horizon, edges),
                            geo_st::lsttn::default_tape_node_budget());
}

}  // namespace

// Registers the four test entries; the layout and initial-parameter entries share
// kStateParameters.
void register_graph_transformer_testing(kit::ModuleBuilder& module) {
    module.function<graph_transformer_layout>("graph_transformer_layout", kStateParameters);
    module.function<graph_transformer_initial_parameters>("graph_transformer_initial_parameters", kStateParameters);
    module.function<graph_transformer_hash>("graph_transformer_hash", "text");
    module.function<graph_transformer_training_tape>(
        "graph_transformer_training_tape",
        "profile, lookback, hidden_size, attention_heads, graph_order, experts, periodicity, nodes, horizon, edges");
}

}  // namespace ferrolinde::py
