#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/directional_pair_records.hpp"

// The directional pair network shared by training and prediction: the pair key and bucket, the
// id- and time-derived feature extensions, the input vector and forward pass, and the AdamW step.
//
// Input vector of one row (width P + 5d): source embedding s, target embedding t, bucket
// embedding b, s − t, s ⊙ t, then the feature projection (P = d columns when the model has
// features, none otherwise). One tanh hidden layer and a linear output follow.
namespace ferrolinde::neural {

// "{source}->{target}".
std::string pair_key(std::string_view source_id, std::string_view target_id);

// 0 when bucket_count < 2; otherwise 1 + fingerprint(pair key) mod (bucket_count − 1), so trained
// pairs never land in the global bucket 0.
std::uint64_t pair_bucket(std::string_view source_id, std::string_view target_id, std::uint64_t bucket_count);

// The rows with their features extended: "pair_regime_moe" appends the unit hashes of the source,
// the target and the pair key, the mean absolute feature and 1 for a self-pair; "pair_temporal_ssm"
// appends g, sin(g / 7), cos(g / 7), sin(g / 30) with g = timestamp / 86400 (0 without one).
// Any other architecture copies the rows unchanged.
std::vector<DeepDirectionalPairRow> expand_pair_features(std::span<const DeepDirectionalPairRow> rows,
                                                         std::string_view architecture);

// The network's parameters, borrowed from the trainer or from an artifact.
struct PairNetworkView {
    std::uint64_t embedding_dim = 0;
    const DeepMatrix* source_embeddings = nullptr;
    const DeepMatrix* target_embeddings = nullptr;
    const DeepMatrix* pair_bucket_embeddings = nullptr;
    const DeepMatrix* dense_projection = nullptr;
    const DeepMatrix* hidden_weights = nullptr;
    const std::vector<double>* hidden_biases = nullptr;
    const std::vector<double>* output_weights = nullptr;
    double intercept = 0.0;
};

PairNetworkView pair_network_view(const DeepDirectionalPairArtifact& artifact);

// Writes the input vector of one row into `input`. An index beyond its table takes row 0 (the
// "__unknown__" row, or the global bucket). Means beyond their list count 0.
void build_pair_input(const PairNetworkView& network, std::span<const double> features,
                      std::span<const double> feature_means, std::uint64_t source_index, std::uint64_t target_index,
                      std::uint64_t bucket, std::vector<double>& input);

// h_j = tanh(b_j + Σ_i W[j][i] z_i) into `hidden`; returns intercept + Σ_j h_j o_j (f64).
double pair_output(const PairNetworkView& network, std::span<const double> input, std::vector<double>& hidden);

// Mean of (ŷ − y)² over the listed rows (a row without target counts y = 0), ids looked up in the
// maps (a missing id: row 0) and buckets from `bucket_count`.
double pair_mean_squared_error(std::span<const DeepDirectionalPairRow> rows, std::span<const std::size_t> indices,
                               const PairNetworkView& network, std::span<const double> feature_means,
                               const DeepIndexMap& source_map, const DeepIndexMap& target_map,
                               std::uint64_t bucket_count);

// 1 − 0.9^τ and 1 − 0.999^τ for the τ-th update of a parameter (τ ≥ 1), the powers by binary
// exponentiation.
struct AdamWCorrection {
    double first = 0.0;
    double second = 0.0;
};
AdamWCorrection adamw_correction(std::uint64_t step);

// One decoupled AdamW update of one parameter with its own moments: the gradient clamped to
// ±10, m ← 0.9 m + (1 − 0.9) q, v ← 0.999 v + (1 − 0.999) q², and
// w ← w (1 − lr · wd) − lr · m̂ / (√v̂ + 1e-8).
inline double directional_pair_adamw_step(double& first_moment, double& second_moment,
                                          const AdamWCorrection& correction, double parameter, double gradient,
                                          double learning_rate, double weight_decay) {
    const double q = gradient < -10.0 ? -10.0 : (gradient > 10.0 ? 10.0 : gradient);
    // 1 − 0.9 and 1 − 0.999 as f64 evaluates them (0.09999999999999998, 0.0010000000000000009).
    first_moment = first_moment * 0.9 + q * (1.0 - 0.9);
    second_moment = second_moment * 0.999 + q * (1.0 - 0.999) * q;
    const double corrected = first_moment / correction.first;
    const double denominator = std::sqrt(second_moment / correction.second) + 1e-8;
    return parameter * (1.0 - learning_rate * weight_decay) - (corrected * learning_rate) / denominator;
}

}  // namespace ferrolinde::neural
