#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "json/json.hpp"

// The node2vec encoder's artifact ("ferrolinde.neural.node2vec_encoder", version 1), also nested
// as "encoder" in the node2vec regressor and link-predictor artifacts. The readers check JSON form
// and types only; kind, version, ranges and shapes are checked when the encoder is rebuilt.
namespace ferrolinde::neural {

// The encoder's hyperparameters as it was constructed; every key is required when read.
struct Node2VecConfig {
    std::uint64_t dim = 0;
    std::uint64_t walk_length = 0;
    std::uint64_t walks_per_node = 0;
    std::uint64_t window_size = 0;
    std::uint64_t epochs = 0;
    float learning_rate = 0.0F;
    float min_learning_rate = 0.0F;
    std::uint64_t negative_samples = 0;
    float p = 0.0F;
    float q = 0.0F;
    std::uint64_t seed = 0;
    float l2_regularization = 0.0F;
    bool normalize = false;

    bool operator==(const Node2VecConfig&) const = default;
};

struct Node2VecEncoderArtifact {
    std::string artifact_type;           // "ferrolinde.neural.node2vec_encoder" when written
    std::uint32_t artifact_version = 0;  // 1 when written
    std::uint64_t node_count = 0;
    std::uint64_t output_dim = 0;
    Node2VecConfig config;
    std::vector<std::vector<float>> embeddings;  // one row per node
    std::vector<float> loss_curve;               // one loss per epoch; empty before fit
    std::optional<accelerator::BackendSelection> backend;  // absent when missing or null

    bool operator==(const Node2VecEncoderArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::Node2VecConfig> {
    using C = neural::Node2VecConfig;
    static constexpr auto record = json::record<C>(
        "Node2VecConfig", field("dim", &C::dim), field("walk_length", &C::walk_length),
        field("walks_per_node", &C::walks_per_node), field("window_size", &C::window_size),
        field("epochs", &C::epochs), field("learning_rate", &C::learning_rate),
        field("min_learning_rate", &C::min_learning_rate), field("negative_samples", &C::negative_samples),
        field("p", &C::p), field("q", &C::q), field<U64>("seed", &C::seed),
        field("l2_regularization", &C::l2_regularization), field("normalize", &C::normalize));
};

template <>
struct Codec<neural::Node2VecEncoderArtifact> {
    using A = neural::Node2VecEncoderArtifact;
    // "backend" is defaulted rather than only optional, so that an array of the first seven values
    // reads too; an absent selection leaves the key out rather than writing null.
    static constexpr auto record = json::record<A>(
        "Node2VecEncoderArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("node_count", &A::node_count),
        field("output_dim", &A::output_dim), field("config", &A::config), field("embeddings", &A::embeddings),
        field("loss_curve", &A::loss_curve), field("backend", &A::backend).defaulted().omit_when_empty());
};

}  // namespace ferrolinde::json
