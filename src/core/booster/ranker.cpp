/*
 * Fits a boosted ranking model from pairwise gradients by Newton steps. resolve_backend turns a
 * RankerConfig into training metadata whose backend selection covers the dense and pair-scoring
 * operations, plus graph diffusion when leaf smoothing is configured. fit_ranker then runs
 * n_estimators rounds. Each round takes gradients from the accelerator when
 * ranker_gradients_accelerated finds enough pairs, otherwise from the CPU objective, and grows a
 * tree on the Newton pseudo-targets, optionally leaf-smoothed. It then advances the raw scores by
 * the learning rate and records train NDCG, MAP and MRR. The metrics leave each group's score
 * order in score_orders for the next round's CPU gradients.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/booster/fit_checks.hpp"
#include "core/booster/fit_support.hpp"
#include "core/booster/graph_smoothing.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/booster/residuals.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/loss/weighted_statistics.hpp"
#include "core/objectives/ranking.hpp"
#include "core/tree/builder/builder.hpp"

namespace ferrolinde::core {

// Rvalue-qualified: the config is moved into the returned metadata, so it must not be used
// afterwards.
RankerTrainingConfigMetadata RankerConfig::resolve_backend(std::optional<std::string_view> backend) && {
    std::vector<accelerator::AcceleratorOperation> operations{accelerator::AcceleratorOperation::Dense,
                                                              accelerator::AcceleratorOperation::PairScoring};
    // CsrDiffusion is required only when graph leaf smoothing will run.
    if (graph_leaf_smoothing) operations.push_back(accelerator::AcceleratorOperation::CsrDiffusion);
    auto selection = fit_detail::with_accelerator_errors(
        [&] { return accelerator::select_backend_for_operations(backend, operations); });
    return RankerTrainingConfigMetadata(std::move(selection), std::move(*this));
}

std::optional<std::vector<GradientPair>> ranker_gradients_accelerated(
    bool lambdarank, std::span<const double> targets, std::span<const double> raw,
    std::span<const double> weights, std::span<const std::uint64_t> group_sizes,
    const accelerator::BackendSelection& selection) {
    // Returning nullopt makes the caller compute the gradients on the CPU.
    if (selection.selected == "cpu" || group_sizes.empty()) return std::nullopt;
    const auto ranges = ranking_group_ranges(group_sizes, targets.size());
    std::uint64_t pairs = 0;
    for (const auto& range : ranges) {
        for (std::size_t i = range.start; i < range.end; ++i) {
            for (std::size_t j = range.start; j < range.end; ++j) {
                // Counts ordered pairs (i, j) within one group where j has the lower target, so
                // equal targets form no pair; targets [2, 1, 0] give 3 pairs. The count saturates
                // instead of wrapping.
                if (targets[j] < targets[i] && pairs < std::numeric_limits<std::uint64_t>::max()) ++pairs;
            }
        }
    }
    // Too few pairs also fall back to the CPU.
    if (pairs < fit_detail::accelerated_minimum) return std::nullopt;

    // Embeddings (s_j, 1) and (1, -s_i): their dot product is s_j - s_i, so the accelerator's
    // sigmoid gives the probability that j is scored above i, in the objective's pair order.
    std::vector<std::vector<float>> embeddings;
    std::vector<accelerator::NodePair> pair_list;
    embeddings.reserve(2 * pairs);
    pair_list.reserve(pairs);
    for (const auto& range : ranges) {
        for (std::size_t i = range.start; i < range.end; ++i) {
            for (std::size_t j = range.start; j < range.end; ++j) {
                if (!(targets[j] < targets[i])) continue;
                // This pair's two embeddings sit at first and first + 1, so the pair indexes them
                // directly. Pairs are listed in the same i-then-j order in which they were
                // counted.
                const std::uint64_t first = embeddings.size();
                embeddings.push_back({static_cast<float>(raw[j]), 1.0f});
                embeddings.push_back({1.0f, static_cast<float>(-raw[i])});
                pair_list.emplace_back(first, first + 1);
            }
        }
    }
    const auto probabilities = fit_detail::with_accelerator_errors(
        [&] { return accelerator::dispatch_pair_sigmoid_scores(selection, embeddings, pair_list); });
    // The probabilities are handed over in pair_list order, together with the unchanged targets,
    // scores, weights and groups.
    return ranking_pair_gradients(targets, raw, weights, group_sizes, lambdarank,
                                  std::span<const double>(probabilities));
}

RankerModel fit_ranker(const RankerTrainingConfigMetadata& config, const FeatureMatrix& x,
                       std::span<const double> targets, std::span<const std::uint64_t> group_sizes,
                       std::optional<std::span<const double>> sample_weight) {
    const std::size_t rows = x.rows();
    fit_detail::check_newton_settings(config, rows, x.cols());
    fit_detail::check_smoothing_settings(config, rows);
    if (rows != targets.size()) throw_invalid_input("X row count must match y length");
    validate_ranking_targets(targets);
    validate_group_sizes(group_sizes, rows);
    const std::vector<double> weights = resolve_sample_weights(sample_weight, rows);
    // Weights are resolved to one per row and must not all be zero.
    fit_detail::check_weight_total(weights, "sample weights", "sample weights must not all be zero");

    const auto objective = build_ranking_objective(config.objective);
    const bool lambdarank = config.objective == RankingObjective::LambdaRank;
    // Only the first initial prediction is used, so every row starts from the same score.
    const double init_score = objective->initial_raw_predictions(targets, std::span<const double>(weights))[0];
    fit_detail::check_initial_values(std::span<const double>(&init_score, 1));

    std::vector<double> raw(rows, init_score);
    std::vector<Tree> trees;
    std::vector<TrainingMetric> history;
    // One tree is stored per round, and history gets three metrics per round.
    trees.reserve(fit_detail::reserve_count(config.n_estimators));
    history.reserve(fit_detail::reserve_count(config.n_estimators, 3));
    // Split caches and growth settings are prepared once and shared by every round's tree.
    const SplitCaches caches = prepare_split_caches(x, config.splitters);
    const BoosterConfig growth = fit_detail::newton_growth_settings(config);
    // Without a stored selection the fit runs with a CPU selection.
    const accelerator::BackendSelection selection = fit_detail::selection_or_cpu(config.backend);

    // The targets were validated above, as strictly as the objective checks them; what the
    // gradients need of them alone is computed once, not in every round.
    const RankingTargetSummary target_summary = summarize_ranking_targets(targets, group_sizes, lambdarank);
    // Constant leaves of hard splits: the builder's leaf values are every row's tree value.
    const bool leaf_values_path = growth.leaf_predictor == LeafPredictorKind::Constant && !growth.fuzzy &&
                                  !config.graph_leaf_smoothing;
    std::optional<RankingMetricTargets> metric_targets;
    // Each group's rows in ranking order of the current raw scores, as the last round's metrics
    // sorted them; the next round's gradients rank by the same scores and take them from here, and
    // the next round's metrics start their sort from them.
    std::vector<std::size_t> score_orders;
    for (std::uint64_t iteration = 1; iteration <= config.n_estimators; ++iteration) {
        fit_detail::before_round();
        auto gradients = ranker_gradients_accelerated(lambdarank, targets, raw, weights, group_sizes, selection);
        // When the accelerated path declines, the CPU gradients use the summary and the previous
        // round's score order; in the first round score_orders is still empty.
        if (!gradients) {
            gradients = ranking_pair_gradients(target_summary, targets, raw, std::span<const double>(weights),
                                               lambdarank, score_orders);
        }

        std::vector<double> pseudo_targets(rows);
        std::vector<double> pseudo_weights(rows);
        // Turns the gradient pairs into per-row targets and weights for the tree builder.
        fit_detail::newton_pseudo_targets(*gradients, 0, 1, pseudo_targets, pseudo_weights);
        Tree tree;
        std::vector<double> values;
        // The builder's leaf values already give each row's tree value, which saves a separate
        // pass over the rows.
        if (leaf_values_path) {
            TreeWithLeafValues fitted = fit_tree_with_leaf_values(growth, x, pseudo_targets, pseudo_weights, caches);
            tree = std::move(fitted.tree);
            values = std::move(fitted.leaf_values);
        } else {
            tree = fit_tree(growth, x, pseudo_targets, pseudo_weights, caches);
            // Smoothing changes leaf values after growth, so row values must be read from the
            // final tree.
            if (config.graph_leaf_smoothing) smooth_tree_leaves(tree, x, *config.graph_leaf_smoothing, selection);
            values = tree_row_values(x, tree);
        }
        // Leaves are checked before the tree's values enter the raw scores.
        fit_detail::check_tree_leaves(tree, iteration);
        add_scaled_predictions(raw, values, config.learning_rate);
        trees.push_back(std::move(tree));
        fit_detail::check_raw_predictions(raw, iteration);

        // The metrics' target-only part is prepared once, at the first round that needs it.
        if (!metric_targets) {
            metric_targets = prepare_ranking_metric_targets(targets, group_sizes);
            // Gradients and metrics must group rows identically, because score_orders passes
            // between them.
            FL_ENSURE(metric_targets->ranges == target_summary.ranges, "ranking metric groups differ from the fit's");
        }
        const RankingMetricValues metrics = ranking_metrics(*metric_targets, targets, raw, &score_orders);
        history.push_back({iteration, "train/ndcg", metrics.ndcg});
        history.push_back({iteration, "train/map", metrics.map});
        history.push_back({iteration, "train/mrr", metrics.mrr});
        // Only the three metrics just appended are checked, so a failure names this round.
        for (std::size_t last = history.size() - 3; last < history.size(); ++last) {
            fit_detail::check_training_metric(history[last].name, history[last].value, iteration);
        }
    }

    RankerModel model;
    model.artifact_version = 1;
    model.metadata = ModelMetadata::current();
    model.objective = config.objective;
    model.init_score = init_score;
    model.learning_rate = config.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = x.schema_or_default();
    // The model keeps its training config alongside the trees and the per-round history.
    model.training_config = config;
    model.training_history = std::move(history);
    model.trees = std::move(trees);
    return model;
}

}  // namespace ferrolinde::core
