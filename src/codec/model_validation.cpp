/*
 * Checks models for consistency before use, and checks before writing that every tree is shallow
 * enough to be read back. The three validate_*_model entry points follow one pattern: finite start
 * values and learning rate, then the feature schema, then FeatureBounds derived from feature_count
 * and the schema, then every tree node by node, then a bound on the largest possible output, and
 * finally the stored training configuration. Each check throws at the first problem it finds, so a
 * model is either accepted or refused with one message. Trees are walked with explicit stacks
 * instead of recursion, so tree depth costs heap memory rather than call stack.
 */
#include "codec/model_validation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "accelerator/checks.hpp"
#include "core/core_error.hpp"
#include "codec/tree_json.hpp"

namespace ferrolinde::codec {

// The failure path of the validation checks: a CoreError::Serialization whose text is "invalid
// model: " followed by the detail, for example "invalid model: tree 3 has a leaf with a non-finite
// value".
void refuse_model(const std::string& detail) {
    throw core::CoreError::serialization(fmt::format("invalid model: {}", detail));
}

// The dense bound is always feature_count. The sparse-set count is known only when the schema has
// kinds and at least feature_count of them, the surplus being sparse-set features: feature_count 5
// with 7 kinds gives sparse 2. Otherwise sparse stays empty and sparse-list splits are not
// range-checked.
FeatureBounds feature_bounds(std::uint64_t feature_count, const std::optional<core::FeatureSchema>& schema) {
    FeatureBounds bounds{feature_count, std::nullopt};
    if (schema && !schema->kinds.empty() && schema->kinds.size() >= feature_count) {
        bounds.sparse = schema->kinds.size() - feature_count;
    }
    return bounds;
}

// Refuses the first index at or past feature_count, with `where` naming the setting in the
// message. An empty span passes.
void validate_feature_indices(std::span<const std::uint64_t> features, std::uint64_t feature_count,
                              const std::string& where) {
    for (const auto feature : features) {
        if (feature >= feature_count) {
            refuse_model(fmt::format("{} holds feature index {} but the model has {} features", where,
                                     feature, feature_count));
        }
    }
}

namespace {

// Dense features are numbered 0 to dense-1, so a split on index dense or higher has no column to
// read.
void check_dense(std::uint64_t feature, const FeatureBounds& bounds, const std::string& where) {
    if (feature >= bounds.dense) {
        refuse_model(fmt::format("{} has a split on feature {} but the model has {} features", where,
                                 feature, bounds.dense));
    }
}

// Axis, periodic-interval and sparse-set-contains splits name one dense feature, and the two 2D
// splits name two. A sparse-list split is range-checked only when the sparse count is known.
void validate_split(const core::Split& top, const FeatureBounds& bounds, const std::string& where) {
    // A fuzzy chain is walked by a loop: every link owns the next one.
    const core::Split* split = &top;
    while (split != nullptr) {
        const core::Split* next = nullptr;
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, core::Split::Axis> ||
                              std::is_same_v<S, core::Split::PeriodicInterval> ||
                              std::is_same_v<S, core::Split::SparseSetContainsAny>) {
                    check_dense(s.feature, bounds, where);
                } else if constexpr (std::is_same_v<S, core::Split::Diagonal2D> ||
                                     std::is_same_v<S, core::Split::Gaussian2D>) {
                    check_dense(s.x_feature, bounds, where);
                    check_dense(s.y_feature, bounds, where);
                } else if constexpr (std::is_same_v<S, core::Split::SparseListContainsAny>) {
                    if (bounds.sparse && s.sparse_feature >= *bounds.sparse) {
                        refuse_model(fmt::format(
                            "{} has a split on sparse-set feature {} but the model has {} sparse-set features",
                            where, s.sparse_feature, *bounds.sparse));
                    }
                } else {
                    // Any other alternative must hold a `base` link, and the walk moves on to it.
                    // A null base leaves next empty and ends the loop.
                    next = s.base.get();
                }
            },
            split->kind);
        split = next;
    }
}

// The values every prediction adds up. The writers put null in place of NaN and the infinities
// and the readers take null back as NaN, so such a model would load and then predict only NaN.
void require_finite(std::span<const double> values, std::string_view name) {
    // The whole span is checked at once, so the message names the field but not the offending
    // entry.
    if (!accelerator::all_finite(values)) refuse_model(fmt::format("{} must be finite", name));
}

// Single-value form: a one-element span over the argument.
void require_finite(double value, std::string_view name) { require_finite(std::span<const double>(&value, 1), name); }

// A linear leaf needs a finite intercept and coefficients, exactly one coefficient per feature,
// and only dense feature indices. Any index at or past the dense count is refused.
void validate_linear_leaf(const core::LinearLeafModel& model, const FeatureBounds& bounds,
                          const std::string& where) {
    if (!std::isfinite(model.intercept) || !accelerator::all_finite<double>(model.coefficients)) {
        refuse_model(fmt::format("{} has a linear leaf with a non-finite intercept or coefficient", where));
    }
    if (model.coefficients.size() != model.features.size()) {
        refuse_model(fmt::format("{} has a linear leaf with {} coefficients for {} features", where,
                                 model.coefficients.size(), model.features.size()));
    }
    for (const auto feature : model.features) {
        if (feature >= bounds.dense) {
            refuse_model(fmt::format("{} has a linear leaf on feature {} but the model has {} features",
                                     where, feature, bounds.dense));
        }
    }
}

// The largest |value| of the tree's constant leaves (linear leaves depend on the row and are left
// to prediction).
double largest_leaf(const core::Tree& tree) {
    // Starts at 0, so a tree made only of linear leaves adds nothing to the output bound.
    double largest = 0.0;
    std::vector<const core::Node*> pending{&tree.root};
    while (!pending.empty()) {
        const core::Node* node = pending.back();
        pending.pop_back();
        // The order in which the two children are pushed does not affect the maximum. It only
        // mirrors validate_tree's walk.
        if (const auto* branch = node->get_if<core::Node::Branch>()) {
            pending.push_back(branch->right.get());
            pending.push_back(branch->left.get());
        } else if (const auto* leaf = node->get_if<core::Node::Leaf>()) {
            largest = std::max(largest, std::abs(leaf->value));
        }
    }
    return largest;
}

// Every value in a stored model may be finite and still the model predict infinity: a learning
// rate of 1e308 times a leaf of 2. A fitted model never comes near the float range (its fit refuses
// overflowing predictions), so a model whose largest possible output (the start value plus every
// tree's largest leaf times the rate) is not finite was edited, and is refused here rather than
// answering inf.
template <class Trees>
void require_bounded_outputs(double start, double learning_rate, const Trees& trees, std::string_view output) {
    // Worked case: start 1, rate 0.1, two trees whose largest leaves are 3 and 5, giving a bound
    // of 1 + 0.3 + 0.5 = 1.8. Absolute values make this an upper bound whatever the signs, and
    // only a sum that reaches infinity is refused.
    double bound = std::abs(start);
    for (const core::Tree& tree : trees) bound += std::abs(learning_rate) * largest_leaf(tree);
    if (!std::isfinite(bound)) {
        refuse_model(fmt::format("{} can leave the float range: its start value plus learning_rate times the "
                                 "largest leaf of every tree is not finite", output));
    }
}

}  // namespace

// Visits every node with an explicit stack. A branch has its split checked, a linear leaf its
// model, and any other node is read as a constant leaf whose value must be finite. `where` labels
// every message, for example "tree 2".
void validate_tree(const core::Tree& tree, const FeatureBounds& bounds, const std::string& where) {
    std::vector<const core::Node*> pending{&tree.root};
    while (!pending.empty()) {
        const core::Node* node = pending.back();
        pending.pop_back();
        if (const auto* branch = node->get_if<core::Node::Branch>()) {
            validate_split(branch->split, bounds, where);
            pending.push_back(branch->right.get());
            pending.push_back(branch->left.get());
        } else if (const auto* leaf = node->get_if<core::Node::LinearLeaf>()) {
            validate_linear_leaf(leaf->model, bounds, where);
        } else if (!std::isfinite(node->get_if<core::Node::Leaf>()->value)) {
            refuse_model(fmt::format("{} has a leaf with a non-finite value", where));
        }
    }
}

// Names and kinds must pair up one for one, and an empty schema is accepted. Otherwise the first
// feature_count entries must be non-sparse and every entry after them sparse-set. For example,
// with feature_count 2, kinds [Numeric, SparseSet, SparseSet] pass, while [Numeric, Numeric,
// Numeric] fail at entry 2.
void validate_feature_schema(const core::FeatureSchema& schema, std::uint64_t feature_count) {
    if (schema.names.size() != schema.kinds.size()) {
        refuse_model(fmt::format("feature_schema names length {} does not match kinds length {}",
                                 schema.names.size(), schema.kinds.size()));
    }
    // The lengths already match here, so empty means both names and kinds are empty.
    if (schema.kinds.empty()) return;
    if (schema.kinds.size() < feature_count) {
        refuse_model(fmt::format("feature_schema has {} entries but the model has {} features",
                                 schema.kinds.size(), feature_count));
    }
    for (std::size_t index = 0; index < schema.kinds.size(); ++index) {
        const bool sparse = schema.kinds[index].is(core::FeatureKind::Tag::SparseSet);
        if (sparse != (index >= feature_count)) {
            refuse_model(fmt::format(
                "feature_schema entry {} is {} but the model has {} dense features", index,
                sparse ? "sparse_set" : "not sparse_set", feature_count));
        }
    }
}

// Structural checks, in this order: indptr has node_count + 1 entries and is never empty, it
// starts at 0 and ends at the edge count, there is one weight per edge, the offsets never
// decrease, and every target is below node_count. For example, node_count 2, indptr [0, 1, 2],
// indices [1, 0] and two weights pass.
void validate_csr_graph(const core::CsrGraph& graph, const std::string& where) {
    const auto fail = [&](std::string_view problem) {
        refuse_model(fmt::format("{}: {}", where, problem));
    };
    // The size-0 test guards front() and back() on the next line. fail throws, so later lines
    // never see an empty indptr.
    if (graph.indptr.size() != graph.node_count + 1 || graph.indptr.size() == 0) {
        fail("CSR indptr length must equal node_count + 1");
    }
    if (graph.indptr.front() != 0 || graph.indptr.back() != graph.indices.size()) {
        fail("CSR indptr must start at 0 and end at edge count");
    }
    if (graph.indices.size() != graph.weights.size()) {
        fail("CSR indices and weights must have the same length");
    }
    for (std::size_t node = 0; node + 1 < graph.indptr.size(); ++node) {
        if (graph.indptr[node + 1] < graph.indptr[node]) fail("CSR indptr must be non-decreasing");
    }
    for (const auto target : graph.indices) {
        if (target >= graph.node_count) fail("CSR edge index out of node range");
    }
}

namespace {

// The settings the three stored configurations share, and their graph.
template <class Config>
void validate_common_config(const Config& config, std::uint64_t feature_count) {
    // Linear-leaf features are checked against the dense count only.
    validate_feature_indices(config.linear_leaf_features, feature_count, "training_config.linear_leaf_features");
    if (config.graph_leaf_smoothing) {
        validate_csr_graph(config.graph_leaf_smoothing->graph, "training_config.graph_leaf_smoothing.graph");
    }
}

}  // namespace

// The schema is validated before bounds are derived from it, so feature_bounds sees either an
// empty schema or one laid out as dense entries followed by sparse-set entries.
void validate_model(const core::Model& model) {
    require_finite(model.init_prediction, "init_prediction");
    require_finite(model.learning_rate, "learning_rate");
    if (model.feature_schema) validate_feature_schema(*model.feature_schema, model.feature_count);
    const FeatureBounds bounds = feature_bounds(model.feature_count, model.feature_schema);
    for (std::size_t index = 0; index < model.trees.size(); ++index) {
        validate_tree(model.trees[index], bounds, fmt::format("tree {}", index));
    }
    require_bounded_outputs(model.init_prediction, model.learning_rate, model.trees, "the prediction");
    if (const auto& config = model.training_config) {
        validate_common_config(*config, model.feature_count);
        // Interaction constraints may also name sparse-set features, so they are checked against
        // dense plus sparse. For example, feature_count 4 with 2 sparse-set entries allows indices
        // 0 to 5. When the sparse count is unknown, only dense indices pass.
        const std::uint64_t all_features = bounds.dense + bounds.sparse.value_or(0);
        for (const auto& group : config->interaction_constraints) {
            validate_feature_indices(group, all_features, "training_config.interaction_constraints");
        }
        if (config->graph_split_regularization) {
            validate_csr_graph(config->graph_split_regularization->graph,
                               "training_config.graph_split_regularization.graph");
        }
    }
}

// Trees are stored round by round, and each round is checked to hold one tree per output.
void validate_classifier_model(const core::ClassifierModel& model) {
    require_finite(model.init_margins, "init_margins");
    require_finite(model.learning_rate, "learning_rate");
    require_finite(model.class_values, "class_values");
    if (model.feature_schema) validate_feature_schema(*model.feature_schema, model.feature_count);
    // One raw output for the binary objective (its probabilities map onto two class values), one
    // per class value for the multiclass objective; every round holds one tree per output.
    const bool binary = model.objective == core::ClassificationObjective::BinaryLogLoss;
    // Worked cases: a multiclass objective with 3 class values has 3 outputs, so it needs 3
    // init_margins and 3 trees per round. The binary objective has 1 output, 1 margin and 1 tree
    // per round, and exactly 2 class values.
    const std::size_t outputs = binary ? 1 : model.class_values.size();
    if (binary && model.class_values.size() != 2) {
        refuse_model(fmt::format("a binary classifier needs 2 class_values, found {}", model.class_values.size()));
    }
    if (model.init_margins.size() != outputs) {
        refuse_model(fmt::format("init_margins has {} entries but the classifier has {} outputs",
                                 model.init_margins.size(), outputs));
    }
    const FeatureBounds bounds = feature_bounds(model.feature_count, model.feature_schema);
    for (std::size_t round = 0; round < model.trees.size(); ++round) {
        if (model.trees[round].size() != outputs) {
            refuse_model(fmt::format("round {} has {} trees but the classifier has {} outputs", round,
                                     model.trees[round].size(), outputs));
        }
        for (std::size_t output = 0; output < outputs; ++output) {
            validate_tree(model.trees[round][output], bounds, fmt::format("tree {} of round {}", output, round));
        }
    }
    // The bound is taken per output: each margin adds only its own column of trees, which is
    // gathered by reference without copying any tree.
    for (std::size_t output = 0; output < outputs; ++output) {
        std::vector<std::reference_wrapper<const core::Tree>> column;
        column.reserve(model.trees.size());
        for (const auto& round : model.trees) column.emplace_back(round[output]);
        require_bounded_outputs(model.init_margins[output], model.learning_rate, column,
                                fmt::format("margin {}", output));
    }
    // Only the configuration checks that all three model kinds share are run for the classifier.
    if (model.training_config) validate_common_config(*model.training_config, model.feature_count);
}

// The same steps as validate_model, for a single score, followed by the shared configuration
// checks only.
void validate_ranker_model(const core::RankerModel& model) {
    require_finite(model.init_score, "init_score");
    require_finite(model.learning_rate, "learning_rate");
    if (model.feature_schema) validate_feature_schema(*model.feature_schema, model.feature_count);
    const FeatureBounds bounds = feature_bounds(model.feature_count, model.feature_schema);
    for (std::size_t index = 0; index < model.trees.size(); ++index) {
        validate_tree(model.trees[index], bounds, fmt::format("tree {}", index));
    }
    require_bounded_outputs(model.init_score, model.learning_rate, model.trees, "the score");
    if (model.training_config) validate_common_config(*model.training_config, model.feature_count);
}

}  // namespace ferrolinde::codec

namespace ferrolinde::codec {

// Refuses a tree whose chain of branches is deeper than max_unbudgeted_tree_depth, the number of
// levels a model file can hold. The root starts at depth 0, each branch adds one level, and leaves
// add none, so a root branch with two leaves has depth 1. The error is a Serialization error
// without the "invalid model: " prefix, and it names the tree by its index in the span.
void ensure_trees_read_back(std::span<const core::Tree> trees) {
    for (std::size_t index = 0; index < trees.size(); ++index) {
        std::vector<std::pair<const core::Node*, std::uint64_t>> pending{{&trees[index].root, 0}};
        while (!pending.empty()) {
            const auto [node, depth] = pending.back();
            pending.pop_back();
            const auto* branch = node->get_if<core::Node::Branch>();
            if (branch == nullptr) continue;
            // depth is the depth of the branch's parent position, so depth + 1 is the level count
            // once this branch is included.
            if (depth + 1 > max_unbudgeted_tree_depth) {
                throw core::CoreError::serialization(
                    fmt::format("tree {} is deeper than the {} levels a model file can hold", index,
                                max_unbudgeted_tree_depth));
            }
            pending.emplace_back(branch->left.get(), depth + 1);
            pending.emplace_back(branch->right.get(), depth + 1);
        }
    }
}

void ensure_readable(const core::Model& model) { ensure_trees_read_back(model.trees); }

// Each round is checked separately, so the index in the message is the tree's position within its
// round.
void ensure_readable(const core::ClassifierModel& model) {
    for (const auto& round : model.trees) ensure_trees_read_back(round);
}

void ensure_readable(const core::RankerModel& model) { ensure_trees_read_back(model.trees); }

}  // namespace ferrolinde::codec
