/*
 * Checks deep-model artifacts before prediction and after fitting. Each artifact type has an
 * overload that lists its fields in a fixed order, each paired with a usability test; the first
 * failing name becomes the error text. Fields a prediction narrows to single precision are tested
 * with `single`, the rest with `finite`. Feature means switch between the two tests depending on
 * whether the artifact has hidden weights. check_artifact_values and check_fitted_artifact share
 * that field test and differ only in the error raised. Both are instantiated here for the five
 * artifact types only.
 */
#include "neural/deep/artifact_checks.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "neural/finite_checks.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// The largest finite float, held as a double. `single` rejects any magnitude above it as not
// fitting in single precision.
constexpr double kLargestSingle = std::numeric_limits<float>::max();

// Scalar test. The container overloads below pass when they are empty.
bool finite(double value) { return std::isfinite(value); }
// Every element must be finite, by the accelerator's nested check.
bool finite(const std::vector<double>& values) { return accelerator::all_finite_nested(values); }
bool finite(const DeepMatrix& rows) { return accelerator::all_finite_nested(rows); }
// Only the mapped values are tested; the keys are not.
bool finite(const DeepValueMap& values) {
    return std::all_of(values.begin(), values.end(), [](const auto& entry) { return std::isfinite(entry.second); });
}

// Finite after narrowing to single precision.
bool single(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestSingle; }
// An empty vector passes.
bool single(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return single(value); });
}
// Every element of every row must fit; rows of different lengths are not rejected here.
bool single(const DeepMatrix& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const std::vector<double>& row) { return single(row); });
}

// The network path narrows the centred feature rows (row − mean), so there the means must be
// finite in single precision; the affine path keeps them in double precision.
template <class Artifact>
bool network_means(const Artifact& artifact) {
    // Empty hidden weights select the affine path. For example, a mean of 1e39 passes there but
    // fails once a network is present.
    return artifact.hidden_weights.empty() ? finite(artifact.feature_means) : single(artifact.feature_means);
}

// The first name whose test failed, in the order given.
std::optional<std::string_view> first_failed(std::initializer_list<std::pair<std::string_view, bool>> fields) {
    // Every test was already evaluated when the list was built, so each field is checked even
    // after an earlier failure; only the reported name follows the list order.
    for (const auto& [name, usable] : fields) {
        if (!usable) return name;
    }
    return std::nullopt;
}

}  // namespace

// The class is compared first, so an artifact with both a wrong class and a wrong version reports
// the class.
void check_model_identity(std::string_view model_class, std::string_view expected, std::string_view model_version) {
    if (model_class != expected) throw_invalid_argument(fmt::format("unexpected model class: {}", model_class));
    if (model_version != deep_model_version) {
        throw_invalid_argument(fmt::format("unsupported model version: {}", model_version));
    }
}

// For example, model "response" with detail "x" gives "invalid response artifact state: x".
void throw_invalid_artifact_state(std::string_view model, std::string_view detail) {
    throw_invalid_argument(fmt::format("invalid {} artifact state: {}", model, detail));
}

// The network fields are narrowed by the dense layer of tanh_mlp_predict; the means and the
// affine weights stay in double precision.
std::optional<std::string_view> unusable_artifact_field(const DeepResponseArtifact& artifact) {
    // Only the hidden layer is held to single precision. The output weights and the affine
    // fallback (weights, intercept, slope) are tested in double precision.
    return first_failed({{"feature_means", network_means(artifact)},
                         {"feature_weights", finite(artifact.feature_weights)},
                         {"intercept", finite(artifact.intercept)},
                         {"candidate_slope", finite(artifact.candidate_slope)},
                         {"hidden_weights", single(artifact.hidden_weights)},
                         {"hidden_biases", single(artifact.hidden_biases)},
                         {"output_weights", finite(artifact.output_weights)}});
}

// Same rule as the response artifact, with temperature in place of candidate_slope, tested in
// double precision.
std::optional<std::string_view> unusable_artifact_field(const DeepEventArtifact& artifact) {
    return first_failed({{"feature_means", network_means(artifact)},
                         {"feature_weights", finite(artifact.feature_weights)},
                         {"intercept", finite(artifact.intercept)},
                         {"hidden_weights", single(artifact.hidden_weights)},
                         {"hidden_biases", single(artifact.hidden_biases)},
                         {"output_weights", finite(artifact.output_weights)},
                         {"temperature", finite(artifact.temperature)}});
}

// Same rule again, adding baseline_weight and residual_scale, both tested in double precision.
std::optional<std::string_view> unusable_artifact_field(const DeepServiceResidualArtifact& artifact) {
    return first_failed({{"feature_means", network_means(artifact)},
                         {"feature_weights", finite(artifact.feature_weights)},
                         {"intercept", finite(artifact.intercept)},
                         {"baseline_weight", finite(artifact.baseline_weight)},
                         {"hidden_weights", single(artifact.hidden_weights)},
                         {"hidden_biases", single(artifact.hidden_biases)},
                         {"output_weights", finite(artifact.output_weights)},
                         {"residual_scale", finite(artifact.residual_scale)}});
}

// No field here is held to single precision. decoder_weights is one matrix per horizon step, and
// each matrix must be finite; empty fields pass.
std::optional<std::string_view> unusable_artifact_field(const DeepTemporalEntityArtifact& artifact) {
    return first_failed({{"attention_queries", finite(artifact.attention_queries)},
                         {"attention_keys", finite(artifact.attention_keys)},
                         {"decoder_weights", std::all_of(artifact.decoder_weights.begin(), artifact.decoder_weights.end(),
                                                         [](const DeepMatrix& step) { return finite(step); })},
                         {"intercepts", finite(artifact.intercepts)},
                         {"residual_scales", finite(artifact.residual_scales)},
                         {"last_window", finite(artifact.last_window)}});
}

// The shrinkage path scores in double precision; the network path narrows its whole input row
// (embeddings, projections, centred features) and its layers.
std::optional<std::string_view> unusable_artifact_field(const DeepDirectionalPairArtifact& artifact) {
    // Unlike the other artifacts, the output weights here are also held to single precision.
    return first_failed({{"pair_weights", finite(artifact.pair_weights)},
                         {"source_weights", finite(artifact.source_weights)},
                         {"target_weights", finite(artifact.target_weights)},
                         {"feature_means", finite(artifact.feature_means)},
                         {"feature_weights", finite(artifact.feature_weights)},
                         // The network path's output bias is narrowed; empty network fields pass.
                         {"intercept", artifact.hidden_weights.empty() ? finite(artifact.intercept)
                                                                       : single(artifact.intercept)},
                         {"global_mean", finite(artifact.global_mean)},
                         {"source_embeddings", single(artifact.source_embeddings)},
                         {"target_embeddings", single(artifact.target_embeddings)},
                         {"pair_bucket_embeddings", single(artifact.pair_bucket_embeddings)},
                         {"dense_projection", single(artifact.dense_projection)},
                         {"hidden_weights", single(artifact.hidden_weights)},
                         {"hidden_biases", single(artifact.hidden_biases)},
                         {"output_weights", single(artifact.output_weights)}});
}

template <class Artifact>
void check_artifact_values(const Artifact& artifact, std::string_view model) {
    // For example, a NaN in hidden_biases gives "invalid {model} artifact state: hidden_biases
    // must hold finite values".
    if (const auto field = unusable_artifact_field(artifact)) {
        throw_invalid_artifact_state(model, fmt::format("{} must hold finite values", *field));
    }
}

template <class Artifact>
void check_fitted_artifact(const Artifact& artifact, std::string_view model) {
    // Only a yes/no reaches require_finite_fit, so the failing field's name is not part of this
    // error.
    require_finite_fit(!unusable_artifact_field(artifact).has_value(), model, "parameters");
}

// The templates are defined only in this file, so only these five artifact types link against
// them.
template void check_artifact_values(const DeepResponseArtifact&, std::string_view);
template void check_artifact_values(const DeepEventArtifact&, std::string_view);
template void check_artifact_values(const DeepServiceResidualArtifact&, std::string_view);
template void check_artifact_values(const DeepTemporalEntityArtifact&, std::string_view);
template void check_artifact_values(const DeepDirectionalPairArtifact&, std::string_view);
template void check_fitted_artifact(const DeepResponseArtifact&, std::string_view);
template void check_fitted_artifact(const DeepEventArtifact&, std::string_view);
template void check_fitted_artifact(const DeepServiceResidualArtifact&, std::string_view);
template void check_fitted_artifact(const DeepTemporalEntityArtifact&, std::string_view);
template void check_fitted_artifact(const DeepDirectionalPairArtifact&, std::string_view);

// An empty span passes. A single NaN or infinity anywhere fails the whole prediction.
void check_finite_scores(std::span<const double> scores, std::string_view model) {
    if (!std::all_of(scores.begin(), scores.end(), [](double score) { return std::isfinite(score); })) {
        throw_invalid_argument(fmt::format("{} prediction produced non-finite values", model));
    }
}

}  // namespace ferrolinde::neural
