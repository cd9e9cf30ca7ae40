#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/graphsage_records.hpp"
#include "neural/graphsage/graphsage_config.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/neighbour_lists.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// The homogeneous GraphSAGE encoder: one feature row per node in, one embedding row per node out.
// Each layer averages the neighbours' rows, joins each node's own row with that mean and applies
// one dense step, followed by a ReLU on every layer but the last: embeddings are signed, so that
// the dot product of two of them can rank a pair on either side of zero (see OutputActivation).
// Trained without labels by link prediction with negative sampling. Every failure is a
// NeuralError; a failed call leaves the encoder as it was.
class GraphSageEncoder {
public:
    using Artifact = GraphSageEncoderArtifactOf<HomogeneousGraphSageEncoderArtifact>;

    // An unfitted encoder with weights drawn from config.seed. Fails, in this order: input_dim 0
    // ("input feature dimension must be positive"), a zero hidden width, a backend that lacks the
    // GraphSAGE operations, the rates (check_graphsage_rates, with what `narrowed` records of
    // them), and layers too large for the machine's memory.
    static GraphSageEncoder create(GraphSageConfig config, std::uint64_t input_dim,
                                   const NarrowedSettings& narrowed = {});

    // Trains on the graph for config.epochs epochs of kAdamStepsPerEpoch full-batch Adam steps,
    // continuing from the current weights, and returns the embeddings of the graph's nodes with the
    // trained weights; a result that is not finite is refused ("fit produced non-finite weights or
    // embeddings"). On success the weights, the loss curve (one value per epoch) and the training
    // neighbour lists are replaced together, and the output is linear; on failure (an interrupt
    // included) nothing changes.
    FloatRowList fit(const GraphSageGraph& graph, const FloatRowList& node_features);

    // The same on the graph of `node_count` nodes and `edges`, which is built only once the graph's
    // checks have passed and the features have one row of `input_dim` values per node: a node
    // count far beyond the rows given is refused before the neighbour lists, which take memory in
    // proportion to it, exist. The messages and their order are those of the graph, then of `fit`.
    FloatRowList fit(std::uint64_t node_count, std::vector<GraphSageEdge> edges, const FloatRowList& node_features);

    // The embeddings of the nodes of the last fit's graph, one row per given feature row. Without
    // layers the rows come back unchanged. Refused when the encoder holds no training graph with
    // as many nodes as rows ("encode needs the graph of the last fit ({} nodes); use
    // encode_graph"): without that graph every node would be encoded as if it had no neighbours.
    FloatRowList encode(const FloatRowList& node_features) const;

    // The embeddings of the nodes of `graph` with the current weights.
    FloatRowList encode_graph(const GraphSageGraph& graph, const FloatRowList& node_features) const;

    // The same on the graph of `node_count` nodes and `edges`, checked against the rows before it
    // is built, as for `fit`.
    FloatRowList encode_graph(std::uint64_t node_count, std::vector<GraphSageEdge> edges,
                              const FloatRowList& node_features) const;

    const GraphSageConfig& config() const noexcept { return config_; }
    const std::vector<GraphSageLayer>& layers() const noexcept { return layers_; }
    const std::vector<float>& loss_curve() const noexcept { return loss_curve_; }
    // The neighbour lists of the last fit (self loops included when configured).
    const std::optional<NeighbourLists>& training_neighbors() const noexcept { return training_neighbors_; }
    std::uint64_t input_dim() const noexcept { return input_dim_; }
    std::uint64_t output_dim() const noexcept { return output_dim_; }
    // Linear, except for a model read from a version 1 artifact and not fitted since.
    OutputActivation output_activation() const noexcept { return output_; }

    // The artifact: kind "ferrolinde.neural.graphsage_encoder", version 2 (1 for a model read with
    // a ReLU output and not fitted since), a "homogeneous" model with the dimensions, settings,
    // layers and loss curve (not the training neighbour lists).
    Artifact to_artifact() const;
    // The artifact as indented JSON.
    std::string to_artifact_json() const;
    // Rebuilds an encoder (without training neighbour lists) from an artifact: "unsupported
    // artifact type {}", "unsupported artifact version {}", "artifact model kind is not
    // homogeneous", then every shape and setting is checked before the encoder can be used
    // ("invalid GraphSAGE encoder state: {}").
    static GraphSageEncoder from_artifact(Artifact artifact);
    // The artifact text read whole (Json on a malformed document), then from_artifact.
    static GraphSageEncoder from_artifact_json(std::string_view text);

    // Writes to_artifact_json() over the file at `path`, atomically (Io on a file-system failure).
    void save_artifact_file(const std::string& path) const;
    // Reads the whole file (Io), parses it (Json) and rebuilds the encoder (from_artifact).
    static GraphSageEncoder load_artifact_file(const std::string& path);

private:
    GraphSageEncoder(GraphSageConfig config, std::uint64_t input_dim, std::vector<GraphSageLayer> layers,
                     std::vector<float> loss_curve, OutputActivation output);

    NeighbourLists neighbour_lists_of(const GraphSageGraph& graph) const;

    GraphSageConfig config_;
    std::vector<GraphSageLayer> layers_;
    std::vector<float> loss_curve_;
    std::optional<NeighbourLists> training_neighbors_;
    std::uint64_t input_dim_ = 0;
    std::uint64_t output_dim_ = 0;
    OutputActivation output_ = OutputActivation::Linear;
};

// The layers of these widths with their seeded initial weights. One splitmix generator starts at
// `seed` and runs on through all layers; within a layer self_weight[j] and neigh_weight[j] take
// turns, j ascending, each draw ((2u − 1) · scale · 0.1 with u = float32(z) · 2^-64 and scale =
// 1 / sqrt(in_dim), all in single precision); the biases start at zero.
std::vector<GraphSageLayer> initial_graphsage_layers(const GraphSageWidths& widths, std::uint64_t seed);

}  // namespace ferrolinde::neural
