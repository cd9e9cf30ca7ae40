#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/node2vec/node2vec_walks.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// node2vec: one embedding row per node of a directed, optionally weighted graph over the nodes
// 0 .. node_count - 1, learned from second-order biased random walks (return parameter p, in-out
// parameter q) by skip-gram with negative sampling. Small trainings, and every training on the
// "cpu" backend, take plain gradient steps on the logistic loss; larger ones on an accelerated
// backend take AdamW minibatch steps of the accelerator's scalar-graph training on the squared
// error of the sigmoid, so the two routes' tables and losses are not comparable. A fit depends
// only on its arguments, the settings and the backend: never on the number of threads.
// Every failure is a NeuralError; a failed fit leaves the encoder as it was.
class Node2VecEncoder {
public:
    using Rows = std::vector<std::vector<float>>;

    // An unfitted encoder. Checks the settings (validate_node2vec_config, with what `narrowed`
    // records of them), then selects a backend for "scalar_graph_training" (absent: the automatic
    // choice); a refusal carries the accelerator's text.
    static Node2VecEncoder create(Node2VecConfig config, std::optional<std::string_view> backend,
                                  const NarrowedSettings& narrowed = {});

    // Trains from the seed, whatever an earlier fit left: refuses node_count 0 ("node_count must
    // be positive"), then the weights and endpoints (build_walk_graph), a node count beyond 32-bit
    // indices ("graph node index exceeds u32"), and work whose buffers (walks, context pairs,
    // tables) could not fit the machine's memory, and a trained table holding a non-finite value
    // ("node2vec fit produced non-finite embeddings"). On success replaces the embeddings, context
    // embeddings and loss curve and returns a copy of the embeddings, one row per node.
    Rows fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
             const std::optional<std::vector<float>>& edge_weights);

    // A copy of the embeddings; "Node2VecEncoder must be fitted before encode" without any.
    Rows encode() const;

    const Node2VecConfig& config() const noexcept { return config_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const Rows& embeddings() const noexcept { return embeddings_; }
    const Rows& context_embeddings() const noexcept { return context_embeddings_; }
    const std::vector<float>& loss_curve() const noexcept { return loss_curve_; }
    std::uint64_t node_count() const noexcept { return embeddings_.size(); }
    std::uint64_t output_dim() const noexcept { return config_.dim; }
    bool is_fitted() const noexcept { return !loss_curve_.empty(); }

    // The artifact ("ferrolinde.neural.node2vec_encoder", version 1): node count, width, settings,
    // embeddings, loss curve and backend; an unfitted encoder too. Never fails.
    Node2VecEncoderArtifact to_artifact() const;
    // The artifact as indented JSON (non-finite values as null).
    std::string to_artifact_json() const;

    // Rebuilds an encoder, refusing in this order: another kind ("unexpected node2vec artifact
    // type: {}"), another version ("unsupported node2vec artifact version: {}"), settings that fail
    // validate_node2vec_config, "node2vec artifact output_dim must match config.dim", "node2vec
    // artifact node_count must match embeddings length", "node2vec artifact embedding row width
    // mismatch", "node2vec artifact embeddings must be finite". The stored backend selection is
    // kept as it is; without one, "cpu". The context embeddings are not stored and start empty.
    static Node2VecEncoder from_artifact(Node2VecEncoderArtifact artifact);
    // The whole text as one artifact (Json when it is not one), then from_artifact.
    static Node2VecEncoder from_artifact_json(std::string_view text);

    // Replaces the file at `path` with to_artifact_json() atomically (Io on a file-system failure).
    void save_artifact_file(const std::string& path) const;
    // Reads the whole file (Io), parses it (Json) and rebuilds the encoder (from_artifact).
    static Node2VecEncoder load_artifact_file(const std::string& path);

private:
    Node2VecEncoder(Node2VecConfig config, accelerator::BackendSelection backend)
        : config_(config), backend_(std::move(backend)) {}

    Node2VecConfig config_;
    accelerator::BackendSelection backend_;
    Rows embeddings_;
    Rows context_embeddings_;
    std::vector<float> loss_curve_;
};

}  // namespace ferrolinde::neural
