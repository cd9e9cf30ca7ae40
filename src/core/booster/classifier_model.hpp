#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/booster/config.hpp"
#include "core/data/feature_schema.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/objectives/objective.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {

class FeatureMatrix;

struct ClassifierTrainingConfigMetadata;

// Training configuration of the boosted classifier (no backend yet). The member initialisers
// mirror the regressor's defaults; the bindings set every field explicitly.
struct ClassifierConfig {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::vector<SplitterKind> splitters{SplitterKind::auto_()};
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    std::vector<std::uint64_t> linear_leaf_features;
    double linear_lambda_l2 = 1.0;
    double constant_lambda_l2 = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
    ClassificationObjective objective = ClassificationObjective::BinaryLogLoss;
    std::uint64_t class_count = 2;
    std::vector<double> class_weights;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    // Joins the configuration with the backend selected for dense, then csr_row_softmax
    // (multiclass) and csr_diffusion (graph leaf smoothing). Throws CoreError::InvalidInput with
    // the accelerator's text.
    ClassifierTrainingConfigMetadata resolve_backend(std::optional<std::string_view> backend) &&;

    friend bool operator==(const ClassifierConfig&, const ClassifierConfig&) = default;
};

// The resolved configuration as a fit reads it and a model stores it: the backend selection,
// then every ClassifierConfig field (inherited).
struct ClassifierTrainingConfigMetadata : ClassifierConfig {
    std::optional<accelerator::BackendSelection> backend;

    ClassifierTrainingConfigMetadata() = default;
    ClassifierTrainingConfigMetadata(std::optional<accelerator::BackendSelection> selection, ClassifierConfig config)
        : ClassifierConfig(std::move(config)), backend(std::move(selection)) {}

    friend bool operator==(const ClassifierTrainingConfigMetadata&, const ClassifierTrainingConfigMetadata&) = default;
};

// The fitted boosted classifier. trees[iteration][k] serves raw output k; trees are unscaled.
struct ClassifierModel {
    std::uint32_t artifact_version = 1;
    std::optional<ModelMetadata> metadata;
    ClassificationObjective objective = ClassificationObjective::BinaryLogLoss;
    std::vector<double> init_margins;
    double learning_rate = 0.0;
    std::uint64_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::vector<double> class_values;
    std::optional<ClassifierTrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    std::vector<std::vector<Tree>> trees;

    // Raw outputs per row: 1 for a binary model, K for a multiclass model.
    std::size_t output_dim() const noexcept;

    // Every prediction entry throws CoreError::InvalidInput.

    // Feature count, then sparse-set columns for list-valued splits.
    void check_input(const FeatureMatrix& x) const;
    bool requires_sparse_sets() const noexcept;

    // Every tree, iteration by iteration, in lock-step flat form for the model's feature count;
    // absent when a tree holds anything but Axis splits and constant leaves. A caller that keeps
    // it with the model passes it to the entries below (`compiled`), which then need not flatten
    // the trees at each call; without it they flatten for large inputs only.
    std::optional<std::vector<LockstepTree>> compile_lockstep_trees() const;

    // Raw rows on the stored backend when there is one, else on the CPU.
    std::vector<std::vector<double>> decision_function(const FeatureMatrix& x) const;
    // Raw rows on the given selection; the tree sums go to the accelerator's dense layer when the
    // selection is not "cpu" and rows x (iterations + 1) x D x D reaches 16384.
    std::vector<std::vector<double>> raw_scores(const FeatureMatrix& x,
                                                const accelerator::BackendSelection& selection) const;
    // Probability rows: [P(class_values[0]), P(class_values[1])] or K softmax values.
    std::vector<std::vector<double>> predict_proba(const FeatureMatrix& x) const;
    // The class value of each row's largest probability (ties go to the later class).
    std::vector<double> predict(const FeatureMatrix& x, const std::vector<LockstepTree>* compiled = nullptr) const;

    // The same margins and probabilities as one row-major buffer, without a vector per row:
    // rows x output_dim margins; rows x probability_width(link) probabilities, `link` receiving
    // the objective's link code.
    std::vector<double> raw_score_values(const FeatureMatrix& x, const accelerator::BackendSelection& selection,
                                         const std::vector<LockstepTree>* compiled = nullptr) const;
    std::vector<double> decision_function_values(const FeatureMatrix& x,
                                                 const std::vector<LockstepTree>* compiled = nullptr) const;
    std::vector<double> predict_proba_values(const FeatureMatrix& x, std::uint8_t& link,
                                             const std::vector<LockstepTree>* compiled = nullptr) const;
    // Probabilities per row under a link: 2 for the sigmoid, one per raw output otherwise.
    std::size_t probability_width(std::uint8_t link) const noexcept;

    friend bool operator==(const ClassifierModel&, const ClassifierModel&) = default;
};

// Boosted classification by Newton steps: one tree per iteration for a binary objective, K
// trees per iteration (one per class, from the same gradients) for a multiclass objective.
// Throws CoreError::InvalidInput.
ClassifierModel fit_classifier(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y, std::optional<std::span<const double>> sample_weight);

// Probability row of one raw row by link code: identity copies, sigmoid gives [1 - p, p],
// softmax divides each exponential by the row sum.
std::vector<double> apply_link_to_row(std::uint8_t link, std::span<const double> raw);
// The same written to `out` (2 values for the sigmoid, raw.size() otherwise).
void apply_link_into(std::uint8_t link, std::span<const double> raw, double* out) noexcept;

// Softmax rows on the accelerator: none when the selection is "cpu" or rows x K < 16384 (the
// caller then stays on the CPU in f64); otherwise K f32 probabilities per row. Throws
// CoreError::InvalidInput ("classifier softmax tensor exceeds u32 indexing" or the accelerator's).
std::optional<std::vector<float>> accelerated_class_softmax(const accelerator::BackendSelection& selection,
                                                            std::span<const double> raw, std::size_t rows,
                                                            std::size_t classes);

// The multiclass gradients from accelerated softmax rows (none under the same conditions).
std::optional<std::vector<GradientPair>> accelerated_class_gradients(bool multiclass, std::span<const double> y,
                                                                     std::span<const double> raw,
                                                                     std::span<const double> weights,
                                                                     std::size_t classes,
                                                                     const accelerator::BackendSelection& selection);

// ("logloss", value) from accelerated softmax rows (none under the same conditions).
std::optional<ObjectiveMetric> accelerated_class_logloss(bool multiclass, std::span<const double> y,
                                                         std::span<const double> raw, std::size_t classes,
                                                         const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::core
