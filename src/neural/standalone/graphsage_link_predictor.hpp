#pragma once

#include <span>
#include <string>
#include <vector>

#include "neural/standalone/graph_families.hpp"
#include "neural/standalone/link_scoring.hpp"

namespace ferrolinde::neural {

// A link predictor over a GraphSAGE-family encoder: a fit trains a fresh encoder on a graph, and
// predict_scores embeds the given node features over the stored training graph (inductively: the
// features may differ from the fit's, their count setting the node count) and scores each pair by
// sigmoid(e_source · e_target). Every failure is a NeuralError; a failed call changes nothing.
template <class Family>
class GraphSageFamilyLinkPredictor {
public:
    using Config = typename Family::Config;
    using Encoder = typename Family::Encoder;
    using Schema = typename Family::Schema;
    using GraphData = typename Family::GraphData;
    using Artifact = typename Family::LinkArtifact;

    // Refuses a configuration whose selected backend is not a known name ("backend {} does not
    // implement link-prediction pair scoring"), then whatever the encoder refuses (`narrowed`
    // as the encoder's create takes it).
    static GraphSageFamilyLinkPredictor create(Config config, Schema schema, const NarrowedSettings& narrowed = {});

    // Builds the graph (node count: the feature rows), trains a fresh encoder from the settings
    // on it and keeps that encoder and the graph data; on failure the previous ones stay.
    void fit(const FloatRowList& node_features, GraphData graph);

    // One score per pair, in pair order. Refused before a fit ("{encoder} must be fitted before
    // encode"): an untrained encoder's scores mean nothing.
    std::vector<double> predict_scores(const FloatRowList& node_features, std::span<const NodePair> pairs) const;

    // The artifact: kind, version 1, the schema, the encoder's artifact and the graph data.
    Artifact to_artifact() const;
    // Checks kind and version, rebuilds the encoder, then refuses ("invalid standalone link
    // predictor state: {}") a schema or graph data that does not go with it. A rebuilt predictor
    // counts as fitted.
    static GraphSageFamilyLinkPredictor from_artifact(Artifact artifact);
    // The artifact as indented JSON over the file at `path`, atomically (Io, Json).
    void save_artifact_file(const std::string& path) const;
    // Reads the whole file (Io), parses it (Json), then from_artifact.
    static GraphSageFamilyLinkPredictor load_artifact_file(const std::string& path);

    const Config& config() const noexcept { return config_; }
    const Schema& schema() const noexcept { return schema_; }
    const Encoder& encoder() const noexcept { return encoder_; }
    const GraphData& graph() const noexcept { return graph_; }
    bool is_fitted() const noexcept { return fitted_; }

private:
    GraphSageFamilyLinkPredictor(Config config, Schema schema, Encoder encoder, GraphData graph, bool fitted)
        : config_(std::move(config)),
          schema_(std::move(schema)),
          encoder_(std::move(encoder)),
          graph_(std::move(graph)),
          fitted_(fitted) {}

    Config config_;
    Schema schema_;
    Encoder encoder_;
    GraphData graph_;
    bool fitted_ = false;
};

using StandaloneGraphSageLinkPredictor = GraphSageFamilyLinkPredictor<HomogeneousFamily>;
using StandaloneHeteroGraphSageLinkPredictor = GraphSageFamilyLinkPredictor<HeteroFamily>;
using StandaloneHinSageLinkPredictor = GraphSageFamilyLinkPredictor<HinSageFamily>;

extern template class GraphSageFamilyLinkPredictor<HomogeneousFamily>;
extern template class GraphSageFamilyLinkPredictor<HeteroFamily>;
extern template class GraphSageFamilyLinkPredictor<HinSageFamily>;

}  // namespace ferrolinde::neural
