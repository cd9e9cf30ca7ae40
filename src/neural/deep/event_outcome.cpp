/*
 * Fits and scores the event-outcome model. Fitting validates the rows and labels, takes the
 * feature means and the base rate, trains a logit-scale tanh network through
 * prepare_logit_targets, and stores the network, a linearised weight vector and the backend
 * choice. Prediction checks the artifact's identity and values, then scores with the affine path
 * when there are no hidden weights and with the network otherwise. It turns each logit into a raw
 * probability and a temperature-scaled one.
 */
#include "neural/deep/event_outcome.hpp"

#include <algorithm>
#include <cmath>

#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/text_hash.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

namespace {

constexpr std::string_view kModel = "event outcome";

// The operations the backend selected for fitting is asked to support.
constexpr acc::AcceleratorOperation kFitOperations[] = {acc::AcceleratorOperation::Dense,
                                                         acc::AcceleratorOperation::TanhMlpTraining};

double logistic(double value) { return 1.0 / (1.0 + std::exp(-value)); }

}  // namespace

DeepEventArtifact deep_event_outcome_fit(std::span<const std::vector<double>> rows, std::span<const double> labels,
                                         std::optional<std::string_view> backend) {
    const acc::BackendSelection selection = select_deep_backend(backend, kFitOperations);
    validate_feature_matrix(rows);
    // Labels must be non-empty and match the feature rows one for one.
    if (labels.empty() || labels.size() != rows.size()) {
        throw_invalid_argument("labels must have the same nonzero row count as features");
    }
    for (const double label : labels) {
        if (!std::isfinite(label) || label < 0.0 || label > 1.0) {
            throw_invalid_argument("event labels must be finite values in [0, 1]");
        }
    }
    const std::vector<double> means = feature_column_means(rows);
    double label_sum = 0.0;
    for (const double label : labels) label_sum += label;
    // For example, labels 0, 1, 1, 0 give a base rate of 0.5.
    const double base_rate = label_sum / static_cast<double>(rows.size());

    TanhNetwork network = prepare_logit_targets(rows, labels, means, base_rate, selection);

    DeepEventArtifact artifact;
    artifact.model_class = "EventOutcomeModel";
    artifact.model_version = deep_model_version;
    // Linearised before the moves below, which empty the network's weight vectors.
    artifact.feature_weights = linearised_feature_weights(network.hidden_weights, network.output_weights, means.size());
    artifact.schema_hash = compute_schema_hash("event", means.size());
    artifact.feature_means = means;
    artifact.intercept = network.intercept;
    artifact.hidden_weights = std::move(network.hidden_weights);
    artifact.hidden_biases = std::move(network.hidden_biases);
    artifact.output_weights = std::move(network.output_weights);
    // With temperature 1 the calibrated probability equals the raw one until the artifact is
    // changed.
    artifact.temperature = 1.0;
    artifact.calibration.emplace("positive_rate", base_rate);
    artifact.backend = selection;
    check_fitted_artifact(artifact, kModel);
    return artifact;
}

std::vector<DeepEventPrediction> deep_event_outcome_predict(const DeepEventArtifact& artifact,
                                                            std::span<const std::vector<double>> rows) {
    check_model_identity(artifact.model_class, "EventOutcomeModel", artifact.model_version);
    check_artifact_values(artifact, kModel);
    validate_feature_matrix(rows);
    // Every row starts from the same intercept.
    const std::vector<double> intercepts(rows.size(), artifact.intercept);
    const std::vector<double> logits =
        artifact.hidden_weights.empty()
            ? deep_affine_scores(artifact.backend, rows, artifact.feature_means, artifact.feature_weights, intercepts)
            : tanh_mlp_predict(artifact.backend, rows, artifact.feature_means, artifact.hidden_weights,
                               artifact.hidden_biases, artifact.output_weights, intercepts);
    check_finite_scores(logits, kModel);
    // A temperature at or below zero is taken as 1e-6, which pushes the calibrated probabilities
    // to 0 or 1; fmax also takes a NaN temperature as 1e-6.
    const double temperature = std::fmax(artifact.temperature, 1e-6);
    std::vector<DeepEventPrediction> predictions;
    predictions.reserve(rows.size());
    for (const double logit : logits) {
        // For example, logit 2 at temperature 2 gives a raw probability of about 0.881 and a
        // calibrated one of logistic(1), about 0.731.
        predictions.push_back(DeepEventPrediction{logit, logistic(logit), logistic(logit / temperature)});
    }
    return predictions;
}

}  // namespace ferrolinde::neural
