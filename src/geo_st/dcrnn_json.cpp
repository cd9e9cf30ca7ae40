// The DCRNN state document: one record for the text methods and the model file alike, keys in
// declaration order; a missing "backend" takes the reading machine's automatic selection and a
// missing adjacency is absent.

#include "geo_st/dcrnn.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/state_file.hpp"

namespace ferrolinde::json {

// Only "backend" has a default; all other keys are read as written, and no configuration rule is
// checked here.
template <>
struct Codec<geo_st::DcrnnConfig> {
    using C = geo_st::DcrnnConfig;
    static constexpr auto record = json::record<C>(
        "DcrnnConfig", field("diffusion_steps", &C::diffusion_steps), field("hidden_size", &C::hidden_size),
        field("epochs", &C::epochs), field("learning_rate", &C::learning_rate),
        field("teacher_forcing_start", &C::teacher_forcing_start),
        field("teacher_forcing_end", &C::teacher_forcing_end), field("ridge", &C::ridge),
        field("backend", &C::backend).defaulted(&geo_st::default_compute_backend_selection));
};

// The two adjacencies use OptionalAdjacencyKind instead of the plain optional codec; every other
// field goes through its own type's codec.
template <>
struct Codec<geo_st::DcrnnForecaster> {
    using M = geo_st::DcrnnForecaster;
    static constexpr auto record = json::record<M>(
        "DcrnnForecaster", field("config", &M::config), field("node_ids", &M::node_ids),
        field("frequency", &M::frequency), field("horizon", &M::horizon),
        field<geo_st::OptionalAdjacencyKind>("adjacency", &M::adjacency),
        field<geo_st::OptionalAdjacencyKind>("reverse_adjacency", &M::reverse_adjacency),
        field("weights", &M::weights), field("intercepts", &M::intercepts),
        field("encoder_weights", &M::encoder_weights), field("recurrent_weights", &M::recurrent_weights),
        field("history", &M::history), field("target_mean", &M::target_mean),
        field("target_scale", &M::target_scale));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

std::string DcrnnForecaster::to_json() const { return to_state_text(*this); }

// Parsing and checking are separate steps: a document that parses but breaks a shape or
// configuration rule is still refused by checked_state.
DcrnnForecaster DcrnnForecaster::from_json(std::string_view text) {
    return checked_state(from_state_text<DcrnnForecaster>(text));
}

// Writes whatever the object holds; the checks run only when a file is read back.
void DcrnnForecaster::save_artifact_file(const std::string& path) const { save_state_file(path, *this); }

// The file counterpart of from_json, with the same checks after reading.
DcrnnForecaster DcrnnForecaster::load_artifact_file(const std::string& path) {
    return checked_state(load_state_file<DcrnnForecaster>(path));
}

}  // namespace ferrolinde::geo_st
