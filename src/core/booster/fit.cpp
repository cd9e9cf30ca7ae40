#include "core/booster/fit.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/booster/fit_checks.hpp"
#include "core/booster/fit_support.hpp"
#include "core/booster/graph_smoothing.hpp"
#include "core/booster/residuals.hpp"
#include "core/core_error.hpp"
#include "core/loss/weighted_statistics.hpp"
#include "core/profile.hpp"
#include "core/tree/builder/builder.hpp"
#include "core/tree/builder/robust_axis_scan.hpp"

namespace ferrolinde::core {

namespace {

using fit_detail::any_value_fails;
using fit_detail::row_grain;

// Rows from which Auto becomes the histogram splitter; below it exact axis splits are cheap.
constexpr std::size_t histogram_auto_rows = 2048;
constexpr std::uint64_t histogram_auto_bins = 512;

bool constant_leaves(const BoosterConfig& config) { return config.leaf_predictor == LeafPredictorKind::Constant; }

void check_loss(const BoosterConfig& config) {
    const LossConfig& loss = config.loss;
    const bool constant = constant_leaves(config);
    if (loss.is<LossConfig::L1>()) {
        if (!constant) throw_invalid_input("l1 loss currently requires constant leaves");
    } else if (const auto* huber = loss.get_if<HuberLossConfig>()) {
        if (!(std::isfinite(huber->delta) && huber->delta > 0.0)) {
            throw_invalid_input("huber delta must be positive and finite");
        }
        if (!constant) throw_invalid_input("huber loss currently requires constant leaves");
    } else if (const auto* log_l2 = loss.get_if<LogL2LossConfig>()) {
        if (!(std::abs(log_l2->offset - 1.0) <= 1e-12)) throw_invalid_input("log_l2 currently supports offset=1.0");
        if (!constant) throw_invalid_input("log_l2 loss currently requires constant leaves");
    } else if (const auto* quantile = loss.get_if<QuantileLossConfig>()) {
        if (!(std::isfinite(quantile->alpha) && quantile->alpha > 0.0 && quantile->alpha < 1.0)) {
            throw_invalid_input("quantile alpha must be finite and in (0, 1)");
        }
        if (!constant) throw_invalid_input("quantile loss currently requires constant leaves");
    }
}

void check_monotone_constraints(const BoosterConfig& config, std::size_t dense_cols) {
    const auto& constraints = config.monotonic_constraints;
    if (constraints.empty()) return;
    if (constraints.size() != dense_cols) {
        throw_invalid_input(fmt::format("monotonic_constraints has length {}, but X has {} features",
                                        constraints.size(), dense_cols));
    }
    for (auto value : constraints) {
        if (value < -1 || value > 1) throw_invalid_input("monotonic_constraints values must be -1, 0, or 1");
    }
    if (!constant_leaves(config)) throw_invalid_input("monotonic constraints currently require constant leaves");
    if (config.fuzzy) throw_invalid_input("monotonic constraints currently require hard routing");
    for (const auto& splitter : config.splitters) {
        if (!splitter.is(SplitterKind::Tag::Auto) && !splitter.is(SplitterKind::Tag::Axis) &&
            !splitter.is(SplitterKind::Tag::AxisHistogram)) {
            throw_invalid_input("monotonic constraints currently support only axis splitters");
        }
    }
}

void check_interaction_constraints(const BoosterConfig& config, std::size_t total_features) {
    for (const auto& group : config.interaction_constraints) {
        if (group.empty()) throw_invalid_input("interaction constraint groups must not be empty");
        for (auto feature : group) {
            if (feature >= total_features) throw_invalid_input("interaction constraint feature index out of range");
        }
        for (std::size_t index = 1; index < group.size(); ++index) {
            if (!(group[index - 1] < group[index])) {
                throw_invalid_input("interaction constraint groups must be sorted and deduplicated");
            }
        }
    }
}

void check_graph_settings(const BoosterConfig& config, std::size_t rows) {
    if (const auto& regularization = config.graph_split_regularization) {
        if (regularization->graph.node_count != rows) {
            throw_invalid_input(fmt::format("graph split regularization node_count {} must match training row count {}",
                                            regularization->graph.node_count, rows));
        }
        if (!std::isfinite(regularization->lambda) || regularization->lambda < 0.0) {
            throw_invalid_input("graph split regularization lambda must be finite and non-negative");
        }
        fit_detail::check_graph_structure(regularization->graph);
    }
    fit_detail::check_smoothing_settings(config, rows);
}

bool is_squared_loss(const LossConfig& loss) { return loss.is<LossConfig::L2>() || loss.is<LogL2LossConfig>(); }

// The end of a round in one pass over the rows: the tree's values are added to the raw
// predictions, which are tested for overflow and summed into the weighted training RMSE (partial
// sums per fixed chunk, added in chunk order, so the value does not depend on the pool).
double add_values_and_training_rmse(std::span<const double> targets, std::span<double> raw,
                                    std::span<const double> values, std::span<const double> weights,
                                    double learning_rate, std::uint64_t round) {
    struct Sums {
        double squares = 0.0;
        double weights = 0.0;
        bool finite = true;
    };
    const Sums sums = base::parallel_reduce_ordered(
        targets.size(), row_grain, Sums{},
        [&](std::size_t begin, std::size_t end) {
            Sums chunk;
            for (std::size_t row = begin; row < end; ++row) {
                const double updated = values[row] * learning_rate + raw[row];
                raw[row] = updated;
                chunk.finite = chunk.finite && std::isfinite(updated);
                const double error = targets[row] - updated;
                chunk.squares += weights[row] * error * error;
                chunk.weights += weights[row];
            }
            return chunk;
        },
        [](Sums acc, const Sums& chunk) {
            return Sums{acc.squares + chunk.squares, acc.weights + chunk.weights, acc.finite && chunk.finite};
        });
    // The check's own pass names the overflow in its message.
    if (!sums.finite) fit_detail::check_raw_predictions(raw, round);
    return sums.weights > 0.0 ? std::sqrt(sums.squares / sums.weights) : 0.0;
}

}  // namespace

std::vector<SplitterKind> resolve_auto_splitters(const BoosterConfig& config, std::size_t rows) {
    const bool histogram = rows >= histogram_auto_rows && config.monotonic_constraints.empty() && !config.fuzzy &&
                           is_squared_loss(config.loss) && constant_leaves(config);
    const SplitterKind replacement =
        histogram ? SplitterKind::axis_histogram(histogram_auto_bins) : SplitterKind::axis();
    if (config.splitters.empty()) return {replacement};
    std::vector<SplitterKind> resolved;
    resolved.reserve(config.splitters.size());
    for (const auto& splitter : config.splitters) {
        resolved.push_back(splitter.is(SplitterKind::Tag::Auto) ? replacement : splitter);
    }
    return resolved;
}

Model fit_regressor(const TrainingConfigMetadata& config, const FeatureMatrix& x, std::span<const double> y,
                    std::optional<std::span<const double>> sample_weight) {
    if (fit_profiling_enabled()) reset_fit_profile();
    const auto start = std::chrono::steady_clock::now();

    const std::size_t rows = x.rows();
    if (!std::isfinite(config.learning_rate)) throw_invalid_input("learning_rate must be finite");
    if (rows != y.size()) throw_invalid_input("X row count must match y length");
    if (any_value_fails(y, [](double value) { return std::isfinite(value); })) {
        throw_invalid_input("targets must be finite");
    }
    const auto* log_l2 = config.loss.get_if<LogL2LossConfig>();
    if (log_l2 != nullptr) {
        const double offset = log_l2->offset;
        if (any_value_fails(y, [offset](double value) { return value + offset > 0.0; })) {
            throw_invalid_input("log_l2 targets must be greater than -offset");
        }
    }
    const std::vector<double> weights = resolve_sample_weights(sample_weight, rows);
    fit_detail::check_weight_total(weights, "sample weights", "sample weights must not all be zero");
    check_loss(config);
    fit_detail::check_linear_leaf_features(config.linear_leaf_features, x.cols());
    check_monotone_constraints(config, x.cols());
    check_interaction_constraints(config, x.feature_count());
    check_graph_settings(config, rows);

    BoosterConfig growth = config.config();
    growth.splitters = resolve_auto_splitters(config, rows);
    // The quantile loss's gradient is alpha or alpha - 1 whatever the target's units, so a leaf
    // taken from it would move every row by lr * alpha or lr * (1 - alpha). Its trees are grown on
    // that gradient with the squared-error scans (the gain sum(g)^2 / n of the two-valued gradient
    // ranks splits by how unevenly they part the rows above and below the current prediction),
    // and each leaf is then the weighted alpha-quantile of its rows' residuals y - F. Scoring the
    // splits by the gradient's pinball node loss instead, with the same leaves, gave about 12 %
    // more test pinball loss on the boosting benchmark's data (1.12 against 1.00 times LightGBM's).
    const auto* quantile = config.loss.get_if<QuantileLossConfig>();

    // The targets are y itself, except under LogL2, whose transformed targets need a list.
    std::vector<double> transformed;
    std::span<const double> targets = y;
    if (log_l2 != nullptr) {
        const double offset = log_l2->offset;
        transformed.resize(rows);
        base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) transformed[row] = std::log(y[row] + offset);
        });
        targets = transformed;
    }
    const double init_prediction = config.loss.initial_prediction(targets, std::span<const double>(weights));
    fit_detail::check_initial_values(std::span<const double>(&init_prediction, 1));

    std::vector<double> raw(rows, init_prediction);
    std::vector<double> residuals(rows, 0.0);
    std::vector<double> differences(quantile != nullptr ? rows : 0, 0.0);
    const QuantileLeaves quantile_leaves{differences, quantile != nullptr ? quantile->alpha : 0.5};
    const QuantileLeaves* leaves = quantile != nullptr ? &quantile_leaves : nullptr;
    const SplitCaches caches =
        profile_phase(ProfilePhase::Context, [&] { return prepare_split_caches(x, growth.splitters); });
    // The squared-error exact scan passes over every training row per node and feature. With unit
    // weights the gradient's squared error is a function of two counts, which the robust scan's
    // two-valued mode keeps per cut at a cost of its node's rows: that scan grows the tree under
    // the Quantile loss with quantile leaves, with the squared-error scan's gain. Weighted fits,
    // histogram splitters and what that scan does not serve keep the squared-error scans.
    if (quantile != nullptr && !quantile_gradient_scan_serves(growth, weights, caches, rows)) {
        growth.loss = LossConfig::L2{};
    }

    std::vector<Tree> trees;
    std::vector<TrainingMetric> history;
    trees.reserve(fit_detail::reserve_count(config.n_estimators));
    history.reserve(fit_detail::reserve_count(config.n_estimators));

    const bool no_rounds = config.n_estimators == 0 || (config.max_depth == 0 && constant_leaves(config));
    // Constant leaves of hard splits: every training row's tree value is the value of the leaf the
    // builder put it in, which the builder writes as it makes the leaf, so no tree walk per row is
    // needed. This holds for every loss (a clamped leaf writes its clamped value).
    const bool fast_path = constant_leaves(config) && !config.fuzzy && !config.graph_leaf_smoothing;
    const accelerator::BackendSelection selection = fit_detail::selection_or_cpu(config.backend);
    for (std::uint64_t iteration = 1; !no_rounds && iteration <= config.n_estimators; ++iteration) {
        fit_detail::before_round();
        profile_phase(ProfilePhase::Residual, [&] {
            compute_residuals(config.loss, targets, raw, residuals);
            // L1's residual is the plain difference y - F, which the quantile leaves are taken from.
            if (leaves != nullptr) compute_residuals(LossConfig::L1{}, targets, raw, differences);
        });
        Tree tree;
        std::vector<double> values;
        if (fast_path) {
            auto fitted = profile_phase(ProfilePhase::TreeFit, [&] {
                return fit_tree_with_leaf_values(growth, x, residuals, weights, caches, leaves);
            });
            tree = std::move(fitted.tree);
            values = std::move(fitted.leaf_values);
        } else {
            tree = profile_phase(ProfilePhase::TreeFit,
                                 [&] { return fit_tree(growth, x, residuals, weights, caches, leaves); });
            if (config.graph_leaf_smoothing) smooth_tree_leaves(tree, x, *config.graph_leaf_smoothing, selection);
        }
        fit_detail::check_tree_leaves(tree, iteration);
        const double rmse = profile_phase(ProfilePhase::PredUpdate, [&] {
            if (!fast_path) values = tree_row_values(x, tree);
            return add_values_and_training_rmse(targets, raw, values, weights, config.learning_rate, iteration);
        });
        trees.push_back(std::move(tree));
        history.push_back({iteration, "train/rmse", rmse});
        fit_detail::check_training_metric(history.back().name, history.back().value, iteration);
    }

    Model model;
    model.artifact_version = 1;
    model.metadata = ModelMetadata::current();
    model.init_prediction = init_prediction;
    model.learning_rate = config.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = x.schema_or_default();
    model.target_name = std::nullopt;
    TrainingConfigMetadata stored = config;
    stored.splitters = growth.splitters;
    model.training_config = std::move(stored);
    model.training_history = std::move(history);
    model.prediction_transform = log_l2 != nullptr ? PredictionTransform::Expm1 : PredictionTransform::Identity;
    model.trees = std::move(trees);

    report_fit_profile("booster_fit", std::chrono::steady_clock::now() - start);
    return model;
}

Model fit_quantile_member(const BoosterConfig& base, double alpha, std::optional<std::string_view> backend,
                          const FeatureMatrix& x, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight) {
    BoosterConfig config = base;
    config.loss = QuantileLossConfig{alpha};
    const TrainingConfigMetadata resolved = std::move(config).resolve_backend(backend);
    Model model = fit_regressor(resolved, x, y, sample_weight);
    model.target_name = fmt::format("quantile_{:.3f}", alpha);
    return model;
}

DirectHorizonModel fit_direct_horizon_model(const std::function<DirectTrainingRows()>& build_rows,
                                            const BoosterConfig& config,
                                            std::optional<std::string_view> backend) {
    DirectTrainingRows training = build_rows();
    BoosterConfig copy = config;
    const TrainingConfigMetadata resolved = std::move(copy).resolve_backend(backend);
    Model model = fit_regressor(resolved, training.x, training.y, std::nullopt);
    return {std::move(model), training.x.rows()};
}

}  // namespace ferrolinde::core
