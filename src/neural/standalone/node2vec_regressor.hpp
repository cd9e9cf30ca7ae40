#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "neural/artifact/standalone_regressor_records.hpp"
#include "neural/node2vec/node2vec_encoder.hpp"
#include "neural/standalone/graph_booster.hpp"

namespace ferrolinde::neural {

// A boosted regressor on node2vec embeddings. A fit trains a fresh encoder on the graph (the
// booster's backend name also selects the encoder's) and a booster on rows of node embeddings
// (node mode) or node-pair features (pair mode) after optional dense columns; a prediction reuses
// the embeddings learned at the fit, so its row nodes must be nodes of that graph. Every failure
// is a NeuralError; a failed call changes nothing.
class StandaloneNode2VecRegressor {
public:
    using Artifact = Node2VecRegressorArtifact;

    // Validates the booster settings, then builds the untrained encoder (its refusals unchanged;
    // `narrowed` as the encoder's create takes it).
    static StandaloneNode2VecRegressor create(Node2VecConfig config, StandaloneBoosterConfig booster_config,
                                              const NarrowedSettings& narrowed = {});

    // Encoder and booster are replaced together, only when everything succeeded.
    void fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
             const std::optional<std::vector<float>>& edge_weights, const GraphRegressionRows& rows,
             std::span<const double> target);

    std::vector<double> predict(const GraphRegressionRows& rows) const;

    Artifact to_artifact() const;
    // Checks kind and version, rebuilds the encoder, then refuses ("invalid standalone regressor
    // state: {}") an encoder without embeddings, booster settings that break their rules and a
    // model that fails its checks or does not take rows of this regressor's width.
    static StandaloneNode2VecRegressor from_artifact(Artifact artifact);
    void save_artifact_file(const std::string& path) const;
    static StandaloneNode2VecRegressor load_artifact_file(const std::string& path);

    const Node2VecConfig& config() const noexcept { return config_; }
    const StandaloneBoosterConfig& booster_config() const noexcept { return booster_config_; }
    const Node2VecEncoder& encoder() const noexcept { return encoder_; }
    const std::optional<GraphBooster>& booster() const noexcept { return booster_; }

private:
    StandaloneNode2VecRegressor(Node2VecConfig config, StandaloneBoosterConfig booster_config, Node2VecEncoder encoder)
        : config_(config), booster_config_(std::move(booster_config)), encoder_(std::move(encoder)) {}

    Node2VecConfig config_;
    StandaloneBoosterConfig booster_config_;
    Node2VecEncoder encoder_;
    std::optional<GraphBooster> booster_;
};

}  // namespace ferrolinde::neural
