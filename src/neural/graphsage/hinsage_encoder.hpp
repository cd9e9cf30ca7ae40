#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/hetero_graphsage_records.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/hinsage_config.hpp"
#include "neural/graphsage/hinsage_graph.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// The HinSAGE encoder of a heterogeneous information network: a schema of edge type triples
// (relation r joins nodes of type triples[r].source_type to nodes of type triples[r].target_type)
// checked around one relation-typed encoder, its inner model, which holds the weights, the loss
// curve and the training neighbour lists. Node types only validate edges; after that the graph is
// converted (with the optional per-relation neighbour caps) and the inner model sees relation ids
// only. Every failure is a NeuralError; a failed call leaves the encoder as it was.
class HinSageEncoder {
public:
    using Artifact = GraphSageEncoderArtifactOf<HinSageEncoderArtifact>;

    // Checks, in order: "node_type_count must be positive for a HinSAGE encoder",
    // "edge_type_triples must be non-empty for a HinSAGE encoder", triple by triple "edge_type_
    // triples relation ids must be zero-based and ordered" and "edge_type_triples contain
    // out-of-range node type ids", a zero hidden width, "neighbor_samples must be empty or have
    // one entry per relation", then the inner encoder's own checks (input_dim, backend, learning
    // rate and decay with what `narrowed` records of them, memory).
    static HinSageEncoder create(HinSageConfig config, std::uint64_t input_dim, std::uint64_t node_type_count,
                                 std::vector<EdgeTypeTriple> edge_type_triples,
                                 const NarrowedSettings& narrowed = {});

    // Refuses a graph of another schema: "HinSAGE graph node_type_count does not match encoder",
    // "HinSAGE graph relation_count does not match encoder", "HinSAGE graph edge_type_triples do
    // not match encoder".
    void check_graph_schema(const HinSageGraph& graph) const;

    // Checks the schema, converts the graph with the configured caps and trains the inner
    // encoder on it; the inner encoder changes only on success.
    FloatRowList fit(const HinSageGraph& graph, const FloatRowList& node_features);
    // The same conversion, then the inner encoder's embeddings of that graph.
    FloatRowList encode_graph(const HinSageGraph& graph, const FloatRowList& node_features) const;
    // The inner encoder's encode: the last fit's neighbour lists when the row count matches, else
    // no neighbours at all.
    FloatRowList encode(const FloatRowList& node_features) const { return inner_.encode(node_features); }

    // One pair feature row per (source, target) pair, in pair order: row s, row t, |row s − row t|
    // and row s × row t element-wise, 4 × width single-precision values. Fails with "embeddings
    // must be non-empty with positive width", "embedding rows must have consistent width",
    // "embeddings must contain only finite values", and for the first pair (in pair order) naming
    // a missing row "node id {} exceeds graph size {}".
    // Reads no state of an encoder; pairs are computed on the worker pool.
    static FloatRowList link_embeddings(const FloatRowList& embeddings, std::span<const GraphSageEdge> pairs);

    const HinSageConfig& config() const noexcept { return config_; }
    const HeteroGraphSageEncoder& inner() const noexcept { return inner_; }
    const std::vector<EdgeTypeTriple>& edge_type_triples() const noexcept { return edge_type_triples_; }
    const std::vector<float>& loss_curve() const noexcept { return inner_.loss_curve(); }
    std::uint64_t node_type_count() const noexcept { return node_type_count_; }
    std::uint64_t relation_count() const noexcept { return edge_type_triples_.size(); }
    std::uint64_t input_dim() const noexcept { return inner_.input_dim(); }
    std::uint64_t output_dim() const noexcept { return inner_.output_dim(); }

    // The artifact: kind "ferrolinde.neural.graphsage_encoder", version 2 (1 while the inner model
    // has a ReLU output, read so and not fitted since), a "hin_sage" model holding the schema, the
    // settings and the inner model's record.
    Artifact to_artifact() const;
    std::string to_artifact_json() const;
    // Rebuilds an encoder (without training neighbour lists): "unsupported artifact type {}",
    // "unsupported artifact version {}", "artifact model kind is not hinsage", then the schema,
    // the settings and the inner model are checked against the same rules as `create` and against
    // each other before the encoder can be used ("invalid HinSAGE encoder state: {}").
    static HinSageEncoder from_artifact(Artifact artifact);
    static HinSageEncoder from_artifact_json(std::string_view text);

    void save_artifact_file(const std::string& path) const;
    static HinSageEncoder load_artifact_file(const std::string& path);

private:
    HinSageEncoder(HinSageConfig config, std::vector<EdgeTypeTriple> edge_type_triples, HeteroGraphSageEncoder inner,
                   std::uint64_t node_type_count);

    HeteroGraphSageGraph converted(const HinSageGraph& graph) const;

    HinSageConfig config_;
    std::vector<EdgeTypeTriple> edge_type_triples_;
    HeteroGraphSageEncoder inner_;
    std::uint64_t node_type_count_;
};

}  // namespace ferrolinde::neural
