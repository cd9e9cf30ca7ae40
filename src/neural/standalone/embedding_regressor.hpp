#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tree/model.hpp"
#include "neural/artifact/standalone_regressor_records.hpp"
#include "neural/embedding/embedding_table.hpp"
#include "neural/standalone/standalone_booster.hpp"

namespace ferrolinde::neural {

// A boosted regressor on learned embeddings of categorical ids: a fit learns one vector per
// distinct id against the target (an embedding table with a fallback for unseen ids) and trains a
// booster on rows of optional dense columns followed by each id's vector. Every failure is a
// NeuralError; a failed call changes nothing.
class StandaloneNeuralEmbeddingRegressor {
public:
    using Artifact = NeuralEmbeddingRegressorArtifact;

    // Refuses dim 0 ("dim must be positive"), then booster settings that break their rules. The
    // fallback, seed and prior strength are checked by the embedding training at fit.
    static StandaloneNeuralEmbeddingRegressor create(std::uint64_t dim, ArtifactFallbackKind fallback,
                                                     std::optional<std::uint64_t> random_state,
                                                     double support_prior_strength,
                                                     StandaloneBoosterConfig booster_config);

    // Refuses an empty target ("target must not be empty"), a NaN or infinite value ("target
    // values must be finite") and ids of another length ("ids and target must have the same
    // length"); trains the table (the booster's backend name also runs the embedding training) on
    // the target narrowed to single precision and the booster on the full-precision target. Table,
    // model and dense width are replaced together, only when everything succeeded.
    void fit(std::span<const std::uint64_t> ids, std::span<const double> target, const std::optional<DenseRows>& dense);

    // One prediction per id, in order; unseen ids take the table's fallback vector. Refuses "model
    // is not fitted", ragged dense rows and a dense width other than the fitted one ("dense feature
    // width does not match fitted model").
    std::vector<double> predict(std::span<const std::uint64_t> ids, const std::optional<DenseRows>& dense) const;

    // "model is not fitted" before a fit. The table carries its checksum.
    Artifact to_artifact() const;
    // Checks kind and version, rebuilds and verifies the table, then refuses ("invalid standalone
    // regressor state: {}") a dim other than the table's, booster settings that break their rules
    // and a model that fails its checks or does not take rows of dense_width + dim values. The
    // fallback comes from the table; the seed is absent and the prior strength 1.
    static StandaloneNeuralEmbeddingRegressor from_artifact(Artifact artifact);
    void save_artifact_file(const std::string& path) const;
    static StandaloneNeuralEmbeddingRegressor load_artifact_file(const std::string& path);

    std::uint64_t dim() const noexcept { return dim_; }
    const ArtifactFallbackKind& fallback() const noexcept { return fallback_; }
    const std::optional<std::uint64_t>& random_state() const noexcept { return random_state_; }
    double support_prior_strength() const noexcept { return support_prior_strength_; }
    const StandaloneBoosterConfig& booster_config() const noexcept { return booster_config_; }
    bool is_fitted() const noexcept { return fitted_.has_value(); }
    const EmbeddingTable* table() const noexcept { return fitted_ ? &fitted_->table : nullptr; }
    const core::Model* model() const noexcept { return fitted_ ? &fitted_->model : nullptr; }
    std::uint64_t dense_width() const noexcept { return fitted_ ? fitted_->dense_width : 0; }

private:
    struct Fitted {
        EmbeddingTable table;
        core::Model model;
        std::uint64_t dense_width = 0;
    };

    StandaloneNeuralEmbeddingRegressor(std::uint64_t dim, ArtifactFallbackKind fallback,
                                       std::optional<std::uint64_t> random_state, double support_prior_strength,
                                       StandaloneBoosterConfig booster_config)
        : dim_(dim),
          fallback_(fallback),
          random_state_(random_state),
          support_prior_strength_(support_prior_strength),
          booster_config_(std::move(booster_config)) {}

    std::uint64_t dim_;
    ArtifactFallbackKind fallback_;
    std::optional<std::uint64_t> random_state_;
    double support_prior_strength_;
    StandaloneBoosterConfig booster_config_;
    std::optional<Fitted> fitted_;
};

}  // namespace ferrolinde::neural
