/*
 * Computes exact path-dependent TreeSHAP contributions per feature and per row for models whose
 * trees hold only hard axis splits and constant leaves. predict_feature_contributions first
 * computes the base value, and that walks every tree through tree_expectation, which refuses other
 * node kinds, bad covers and non-identity transforms. Only after that does the per-row recursion
 * run, taking each split as an axis split. For each row and tree, tree_shap_recurse keeps a path
 * of PathElement entries in a scratch buffer. It extends the path at each node, unwinds it where a
 * feature repeats, and credits leaf values to the path's features, scaled by the learning rate
 * like the base value.
 */
#include "core/explain/tree_shap.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Refusal messages raised by tree_expectation, which checks every node before any recursion runs.
constexpr const char* structural_split_message =
    "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy routing "
    "need background-based SHAP";
constexpr const char* linear_leaf_message =
    "feature contributions support constant leaves only; linear leaves need background-based SHAP";
constexpr const char* cover_message = "feature contributions require finite non-negative node cover";

// One path entry. feature is the split feature, -1 for the root placeholder at index 0.
// zero_fraction is the share of cover reaching the node when the feature is unknown. one_fraction
// is 1 or 0 for whether the row itself follows the path. pweight is the permutation weight of
// subsets of the path's features.
struct PathElement {
    std::int64_t feature = -1;
    double zero_fraction = 0.0;
    double one_fraction = 0.0;
    double pweight = 0.0;
};

// NaN fails isfinite, so it is refused together with infinities and negatives.
void check_cover(double cover) {
    if (!std::isfinite(cover) || cover < 0.0) throw_invalid_input(cover_message);
}

void check_identity(const Model& model) {
    if (model.prediction_transform != PredictionTransform::Identity) {
        throw_invalid_input(
            "feature contributions require an identity prediction transform; transformed-output models need "
            "background-based SHAP");
    }
}

// Counts branch levels on the longest root-to-leaf path: a lone leaf gives 0, and a root with two
// leaf children gives 1.
std::size_t tree_depth(const Node& node) {
    const auto* branch = node.get_if<Node::Branch>();
    if (branch == nullptr) return 0;
    return 1 + std::max(tree_depth(*branch->left), tree_depth(*branch->right));
}

// Appends an entry at index depth and reweights all depth + 1 entries from the top down. Each old
// weight splits into a share where the new feature joins the subset (moved one slot up, times
// one_fraction) and a share where it stays out (times zero_fraction), each scaled by its
// subset-size ratio. Example: the root placeholder with pweight 1, extended at depth 1 with zero
// 0.4 and one 1, gives path[1].pweight = 0.5 and path[0].pweight = 0.2.
void extend_path(PathElement* path, std::size_t depth, double zero_fraction, double one_fraction,
                 std::int64_t feature) {
    path[depth] = PathElement{feature, zero_fraction, one_fraction, depth == 0 ? 1.0 : 0.0};
    const auto d1 = static_cast<double>(depth + 1);
    for (std::size_t i = depth; i-- > 0;) {
        path[i + 1].pweight += one_fraction * path[i].pweight * static_cast<double>(i + 1) / d1;
        path[i].pweight = zero_fraction * path[i].pweight * static_cast<double>(depth - i) / d1;
    }
}

// Inverts extend_path for the entry at index, leaving depth entries. Weights are recovered from
// the top down, dividing by one_fraction when the row follows that entry and by zero_fraction
// otherwise. Then the entries above index shift down one slot, and the slot at depth is no longer
// part of the path.
void unwind_path(PathElement* path, std::size_t depth, std::size_t index) {
    const double one_fraction = path[index].one_fraction;
    const double zero_fraction = path[index].zero_fraction;
    double next_one_portion = path[depth].pweight;
    const auto d1 = static_cast<double>(depth + 1);
    for (std::size_t i = depth; i-- > 0;) {
        if (one_fraction != 0.0) {
            const double kept = path[i].pweight;
            path[i].pweight = next_one_portion * d1 / (static_cast<double>(i + 1) * one_fraction);
            next_one_portion = kept - path[i].pweight * zero_fraction * static_cast<double>(depth - i) / d1;
        } else {
            path[i].pweight = path[i].pweight * d1 / (zero_fraction * static_cast<double>(depth - i));
        }
    }
    for (std::size_t i = index; i < depth; ++i) {
        path[i].feature = path[i + 1].feature;
        path[i].zero_fraction = path[i + 1].zero_fraction;
        path[i].one_fraction = path[i + 1].one_fraction;
    }
}

// Sum of the pweights the path would have after unwinding entry `index`.
double unwound_path_sum(const PathElement* path, std::size_t depth, std::size_t index) {
    const double one_fraction = path[index].one_fraction;
    const double zero_fraction = path[index].zero_fraction;
    double next_one_portion = path[depth].pweight;
    double total = 0.0;
    const auto d1 = static_cast<double>(depth + 1);
    for (std::size_t i = depth; i-- > 0;) {
        if (one_fraction != 0.0) {
            const double part = next_one_portion * d1 / (static_cast<double>(i + 1) * one_fraction);
            total += part;
            next_one_portion = path[i].pweight - part * zero_fraction * (static_cast<double>(depth - i) / d1);
        } else if (zero_fraction != 0.0) {
            total += (path[i].pweight / zero_fraction) / (static_cast<double>(depth - i) / d1);
        }
    }
    return total;
}

// The row being explained and the per-tree contribution vector; phi is a reference, so every level
// of the recursion adds into the same vector.
struct RowContext {
    std::span<const double> row;
    std::vector<double>& phi;
};

// `parent` holds `depth` entries of the parent's path; this level copies them into `own`
// (its own slice of the scratch buffer) and extends by one.
void tree_shap_recurse(const Node& node, RowContext& context, const PathElement* parent, PathElement* own,
                       std::size_t depth, double zero_fraction, double one_fraction, std::int64_t feature) {
    std::copy(parent, parent + depth, own);
    extend_path(own, depth, zero_fraction, one_fraction, feature);

    // Each path entry i >= 1 (entry 0 is the placeholder) receives leaf value x unwound weight x
    // (one_fraction - zero_fraction). On the followed side with zero 0.4 this is +0.6 x weight x
    // value; on the cold side, with one_fraction 0, it is negative.
    if (const auto* leaf = node.get_if<Node::Leaf>()) {
        for (std::size_t i = 1; i <= depth; ++i) {
            const double w = unwound_path_sum(own, depth, i);
            const PathElement& element = own[i];
            context.phi[static_cast<std::size_t>(element.feature)] +=
                w * (element.one_fraction - element.zero_fraction) * leaf->value;
        }
        return;
    }
    const auto& branch = std::get<Node::Branch>(node.kind);
    // std::get takes the split as an axis split; tree_expectation has refused every other kind
    // before predict_feature_contributions gets here.
    const auto& axis = std::get<Split::Axis>(branch.split.kind);
    if (axis.feature >= context.row.size()) {
        throw_invalid_input(fmt::format("tree split feature {} exceeds the prediction width", axis.feature));
    }
    // The hot child is the one the row takes (value <= threshold goes left); the cold child is the
    // one it does not take.
    const bool hot_left = context.row[static_cast<std::size_t>(axis.feature)] <= axis.threshold;
    const Node& hot = hot_left ? *branch.left : *branch.right;
    const Node& cold = hot_left ? *branch.right : *branch.left;
    const auto split_feature = static_cast<std::int64_t>(axis.feature);

    // A feature already on the path has its earlier fractions taken over and its entry unwound, so
    // each feature appears once and the fractions multiply. Example: an earlier zero fraction of
    // 0.5 and a hot share of 0.4 here give 0.2. Entry 0 never matches, because its feature is -1.
    double incoming_zero = 1.0;
    double incoming_one = 1.0;
    std::size_t unique_depth = depth;
    for (std::size_t k = 0; k <= unique_depth; ++k) {
        if (own[k].feature == split_feature) {
            incoming_zero = own[k].zero_fraction;
            incoming_one = own[k].one_fraction;
            unwind_path(own, unique_depth, k);
            --unique_depth;
            break;
        }
    }
    // The cover check tolerates a zero branch cover whose children hold a few 1e-10; dividing
    // by their sum then keeps the fractions finite where the zero would not.
    const double cover =
        branch.sample_weight_sum > 0.0 ? branch.sample_weight_sum : hot.sample_weight_sum() + cold.sample_weight_sum();
    // The child's slice starts just past this level's used entries, so children never overwrite
    // the parent's path; both children reuse the same slice, one after the other.
    PathElement* child_slice = own + unique_depth + 1;
    // A child entered with both fractions zero carries zero weight on every path through it;
    // descending would only divide by that zero when its feature repeats below.
    const double hot_zero = incoming_zero * hot.sample_weight_sum() / cover;
    if (hot_zero != 0.0 || incoming_one != 0.0) {
        // The hot child keeps incoming_one, which is 1 unless an earlier split on this feature
        // sent the row the other way.
        tree_shap_recurse(hot, context, own, child_slice, unique_depth + 1, hot_zero, incoming_one, split_feature);
    }
    // The cold child enters with one_fraction 0, because the row never reaches it; only the
    // unknown-feature share carries weight there.
    const double cold_zero = incoming_zero * cold.sample_weight_sum() / cover;
    if (cold_zero != 0.0) {
        tree_shap_recurse(cold, context, own, child_slice, unique_depth + 1, cold_zero, 0.0, split_feature);
    }
}

}  // namespace

// Checks each node before recursing into its children. The result is divided by the children's
// cover sum, not the branch cover, so it stays a weighted mean when the two differ within
// tolerance. Example: children covers 30 and 70 with leaf values 2 and 5 give (60 + 350) / 100 =
// 4.1.
double tree_expectation(const Node& node) {
    if (node.is<Node::LinearLeaf>()) throw_invalid_input(linear_leaf_message);
    if (const auto* leaf = node.get_if<Node::Leaf>()) {
        check_cover(leaf->sample_weight_sum);
        if (!std::isfinite(leaf->value)) throw_invalid_input("feature contributions require finite constant leaf values");
        return leaf->value;
    }
    const auto& branch = std::get<Node::Branch>(node.kind);
    if (!branch.split.is<Split::Axis>()) throw_invalid_input(structural_split_message);
    const double cover = branch.sample_weight_sum;
    const double left_cover = branch.left->sample_weight_sum();
    const double right_cover = branch.right->sample_weight_sum();
    check_cover(cover);
    check_cover(left_cover);
    check_cover(right_cover);
    const double children = left_cover + right_cover;
    if (!(children > 0.0)) throw_invalid_input("feature contributions require positive child node cover");
    // The relative tolerance is 1e-9, and absolute below 1. Example: a cover of 100 with children
    // summing to 100.00000005 passes, since the difference 5e-8 is under 1e-7.
    if (std::fabs(children - cover) > std::max({std::fabs(cover), children, 1.0}) * 1e-9) {
        throw_invalid_input("feature contributions require child node covers to sum to the parent cover");
    }
    const double left = tree_expectation(*branch.left);
    const double right = tree_expectation(*branch.right);
    return (left_cover * left + right_cover * right) / children;
}

// Every tree is checked before any expectation is summed. The base is init_prediction plus
// learning_rate times each expectation, added in tree order.
double Model::feature_contribution_base_value() const {
    check_identity(*this);
    std::vector<double> expectations;
    expectations.reserve(trees.size());
    for (const auto& tree : trees) expectations.push_back(tree_expectation(tree.root));
    double base = init_prediction;
    for (double expectation : expectations) base += learning_rate * expectation;
    return base;
}

// For each tree the recursion runs with a cleared phi and a resized scratch buffer, and
// learning_rate x phi is added into total. The last entry is base_value as passed in.
std::vector<double> row_feature_contributions(const Model& model, std::span<const double> row, double base_value) {
    const auto feature_count = static_cast<std::size_t>(model.feature_count);
    std::vector<double> total(feature_count + 1, 0.0);
    std::vector<double> phi(feature_count, 0.0);
    std::vector<PathElement> scratch;
    for (const auto& tree : model.trees) {
        std::fill(phi.begin(), phi.end(), 0.0);
        // For a tree of depth 2, the scratch buffer gets 4 x 5 / 2 = 10 entries, covering the 1 +
        // 2 + 3 entries its levels use.
        const std::size_t depth = tree_depth(tree.root);
        // Level d uses d + 1 entries; the levels' slices are laid end to end.
        scratch.assign((depth + 2) * (depth + 3) / 2, PathElement{});
        RowContext context{row, phi};
        // The root enters as the placeholder entry (feature -1, both fractions 1), which
        // extend_path gives pweight 1.
        tree_shap_recurse(tree.root, context, scratch.data(), scratch.data(), 0, 1.0, 1.0, -1);
        for (std::size_t feature = 0; feature < feature_count; ++feature) {
            total[feature] += model.learning_rate * phi[feature];
        }
    }
    total[feature_count] = base_value;
    return total;
}

// Validates the arrays and computes the base value once, which checks every tree, before any row
// is explained. Each parallel task writes only its own preallocated rows of out, so the output
// keeps the input's row order.
std::vector<std::vector<double>> Model::predict_feature_contributions(std::span<const double> values,
                                                                      std::size_t rows, std::size_t cols) const {
    validate_prediction_arrays(*this, rows, cols, values);
    const double base_value = feature_contribution_base_value();
    std::vector<std::vector<double>> out(rows);
    base::parallel_for(rows, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Row r is the cols values starting at r x cols of the row-major input.
            out[row] = row_feature_contributions(*this, values.subspan(row * cols, cols), base_value);
        }
    });
    return out;
}

}  // namespace ferrolinde::core
