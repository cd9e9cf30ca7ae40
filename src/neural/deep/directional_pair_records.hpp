#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/deep/deep_records.hpp"

// The directional pair model's fit options, input row and artifact. Architecture and loss names
// are matched exactly, byte for byte.
namespace ferrolinde::neural {

using DeepIndexMap = std::map<std::string, std::uint64_t, std::less<>>;

// "shrinkage_effects".
std::string default_directional_pair_architecture();
// "squared_error".
std::string default_directional_pair_loss();

// The defaults below are the only declaration of each option's default: the options reader takes
// every absent key from a default-constructed record.
struct DirectionalPairFitOptions {
    std::string architecture = default_directional_pair_architecture();
    std::uint64_t embedding_dim = 4;       // d: ids, buckets and the feature projection
    std::uint64_t pair_bucket_count = 64;  // B, bucket 0 the global one
    std::uint64_t hidden_dim = 12;         // H
    std::uint64_t epochs = 700;            // 0 trains one epoch
    double learning_rate = 0.018;
    double weight_decay = 0.0001;            // decoupled, every parameter
    double gradient_clip = 1.0;              // bound on the output error gradient
    std::uint64_t early_stopping_rounds = 80;
    std::uint64_t seed = 0;
    std::string loss = default_directional_pair_loss();  // only "squared_error" is trained

    bool operator==(const DirectionalPairFitOptions&) const = default;
};

struct DeepDirectionalPairRow {
    std::string source_id;
    std::string target_id;
    std::optional<std::int64_t> timestamp;  // seconds; only "pair_temporal_ssm" reads it
    std::vector<double> features;
    std::optional<double> target;  // required for fitting

    bool operator==(const DeepDirectionalPairRow&) const = default;
};

struct DeepDirectionalPairArtifact {
    std::string model_class;    // "DirectionalPairForecaster"
    std::string model_version;  // "1"
    std::string architecture = default_directional_pair_architecture();
    // Shrinkage effects keyed by "{source}->{target}", source id and target id.
    DeepValueMap pair_weights;
    DeepValueMap source_weights;
    DeepValueMap target_weights;
    std::vector<double> feature_means;
    std::vector<double> feature_weights;  // zeros in the network families
    double intercept = 0.0;
    double global_mean = 0.0;
    std::string schema_hash;
    std::string loss;
    std::uint64_t seed = 0;
    // The network families: embedding row of each id, "__unknown__" at row 0.
    DeepIndexMap source_id_map;
    DeepIndexMap target_id_map;
    std::uint64_t pair_bucket_count = 0;
    std::uint64_t pair_global_bucket = 0;  // the bucket of a pair with an unknown id
    std::uint64_t embedding_dim = 0;
    DeepMatrix source_embeddings;
    DeepMatrix target_embeddings;
    DeepMatrix pair_bucket_embeddings;
    DeepMatrix dense_projection;  // one row of d per feature; empty without features
    DeepMatrix hidden_weights;    // H rows of P + 5d
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    DeepValueMap train_metrics;
    accelerator::BackendSelection backend;

    bool operator==(const DeepDirectionalPairArtifact&) const = default;
};

}  // namespace ferrolinde::neural
