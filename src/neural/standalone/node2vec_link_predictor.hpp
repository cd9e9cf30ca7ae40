#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/artifact/standalone_link_records.hpp"
#include "neural/node2vec/node2vec_encoder.hpp"
#include "neural/standalone/link_scoring.hpp"

namespace ferrolinde::neural {

// A link predictor over node2vec: a fit trains the encoder on a graph, and predict_scores scores
// pairs of the fitted graph's nodes by sigmoid(e_source · e_target) of the stored embeddings
// (transductive). Every failure is a NeuralError; a failed call changes nothing.
class StandaloneNode2VecLinkPredictor {
public:
    using Artifact = Node2VecLinkPredictorArtifact;

    // Selects a backend for pair scoring and node2vec training (absent: the automatic choice;
    // a refusal carries the accelerator's text), then builds the untrained encoder on it
    // (`narrowed` as the encoder's create takes it).
    static StandaloneNode2VecLinkPredictor create(Node2VecConfig config, std::optional<std::string_view> backend,
                                                  const NarrowedSettings& narrowed = {});

    // Trains a fresh encoder from the settings on the selected backend; it replaces the encoder
    // only when training succeeded.
    void fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
             const std::optional<std::vector<float>>& edge_weights);

    // One score per pair, in pair order; "Node2VecEncoder must be fitted before encode" before a fit.
    std::vector<double> predict_scores(std::span<const NodePair> pairs) const;

    Artifact to_artifact() const;
    // Checks kind and version, rebuilds the encoder and refuses a stored backend the system does
    // not know ("backend {} does not implement link-prediction pair scoring").
    static StandaloneNode2VecLinkPredictor from_artifact(Artifact artifact);
    void save_artifact_file(const std::string& path) const;
    static StandaloneNode2VecLinkPredictor load_artifact_file(const std::string& path);

    const Node2VecConfig& config() const noexcept { return config_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const Node2VecEncoder& encoder() const noexcept { return encoder_; }

private:
    StandaloneNode2VecLinkPredictor(Node2VecConfig config, accelerator::BackendSelection backend,
                                    Node2VecEncoder encoder)
        : config_(config), backend_(std::move(backend)), encoder_(std::move(encoder)) {}

    Node2VecConfig config_;
    accelerator::BackendSelection backend_;  // pair scoring and training
    Node2VecEncoder encoder_;
};

}  // namespace ferrolinde::neural
