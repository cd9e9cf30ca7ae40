/*
 * Checks Model's TreeSHAP feature contributions against an exact reference. conditional_value
 * gives a tree's expected output when only a subset of features is known, weighting unknown
 * branches by child cover, and brute_force_shapley averages marginal gains over every subset with
 * Shapley weights. Trees are assembled with leaf and branch, which set each branch cover to the
 * sum of its children so the cover rules hold. Further cases pin a one-split worked example,
 * models without trees or with leaf-only trees, a zero-cover child, tolerance on cover sums, and
 * the refusal message for each unsupported model or bad input.
 */
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/explain/tree_shap.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

Node leaf(double value, double cover) { return Node::Leaf{value, cover, 0.0}; }

Node branch(std::uint64_t feature, double threshold, Node left, Node right) {
    // The branch cover is the children's sum, as the sum-of-covers rule checked by the
    // contribution code requires.
    const double cover = left.sample_weight_sum() + right.sample_weight_sum();
    return Node::Branch{Split::Axis{feature, threshold, true}, std::move(left), std::move(right), 1.0, cover};
}

// Conditional expectation of a tree given the features in `known` (bit mask), the covers
// standing in for the training distribution: the path-dependent value function.
double conditional_value(const Node& node, const std::vector<double>& x, unsigned known) {
    if (const auto* l = node.get_if<Node::Leaf>()) return l->value;
    const auto& b = std::get<Node::Branch>(node.kind);
    const auto& axis = std::get<Split::Axis>(b.split.kind);
    // A known feature routes x as prediction does: a value <= threshold goes left.
    if (known & (1u << axis.feature)) {
        return conditional_value(x[axis.feature] <= axis.threshold ? *b.left : *b.right, x, known);
    }
    // An unknown feature averages both children weighted by cover: covers 30 and 10 over leaf
    // values 1 and 5 give (30 + 50) / 40 = 2.
    return (b.left->sample_weight_sum() * conditional_value(*b.left, x, known) +
            b.right->sample_weight_sum() * conditional_value(*b.right, x, known)) /
           b.sample_weight_sum;
}

// Exact Shapley values by enumerating every subset of the M features.
std::vector<double> brute_force_shapley(const Node& root, const std::vector<double>& x, unsigned m) {
    std::vector<double> phi(m, 0.0);
    const auto factorial = [](unsigned n) {
        double f = 1;
        for (unsigned k = 2; k <= n; ++k) f *= k;
        return f;
    };
    for (unsigned feature = 0; feature < m; ++feature) {
        // All 2^m subsets; those already holding the feature are skipped, which leaves 2^(m-1)
        // subsets per feature.
        for (unsigned subset = 0; subset < (1u << m); ++subset) {
            if (subset & (1u << feature)) continue;
            const auto size = static_cast<unsigned>(__builtin_popcount(subset));
            // Shapley weight |S|! (m - |S| - 1)! / m!; for m = 4 and an empty S this is 1 * 6 / 24
            // = 0.25.
            const double weight = factorial(size) * factorial(m - size - 1) / factorial(m);
            phi[feature] += weight * (conditional_value(root, x, subset | (1u << feature)) -
                                      conditional_value(root, x, subset));
        }
    }
    return phi;
}

// Feature 0 is split twice on one path, feature 2 never used.
Node hand_tree() {
    // Covers: the inner feature-0 branch holds 5 + 15 = 20, its parent 30, the right subtree 7 +
    // 13 = 20 and the root 50. Feature 2 is never split here, so its Shapley value in this tree is
    // 0.
    return branch(0, 0.5,
                  branch(1, 1.0, branch(0, -1.0, leaf(1.0, 5), leaf(3.0, 15)), leaf(-2.0, 10)),
                  branch(3, 2.0, leaf(4.0, 7), branch(1, 0.0, leaf(8.0, 2), leaf(0.5, 11))));
}

Model model_of(std::vector<Node> roots, double lr, double init, std::uint64_t features) {
    Model model;
    model.init_prediction = init;
    model.learning_rate = lr;
    model.feature_count = features;
    for (auto& root : roots) model.trees.push_back(Tree{std::move(root)});
    return model;
}

TEST(TreeShap, MatchesBruteForceShapleyAndAddsUp) {
    // The second tree splits on feature 2, so each of the 4 features is used by some tree;
    // learning rate 0.3, initial prediction 0.25.
    const Model model = model_of({hand_tree(), branch(2, 0.0, leaf(-1.0, 20), leaf(2.0, 30))}, 0.3, 0.25, 4);
    // Fixed seed; values drawn from [-2, 3) fall on both sides of every threshold used (-1, 0,
    // 0.5, 1, 2).
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> value(-2.0, 3.0);
    std::vector<double> rows;
    const std::size_t n = 40;
    for (std::size_t k = 0; k < n * 4; ++k) rows.push_back(value(rng));
    // Each row holds one contribution per feature followed by the base value, hence 5 entries.
    const auto contributions = model.predict_feature_contributions(rows, n, 4);
    const double base = model.feature_contribution_base_value();
    const ArrayInput input{n, 4, rows, {}, {}};
    for (std::size_t row = 0; row < n; ++row) {
        const std::vector<double> x(rows.begin() + row * 4, rows.begin() + row * 4 + 4);
        std::vector<double> expected(4, 0.0);
        for (const auto& tree : model.trees) {
            const auto phi = brute_force_shapley(tree.root, x, 4);
            // The model scales each tree's output by the learning rate, so that tree's Shapley
            // values scale by the same factor.
            for (unsigned f = 0; f < 4; ++f) expected[f] += model.learning_rate * phi[f];
        }
        ASSERT_EQ(contributions[row].size(), 5u);
        double sum = 0.0;
        for (unsigned f = 0; f < 4; ++f) {
            EXPECT_NEAR(contributions[row][f], expected[f], 1e-12) << row << " " << f;
            sum += contributions[row][f];
        }
        EXPECT_EQ(contributions[row][4], base);
        // Additivity: contributions plus the base value equal the ordinary prediction to within
        // 1e-12.
        EXPECT_NEAR(sum + base, model.predict_tree_major(input)[row], 1e-12);
    }
}

TEST(TreeShap, StumpWorkedExample) {
    // Base = 0.1 * (30 * 1 + 10 * 5) / 40 = 0.2. x = -1 reaches the value-1 leaf: 0.1 * (1 - 2) =
    // -0.1. x = 1 reaches value 5: 0.1 * (5 - 2) = 0.3.
    const Model model = model_of({branch(0, 0.0, leaf(1.0, 30), leaf(5.0, 10))}, 0.1, 0.0, 1);
    EXPECT_NEAR(model.feature_contribution_base_value(), 0.2, 1e-15);
    const auto rows = model.predict_feature_contributions(std::vector<double>{-1.0, 1.0}, 2, 1);
    EXPECT_NEAR(rows[0][0], -0.1, 1e-15);
    EXPECT_NEAR(rows[1][0], 0.3, 1e-15);
}

TEST(TreeShap, NoTreesAndLeafTrees) {
    // Without trees the base value is the initial prediction 2.5 and every contribution is 0.
    const Model empty = model_of({}, 0.1, 2.5, 2);
    EXPECT_EQ(empty.predict_feature_contributions(std::vector<double>{1, 2}, 1, 2),
              (std::vector<std::vector<double>>{{0.0, 0.0, 2.5}}));
    const Model leaves = model_of({leaf(2.0, 1), leaf(4.0, 1)}, 0.5, 1.0, 1);
    // Leaf-only trees add learning rate times their values to the base, 1 + 0.5 * 2 + 0.5 * 4 = 4,
    // and leave nothing to the feature.
    EXPECT_EQ(leaves.feature_contribution_base_value(), 1.0 + 1.0 + 2.0);
    EXPECT_EQ(leaves.predict_feature_contributions(std::vector<double>{7}, 1, 1)[0], (std::vector<double>{0.0, 4.0}));
}

TEST(TreeShap, ZeroCoverChildStaysFinite) {
    // The left leaf has no cover: a row reaching it still gets finite, additive contributions.
    const Model model = model_of({branch(0, 0.0, leaf(1.0, 0), branch(0, 2.0, leaf(3.0, 1), leaf(5.0, 3)))}, 1.0,
                                 0.0, 1);
    // Root cover is 0 + (1 + 3) = 4, so the base is (0 * 1 + 1 * 3 + 3 * 5) / 4 = 4.5; the row
    // with x = -1 reaches the zero-cover leaf and gets 1 - 4.5 = -3.5.
    const auto rows = model.predict_feature_contributions(std::vector<double>{-1.0, 1.0, 3.0}, 3, 1);
    const double expected[] = {1.0, 3.0, 5.0};
    for (std::size_t row = 0; row < 3; ++row) {
        EXPECT_TRUE(std::isfinite(rows[row][0]));
        EXPECT_NEAR(rows[row][0] + rows[row][1], expected[row], 1e-12);
    }
    EXPECT_NEAR(rows[0][1], 4.5, 1e-12);
}

TEST(TreeShap, RefusedModelsAndMessages) {
    const Node linear = Node::LinearLeaf{LinearLeafModel{1.0, {}, {}}, 1.0, 0.0};
    const Node periodic = Node::Branch{Split::PeriodicInterval{0, 24, 1, 2, true}, leaf(1, 1), leaf(2, 1), 0, 2};
    struct Case {
        Model model;
        std::string message;
    };
    // A non-identity prediction transform is refused even for a single-leaf model.
    Model expm1 = model_of({leaf(1, 1)}, 1, 0, 1);
    expm1.prediction_transform = PredictionTransform::Expm1;
    Node bad_sum = branch(0, 0.0, leaf(1, 30), leaf(5, 10));
    // The children sum to 40 while the parent claims 41, which is refused.
    std::get<Node::Branch>(bad_sum.kind).sample_weight_sum = 41;
    // The children sum to 100 + 1e-8 against a parent of 100; this small mismatch is accepted
    // further down.
    Node near_sum = branch(0, 0.0, leaf(1, 50 + 1e-8), leaf(5, 50));
    std::get<Node::Branch>(near_sum.kind).sample_weight_sum = 100;
    const std::vector<Case> cases = {
        {expm1, "feature contributions require an identity prediction transform; transformed-output models need "
                "background-based SHAP"},
        {model_of({linear}, 1, 0, 1),
         "feature contributions support constant leaves only; linear leaves need background-based SHAP"},
        {model_of({periodic}, 1, 0, 1),
         "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy "
         "routing need background-based SHAP"},
        {model_of({leaf(1, -1)}, 1, 0, 1), "feature contributions require finite non-negative node cover"},
        {model_of({leaf(std::nan(""), 1)}, 1, 0, 1), "feature contributions require finite constant leaf values"},
        {model_of({branch(0, 0, leaf(1, 0), leaf(2, 0))}, 1, 0, 1),
         "feature contributions require positive child node cover"},
        {model_of({bad_sum}, 1, 0, 1), "feature contributions require child node covers to sum to the parent cover"},
    };
    // Both the base value and the per-row contributions validate the model, and both refuse with
    // the same message.
    for (const auto& c : cases) {
        expect_invalid_input([&] { c.model.feature_contribution_base_value(); }, c.message);
        expect_invalid_input([&] { c.model.predict_feature_contributions(std::vector<double>{0.0}, 1, 1); }, c.message);
    }
    EXPECT_NO_THROW(model_of({near_sum}, 1, 0, 1).feature_contribution_base_value());

    // feature_count is 2 but the tree splits on feature 3; the bad inputs below still get their
    // own messages, so input checks come first and only the well-formed 1x2 input reaches the
    // split-feature refusal.
    const Model model = model_of({branch(3, 0.0, leaf(1, 1), leaf(2, 1))}, 1, 0, 2);
    expect_invalid_input([&] { model.predict_feature_contributions(std::vector<double>{1, 2, 3}, 2, 2); },
                         "matrix shape 2x2 does not match 3 values");
    const std::size_t huge = (std::size_t{1} << 63) + 1;
    expect_invalid_input([&] { model.predict_feature_contributions(std::vector<double>{1, 2}, huge, 2); },
                         fmt::format("matrix shape {}x2 does not match 2 values", huge));
    // The input width must equal the model's feature_count.
    expect_invalid_input([&] { model.predict_feature_contributions(std::vector<double>{1, 2, 3}, 1, 3); },
                         "X has 3 features, but model expects 2");
    expect_invalid_input([&] { model.predict_feature_contributions(std::vector<double>{1, std::nan("")}, 1, 2); },
                         "dataset values must be finite");
    expect_invalid_input([&] { model.predict_feature_contributions(std::vector<double>{1, 2}, 1, 2); },
                         "tree split feature 3 exceeds the prediction width");
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

TEST(TreeShap, ZeroBranchCoverWithinTolerance) {
    // Both children have cover 4e-10 while the branch records 0.0; that 8e-10 gap is inside the
    // sum tolerance. Equal covers make the expected value (1 + 3) / 2 = 2, so the rows get 1 - 2 =
    // -1 and 3 - 2 = 1.
    Node tree = Node::Branch{Split::Axis{0, 0.0, true}, Node::Leaf{1.0, 4e-10, 0}, Node::Leaf{3.0, 4e-10, 0}, 0, 0.0};
    Model model;
    model.learning_rate = 1.0;
    model.feature_count = 1;
    model.trees.push_back(Tree{std::move(tree)});
    const auto rows = model.predict_feature_contributions(std::vector<double>{-1.0, 1.0}, 2, 1);
    EXPECT_NEAR(rows[0][0], -1.0, 1e-12);
    EXPECT_NEAR(rows[1][0], 1.0, 1e-12);
    EXPECT_NEAR(rows[0][1], 2.0, 1e-12);
}

}  // namespace
}  // namespace ferrolinde::core
