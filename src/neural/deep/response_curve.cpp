/*
 * Fits and scores the response-curve model: a feature network plus a linear term in the candidate
 * value. Fitting validates the rows and estimates the candidate slope as covariance over variance,
 * forced to a sign when a monotone mode is given. It then trains a tanh network with the candidate
 * value as an extra column, on the logit scale for binary responses and by direct regression
 * otherwise. Finally it cuts that column's weights and folds the slope's centring into the
 * intercept. Prediction builds each row's base from the intercept and slope, adds the network or
 * affine feature score, and for binary responses applies the logistic function.
 */
#include "neural/deep/response_curve.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/text_hash.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

namespace {

constexpr acc::AcceleratorOperation kFitOperations[] = {acc::AcceleratorOperation::Dense,
                                                         acc::AcceleratorOperation::TanhMlpTraining};

constexpr std::string_view kModel = "response curve";

// An exact match. Any other text is treated as a non-binary response.
bool is_binary(std::string_view response_type) { return response_type == "binary"; }

// A forced slope keeps its direction even when the data show none: at least 1e-9 in magnitude.
double forced_slope(double slope, std::string_view mode) {
    // For example, slope −0.3 with "increasing" gives 0.3, and slope 0 with "decreasing" gives
    // −1e-9. Any other mode throws, and it does so before training starts.
    double magnitude = std::fabs(slope);
    if (magnitude <= 1e-9) magnitude = 1e-9;
    if (mode == "increasing") return magnitude;
    if (mode == "decreasing") return -magnitude;
    throw_invalid_argument(fmt::format("unknown monotone mode {}", mode));
}

DeepRows feature_rows(std::span<const DeepResponseRow> rows) {
    DeepRows features;
    features.reserve(rows.size());
    for (const auto& row : rows) features.push_back(row.features);
    return features;
}

}  // namespace

void validate_response_rows(std::span<const DeepResponseRow> rows, bool responses_required) {
    if (rows.empty()) throw_invalid_argument("response rows cannot be empty");
    const std::size_t width = rows.front().features.size();
    // Unlike the directional pair rows, a row with no features is refused.
    if (width == 0) throw_invalid_argument("response rows must contain at least one feature");
    for (const auto& row : rows) {
        if (row.features.size() != width ||
            !std::all_of(row.features.begin(), row.features.end(), [](double v) { return std::isfinite(v); })) {
            throw_invalid_argument("all response feature rows must be finite and have the same width");
        }
        // A finite candidate value is required at prediction as well, because it feeds each row's
        // base.
        if (!std::isfinite(row.candidate_value)) throw_invalid_argument("candidate values must be finite");
        if (responses_required && !row.response) throw_invalid_argument("fit rows must include response values");
    }
}

DeepResponseArtifact deep_response_curve_fit(std::span<const DeepResponseRow> rows, std::string_view response_type,
                                             std::optional<std::string_view> monotone,
                                             std::optional<std::string_view> backend) {
    const acc::BackendSelection selection = select_deep_backend(backend, kFitOperations);
    validate_response_rows(rows, true);
    const DeepRows features = feature_rows(rows);
    const std::vector<double> means = feature_column_means(features);
    const std::size_t width = means.size();
    const auto count = static_cast<double>(rows.size());

    double response_sum = 0.0;
    double candidate_sum = 0.0;
    for (const auto& row : rows) {
        response_sum += *row.response;
        candidate_sum += row.candidate_value;
    }
    const double mean_response = response_sum / count;
    const double mean_candidate = candidate_sum / count;

    double covariance = 0.0;
    double variance = 0.0;
    for (const auto& row : rows) {
        const double centred = row.candidate_value - mean_candidate;
        covariance += (*row.response - mean_response) * centred;
        variance += centred * centred;
    }
    // For example, candidates 1, 2, 3 with responses 2, 4, 6 have means 2 and 4, covariance 4 and
    // variance 2, so the slope is about 2. With constant candidates the slope is 0.
    double slope = variance > 0.0 ? covariance / (variance + 1e-9) : 0.0;
    if (monotone) slope = forced_slope(slope, *monotone);

    // The candidate value enters training as one more column, then its weights are cut away so
    // the network part of the score depends on the features only and the candidate value acts
    // through the slope alone.
    DeepRows training = features;
    std::vector<double> targets;
    targets.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        training[index].push_back(rows[index].candidate_value);
        targets.push_back(*rows[index].response);
    }
    std::vector<double> training_means = means;
    training_means.push_back(mean_candidate);

    // For binary responses the mean response serves as the base rate for the logit targets.
    TanhNetwork network = is_binary(response_type)
                              ? prepare_logit_targets(training, targets, training_means, mean_response, selection)
                              : train_tanh_mlp(training, targets, training_means, mean_response, selection);
    // Truncating each hidden row to the feature width drops its last entry, which is the candidate
    // column's weight.
    for (auto& weights : network.hidden_weights) weights.resize(std::min(weights.size(), width));

    DeepResponseArtifact artifact;
    artifact.model_class = "ResponseCurveModel";
    artifact.model_version = deep_model_version;
    artifact.response_type = std::string(response_type);
    if (monotone) artifact.monotone = std::string(*monotone);
    artifact.feature_means = means;
    // Linearised after the cut, so the candidate column contributes nothing, and before the moves
    // below empty the network.
    artifact.feature_weights = linearised_feature_weights(network.hidden_weights, network.output_weights, width);
    // This makes the base equal network.intercept + slope × (candidate − mean_candidate). For
    // example, an intercept of 4, mean candidate 2 and slope 2 give a stored intercept of 0, so
    // candidate 3 gets a base of 6.
    artifact.intercept = network.intercept - mean_candidate * slope;
    artifact.candidate_slope = slope;
    artifact.hidden_weights = std::move(network.hidden_weights);
    artifact.hidden_biases = std::move(network.hidden_biases);
    artifact.output_weights = std::move(network.output_weights);
    // The clamp keeps the recorded rate in [0, 1] even when the responses lie outside it.
    if (is_binary(response_type)) artifact.calibration.emplace("positive_rate", std::clamp(mean_response, 0.0, 1.0));
    // The hash is keyed by the response type text, so the same width under another type gives
    // another hash.
    artifact.schema_hash = compute_schema_hash(response_type, width);
    artifact.backend = selection;
    check_fitted_artifact(artifact, kModel);
    return artifact;
}

std::vector<DeepResponsePrediction> deep_response_curve_predict(const DeepResponseArtifact& artifact,
                                                                std::span<const DeepResponseRow> rows) {
    check_model_identity(artifact.model_class, "ResponseCurveModel", artifact.model_version);
    check_artifact_values(artifact, kModel);
    validate_response_rows(rows, false);
    const DeepRows features = feature_rows(rows);
    std::vector<double> bases;
    bases.reserve(rows.size());
    // Each row's own starting value, which the feature score is added to.
    for (const auto& row : rows) bases.push_back(artifact.intercept + artifact.candidate_slope * row.candidate_value);

    const std::vector<double> scores =
        artifact.hidden_weights.empty()
            ? deep_affine_scores(artifact.backend, features, artifact.feature_means, artifact.feature_weights, bases)
            : tanh_mlp_predict(artifact.backend, features, artifact.feature_means, artifact.hidden_weights,
                               artifact.hidden_biases, artifact.output_weights, bases);
    check_finite_scores(scores, kModel);

    const bool binary = is_binary(artifact.response_type);
    std::vector<DeepResponsePrediction> predictions;
    predictions.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        DeepResponsePrediction prediction;
        prediction.group_id = rows[index].group_id;
        prediction.candidate_id = rows[index].candidate_id;
        prediction.candidate_value = rows[index].candidate_value;
        prediction.response_score = scores[index];
        if (binary) {
            // No temperature is applied, so the calibrated probability equals the raw one.
            // Non-binary rows keep both probability fields at their defaults.
            const double probability = 1.0 / (1.0 + std::exp(-scores[index]));
            prediction.response_probability = probability;
            prediction.calibrated_probability = probability;
        }
        predictions.push_back(std::move(prediction));
    }
    return predictions;
}

}  // namespace ferrolinde::neural
