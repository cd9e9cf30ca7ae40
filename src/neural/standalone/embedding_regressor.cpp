/*
 * Wraps a booster trained on learned id embeddings. fit trains the embedding table, builds feature
 * rows from it and the dense columns, fits the booster and only then commits table, model and
 * dense width together. predict reuses the stored table and checks the dense width. The artifact
 * path checks the kind, table, dim, feature count and booster before building a fitted regressor.
 * Save and load go through to_artifact and from_artifact.
 */
#include "neural/standalone/embedding_regressor.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "neural/artifact/artifact_file.hpp"
#include "neural/embedding/neural_embedding_features.hpp"
#include "neural/neural_error.hpp"
#include "neural/standalone/feature_rows.hpp"
#include "neural/standalone/graph_booster.hpp"
#include "neural/standalone/link_scoring.hpp"

namespace ferrolinde::neural {

StandaloneNeuralEmbeddingRegressor StandaloneNeuralEmbeddingRegressor::create(
    std::uint64_t dim, ArtifactFallbackKind fallback, std::optional<std::uint64_t> random_state,
    double support_prior_strength, StandaloneBoosterConfig booster_config) {
    // Dim is checked before the booster config, so a zero dim is reported first.
    if (dim == 0) throw_invalid_argument("dim must be positive");
    booster_config.validate();
    return StandaloneNeuralEmbeddingRegressor(dim, fallback, random_state, support_prior_strength,
                                              std::move(booster_config));
}

void StandaloneNeuralEmbeddingRegressor::fit(std::span<const std::uint64_t> ids, std::span<const double> target,
                                             const std::optional<DenseRows>& dense) {
    // The order of checks fixes which message appears first: an empty target, then a non-finite
    // value, then a length mismatch.
    if (target.empty()) throw_invalid_argument("target must not be empty");
    for (const double value : target) {
        if (!std::isfinite(value)) throw_invalid_argument("target values must be finite");
    }
    if (ids.size() != target.size()) throw_invalid_argument("ids and target must have the same length");
    // The embedding training works in single precision; the booster fits the target as given.
    std::vector<float> narrowed(target.begin(), target.end());
    EmbeddingTable table = NeuralEmbeddingFeatures::train(dim_, ids, narrowed, support_prior_strength_, fallback_,
                                                          random_state_, booster_config_.backend);
    const FeatureRows rows = build_embedding_regression_rows(table, ids, dense);
    core::Model model = fit_standalone_booster(booster_config_, rows, target);
    const std::uint64_t dense_width = check_dense_width(dense);
    // Assigned last, so a throw in any earlier step leaves the previous fit in place.
    fitted_ = Fitted{std::move(table), std::move(model), dense_width};
}

std::vector<double> StandaloneNeuralEmbeddingRegressor::predict(std::span<const std::uint64_t> ids,
                                                                const std::optional<DenseRows>& dense) const {
    if (!fitted_) throw_invalid_argument("model is not fitted");
    // The width must equal the fitted one, so the rows keep the feature count the booster was
    // trained on.
    if (check_dense_width(dense) != fitted_->dense_width) {
        throw_invalid_argument("dense feature width does not match fitted model");
    }
    const FeatureRows rows = build_embedding_regression_rows(fitted_->table, ids, dense);
    return predict_standalone_booster(fitted_->model, rows);
}

StandaloneNeuralEmbeddingRegressor::Artifact StandaloneNeuralEmbeddingRegressor::to_artifact() const {
    if (!fitted_) throw_invalid_argument("model is not fitted");
    const EmbeddingTable& table = fitted_->table;
    // Table and model come from the same fit, so the saved dim and dense width describe the
    // model's rows.
    return Artifact{std::string(kNeuralEmbeddingRegressorType),
                    kStandaloneArtifactVersion,
                    dim_,
                    booster_config_,
                    fitted_->dense_width,
                    EmbeddingTable::to_artifact(table.dim(), table.rows(), table.fallback()),
                    fitted_->model};
}

StandaloneNeuralEmbeddingRegressor StandaloneNeuralEmbeddingRegressor::from_artifact(Artifact artifact) {
    check_standalone_artifact_kind(artifact.artifact_type, artifact.artifact_version, kNeuralEmbeddingRegressorType);
    EmbeddingTable table = EmbeddingTable::from_artifact(std::move(artifact.table));
    if (artifact.dim != table.dim()) {
        throw_invalid_regressor_state(
            fmt::format("dim {} does not match the embedding table's dim {}", artifact.dim, table.dim()));
    }
    std::uint64_t feature_count = 0;
    // The booster must take dense_width + dim values per row; for example, dense width 3 and dim 8
    // give 11.
    if (__builtin_add_overflow(artifact.dense_width, table.dim(), &feature_count)) {
        throw_invalid_regressor_state("dense_width and dim exceed 2^64 feature values");
    }
    check_loaded_booster(artifact.booster_config, artifact.model, feature_count);
    const ArtifactFallbackKind fallback = table.fallback();
    // The artifact carries no seed or prior strength, so a reloaded regressor uses none and 1.0.
    StandaloneNeuralEmbeddingRegressor regressor(artifact.dim, fallback, std::nullopt, 1.0,
                                                 std::move(artifact.booster_config));
    regressor.fitted_ = Fitted{std::move(table), std::move(artifact.model), artifact.dense_width};
    return regressor;
}

void StandaloneNeuralEmbeddingRegressor::save_artifact_file(const std::string& path) const {
    const Artifact artifact = to_artifact();
    // The model is checked before any text is built or the file is replaced.
    ensure_model_writable(artifact.model);
    const std::string text = artifact_to_text(artifact);
    replace_artifact_file(path, text);
}

StandaloneNeuralEmbeddingRegressor StandaloneNeuralEmbeddingRegressor::load_artifact_file(const std::string& path) {
    // Loading passes through from_artifact, so a file gets every check an in-memory artifact gets.
    return from_artifact(artifact_from_text<Artifact>(read_artifact_file(path)));
}

}  // namespace ferrolinde::neural
