#include "neural/standalone/node2vec_link_predictor.hpp"

#include <utility>

#include "accelerator/error.hpp"
#include "neural/artifact/artifact_file.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

StandaloneNode2VecLinkPredictor StandaloneNode2VecLinkPredictor::create(Node2VecConfig config,
                                                                        std::optional<std::string_view> backend,
                                                                        const NarrowedSettings& narrowed) {
    // The backend is selected for both operations together, since the same backend_ serves both
    // fit and predict_scores.
    constexpr accelerator::AcceleratorOperation operations[] = {
        accelerator::AcceleratorOperation::PairScoring,
        accelerator::AcceleratorOperation::ScalarGraphTraining,
    };
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operations(backend, operations);
    } catch (const accelerator::AcceleratorError& error) {
        // The accelerator's refusal is rethrown as an invalid-argument error with the same text,
        // so callers only see NeuralError.
        throw_invalid_argument(error.message());
    }
    Node2VecEncoder encoder = Node2VecEncoder::create(config, selection.selected, narrowed);
    return StandaloneNode2VecLinkPredictor(config, std::move(selection), std::move(encoder));
}

void StandaloneNode2VecLinkPredictor::fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                                          const std::optional<std::vector<float>>& edge_weights) {
    // The refit encoder is built from config_ and the stored backend name without narrowed
    // settings; the encoder built in create is discarded.
    Node2VecEncoder fresh = Node2VecEncoder::create(config_, backend_.selected);
    fresh.fit(node_count, edges, edge_weights);
    encoder_ = std::move(fresh);
}

std::vector<double> StandaloneNode2VecLinkPredictor::predict_scores(std::span<const NodePair> pairs) const {
    // An unfitted encoder has no embeddings, so this gives the fit-specific message instead of
    // score_link_pairs' empty-embeddings refusal.
    if (encoder_.embeddings().empty()) throw_invalid_argument("Node2VecEncoder must be fitted before encode");
    return score_link_pairs(encoder_.embeddings(), pairs, backend_);
}

StandaloneNode2VecLinkPredictor::Artifact StandaloneNode2VecLinkPredictor::to_artifact() const {
    // No fit check is made here: an unfitted predictor still yields an artifact, which carries the
    // encoder and the backend selection.
    return Artifact{std::string(kNode2VecLinkPredictorType), kStandaloneArtifactVersion, encoder_.to_artifact(),
                    backend_};
}

StandaloneNode2VecLinkPredictor StandaloneNode2VecLinkPredictor::from_artifact(Artifact artifact) {
    check_standalone_artifact_kind(artifact.artifact_type, artifact.artifact_version, kNode2VecLinkPredictorType);
    Node2VecEncoder encoder = Node2VecEncoder::from_artifact(std::move(artifact.encoder));
    // The backend name is checked after the encoder is rebuilt, so an encoder defect is reported
    // first.
    ensure_pair_scoring_backend(artifact.backend);
    const Node2VecConfig config = encoder.config();
    return StandaloneNode2VecLinkPredictor(config, std::move(artifact.backend), std::move(encoder));
}

void StandaloneNode2VecLinkPredictor::save_artifact_file(const std::string& path) const {
    // The whole text is built before replace_artifact_file runs, so a serialization failure leaves
    // the file untouched.
    const std::string text = artifact_to_text(to_artifact());
    replace_artifact_file(path, text);
}

StandaloneNode2VecLinkPredictor StandaloneNode2VecLinkPredictor::load_artifact_file(const std::string& path) {
    return from_artifact(artifact_from_text<Artifact>(read_artifact_file(path)));
}

}  // namespace ferrolinde::neural
