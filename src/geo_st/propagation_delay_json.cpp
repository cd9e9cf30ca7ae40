// The propagation-delay state document: one record for the text methods and the model file alike,
// keys in declaration order, every key required ("backend" included).

#include "geo_st/model_state_checks.hpp"
#include "geo_st/propagation_delay.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/state_file.hpp"

namespace ferrolinde::json {

// The configuration record, read and written with the keys horizon, edge_delay_prior, ridge and
// backend. The backend field carries no default, so a document without it cannot be read.
template <>
struct Codec<geo_st::DelayAwareGraphConfig> {
    using C = geo_st::DelayAwareGraphConfig;
    static constexpr auto record = json::record<C>(
        "DelayAwareGraphConfig", field("horizon", &C::horizon), field("edge_delay_prior", &C::edge_delay_prior),
        field("ridge", &C::ridge), field("backend", &C::backend));
};

template <>
struct Codec<geo_st::DelayAwareGraphTransformer> {
    using M = geo_st::DelayAwareGraphTransformer;
    // The model record nests the configuration through the codec above. The adjacency parts
    // (edges, edge_weights) and the standardised history are stored as they are, so a loaded model
    // can forecast without its training frame.
    static constexpr auto record = json::record<M>(
        "DelayAwareGraphTransformer", field("config", &M::config), field("node_ids", &M::node_ids),
        field("frequency", &M::frequency), field("edges", &M::edges), field("edge_weights", &M::edge_weights),
        field("coefficients", &M::coefficients), field("history", &M::history),
        field("target_mean", &M::target_mean), field("target_scale", &M::target_scale));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

// Writes the state as it stands, without running check_state; an unfitted model serialises with
// empty coefficients.
std::string DelayAwareGraphTransformer::to_json() const { return to_state_text(*this); }

DelayAwareGraphTransformer DelayAwareGraphTransformer::from_json(std::string_view text) {
    // Parsing checks only JSON types, so checked_state runs the model's own invariant checks
    // before the model is handed back. A document that parses but breaks them is refused.
    return checked_state(from_state_text<DelayAwareGraphTransformer>(text));
}

void DelayAwareGraphTransformer::save_artifact_file(const std::string& path) const { save_state_file(path, *this); }

DelayAwareGraphTransformer DelayAwareGraphTransformer::load_artifact_file(const std::string& path) {
    // Same check as from_json: a file that parses but holds an inconsistent state fails here
    // rather than at the first forecast.
    return checked_state(load_state_file<DelayAwareGraphTransformer>(path));
}

}  // namespace ferrolinde::geo_st
