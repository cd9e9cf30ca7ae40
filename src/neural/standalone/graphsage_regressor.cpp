/*
 * Implements the GraphSAGE-family regressor once for all three families. Each family-specific step
 * goes through a static function of Family: building the graph, creating the encoder, storing and
 * reading schema and graph data, and checking a loaded state. Booster training, prediction and
 * artifact checks go through shared helpers. fit builds everything in locals and moves them into
 * members only at the end, while predict rebuilds the graph from the stored graph data on every
 * call. to_artifact and from_artifact form the round trip that the file methods wrap.
 */
#include "neural/standalone/graphsage_regressor.hpp"

#include <utility>

#include "neural/artifact/artifact_file.hpp"
#include "neural/neural_error.hpp"
#include "neural/standalone/link_scoring.hpp"

namespace ferrolinde::neural {

template <class Family>
GraphSageFamilyRegressor<Family> GraphSageFamilyRegressor<Family>::create(Config config, Schema schema,
                                                                          StandaloneBoosterConfig booster_config,
                                                                          const NarrowedSettings& narrowed) {
    // Settings are validated before the encoder is created, so bad booster settings are refused
    // before any encoder work.
    booster_config.validate();
    Encoder encoder = Family::create_encoder(config, schema, narrowed);
    return GraphSageFamilyRegressor(std::move(config), std::move(schema), std::move(booster_config),
                                    std::move(encoder));
}

template <class Family>
void GraphSageFamilyRegressor<Family>::fit(const FloatRowList& node_features, GraphData graph,
                                           const GraphRegressionRows& rows, std::span<const double> target) {
    // The target and row lengths are checked first, so a mismatch fails before any graph is built
    // or any training runs.
    check_graph_regression_targets(target, rows);
    const auto built = Family::build_graph(schema_, node_features.size(), graph);
    // A fresh encoder is built from config_ rather than reusing encoder_, so a refit never starts
    // from earlier weights and a throw leaves encoder_ untouched.
    Encoder fresh = Family::create_encoder(config_, schema_);
    const FloatRowList embeddings = fresh.fit(built, node_features);
    GraphBooster booster = fit_graph_booster(booster_config_, embeddings, rows, target);
    // No member is written before this point, so a throw anywhere above keeps the previous fit
    // intact.
    encoder_ = std::move(fresh);
    booster_ = std::move(booster);
    graph_ = std::move(graph);
}

template <class Family>
std::vector<double> GraphSageFamilyRegressor<Family>::predict(const FloatRowList& node_features,
                                                              const GraphRegressionRows& rows) const {
    // The booster reference comes first, so its row checks run before any graph building or
    // encoding.
    const GraphBooster& booster = check_graph_prediction(booster_, rows);
    // The built graph uses the stored training graph data but is sized by the given feature rows,
    // so new features are encoded over the same edges.
    const auto built = Family::build_graph(schema_, node_features.size(), graph_);
    const FloatRowList embeddings = encoder_.encode_graph(built, node_features);
    return predict_graph_booster(booster, embeddings, rows);
}

template <class Family>
typename Family::RegressorArtifact GraphSageFamilyRegressor<Family>::to_artifact() const {
    if (!booster_) throw_invalid_argument("model is not fitted");
    Artifact artifact;
    artifact.artifact_type = std::string(Family::regressor_type);
    artifact.artifact_version = kStandaloneArtifactVersion;
    artifact.mode = booster_->mode;
    artifact.dense_width = booster_->dense_width;
    artifact.booster_config = booster_config_;
    artifact.encoder = encoder_.to_artifact();
    artifact.model = booster_->model;
    // The family adds its schema and graph data after the shared fields are filled.
    Family::store(artifact, schema_, graph_);
    return artifact;
}

template <class Family>
GraphSageFamilyRegressor<Family> GraphSageFamilyRegressor<Family>::from_artifact(Artifact artifact) {
    check_standalone_artifact_kind(artifact.artifact_type, artifact.artifact_version, Family::regressor_type);
    // The encoder is rebuilt first because its output_dim is what the loaded booster's feature
    // count is checked against.
    Encoder encoder = Encoder::from_artifact(std::move(artifact.encoder));
    GraphBooster booster{std::move(artifact.model), artifact.mode, artifact.dense_width};
    check_loaded_graph_booster(artifact.booster_config, booster, encoder.output_dim());
    Schema schema = Family::schema_of(artifact);
    GraphData graph = Family::take_graph(artifact);
    if (auto defect = Family::loaded_defect(schema, graph, encoder)) throw_invalid_regressor_state(*defect);
    // The config is recovered from the rebuilt encoder rather than read from a separate field.
    Config config = encoder.config();
    GraphSageFamilyRegressor regressor(std::move(config), std::move(schema), std::move(artifact.booster_config),
                                       std::move(encoder));
    // These are set after construction because the private constructor leaves graph_ empty and
    // booster_ unset, the state of an unfitted regressor.
    regressor.graph_ = std::move(graph);
    regressor.booster_ = std::move(booster);
    return regressor;
}

template <class Family>
void GraphSageFamilyRegressor<Family>::save_artifact_file(const std::string& path) const {
    const Artifact artifact = to_artifact();
    // This check runs before serialization, so an unwritable model is refused before the file at
    // path is replaced.
    ensure_model_writable(artifact.model);
    const std::string text = artifact_to_text(artifact);
    replace_artifact_file(path, text);
}

template <class Family>
GraphSageFamilyRegressor<Family> GraphSageFamilyRegressor<Family>::load_artifact_file(const std::string& path) {
    // Reading, parsing and every from_artifact check finish before a regressor exists.
    return from_artifact(artifact_from_text<Artifact>(read_artifact_file(path)));
}

// These instantiations supply the definitions that the header's extern template declarations refer
// to.
template class GraphSageFamilyRegressor<HomogeneousFamily>;
template class GraphSageFamilyRegressor<HeteroFamily>;
template class GraphSageFamilyRegressor<HinSageFamily>;

}  // namespace ferrolinde::neural
