#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/booster/config.hpp"
#include "core/data/feature_schema.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::core {

class FeatureMatrix;
struct FlatForest;

// The fitted boosted regressor: init_prediction + learning_rate x sum of the (unscaled) trees,
// then the prediction transform.
struct Model {
    std::uint32_t artifact_version = 1;
    std::optional<ModelMetadata> metadata;
    double init_prediction = 0.0;
    double learning_rate = 0.0;
    std::uint64_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::optional<std::string> target_name;
    std::optional<TrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    PredictionTransform prediction_transform = PredictionTransform::Identity;
    std::vector<Tree> trees;

    bool requires_sparse_sets() const noexcept;

    // Matrix paths; throw CoreError::InvalidInput.
    double predict_row(const FeatureMatrix& matrix, std::size_t row) const;
    std::vector<double> predict(const FeatureMatrix& matrix) const;
    // Per row: [init_prediction, lr x tree_1, ..., lr x tree_T], no transform.
    std::vector<std::vector<double>> predict_additive(const FeatureMatrix& matrix) const;
    // Row-by-row CPU path (what predict uses when the accelerated sum does not apply).
    std::vector<double> predict_cpu(const FeatureMatrix& matrix) const;

    // Array paths (row-major values with offset-form sparse columns); throw CoreError::InvalidInput.
    std::vector<double> predict_arrays(const ArrayInput& input) const;
    std::vector<std::vector<double>> predict_additive_arrays(const ArrayInput& input) const;
    // Tree-by-tree walk over all rows (no input checks).
    std::vector<double> predict_tree_major(const ArrayInput& input) const;
    // init + sum of lr x leaf value when every tree is a single leaf (transform applied).
    std::optional<double> constant_prediction() const noexcept;
    // The flat prediction form; absent when a tree holds anything but Axis splits and constant
    // leaves, or the model requires sparse sets.
    std::optional<FlatForest> compile_flat_trees() const;

    // Explanation (exact path-dependent TreeSHAP); throw CoreError::InvalidInput.
    std::vector<std::vector<double>> predict_feature_contributions(std::span<const double> values,
                                                                   std::size_t rows,
                                                                   std::size_t cols) const;
    double feature_contribution_base_value() const;

    friend bool operator==(const Model&, const Model&) = default;
};

// Applies expm1 under Expm1.
double apply_prediction_transform(PredictionTransform transform, double raw) noexcept;

// The ensemble sum through the accelerator's dense operation. Applies only when the model has
// trees, the selected backend is not "cpu" and (T + 1) x rows >= 16384; otherwise the CPU path.
// Throws CoreError::InvalidInput (accelerator failures carry the accelerator's text).
std::vector<double> predict_trees_accelerated(const Model& model, const FeatureMatrix& matrix,
                                              const accelerator::BackendSelection& selection);

// One row of the classifier's or ranker's accelerated sum: the caller's leading values, then
// learning_rate x tree value for every tree of every round in order, all as f32.
std::vector<float> tree_component_row(std::span<const double> leading, std::span<const std::vector<Tree>> rounds,
                                      double learning_rate, const FeatureMatrix& matrix, std::size_t row);
std::vector<float> tree_component_row(std::span<const double> leading, std::span<const Tree> trees,
                                      double learning_rate, const FeatureMatrix& matrix, std::size_t row);

// Input checks of the array paths; throw CoreError::InvalidInput. The finiteness check looks at
// the values in parallel chunks of this many.
inline constexpr std::size_t prediction_check_grain = std::size_t{1} << 16;
void validate_prediction_arrays(const Model& model, std::size_t rows, std::size_t cols,
                                std::span<const double> values);
void validate_prediction_arrays_with_sparse(const Model& model, const ArrayInput& input);

// Shared input check of the classifier and ranker models: feature count, then sparse sets.
void check_model_input(std::uint64_t feature_count, bool requires_sparse_sets, bool sparse_given,
                       std::size_t cols);

// Messages shared by several entries.
inline constexpr const char* sparse_sets_required_message =
    "prediction requires sparse_sets for a model with list-valued sparse splits";

}  // namespace ferrolinde::core
