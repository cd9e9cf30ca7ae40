/*
 * Fits the directional pair models and returns an artifact for prediction. shrinkage_effects_fit
 * works in closed form: it takes the target mean, shrunken pair, source and target effects of the
 * residual, and one centred slope per feature fitted on what those effects leave.
 * deep_directional_pair_fit picks a backend and checks the architecture and loss. It then routes
 * to that closed form, to train_directional_pair, or to train_directional_pair on rows widened by
 * expand_pair_features, and stamps the selection on whichever artifact comes back. Pair effects
 * are keyed by pair_key, so prediction must build the same keys to find them.
 */
#include "neural/deep/directional_pair_fit.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/deep/directional_pair_network.hpp"
#include "neural/deep/directional_pair_training.hpp"
#include "neural/deep/text_hash.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

// deep_directional_pair_fit compares options.architecture against this literal to choose the
// closed-form family.
std::string default_directional_pair_architecture() { return "shrinkage_effects"; }
// The only loss deep_directional_pair_fit accepts; any other options.loss text is rejected before
// fitting.
std::string default_directional_pair_loss() { return "squared_error"; }

namespace {

// Running residual sum and row count for one key; count is a double so the divisions count + 2 and
// count + 4 need no conversion.
struct Accumulator {
    double sum = 0.0;
    double count = 0.0;
};

// A key missing from the map contributes 0; during the fit every row's keys were inserted in the
// first pass, so each second-stage lookup finds its entry.
double effect_of(const DeepValueMap& effects, std::string_view key) {
    const auto found = effects.find(key);
    return found == effects.end() ? 0.0 : found->second;
}

}  // namespace

DeepDirectionalPairArtifact shrinkage_effects_fit(std::span<const DeepDirectionalPairRow> rows,
                                                  const DirectionalPairFitOptions& options) {
    // Checks run in this order: empty input, then a missing target on any row, then unequal
    // feature widths measured against the first row.
    if (rows.empty()) throw_invalid_argument("directional pair rows cannot be empty");
    for (const auto& row : rows) {
        if (!row.target) throw_invalid_argument("directional pair fit rows must include target values");
    }
    const std::size_t width = rows.front().features.size();
    for (const auto& row : rows) {
        if (row.features.size() != width) {
            throw_invalid_argument("all directional pair feature rows must have the same width");
        }
    }
    // At least 1, since empty input was rejected above.
    const auto count = static_cast<double>(rows.size());
    std::vector<double> means(width, 0.0);
    double target_sum = 0.0;
    for (const auto& row : rows) {
        for (std::size_t k = 0; k < width; ++k) means[k] += row.features[k];
        target_sum += *row.target;
    }
    // These means centre the slopes below and are stored as feature_means, so prediction centres
    // new features the same way.
    for (double& mean : means) mean /= count;
    const double global_mean = target_sum / count;

    // Every effect shrinks the same first-stage residual toward zero: a pair as if it had two more
    // observations at zero, an id four more. They are not fitted one after another.
    std::map<std::string, Accumulator, std::less<>> pairs;
    std::map<std::string, Accumulator, std::less<>> sources;
    std::map<std::string, Accumulator, std::less<>> targets;
    for (const auto& row : rows) {
        // The residual is taken against the global mean only and the same value is added to all
        // three accumulators of the row.
        const double residual = *row.target - global_mean;
        for (auto* accumulator : {&pairs[pair_key(row.source_id, row.target_id)], &sources[row.source_id],
                                  &targets[row.target_id]}) {
            accumulator->sum += residual;
            accumulator->count += 1.0;
        }
    }
    DeepDirectionalPairArtifact artifact;
    // Example: a pair seen 3 times with residuals summing to 6 gets 6 / (3 + 2) = 1.2, while a
    // source with exactly those rows gets 6 / (3 + 4) ≈ 0.857.
    for (const auto& [key, accumulator] : pairs) artifact.pair_weights.emplace(key, accumulator.sum / (accumulator.count + 2.0));
    for (const auto& [key, accumulator] : sources) artifact.source_weights.emplace(key, accumulator.sum / (accumulator.count + 4.0));
    for (const auto& [key, accumulator] : targets) artifact.target_weights.emplace(key, accumulator.sum / (accumulator.count + 4.0));

    std::vector<double> second_stage;
    second_stage.reserve(rows.size());
    double second_sum = 0.0;
    for (const auto& row : rows) {
        // The second-stage residual removes all three effects at once; the feature slopes are
        // fitted only on what they leave.
        const double residual = (((*row.target - global_mean) -
                                  effect_of(artifact.pair_weights, pair_key(row.source_id, row.target_id))) -
                                 effect_of(artifact.source_weights, row.source_id)) -
                                effect_of(artifact.target_weights, row.target_id);
        second_stage.push_back(residual);
        second_sum += residual;
    }
    const double second_mean = second_sum / std::max(count, 1.0);
    artifact.feature_weights.assign(width, 0.0);
    for (std::size_t k = 0; k < width; ++k) {
        double cross = 0.0;
        double squares = 0.0;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const double centred = rows[index].features[k] - means[k];
            cross += centred * (second_stage[index] - second_mean);
            squares += centred * centred;
        }
        // Each slope is a separate one-feature regression, covariance over variance, with no joint
        // solve. Example: values 0 and 2 (mean 1) against residuals −1 and 1 give cross 2 and
        // squares 2, so a slope just under 1. A constant feature has squares 0 and gets weight 0.
        artifact.feature_weights[k] = squares > 0.0 ? cross / (squares + 1e-9) : 0.0;
    }

    artifact.model_class = "DirectionalPairForecaster";
    artifact.model_version = deep_model_version;
    artifact.architecture = "shrinkage_effects";
    artifact.feature_means = std::move(means);
    // Prediction starts from intercept and adds the effects, so intercept must equal the target
    // mean used for the residuals.
    artifact.intercept = global_mean;
    artifact.global_mean = global_mean;
    // The hash depends on the family name and the feature width; the widened network families hash
    // their own name and widened width instead.
    artifact.schema_hash = compute_schema_hash("directional_pair", width);
    artifact.loss = options.loss;
    artifact.seed = options.seed;
    check_fitted_artifact(artifact, "directional pair");
    return artifact;
}

DeepDirectionalPairArtifact deep_directional_pair_fit(std::span<const DeepDirectionalPairRow> rows,
                                                      const DirectionalPairFitOptions& options,
                                                      std::optional<std::string_view> backend) {
    // The backend is selected before any option is checked, so a selection failure is reported
    // first.
    const acc::BackendSelection selection = select_deep_backend(backend, acc::AcceleratorOperation::Dense);
    const std::string& architecture = options.architecture;
    const bool extended = architecture == "pair_regime_moe" || architecture == "pair_temporal_ssm";
    if (!extended && architecture != "pair_embedding_mlp" && architecture != "shrinkage_effects") {
        throw_invalid_argument(fmt::format("unknown directional pair architecture {}", architecture));
    }
    // Every family minimises squared error; a loss text that promised anything else would be
    // recorded in the artifact without ever being trained.
    if (options.loss != default_directional_pair_loss()) {
        throw_invalid_argument(fmt::format("unknown directional pair loss {}; expected squared_error", options.loss));
    }

    DeepDirectionalPairArtifact artifact;
    if (architecture == "shrinkage_effects") {
        artifact = shrinkage_effects_fit(rows, options);
    } else if (architecture == "pair_embedding_mlp") {
        artifact = train_directional_pair(rows, options);
    } else {
        // The extended families train the plain network on widened rows and then relabel the
        // artifact, so prediction knows to widen rows again. Example: pair_regime_moe adds 5
        // columns, so 3 features become 8.
        const std::vector<DeepDirectionalPairRow> expanded = expand_pair_features(rows, architecture);
        DirectionalPairFitOptions network_options = options;
        network_options.architecture = "pair_embedding_mlp";
        artifact = train_directional_pair(expanded, network_options);
        const std::size_t expanded_width = expanded.front().features.size();
        artifact.architecture = architecture;
        artifact.schema_hash = compute_schema_hash(architecture, expanded_width);
        artifact.train_metrics.insert_or_assign("expanded_feature_count", static_cast<double>(expanded_width));
    }
    // All three branches receive the selection here; none of the fitting calls receive the
    // backend.
    artifact.backend = selection;
    return artifact;
}

}  // namespace ferrolinde::neural
