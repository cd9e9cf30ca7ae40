/*
 * Checks the per-row term lists that the row addends functions return. Each list holds the init
 * value first, then each tree's learning-rate-scaled leaf value in model order. The regressor
 * lists are in double. The classifier lists are in float, iteration by iteration, with one term
 * per output.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/booster/classifier_model.hpp"
#include "core/data/matrix.hpp"
#include "core/predictors/row_addends.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {
namespace {

// A one-split tree on feature 0: values below the threshold take the left leaf in the traces
// below, values above it take the right leaf.
Tree stump(double threshold, double left, double right) {
    return Tree{Node::Branch{Split::Axis{0, threshold, true}, Node(Node::Leaf{left, 1, 0}), Node(Node::Leaf{right, 1, 0}), 1, 2}};
}

TEST(RowAddends, RegressorTermsInModelOrder) {
    Model model;
    model.init_prediction = 1.5;
    model.learning_rate = 0.5;
    model.feature_count = 1;
    model.trees = {stump(0.5, -2, 4), stump(1.5, 10, 20)};
    const FeatureMatrix x(2, 1, std::vector<double>{0, 1});
    // Row 0 (x = 0) goes left in both stumps: -2 × 0.5 = -1 and 10 × 0.5 = 5. Row 1 (x = 1) goes
    // right in the first stump, 4 × 0.5 = 2, and is still left of 1.5 in the second, giving 5.
    EXPECT_EQ(regressor_row_addends(model, x, 0), (std::vector<double>{1.5, -1, 5}));
    EXPECT_EQ(regressor_row_addends(model, x, 1), (std::vector<double>{1.5, 2, 5}));
}

TEST(RowAddends, ClassifierTermsIterationByIterationInSinglePrecision) {
    ClassifierModel model;
    model.objective = ClassificationObjective::MulticlassLogLoss;
    model.init_margins = {0.1, 0.2};
    model.class_values = {0, 1};
    model.learning_rate = 0.25;
    model.feature_count = 1;
    model.trees = {{stump(0.5, 1, 2), stump(0.5, 3, 4)}, {stump(0.5, 5, 6), stump(0.5, 7, 8)}};
    const FeatureMatrix x(3, 1, std::vector<double>{0, 1, 0});
    // The arguments 1 and 3 give back rows 1 and 2, each as two init margins and then one term per
    // output for each iteration. Row 1 (x = 1) takes the right leaves, 2 × 0.25 = 0.5 up to 8 ×
    // 0.25 = 2.0. Row 2 (x = 0) takes the left leaves, 0.25 up to 1.75.
    const auto terms = classifier_row_addends(model, x, 1, 3);
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0], (std::vector<float>{0.1f, 0.2f, 0.5f, 1.0f, 1.5f, 2.0f}));
    EXPECT_EQ(terms[1], (std::vector<float>{0.1f, 0.2f, 0.25f, 0.75f, 1.25f, 1.75f}));
    // The CPU raw scores are the f64 sums of the same terms.
    const auto raw = model.decision_function(x);
    EXPECT_DOUBLE_EQ(raw[1][0], 0.1 + 0.5 + 1.5);
    EXPECT_DOUBLE_EQ(raw[1][1], 0.2 + 1.0 + 2.0);
}

}  // namespace
}  // namespace ferrolinde::core
