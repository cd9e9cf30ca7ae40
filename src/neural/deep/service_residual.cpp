/*
 * Fits and applies the service-residual model. The fit validates the rows and trains the shared
 * tanh network on actual − baseline targets, starting from their mean. It then packs the network,
 * its linearised weights, the training means, a residual scale and the chosen backend into an
 * artifact, which is checked before return. Prediction checks the artifact's identity, scale and
 * values. It scores the features through the tanh network, or through the affine scorer on the
 * linearised weights when the artifact has no hidden weights. It then adds the weighted baseline
 * and a symmetric band. Both directions get their feature matrix from feature_rows, and prediction
 * runs on the backend recorded at fit time.
 */
#include "neural/deep/service_residual.hpp"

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

// The operations the fit will run, passed together to select_deep_backend.
constexpr acc::AcceleratorOperation kFitOperations[] = {acc::AcceleratorOperation::Dense,
                                                         acc::AcceleratorOperation::TanhMlpTraining};

// The standard normal's 0.9 quantile.
constexpr double kBandQuantile = 1.2815515655446004;
constexpr std::string_view kModel = "service residual";

// Copies each row's feature vector into a plain matrix for the shared network helpers; both fit
// and prediction use it.
DeepRows feature_rows(std::span<const DeepServiceResidualRow> rows) {
    DeepRows features;
    features.reserve(rows.size());
    for (const auto& row : rows) features.push_back(row.features);
    return features;
}

}  // namespace

DeepServiceResidualArtifact deep_service_residual_fit(std::span<const DeepServiceResidualRow> rows,
                                                      std::optional<std::string_view> backend) {
    const acc::BackendSelection selection = select_deep_backend(backend, kFitOperations);
    if (rows.empty()) throw_invalid_argument("service residual rows cannot be empty");
    // Width is taken from the first row and enforced here, before feature_column_means, which
    // would otherwise throw its own less specific width message.
    const std::size_t width = rows.front().features.size();
    for (const auto& row : rows) {
        if (row.features.size() != width) {
            throw_invalid_argument("all service residual feature rows must have the same width");
        }
    }
    const DeepRows features = feature_rows(rows);
    const std::vector<double> means = feature_column_means(features);
    validate_feature_matrix(features);

    std::vector<double> targets;
    targets.reserve(rows.size());
    // A row without an actual value gets target 0, meaning no residual: baseline 12 with no actual
    // trains toward 12 − 12 = 0.
    for (const auto& row : rows) targets.push_back(row.actual_value.value_or(row.baseline_value) - row.baseline_value);
    // A non-finite baseline or actual value would train a network of non-finite parameters that
    // the fit reported as a success; refused here on every backend alike.
    if (!std::all_of(targets.begin(), targets.end(), [](double v) { return std::isfinite(v); })) {
        throw_invalid_argument("service residual baseline and actual values must be finite");
    }
    const auto count = static_cast<double>(rows.size());
    double target_sum = 0.0;
    for (const double target : targets) target_sum += target;
    // The mean residual seeds the network's intercept, so training starts from the average offset;
    // targets 1, 3, 5 give 3.
    const double mean_residual = target_sum / count;

    TanhNetwork network = train_tanh_mlp(features, targets, means, mean_residual, selection);

    double squares = 0.0;
    for (const double target : targets) squares += (target - mean_residual) * (target - mean_residual);

    DeepServiceResidualArtifact artifact;
    artifact.model_class = "ServiceTimeResidualModel";
    artifact.model_version = deep_model_version;
    // The tanh layer folded to one weight per feature; prediction uses these through the affine
    // scorer only when hidden_weights is empty.
    artifact.feature_weights = linearised_feature_weights(network.hidden_weights, network.output_weights, width);
    artifact.feature_means = means;
    artifact.intercept = network.intercept;
    // Fixed at 1, so the fitted residual is added to the baseline unscaled.
    artifact.baseline_weight = 1.0;
    artifact.hidden_weights = std::move(network.hidden_weights);
    artifact.hidden_biases = std::move(network.hidden_biases);
    artifact.output_weights = std::move(network.output_weights);
    // With targets 1, 3, 5: mean 3, squares 4 + 0 + 4 = 8, scale √(8/3) ≈ 1.633.
    artifact.residual_scale = std::sqrt(squares / count);
    artifact.schema_hash = compute_schema_hash("service_residual", width);
    artifact.backend = selection;
    check_fitted_artifact(artifact, kModel);
    return artifact;
}

std::vector<DeepServiceResidualPrediction> deep_service_residual_predict(
    const DeepServiceResidualArtifact& artifact, std::span<const DeepServiceResidualRow> rows) {
    check_model_identity(artifact.model_class, "ServiceTimeResidualModel", artifact.model_version);
    // Checked before check_artifact_values so a negative or non-finite scale gets its own message;
    // it sets the band width below.
    if (!(std::isfinite(artifact.residual_scale) && artifact.residual_scale >= 0.0)) {
        throw_invalid_artifact_state("service residual", "residual_scale must be finite and non-negative");
    }
    check_artifact_values(artifact, kModel);
    // No rows means no backend call; the artifact has still been validated above.
    if (rows.empty()) return {};
    const DeepRows features = feature_rows(rows);
    // The intercept is passed as each row's base, so the network or affine scorer adds it per row.
    const std::vector<double> intercepts(rows.size(), artifact.intercept);
    const std::vector<double> residuals =
        artifact.hidden_weights.empty()
            ? deep_affine_scores(artifact.backend, features, artifact.feature_means, artifact.feature_weights,
                                 intercepts)
            : tanh_mlp_predict(artifact.backend, features, artifact.feature_means, artifact.hidden_weights,
                               artifact.hidden_biases, artifact.output_weights, intercepts);
    // With residual_scale 2 the half band is ≈ 2.563: baseline 10 and residual 1 give prediction
    // 11 and band [8.437, 13.563].
    const double half_band = kBandQuantile * artifact.residual_scale;
    std::vector<DeepServiceResidualPrediction> predictions;
    predictions.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const double prediction = rows[index].baseline_value * artifact.baseline_weight + residuals[index];
        const double values[] = {prediction, residuals[index], prediction - half_band, prediction + half_band};
        // All four values of a row are checked together, so one non-finite bound makes the whole
        // call throw rather than return a partial result.
        check_finite_scores(values, kModel);
        predictions.push_back(DeepServiceResidualPrediction{values[0], values[1], values[2], values[3]});
    }
    return predictions;
}

}  // namespace ferrolinde::neural
