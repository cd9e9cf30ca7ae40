// The STAEformer state document: one record for the text methods and the model file alike, keys in
// declaration order; a missing "backend" takes the reading machine's automatic selection and a
// missing adjacency is absent.

#include "geo_st/staeformer.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/state_file.hpp"

namespace ferrolinde::json {

// The configuration's codec: the order of the fields here is the order of the keys in every
// written object, and only "backend" is given a default for a document that lacks it.
template <>
struct Codec<geo_st::STAEformerConfig> {
    using C = geo_st::STAEformerConfig;
    static constexpr auto record = json::record<C>(
        "STAEformerConfig", field("lookback", &C::lookback), field("attention_heads", &C::attention_heads),
        field("hidden_size", &C::hidden_size), field("epochs", &C::epochs),
        field("learning_rate", &C::learning_rate), field("ridge", &C::ridge),
        field("backend", &C::backend).defaulted(&geo_st::default_compute_backend_selection));
};

// The model's codec: the adjacency goes through OptionalAdjacencyKind instead of the default kind,
// and every other field uses its own type's default codec.
template <>
struct Codec<geo_st::STAEformerForecaster> {
    using M = geo_st::STAEformerForecaster;
    static constexpr auto record = json::record<M>(
        "STAEformerForecaster", field("config", &M::config), field("node_ids", &M::node_ids),
        field("frequency", &M::frequency), field("horizon", &M::horizon),
        field<geo_st::OptionalAdjacencyKind>("adjacency", &M::adjacency), field("weights", &M::weights),
        field("intercepts", &M::intercepts), field("temporal_queries", &M::temporal_queries),
        field("temporal_keys", &M::temporal_keys), field("spatial_weights", &M::spatial_weights),
        field("history", &M::history), field("target_mean", &M::target_mean),
        field("target_scale", &M::target_scale));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

// Compact text from to_state_text, whereas save_artifact_file writes the same record indented;
// both are read back by the same record codec.
std::string STAEformerForecaster::to_json() const { return to_state_text(*this); }

STAEformerForecaster STAEformerForecaster::from_json(std::string_view text) {
    // A parse failure is a GeoStError from from_state_text; a document that parses is then passed
    // through checked_state before it is returned.
    return checked_state(from_state_text<STAEformerForecaster>(text));
}

// Writes the state as it stands, with no call to check_state, through replace_file's temporary
// file and rename.
void STAEformerForecaster::save_artifact_file(const std::string& path) const { save_state_file(path, *this); }

STAEformerForecaster STAEformerForecaster::load_artifact_file(const std::string& path) {
    // The same check as from_json, applied after the whole file is read; a failure to open or read
    // the file is Io.
    return checked_state(load_state_file<STAEformerForecaster>(path));
}

}  // namespace ferrolinde::geo_st
