/*
 * Implements the node2vec regressor, where the embeddings learned from the edge list at fit time
 * are the only feature source, so predict takes rows alone. A shared helper refuses an encoder
 * without embeddings for both fit and predict. fit trains the encoder and then the booster into
 * locals, and commits both at the end. Artifacts add booster mode, dense width, settings and model
 * to the encoder's artifact, and from_artifact rebuilds and checks each of these before forming a
 * regressor.
 */
#include "neural/standalone/node2vec_regressor.hpp"

#include <utility>

#include "neural/artifact/artifact_file.hpp"
#include "neural/neural_error.hpp"
#include "neural/standalone/link_scoring.hpp"

namespace ferrolinde::neural {

namespace {

// The result is a reference into the encoder, so it stays valid only while that encoder is alive
// and not moved from.
const Node2VecEncoder::Rows& trained_embeddings(const Node2VecEncoder& encoder) {
    if (encoder.embeddings().empty()) throw_invalid_argument("Node2VecEncoder must be fitted before encode");
    return encoder.embeddings();
}

}  // namespace

StandaloneNode2VecRegressor StandaloneNode2VecRegressor::create(Node2VecConfig config,
                                                                StandaloneBoosterConfig booster_config,
                                                                const NarrowedSettings& narrowed) {
    // The booster's backend name also becomes the encoder's backend, so it is validated before the
    // encoder is built on it.
    booster_config.validate();
    Node2VecEncoder encoder = Node2VecEncoder::create(config, booster_config.backend, narrowed);
    return StandaloneNode2VecRegressor(config, std::move(booster_config), std::move(encoder));
}

void StandaloneNode2VecRegressor::fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                                      const std::optional<std::vector<float>>& edge_weights,
                                      const GraphRegressionRows& rows, std::span<const double> target) {
    // The lengths are checked before any node2vec training cost is paid.
    check_graph_regression_targets(target, rows);
    // The refit encoder is built from config_ and the booster's backend name without narrowed
    // settings.
    Node2VecEncoder fresh = Node2VecEncoder::create(config_, booster_config_.backend);
    fresh.fit(node_count, edges, edge_weights);
    // If training leaves fresh without embeddings, the helper refuses it with the fit message
    // before the booster trains.
    GraphBooster booster = fit_graph_booster(booster_config_, trained_embeddings(fresh), rows, target);
    // fresh is moved only after booster training has finished reading its embeddings through the
    // borrowed reference, which keeps that reference valid.
    encoder_ = std::move(fresh);
    booster_ = std::move(booster);
}

std::vector<double> StandaloneNode2VecRegressor::predict(const GraphRegressionRows& rows) const {
    const GraphBooster& booster = check_graph_prediction(booster_, rows);
    // Row node ids index the embeddings learned at the fit; there are no new node features to
    // encode.
    return predict_graph_booster(booster, trained_embeddings(encoder_), rows);
}

StandaloneNode2VecRegressor::Artifact StandaloneNode2VecRegressor::to_artifact() const {
    // Without a booster there is no model to store, so an unfitted regressor is refused.
    if (!booster_) throw_invalid_argument("model is not fitted");
    return Artifact{std::string(kNode2VecRegressorType),
                    kStandaloneArtifactVersion,
                    booster_->mode,
                    booster_->dense_width,
                    booster_config_,
                    encoder_.to_artifact(),
                    booster_->model};
}

StandaloneNode2VecRegressor StandaloneNode2VecRegressor::from_artifact(Artifact artifact) {
    check_standalone_artifact_kind(artifact.artifact_type, artifact.artifact_version, kNode2VecRegressorType);
    Node2VecEncoder encoder = Node2VecEncoder::from_artifact(std::move(artifact.encoder));
    // A loaded regressor must carry embeddings, since predict has no other feature source.
    if (encoder.embeddings().empty()) throw_invalid_regressor_state("the encoder holds no embeddings");
    GraphBooster booster{std::move(artifact.model), artifact.mode, artifact.dense_width};
    // The loaded model's feature count is checked against the rebuilt encoder's output_dim.
    check_loaded_graph_booster(artifact.booster_config, booster, encoder.output_dim());
    const Node2VecConfig config = encoder.config();
    StandaloneNode2VecRegressor regressor(config, std::move(artifact.booster_config), std::move(encoder));
    regressor.booster_ = std::move(booster);
    return regressor;
}

void StandaloneNode2VecRegressor::save_artifact_file(const std::string& path) const {
    const Artifact artifact = to_artifact();
    // This check runs before serialization, so an unwritable model is refused before the file at
    // path is replaced.
    ensure_model_writable(artifact.model);
    const std::string text = artifact_to_text(artifact);
    replace_artifact_file(path, text);
}

StandaloneNode2VecRegressor StandaloneNode2VecRegressor::load_artifact_file(const std::string& path) {
    return from_artifact(artifact_from_text<Artifact>(read_artifact_file(path)));
}

}  // namespace ferrolinde::neural
