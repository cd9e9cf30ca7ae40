/*
 * Implements a link predictor template over the family policies and instantiates it for all three
 * families. create checks the scoring backend and builds an untrained encoder. fit trains a fresh
 * encoder on local copies and commits it only after training succeeds. predict_scores rebuilds the
 * graph from the stored data on every call and scores the pairs over the embeddings. The artifact
 * functions round-trip the encoder, schema and graph through the family's store, schema_of and
 * take_graph.
 */
#include "neural/standalone/graphsage_link_predictor.hpp"

#include <utility>

#include <fmt/format.h>

#include "neural/artifact/artifact_file.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// This prefix marks every refusal from a loaded artifact whose parts do not fit together.
[[noreturn]] void throw_invalid_link_state(const std::string& detail) {
    throw_invalid_argument(fmt::format("invalid standalone link predictor state: {}", detail));
}

}  // namespace

template <class Family>
GraphSageFamilyLinkPredictor<Family> GraphSageFamilyLinkPredictor<Family>::create(Config config, Schema schema,
                                                                                const NarrowedSettings& narrowed) {
    // The backend is checked before the encoder is built, so a bad backend fails first.
    ensure_pair_scoring_backend(config.backend);
    Encoder encoder = Family::create_encoder(config, schema, narrowed);
    // A created predictor starts with empty graph data and counts as unfitted.
    return GraphSageFamilyLinkPredictor(std::move(config), std::move(schema), std::move(encoder), GraphData{}, false);
}

template <class Family>
void GraphSageFamilyLinkPredictor<Family>::fit(const FloatRowList& node_features, GraphData graph) {
    // The graph is built before the encoder, so a graph the family refuses costs no training.
    const auto built = Family::build_graph(schema_, node_features.size(), graph);
    // The fresh encoder gets the family's default NarrowedSettings.
    Encoder fresh = Family::create_encoder(config_, schema_);
    // Training runs on the local encoder, so a throw here leaves every member unchanged.
    fresh.fit(built, node_features);
    // These three steps are moves after training has succeeded, so the encoder, graph and flag
    // change together.
    encoder_ = std::move(fresh);
    graph_ = std::move(graph);
    fitted_ = true;
}

template <class Family>
std::vector<double> GraphSageFamilyLinkPredictor<Family>::predict_scores(const FloatRowList& node_features,
                                                                        std::span<const NodePair> pairs) const {
    if (!fitted_) throw_invalid_argument(fmt::format("{} must be fitted before encode", Family::encoder_name));
    // The graph is rebuilt with the given features' row count, which lets new features be embedded
    // over the stored edges.
    const auto built = Family::build_graph(schema_, node_features.size(), graph_);
    const FloatRowList embeddings = encoder_.encode_graph(built, node_features);
    return score_link_pairs(embeddings, pairs, config_.backend);
}

template <class Family>
typename Family::LinkArtifact GraphSageFamilyLinkPredictor<Family>::to_artifact() const {
    Artifact artifact;
    artifact.artifact_type = std::string(Family::link_type);
    artifact.artifact_version = kStandaloneArtifactVersion;
    artifact.encoder = encoder_.to_artifact();
    Family::store(artifact, schema_, graph_);
    return artifact;
}

template <class Family>
GraphSageFamilyLinkPredictor<Family> GraphSageFamilyLinkPredictor<Family>::from_artifact(Artifact artifact) {
    // Kind and version are checked before the encoder is rebuilt.
    check_standalone_artifact_kind(artifact.artifact_type, artifact.artifact_version, Family::link_type);
    Encoder encoder = Encoder::from_artifact(std::move(artifact.encoder));
    // artifact.encoder has already been moved out; schema_of and take_graph use only the other
    // fields.
    Schema schema = Family::schema_of(artifact);
    GraphData graph = Family::take_graph(artifact);
    if (auto defect = Family::loaded_defect(schema, graph, encoder)) throw_invalid_link_state(*defect);
    // The settings come from the rebuilt encoder, since the artifact stores no separate copy.
    Config config = encoder.config();
    return GraphSageFamilyLinkPredictor(std::move(config), std::move(schema), std::move(encoder), std::move(graph),
                                        true);
}

template <class Family>
void GraphSageFamilyLinkPredictor<Family>::save_artifact_file(const std::string& path) const {
    // The text is fully built before the file is touched, so a serialization failure leaves the
    // file as it was.
    const std::string text = artifact_to_text(to_artifact());
    replace_artifact_file(path, text);
}

template <class Family>
GraphSageFamilyLinkPredictor<Family> GraphSageFamilyLinkPredictor<Family>::load_artifact_file(const std::string& path) {
    return from_artifact(artifact_from_text<Artifact>(read_artifact_file(path)));
}

// These explicit instantiations match the extern declarations in the header, so only this file
// compiles the three predictors.
template class GraphSageFamilyLinkPredictor<HomogeneousFamily>;
template class GraphSageFamilyLinkPredictor<HeteroFamily>;
template class GraphSageFamilyLinkPredictor<HinSageFamily>;

}  // namespace ferrolinde::neural
