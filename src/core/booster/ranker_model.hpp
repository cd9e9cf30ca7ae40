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
#include "core/metrics/ranking_metrics.hpp"
#include "core/objectives/objective.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {

class FeatureMatrix;
struct RankerTrainingConfigMetadata;

// Training configuration of the boosted ranker (no backend yet). The member initialisers mirror
// the regressor's defaults; the bindings set every field explicitly.
struct RankerConfig {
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
    RankingObjective objective = RankingObjective::PairwiseLogit;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    // Joins the configuration with the backend selected for dense and pair_scoring, plus
    // csr_diffusion with graph leaf smoothing. Throws CoreError::InvalidInput with the
    // accelerator's text.
    RankerTrainingConfigMetadata resolve_backend(std::optional<std::string_view> backend) &&;

    friend bool operator==(const RankerConfig&, const RankerConfig&) = default;
};

// The resolved configuration: the backend selection, then every RankerConfig field (inherited).
struct RankerTrainingConfigMetadata : RankerConfig {
    std::optional<accelerator::BackendSelection> backend;

    RankerTrainingConfigMetadata() = default;
    RankerTrainingConfigMetadata(std::optional<accelerator::BackendSelection> selection, RankerConfig config)
        : RankerConfig(std::move(config)), backend(std::move(selection)) {}

    friend bool operator==(const RankerTrainingConfigMetadata&, const RankerTrainingConfigMetadata&) = default;
};

// The fitted boosted ranker: score = init_score + learning_rate x sum of the unscaled trees.
struct RankerModel {
    std::uint32_t artifact_version = 1;
    std::optional<ModelMetadata> metadata;
    RankingObjective objective = RankingObjective::PairwiseLogit;
    double init_score = 0.0;
    double learning_rate = 0.0;
    std::uint64_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::optional<RankerTrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    std::vector<Tree> trees;

    // Every entry throws CoreError::InvalidInput.
    void check_input(const FeatureMatrix& x) const;
    bool requires_sparse_sets() const noexcept;
    // One score per row; the tree sums go to the accelerator's dense layer when the stored
    // selection is not "cpu" and rows x (trees + 1) reaches 16384.
    // `compiled`: the trees in lock-step form (compile_lockstep_trees), kept by the caller so the
    // CPU route need not flatten them at each call; without it the route flattens for large
    // inputs only.
    std::vector<double> predict(const FeatureMatrix& x, const std::vector<LockstepTree>* compiled = nullptr) const;
    // The trees in lock-step flat form for the model's feature count; absent when a tree holds
    // anything but Axis splits and constant leaves.
    std::optional<std::vector<LockstepTree>> compile_lockstep_trees() const;
    // The scores of `predict`, then NDCG, MAP and MRR against the targets and group sizes.
    RankingMetricValues metrics(const FeatureMatrix& x, std::span<const double> targets,
                                std::span<const std::uint64_t> group_sizes) const;

    friend bool operator==(const RankerModel&, const RankerModel&) = default;
};

// Boosted ranking by Newton steps on a pairwise objective over consecutive query groups.
// Throws CoreError::InvalidInput.
RankerModel fit_ranker(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                       std::span<const double> targets, std::span<const std::uint64_t> group_sizes,
                       std::optional<std::span<const double>> sample_weight);

// The pair gradients with the pair probabilities computed by the accelerator's pair_scoring:
// none when the selection is "cpu", no group sizes are given or there are fewer than 16384
// pairs (the caller then computes them in f64). Throws CoreError::InvalidInput.
std::optional<std::vector<GradientPair>> ranker_gradients_accelerated(
    bool lambdarank, std::span<const double> targets, std::span<const double> raw,
    std::span<const double> weights, std::span<const std::uint64_t> group_sizes,
    const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::core
