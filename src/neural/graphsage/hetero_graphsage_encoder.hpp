#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/hetero_graphsage_records.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// The relation-typed GraphSAGE encoder: one feature row per node in, one embedding row per node
// out. Each layer averages a node's neighbours separately per relation, joins the node's own row
// with its relation means and applies one dense step (a self block and one neighbour block per
// relation), followed by a ReLU on every layer but the last (see OutputActivation: embeddings are
// signed). Trained without labels by link
// prediction with negative sampling; relation ids shape the aggregation only, every edge being
// one positive pair. Every failure is a NeuralError; a failed call leaves the encoder as it was.
class HeteroGraphSageEncoder {
public:
    using Artifact = GraphSageEncoderArtifactOf<HeteroGraphSageEncoderArtifact>;

    // An unfitted encoder with weights drawn from config.seed. Fails, in this order: input_dim 0
    // ("input feature dimension must be positive"), relation_count 0 ("relation_count must be
    // positive for a hetero model"), a zero hidden width, a backend that lacks the GraphSAGE
    // operations, the rates (check_graphsage_rates, with what `narrowed` records of them), and
    // layers too large for the machine's memory.
    static HeteroGraphSageEncoder create(HeteroGraphSageConfig config, std::uint64_t input_dim,
                                         std::uint64_t relation_count, const NarrowedSettings& narrowed = {});

    // Trains on the graph for config.epochs epochs of kAdamStepsPerEpoch full-batch Adam steps,
    // continuing from the current weights, and returns the embeddings of the graph's nodes with the
    // trained weights; a result that is not finite is refused ("fit produced non-finite weights or
    // embeddings"). On success the weights, the loss curve (one value per epoch) and the training
    // neighbour lists are replaced together, and the output is linear; on failure (an interrupt
    // included) nothing changes.
    FloatRowList fit(const HeteroGraphSageGraph& graph, const FloatRowList& node_features);

    // The same on the graph of `node_count` nodes, the encoder's relation count and `edges`, which
    // is built only once the graph's checks have passed and the features have one row of
    // `input_dim` values per node: a node count far beyond the rows given is refused before the
    // neighbour lists, which take memory in proportion to it, exist. The messages and their order
    // are those of the graph, then of `fit`.
    FloatRowList fit(std::uint64_t node_count, std::vector<HeteroTypedEdge> edges, const FloatRowList& node_features);

    // The embeddings of the given rows on the neighbour lists of the last fit when it had as many
    // nodes as there are rows; otherwise every node is taken to have no neighbours under any
    // relation (its embedding then depends on its own row only).
    FloatRowList encode(const FloatRowList& node_features) const;

    // The embeddings of the nodes of `graph` with the current weights.
    FloatRowList encode_graph(const HeteroGraphSageGraph& graph, const FloatRowList& node_features) const;

    // The same on the graph of `node_count` nodes, the encoder's relation count and `edges`,
    // checked against the rows before it is built, as for `fit`.
    FloatRowList encode_graph(std::uint64_t node_count, std::vector<HeteroTypedEdge> edges,
                              const FloatRowList& node_features) const;

    const HeteroGraphSageConfig& config() const noexcept { return config_; }
    const std::vector<HeteroGraphSageLayer>& layers() const noexcept { return layers_; }
    const std::vector<float>& loss_curve() const noexcept { return loss_curve_; }
    const std::optional<RelationNeighbourLists>& training_neighbors() const noexcept { return training_neighbors_; }
    std::uint64_t input_dim() const noexcept { return input_dim_; }
    std::uint64_t output_dim() const noexcept { return output_dim_; }
    std::uint64_t relation_count() const noexcept { return relation_count_; }
    // Linear, except for a model read from a version 1 artifact and not fitted since.
    OutputActivation output_activation() const noexcept { return output_; }

    // The "hetero" model record: dimensions, relation count, settings, layers, loss curve (not the
    // training neighbour lists).
    HeteroGraphSageEncoderArtifact to_model() const;
    // The artifact: kind "ferrolinde.neural.graphsage_encoder", version 2 (1 for a model read with
    // a ReLU output and not fitted since), the "hetero" model.
    Artifact to_artifact() const;
    // The artifact as indented JSON.
    std::string to_artifact_json() const;
    // Rebuilds an encoder (without training neighbour lists) from an artifact: "unsupported
    // artifact type {}", "unsupported artifact version {}", "artifact model kind is not
    // heterogeneous", then every shape and setting is checked before the encoder can be used
    // ("invalid heterogeneous GraphSAGE encoder state: {}").
    static HeteroGraphSageEncoder from_artifact(Artifact artifact);
    // The artifact text read whole (Json on a malformed document), then from_artifact.
    static HeteroGraphSageEncoder from_artifact_json(std::string_view text);

    // Writes to_artifact_json() over the file at `path`, atomically (Io on a file-system failure).
    void save_artifact_file(const std::string& path) const;
    // Reads the whole file (Io), parses it (Json) and rebuilds the encoder (from_artifact).
    static HeteroGraphSageEncoder load_artifact_file(const std::string& path);

private:
    HeteroGraphSageEncoder(HeteroGraphSageConfig config, std::uint64_t input_dim, std::uint64_t relation_count,
                           std::vector<HeteroGraphSageLayer> layers, std::vector<float> loss_curve,
                           OutputActivation output);

    void ensure_forward_fits(std::uint64_t row_count, KeepTraces keep_traces) const;

    HeteroGraphSageConfig config_;
    std::vector<HeteroGraphSageLayer> layers_;
    std::vector<float> loss_curve_;
    std::optional<RelationNeighbourLists> training_neighbors_;
    std::uint64_t input_dim_ = 0;
    std::uint64_t output_dim_ = 0;
    std::uint64_t relation_count_ = 0;
    OutputActivation output_ = OutputActivation::Linear;
};

// What keeps a read "hetero" model from being used, or nothing when it is sound: the rules
// `create` applies (positive input_dim and relation_count, positive hidden widths, a known
// backend), output_dim, the layers chained from input_dim through hidden_dims, one relation block
// per relation, and every weight list exactly as long as its layer's widths say.
std::optional<std::string> hetero_model_defect(const HeteroGraphSageEncoderArtifact& model);

}  // namespace ferrolinde::neural
