/*
 * Fits the boosted classifier by Newton steps. fit_classifier checks the settings, class weights
 * and targets, resolves the class count K from the configured count and the largest finite label,
 * and seeds every row's raw scores with the objective's initial margins. Each round takes
 * gradients (carried over from the binary metric, from the accelerator's softmax, or from the
 * objective), grows one tree per raw output from pseudo targets, adds each tree's scaled values to
 * the raw scores, and records the round's training metric. The accelerated helpers return none to
 * send their caller back to the CPU path in f64.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/booster/fit_checks.hpp"
#include "core/booster/fit_support.hpp"
#include "core/booster/graph_smoothing.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/loss/weighted_statistics.hpp"
#include "core/tree/builder/builder.hpp"

namespace ferrolinde::core {

namespace {

using fit_detail::row_grain;

// A target as an unsigned class id: truncation, negatives and NaN to 0, saturation from 2^64.
std::uint64_t class_id(double value) noexcept {
    // NaN fails every comparison, so this one test sends NaN, negatives and zero to 0.
    if (!(value > 0.0)) return 0;
    // Converting a double at or beyond 2^64 to uint64 is undefined behaviour, so that range
    // saturates before the cast; 3.7 becomes 3.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Far beyond any real classification problem, and small enough that the class list and the
// per-class trees of a round can be held.
constexpr std::uint64_t max_class_count = std::uint64_t{1} << 20;

// K = max(class_count, largest finite target + 1); the + 1 wraps like an unsigned addition, so a
// saturated id leaves K alone and is refused later as out of range.
std::uint64_t resolve_class_count(std::uint64_t configured, std::span<const double> y) {
    bool any_finite = false;
    std::uint64_t largest = 0;
    for (double target : y) {
        if (!std::isfinite(target)) continue;
        const std::uint64_t id = class_id(target);
        // The first finite target always sets `largest`, whatever its id.
        if (!any_finite || id > largest) largest = id;
        any_finite = true;
    }
    // Labels {0, 2, 1} with a configured count of 2 give largest 2, seen 3, K 3; with no finite
    // target, seen is 0 and the configured count stands.
    const std::uint64_t seen = any_finite ? largest + 1 : 0;
    return std::max(configured, seen);
}

// Three passes in order: value form first, so the range test only sees whole non-negative ids,
// then range against K, then at least two distinct labels.
void check_class_targets(std::span<const double> y, std::uint64_t classes) {
    if (y.empty()) throw_invalid_input("classifier targets must not be empty");
    for (double target : y) {
        // The trunc test refuses fractional labels such as 1.5, which class_id would otherwise
        // truncate to 1.
        if (!std::isfinite(target) || target < 0.0 || std::trunc(target) != target) {
            throw_invalid_input("classifier targets must be finite non-negative integer class ids");
        }
    }
    for (double target : y) {
        if (class_id(target) >= classes) throw_invalid_input("classifier target class id is out of range");
    }
    // Any label differing from the first proves two classes and ends the check early; only an
    // all-equal target vector reaches the throw.
    const std::uint64_t first = class_id(y[0]);
    for (double target : y) {
        if (class_id(target) != first) return;
    }
    throw_invalid_input("classifier targets must contain at least two classes");
}

}  // namespace

ClassifierTrainingConfigMetadata ClassifierConfig::resolve_backend(std::optional<std::string_view> backend) && {
    // Dense is always requested; the list order decides which operations the selected backend must
    // support.
    std::vector<accelerator::AcceleratorOperation> operations{accelerator::AcceleratorOperation::Dense};
    if (objective == ClassificationObjective::MulticlassLogLoss) {
        operations.push_back(accelerator::AcceleratorOperation::CsrRowSoftmax);
    }
    if (graph_leaf_smoothing) operations.push_back(accelerator::AcceleratorOperation::CsrDiffusion);
    auto selection = fit_detail::with_accelerator_errors(
        [&] { return accelerator::select_backend_for_operations(backend, operations); });
    // The rvalue-qualified call moves this configuration into the result, so the caller's
    // ClassifierConfig is consumed.
    return ClassifierTrainingConfigMetadata(std::move(selection), std::move(*this));
}

std::optional<std::vector<float>> accelerated_class_softmax(const accelerator::BackendSelection& selection,
                                                            std::span<const double> raw, std::size_t rows,
                                                            std::size_t classes) {
    if (selection.selected == "cpu") return std::nullopt;
    if (!fit_detail::product_at_least(rows, classes, fit_detail::accelerated_minimum)) return std::nullopt;
    // CSR row offsets for a dense rows x K block: row r starts at r*K, so 3 rows of 4 classes give
    // 0, 4, 8, 12 (rows + 1 entries).
    std::vector<std::uint32_t> offsets(rows + 1);
    for (std::size_t row = 0; row <= rows; ++row) {
        std::uint64_t offset = 0;
        // Every offset, including the final rows*K, must fit the accelerator's u32 indices; the
        // overflow test also covers rows*K wrapping in 64 bits.
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(classes), &offset) ||
            offset > std::numeric_limits<std::uint32_t>::max()) {
            throw_invalid_input("classifier softmax tensor exceeds u32 indexing");
        }
        offsets[row] = static_cast<std::uint32_t>(offset);
    }
    // The accelerator works in f32, so the logits are narrowed here and the probabilities come
    // back as float.
    std::vector<float> logits(raw.begin(), raw.end());
    return fit_detail::with_accelerator_errors(
        [&] { return accelerator::dispatch_csr_row_softmax(selection, offsets, logits); });
}

std::optional<std::vector<GradientPair>> accelerated_class_gradients(bool multiclass, std::span<const double> y,
                                                                     std::span<const double> raw,
                                                                     std::span<const double> weights,
                                                                     std::size_t classes,
                                                                     const accelerator::BackendSelection& selection) {
    if (!multiclass) return std::nullopt;
    auto probabilities = accelerated_class_softmax(selection, raw, y.size(), classes);
    if (!probabilities) return std::nullopt;
    // Rows are clamped to the shortest input so no read runs past the probabilities or the
    // weights.
    const std::size_t rows = std::min({y.size(), probabilities->size() / classes, weights.size()});
    std::vector<GradientPair> out(raw.size());
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint64_t label = class_id(y[row]);
        const double w = weights[row];
        for (std::size_t k = 0; k < classes; ++k) {
            const auto p = static_cast<double>((*probabilities)[row * classes + k]);
            const double indicator = k == label ? 1.0 : 0.0;
            // Gradient w(p - 1[k = label]) and hessian w·p(1 - p): with w 2, p 0.25 and k the
            // label, that is -1.5 and 0.375.
            out[row * classes + k] = {w * (p - indicator), (1.0 - p) * (w * p)};
        }
    }
    return out;
}

std::optional<ObjectiveMetric> accelerated_class_logloss(bool multiclass, std::span<const double> y,
                                                         std::span<const double> raw, std::size_t classes,
                                                         const accelerator::BackendSelection& selection) {
    if (!multiclass) return std::nullopt;
    auto probabilities = accelerated_class_softmax(selection, raw, y.size(), classes);
    if (!probabilities) return std::nullopt;
    // The sum starts at negative zero, which leaves the mean of an empty sum at -0.0 rather than
    // +0.0.
    double sum = -0.0;
    for (std::size_t row = 0; row < y.size(); ++row) {
        const auto p = static_cast<double>((*probabilities)[row * classes + class_id(y[row])]);
        // Clamping p to at least 1e-15 keeps a zero probability at a finite loss of about 34.5
        // instead of infinity.
        sum -= std::log(std::min(std::max(p, 1e-15), 1.0));
    }
    return ObjectiveMetric{"logloss", sum / static_cast<double>(y.size())};
}

ClassifierModel fit_classifier(const ClassifierTrainingConfigMetadata& config, const FeatureMatrix& x,
                               std::span<const double> y, std::optional<std::span<const double>> sample_weight) {
    const std::size_t rows = x.rows();
    // Settings are checked before anything is sized from them.
    fit_detail::check_newton_settings(config, rows, x.cols());
    for (double weight : config.class_weights) {
        if (!std::isfinite(weight) || weight < 0.0) throw_invalid_input("class_weights must be finite and non-negative");
    }
    // An all-zero class weight list would zero every row's weight, so it is refused outright.
    if (!config.class_weights.empty() &&
        std::all_of(config.class_weights.begin(), config.class_weights.end(), [](double weight) { return weight == 0.0; })) {
        throw_invalid_input("class_weights must not all be zero");
    }
    fit_detail::check_smoothing_settings(config, rows);
    if (rows != y.size()) throw_invalid_input("X row count must match y length");

    // K is resolved before the target checks, so labels are tested against the class count the
    // model will store.
    const std::uint64_t classes = resolve_class_count(config.class_count, y);
    const bool multiclass = config.objective == ClassificationObjective::MulticlassLogLoss;
    if (multiclass && classes < 2) throw_invalid_input("multiclass_logloss requires at least two classes");
    if (!multiclass && classes != 2) throw_invalid_input("binary_logloss requires exactly two classes");
    if (!config.class_weights.empty() && config.class_weights.size() != classes) {
        throw_invalid_input(fmt::format("class_weights has length {}, but classifier has {} classes",
                                        config.class_weights.size(), classes));
    }
    // Labels are class ids and never remapped, so one stray huge label would ask for that many
    // classes (and trees per round); such a fit is refused before anything is sized from it.
    if (classes > max_class_count) {
        throw_invalid_input(
            fmt::format("classifier class count {} exceeds the supported maximum of {}", classes, max_class_count));
    }
    // The class list and the rows x K raw predictions must be representable; a class count
    // beyond memory is an allocation failure, reported as such.
    if (classes > std::numeric_limits<std::size_t>::max() / sizeof(double) / std::max<std::size_t>(rows, 1)) {
        throw std::bad_alloc();
    }
    std::vector<double> class_values(classes);
    // Class values are the ids 0..K-1 themselves, matching the no-remapping rule above.
    for (std::uint64_t k = 0; k < classes; ++k) class_values[k] = static_cast<double>(k);
    check_class_targets(y, classes);

    std::vector<double> weights = resolve_sample_weights(sample_weight, rows);
    fit_detail::check_weight_total(weights, "sample weights", "sample weights must not all be zero");
    if (!config.class_weights.empty()) {
        // Each row's weight is scaled by its class's weight, then the total is rechecked because
        // the product can vanish even when both factors did not.
        for (std::size_t row = 0; row < rows; ++row) weights[row] *= config.class_weights[class_id(y[row])];
        fit_detail::check_weight_total(weights, "class-weighted sample weights",
                                       "class_weights give every training row zero weight");
    }

    const auto objective = build_classification_objective(config.objective, classes);
    const std::size_t dim = objective->output_dim();
    // The initial margins come from the weighted targets, class weights included.
    const std::vector<double> init_margins = objective->initial_raw_predictions(y, std::span<const double>(weights));
    fit_detail::check_initial_values(init_margins);

    // Raw scores are row-major, rows x dim, and every row starts from the same margins.
    std::vector<double> raw(rows * dim);
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            std::copy(init_margins.begin(), init_margins.end(), raw.begin() + static_cast<std::ptrdiff_t>(row * dim));
        }
    });

    std::vector<std::vector<Tree>> trees;
    std::vector<TrainingMetric> history;
    trees.reserve(fit_detail::reserve_count(config.n_estimators));
    history.reserve(fit_detail::reserve_count(config.n_estimators));
    const SplitCaches caches = prepare_split_caches(x, config.splitters);
    const BoosterConfig growth = fit_detail::newton_growth_settings(config);
    // The fit runs on the stored backend selection, falling back to the CPU when the configuration
    // holds none.
    const accelerator::BackendSelection selection = fit_detail::selection_or_cpu(config.backend);

    std::vector<double> pseudo_targets(rows);
    std::vector<double> pseudo_weights(rows);
    // Constant leaves of hard splits: the builder's leaf values are every row's tree value, so the
    // raw scores need no walk of the new tree per row.
    const bool leaf_values_path = growth.leaf_predictor == LeafPredictorKind::Constant && !growth.fuzzy &&
                                  !config.graph_leaf_smoothing;
    // A binary fit's metric at the end of a round and its gradients at the start of the next read
    // the same raw predictions; they are computed together (one sigmoid per row) and kept here.
    std::optional<std::vector<GradientPair>> next_gradients;
    for (std::uint64_t iteration = 1; iteration <= config.n_estimators; ++iteration) {
        fit_detail::before_round();
        // The carried gradients are taken and cleared so each set serves exactly one round.
        std::optional<std::vector<GradientPair>> gradients = std::move(next_gradients);
        next_gradients.reset();
        // Order of sources: carried binary gradients, then the accelerator (multiclass only), then
        // the objective on the CPU.
        if (!gradients) gradients = accelerated_class_gradients(multiclass, y, raw, weights, dim, selection);
        // The targets were checked above, stricter than the objective's own check.
        if (!gradients) {
            gradients = objective->gradients_of_checked_targets(y, raw, std::span<const double>(weights), std::nullopt);
        }

        std::vector<Tree> iteration_trees;
        iteration_trees.reserve(dim);
        for (std::size_t output = 0; output < dim; ++output) {
            // Pseudo targets and weights for raw output `output` are rebuilt in the shared buffers
            // before each tree.
            fit_detail::newton_pseudo_targets(*gradients, output, dim, pseudo_targets, pseudo_weights);
            const double learning_rate = config.learning_rate;
            if (leaf_values_path) {
                TreeWithLeafValues fitted =
                    fit_tree_with_leaf_values(growth, x, pseudo_targets, pseudo_weights, caches);
                // Leaves are checked before their values reach the raw scores.
                fit_detail::check_tree_leaves(fitted.tree, iteration);
                const std::vector<double>& values = fitted.leaf_values;
                base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t row = begin; row < end; ++row) {
                        double& target = raw[row * dim + output];
                        // Each row's score grows by learning_rate times its leaf value; the stored
                        // tree stays unscaled, the rate being kept on the model.
                        target = values[row] * learning_rate + target;
                    }
                });
                iteration_trees.push_back(std::move(fitted.tree));
                continue;
            }
            Tree tree = fit_tree(growth, x, pseudo_targets, pseudo_weights, caches);
            // Smoothing rewrites the leaves before the leaf check and before any row is scored, so
            // raw scores reflect the smoothed tree.
            if (config.graph_leaf_smoothing) smooth_tree_leaves(tree, x, *config.graph_leaf_smoothing, selection);
            fit_detail::check_tree_leaves(tree, iteration);
            base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t row = begin; row < end; ++row) {
                    double& target = raw[row * dim + output];
                    // This path walks the tree for each row, as fuzzy splits, non-constant leaves
                    // or smoothing make the builder's leaf values unusable.
                    target = tree.root.predict_matrix_row(x, row) * learning_rate + target;
                }
            });
            iteration_trees.push_back(std::move(tree));
        }
        trees.push_back(std::move(iteration_trees));
        // Raw scores are checked only after every output of the round has been updated.
        fit_detail::check_raw_predictions(raw, iteration);

        std::optional<ObjectiveMetric> metric;
        if (!multiclass) {
            std::vector<GradientPair> following;
            // The binary metric and the next round's gradients come from one pass over the same
            // raw scores.
            metric = ObjectiveMetric{"logloss", binary_logloss_with_gradients(y, raw, weights, following)};
            next_gradients = std::move(following);
        }
        if (!metric) metric = accelerated_class_logloss(multiclass, y, raw, dim, selection);
        if (!metric) metric = objective->evaluate_checked_targets(y, raw, std::nullopt);
        // The history name is prefixed with "train/", e.g. "train/logloss".
        history.push_back({iteration, "train/" + metric->name, metric->value});
        fit_detail::check_training_metric(history.back().name, metric->value, iteration);
    }

    ClassifierModel model;
    // The model stores the resolved settings and the initial margins, which prediction starts from
    // before adding the trees.
    model.artifact_version = 1;
    model.metadata = ModelMetadata::current();
    model.objective = config.objective;
    model.init_margins = init_margins;
    model.learning_rate = config.learning_rate;
    model.feature_count = x.cols();
    model.feature_schema = x.schema_or_default();
    model.class_values = std::move(class_values);
    ClassifierTrainingConfigMetadata stored = config;
    // The stored configuration records the resolved K rather than the configured count, so a
    // reloaded model carries its true class count.
    stored.class_count = classes;
    model.training_config = std::move(stored);
    model.training_history = std::move(history);
    model.trees = std::move(trees);
    return model;
}

}  // namespace ferrolinde::core
