#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "neural/standalone/graph_booster.hpp"
#include "neural/standalone/graph_families.hpp"

namespace ferrolinde::neural {

// A boosted regressor on the node embeddings of a GraphSAGE-family encoder. A fit trains a fresh
// encoder on the graph and a booster on rows of node embeddings (node mode) or node-pair features
// (pair mode), after optional dense columns; a prediction encodes the given node features over the
// stored training graph and evaluates the booster on rows of the same layout. Every failure is a
// NeuralError; a failed call changes nothing.
template <class Family>
class GraphSageFamilyRegressor {
public:
    using Config = typename Family::Config;
    using Encoder = typename Family::Encoder;
    using Schema = typename Family::Schema;
    using GraphData = typename Family::GraphData;
    using Artifact = typename Family::RegressorArtifact;

    // Validates the booster settings, then builds the untrained encoder (its refusals unchanged;
    // `narrowed` as the encoder's create takes it).
    static GraphSageFamilyRegressor create(Config config, Schema schema, StandaloneBoosterConfig booster_config,
                                           const NarrowedSettings& narrowed = {});

    // Checks the target and row lengths, builds the graph (node count: the feature rows), trains a
    // fresh encoder on it, builds the rows from its embeddings and trains the booster. Encoder,
    // booster and graph data are replaced together, only when everything succeeded.
    void fit(const FloatRowList& node_features, GraphData graph, const GraphRegressionRows& rows,
             std::span<const double> target);

    // One prediction per row, in row order (refusals: check_graph_prediction, then the graph of the
    // stored data over the given feature rows, the encoder and the rows).
    std::vector<double> predict(const FloatRowList& node_features, const GraphRegressionRows& rows) const;

    // "model is not fitted" before a fit.
    Artifact to_artifact() const;
    // Checks kind and version, rebuilds the encoder, then refuses ("invalid standalone regressor
    // state: {}") booster settings that break their rules, a model that fails its checks or whose
    // feature count is not what the rows of this regressor hold, and a schema or graph data that
    // does not go with the encoder.
    static GraphSageFamilyRegressor from_artifact(Artifact artifact);
    // The artifact as indented JSON over the file at `path`, atomically; an unfitted regressor is
    // refused before the file is touched.
    void save_artifact_file(const std::string& path) const;
    static GraphSageFamilyRegressor load_artifact_file(const std::string& path);

    const Config& config() const noexcept { return config_; }
    const Schema& schema() const noexcept { return schema_; }
    const StandaloneBoosterConfig& booster_config() const noexcept { return booster_config_; }
    const Encoder& encoder() const noexcept { return encoder_; }
    const GraphData& graph() const noexcept { return graph_; }
    const std::optional<GraphBooster>& booster() const noexcept { return booster_; }

private:
    GraphSageFamilyRegressor(Config config, Schema schema, StandaloneBoosterConfig booster_config, Encoder encoder)
        : config_(std::move(config)),
          schema_(std::move(schema)),
          booster_config_(std::move(booster_config)),
          encoder_(std::move(encoder)) {}

    Config config_;
    Schema schema_;
    StandaloneBoosterConfig booster_config_;
    Encoder encoder_;
    GraphData graph_;
    std::optional<GraphBooster> booster_;
};

using StandaloneGraphSageRegressor = GraphSageFamilyRegressor<HomogeneousFamily>;
using StandaloneHeteroGraphSageRegressor = GraphSageFamilyRegressor<HeteroFamily>;
using StandaloneHinSageRegressor = GraphSageFamilyRegressor<HinSageFamily>;

extern template class GraphSageFamilyRegressor<HomogeneousFamily>;
extern template class GraphSageFamilyRegressor<HeteroFamily>;
extern template class GraphSageFamilyRegressor<HinSageFamily>;

}  // namespace ferrolinde::neural
