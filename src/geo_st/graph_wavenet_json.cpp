// The GraphWaveNet state document: one record for the text methods and the model file alike, keys in
// declaration order; a missing "backend" takes the reading machine's automatic selection and a
// missing adjacency is absent.

#include "geo_st/graph_wavenet.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/state_file.hpp"

namespace ferrolinde::json {

template <>
struct Codec<geo_st::GraphWaveNetConfig> {
    using C = geo_st::GraphWaveNetConfig;
    static constexpr auto record = json::record<C>(
        "GraphWaveNetConfig", field("lookback", &C::lookback), field("dilation_depth", &C::dilation_depth),
        field("hidden_size", &C::hidden_size), field("epochs", &C::epochs),
        field("learning_rate", &C::learning_rate), field("ridge", &C::ridge),
        field("backend", &C::backend).defaulted(&geo_st::default_compute_backend_selection));
};

template <>
struct Codec<geo_st::GraphWaveNetForecaster> {
    using M = geo_st::GraphWaveNetForecaster;
    static constexpr auto record = json::record<M>(
        "GraphWaveNetForecaster", field("config", &M::config), field("node_ids", &M::node_ids),
        field("frequency", &M::frequency), field("horizon", &M::horizon),
        field<geo_st::OptionalAdjacencyKind>("adjacency", &M::adjacency), field("weights", &M::weights),
        field("intercepts", &M::intercepts), field("history", &M::history),
        field("target_mean", &M::target_mean), field("target_scale", &M::target_scale));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

std::string GraphWaveNetForecaster::to_json() const { return to_state_text(*this); }

GraphWaveNetForecaster GraphWaveNetForecaster::from_json(std::string_view text) {
    return checked_state(from_state_text<GraphWaveNetForecaster>(text));
}

void GraphWaveNetForecaster::save_artifact_file(const std::string& path) const { save_state_file(path, *this); }

GraphWaveNetForecaster GraphWaveNetForecaster::load_artifact_file(const std::string& path) {
    return checked_state(load_state_file<GraphWaveNetForecaster>(path));
}

}  // namespace ferrolinde::geo_st
