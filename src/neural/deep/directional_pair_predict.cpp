/*
 * Scores directional pair rows with a fitted artifact. After identity, emptiness and value checks,
 * the network families first widen rows if their architecture requires it and validate every table
 * size. They then build inputs on the host and run two dense layers through the accelerator in
 * single precision, with tanh applied in between. Any other architecture sums the intercept and
 * the looked-up effects, then adds the centred feature term. Every path ends with a finiteness
 * check. deep_directional_pair_predict fits on the rows and scores those same rows.
 */
#include "neural/deep/directional_pair_predict.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/deep/directional_pair_fit.hpp"
#include "neural/deep/directional_pair_network.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

namespace {

// Model label passed to the shared artifact and score checks.
constexpr std::string_view kModel = "directional pair";

// Any other architecture text, shrinkage_effects included, takes the shrinkage path.
bool is_network_family(std::string_view architecture) {
    return architecture == "pair_embedding_mlp" || architecture == "pair_regime_moe" ||
           architecture == "pair_temporal_ssm";
}

// An empty matrix passes, which lets dense_projection be empty for a model without features.
bool rows_of_width(const DeepMatrix& matrix, std::size_t width) {
    return std::all_of(matrix.begin(), matrix.end(), [&](const std::vector<double>& row) { return row.size() == width; });
}

bool indices_below(const DeepIndexMap& map, std::size_t bound) {
    return std::all_of(map.begin(), map.end(), [&](const auto& entry) { return entry.second < bound; });
}

// Everything the network path indexes must agree with the recorded sizes before it is used.
void validate_network(const DeepDirectionalPairArtifact& artifact) {
    // Each failed check is reported through throw_invalid_artifact_state with its own detail text.
    const auto invalid = [](const char* detail) { throw_invalid_artifact_state("directional pair", detail); };
    const std::uint64_t d = artifact.embedding_dim;
    if (d == 0) invalid("embedding_dim must be positive");
    if (artifact.source_embeddings.empty() || artifact.target_embeddings.empty() ||
        !rows_of_width(artifact.source_embeddings, d) || !rows_of_width(artifact.target_embeddings, d)) {
        invalid("source and target embeddings must be non-empty rows of embedding_dim values");
    }
    // The table must hold exactly pair_bucket_count rows, so every value pair_bucket returns
    // (always below the count) is a real row.
    if (artifact.pair_bucket_count == 0 || artifact.pair_bucket_embeddings.size() != artifact.pair_bucket_count ||
        !rows_of_width(artifact.pair_bucket_embeddings, d)) {
        invalid("pair_bucket_embeddings must be pair_bucket_count rows of embedding_dim values");
    }
    if (artifact.pair_global_bucket >= artifact.pair_bucket_count) invalid("pair_global_bucket must be a bucket");
    if (!indices_below(artifact.source_id_map, artifact.source_embeddings.size()) ||
        !indices_below(artifact.target_id_map, artifact.target_embeddings.size())) {
        invalid("id maps must point at embedding rows");
    }
    if (!rows_of_width(artifact.dense_projection, d)) invalid("dense_projection rows must hold embedding_dim values");
    // This must match the 5d or 6d layout that build_pair_input writes.
    const std::size_t width = 5 * d + (artifact.dense_projection.empty() ? 0 : d);
    const std::size_t hidden = artifact.hidden_weights.size();
    if (hidden == 0 || !rows_of_width(artifact.hidden_weights, width)) {
        invalid("hidden_weights must be non-empty rows of the network's input width");
    }
    if (artifact.hidden_biases.size() != hidden || artifact.output_weights.size() != hidden) {
        invalid("hidden_biases and output_weights must hold one value per hidden unit");
    }
}

// known is only ever cleared, so the caller sets it once and either lookup can mark the pair
// unknown.
std::uint64_t index_of(const DeepIndexMap& map, const std::string& id, bool& known) {
    const auto found = map.find(id);
    if (found == map.end()) {
        known = false;
        return 0;
    }
    return found->second;
}

std::vector<double> network_scores(const DeepDirectionalPairArtifact& artifact,
                                   std::span<const DeepDirectionalPairRow> rows) {
    validate_network(artifact);
    const std::size_t projection_rows = artifact.dense_projection.size();
    for (const auto& row : rows) {
        // Fewer features than projection rows are accepted; more would make build_pair_input read
        // past the projection.
        if (row.features.size() > projection_rows) {
            throw_invalid_argument(fmt::format("directional pair rows have {} features but the artifact projects {}",
                                               row.features.size(), projection_rows));
        }
    }
    const PairNetworkView network = pair_network_view(artifact);
    std::vector<std::vector<float>> inputs;
    inputs.reserve(rows.size());
    std::vector<double> input;
    for (const auto& row : rows) {
        bool known = true;
        const std::uint64_t source = index_of(artifact.source_id_map, row.source_id, known);
        const std::uint64_t target = index_of(artifact.target_id_map, row.target_id, known);
        // A pair with an unknown id has no bucket of its own.
        const std::uint64_t bucket = known ? pair_bucket(row.source_id, row.target_id, artifact.pair_bucket_count)
                                           : artifact.pair_global_bucket;
        build_pair_input(network, row.features, artifact.feature_means, source, target, bucket, input);
        // Inputs are narrowed to float for the accelerator, so scores can differ slightly from
        // pair_output's double pass.
        inputs.emplace_back(input.begin(), input.end());
    }

    // rows is non-empty here because the public entry point rejects empty input.
    const std::size_t width = inputs.front().size();
    const std::size_t hidden = artifact.hidden_weights.size();
    // The workload size (rows, and weights per layer) lets the backend recorded in the artifact be
    // re-chosen for this call.
    const acc::BackendSelection selection =
        selection_for_workload(artifact.backend, acc::AcceleratorOperation::Dense, {rows.size(), width * hidden});
    std::vector<float> weights(width * hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        // Weights are laid out input-major with one column per hidden unit; with 3 units, input 2
        // of unit 1 lands at 2·3 + 1 = 7.
        for (std::size_t i = 0; i < width; ++i) weights[i * hidden + unit] = static_cast<float>(artifact.hidden_weights[unit][i]);
    }
    const std::vector<float> biases(artifact.hidden_biases.begin(), artifact.hidden_biases.end());
    auto activations =
        deep_accelerator_call([&] { return acc::dispatch_dense_layer(selection, inputs, weights, biases); });
    // tanh is applied on the host, matching the activation in pair_output.
    for (auto& row : activations) {
        for (float& value : row) value = std::tanh(value);
    }
    const std::vector<float> output_weights(artifact.output_weights.begin(), artifact.output_weights.end());
    // The intercept becomes the bias of a single output column, which front() reads below.
    const std::vector<float> output_bias{static_cast<float>(artifact.intercept)};
    const auto outputs = deep_accelerator_call(
        [&] { return acc::dispatch_dense_layer(selection, activations, output_weights, output_bias); });
    std::vector<double> scores;
    scores.reserve(outputs.size());
    for (const auto& output : outputs) scores.push_back(output.front());
    return scores;
}

// An unseen pair, source or target contributes 0, leaving the score at the intercept plus whatever
// effects are known.
double effect_of(const DeepValueMap& effects, std::string_view key) {
    const auto found = effects.find(key);
    return found == effects.end() ? 0.0 : found->second;
}

std::vector<double> shrinkage_scores(const DeepDirectionalPairArtifact& artifact,
                                     std::span<const DeepDirectionalPairRow> rows) {
    std::vector<double> bases;
    bases.reserve(rows.size());
    for (const auto& row : rows) {
        // The effects are added in the same order that the fit subtracted them from the residual.
        bases.push_back(((artifact.intercept + effect_of(artifact.pair_weights, pair_key(row.source_id, row.target_id))) +
                         effect_of(artifact.source_weights, row.source_id)) +
                        effect_of(artifact.target_weights, row.target_id));
    }
    // A model fitted on zero-width rows has no feature weights and skips the affine pass.
    if (artifact.feature_weights.empty()) return bases;
    DeepMatrix features;
    features.reserve(rows.size());
    for (const auto& row : rows) features.push_back(row.features);
    return deep_affine_scores(artifact.backend, features, artifact.feature_means, artifact.feature_weights, bases);
}

}  // namespace

std::vector<double> deep_directional_pair_predict_artifact(const DeepDirectionalPairArtifact& artifact,
                                                           std::span<const DeepDirectionalPairRow> rows) {
    // Identity is checked before the rows, so a mismatched artifact fails even on empty input.
    check_model_identity(artifact.model_class, "DirectionalPairForecaster", artifact.model_version);
    if (rows.empty()) throw_invalid_argument("directional pair rows cannot be empty");
    check_artifact_values(artifact, kModel);
    std::vector<double> scores;
    // The extended families were trained on widened rows, so the same widening must be applied
    // before scoring.
    if (artifact.architecture == "pair_regime_moe" || artifact.architecture == "pair_temporal_ssm") {
        scores = network_scores(artifact, expand_pair_features(rows, artifact.architecture));
    } else if (is_network_family(artifact.architecture)) {
        scores = network_scores(artifact, rows);
    } else {
        scores = shrinkage_scores(artifact, rows);
    }
    check_finite_scores(scores, kModel);
    return scores;
}

std::vector<double> deep_directional_pair_predict(std::span<const DeepDirectionalPairRow> rows) {
    // Default options and no backend request; the rows therefore need targets, since the fit
    // rejects rows without them.
    const DeepDirectionalPairArtifact artifact =
        deep_directional_pair_fit(rows, DirectionalPairFitOptions{}, std::nullopt);
    return deep_directional_pair_predict_artifact(artifact, rows);
}

}  // namespace ferrolinde::neural
