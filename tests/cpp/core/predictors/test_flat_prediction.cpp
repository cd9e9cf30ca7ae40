// The classifier and ranker evaluate Axis trees with constant leaves in flat form, tree by tree
// over row chunks. These tests hold every row of that route to the plain per-row tree walk, bit
// for bit, on random models and data (ties on thresholds, signed zeros, single-leaf trees,
// several chunks, a row count that is no multiple of a chunk).

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/booster/classifier_model.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/flat_forest.hpp"

namespace ferrolinde::core {
namespace {

// Values on a coarse grid, so many of them equal a threshold drawn from the same grid.
double grid_value(std::mt19937_64& random) {
    // Integers -8..8 scaled by 0.25 give the 17 values -2.0, -1.75, ..., 2.0, all exact in binary,
    // so a feature and a threshold drawn here often compare equal. The integer 0 yields +0.0,
    // never -0.0.
    return static_cast<double>(std::uniform_int_distribution<int>(-8, 8)(random)) * 0.25;
}

double leaf_value(std::mt19937_64& random) {
    // One draw in ten gives -0.0 and one gives +0.0, so sums of leaves and init values meet both
    // signed zeros. The other eight draw from a normal with standard deviation 1.5.
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0: return -0.0;
        case 1: return 0.0;
        default: return std::normal_distribution<double>(0.0, 1.5)(random);
    }
}

Node random_node(std::mt19937_64& random, std::size_t depth, std::size_t cols, bool diagonal) {
    // Depth 0 always ends in a leaf. Otherwise a non-diagonal node stops early with chance 1/6,
    // which yields single-leaf trees and lopsided shapes. A diagonal node is never cut short, so a
    // root asked to be diagonal is always a branch.
    if (depth == 0 || (!diagonal && std::uniform_int_distribution<int>(0, 5)(random) == 0)) {
        return Node::Leaf{leaf_value(random), 1.0, 0.0};
    }
    const auto feature = std::uniform_int_distribution<std::uint64_t>(0, cols - 1)(random);
    // The axis split's draws happen in both cases; a diagonal node only adds one more threshold
    // draw before its children are built.
    Split split{Split::Axis{feature, grid_value(random), std::uniform_int_distribution<int>(0, 1)(random) == 0}};
    if (diagonal) split = Split{Split::Diagonal2D{0, feature, 0.6, 0.8, grid_value(random), true}};
    // Only the root may be diagonal: both children are built with diagonal false, each one level
    // shallower.
    return Node::Branch{std::move(split), random_node(random, depth - 1, cols, false),
                        random_node(random, depth - 1, cols, false), 1.0, 2.0};
}

Tree random_tree(std::mt19937_64& random, std::size_t cols, bool diagonal = false) {
    // Depth 6 bounds a tree at 64 leaves and 63 branches.
    return Tree{random_node(random, 6, cols, diagonal)};
}

FeatureMatrix random_matrix(std::mt19937_64& random, std::size_t rows, std::size_t cols) {
    std::vector<double> values(rows * cols);
    for (double& value : values) {
        // Each cell is a grid value or a standard normal with equal chance. Grid cells tie with
        // thresholds; normal cells almost never do.
        value = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? grid_value(random)
                                                                      : std::normal_distribution<double>()(random);
    }
    return FeatureMatrix(rows, cols, std::move(values));
}

void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
    // ASSERT inside this void helper returns from the helper on the first mismatch, not from the
    // calling test, so later checks in the test still run.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t index = 0; index < actual.size(); ++index) {
        // Comparing bit patterns tells -0.0 from +0.0, which == on doubles treats as equal, so a
        // sum that lands on the wrong signed zero fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[index]), std::bit_cast<std::uint64_t>(expected[index]))
            << what << " differs at " << index << ": " << actual[index] << " vs " << expected[index];
    }
}

struct FlatCase {
    std::string name;
    std::size_t classes;  // 2 with a binary objective is one raw output
    // Selects the multiclass log-loss objective with softmax over all classes, or binary log loss
    // with sigmoid.
    bool multiclass;
    // Boosting rounds; the ranker test instead builds iterations × classes single trees.
    std::size_t iterations;
    std::size_t rows;
    bool one_diagonal_tree;  // keeps the model off the flat route
};

std::vector<FlatCase> flat_cases() {
    // NoTrees leaves only init margins and scores. TreeWalkFallback puts diagonal trees into the
    // middle iteration, so compiling must fail.
    return {
        {"BinaryOneRow", 2, false, 30, 1, false},
        {"BinarySeveralChunks", 2, false, 60, 70001, false},
        {"MulticlassSmall", 3, true, 25, 3001, false},
        {"MulticlassSeveralChunks", 4, true, 40, 40003, false},
        {"NoTrees", 3, true, 0, 500, false},
        {"TreeWalkFallback", 3, true, 10, 3001, true},
    };
}

// Parameterised fixture: each FlatCase runs both the classifier test and the ranker test.
class FlatPrediction : public ::testing::TestWithParam<FlatCase> {};

// Margin k of a row: init margin k, then `tree x lr + margin` for tree k of each iteration.
std::vector<double> reference_margins(const ClassifierModel& model, const FeatureMatrix& x) {
    std::vector<double> out;
    // The output is row-major with one value per output for each row, the layout the flat
    // decision_function_values is compared against.
    for (std::size_t row = 0; row < x.rows(); ++row) {
        std::vector<double> margins = model.init_margins;
        for (const auto& iteration : model.trees) {
            for (std::size_t k = 0; k < margins.size(); ++k) {
                // The product comes first, then the add, in iteration order. Floating-point
                // addition is not associative, so another grouping could differ from the flat
                // route in the last bit.
                margins[k] = iteration[k].root.predict_matrix_row(x, row) * model.learning_rate + margins[k];
            }
        }
        out.insert(out.end(), margins.begin(), margins.end());
    }
    return out;
}

// A row's score: the trees' lr-scaled values summed from -0.0 in order, then init_score added.
std::vector<double> reference_scores(const RankerModel& model, const FeatureMatrix& x) {
    std::vector<double> out;
    for (std::size_t row = 0; row < x.rows(); ++row) {
        // Starting from -0.0 keeps a sum of only -0.0 terms at -0.0, where starting from +0.0
        // would give +0.0. With no trees, init_score + -0.0 returns init_score bit for bit, even
        // when it is -0.0.
        double sum = -0.0;
        for (const auto& tree : model.trees) sum += tree.root.predict_matrix_row(x, row) * model.learning_rate;
        out.push_back(model.init_score + sum);
    }
    return out;
}

TEST_P(FlatPrediction, ClassifierMatchesTreeWalkBitForBit) {
    const FlatCase& test = GetParam();
    // The seed depends on the row count, so each case gets its own models and data while staying
    // reproducible.
    std::mt19937_64 random(17 + test.rows);
    constexpr std::size_t cols = 7;
    ClassifierModel model;
    model.objective = test.multiclass ? ClassificationObjective::MulticlassLogLoss : ClassificationObjective::BinaryLogLoss;
    for (std::size_t value = 0; value < test.classes; ++value) model.class_values.push_back(static_cast<double>(value));
    // output_dim is 1 for the binary cases (two class values) and equals the class count for
    // multiclass, so each iteration holds dim trees.
    const std::size_t dim = model.output_dim();
    for (std::size_t k = 0; k < dim; ++k) model.init_margins.push_back(leaf_value(random));
    model.learning_rate = 0.1;
    model.feature_count = cols;
    for (std::size_t iteration = 0; iteration < test.iterations; ++iteration) {
        std::vector<Tree> trees;
        for (std::size_t k = 0; k < dim; ++k) {
            // In TreeWalkFallback, every tree of the middle iteration is diagonal: all three trees
            // of iteration 5 of 10.
            trees.push_back(random_tree(random, cols, test.one_diagonal_tree && iteration == test.iterations / 2));
        }
        model.trees.push_back(std::move(trees));
    }
    const FeatureMatrix x = random_matrix(random, test.rows, cols);

    const auto compiled = model.compile_lockstep_trees();
    // The compiled form exists exactly when no diagonal tree is present.
    ASSERT_EQ(compiled.has_value(), !test.one_diagonal_tree);
    // Without a compiled form the entries flatten large inputs themselves and walk small ones.
    const std::vector<const std::vector<LockstepTree>*> forms{nullptr, compiled ? &*compiled : nullptr};

    const std::vector<double> expected = reference_margins(model, x);
    std::vector<double> expected_probabilities;
    std::vector<double> expected_labels;
    for (std::size_t row = 0; row < test.rows; ++row) {
        const std::span<const double> margins(expected.data() + row * dim, dim);
        // The expectations pass the reference margins through the model's own link, so this checks
        // that the flat margins feed the same link, not the link itself.
        const auto probabilities = apply_link_to_row(test.multiclass ? link_softmax : link_sigmoid, margins);
        std::size_t best = 0;
        for (std::size_t position = 1; position < probabilities.size(); ++position) {
            // With >=, a tie goes to the later position: probabilities {0.5, 0.5} give label
            // class_values[1].
            if (probabilities[position] >= probabilities[best]) best = position;
        }
        expected_labels.push_back(model.class_values[best]);
        expected_probabilities.insert(expected_probabilities.end(), probabilities.begin(), probabilities.end());
    }
    // When compiling failed, both entries are nullptr, so the own-flattening route is checked
    // twice.
    for (const auto* form : forms) {
        const std::string route = form == nullptr ? " (own flattening)" : " (compiled)";
        expect_same_bits(model.decision_function_values(x, form), expected, "margins" + route);
        // predict_proba_values reports the link it applied through this out-parameter.
        // probability_width then must give 2 columns for binary and one per class for multiclass.
        std::uint8_t link = 0;
        expect_same_bits(model.predict_proba_values(x, link, form), expected_probabilities, "probabilities" + route);
        EXPECT_EQ(model.probability_width(link), test.multiclass ? test.classes : 2u);
        expect_same_bits(model.predict(x, form), expected_labels, "labels" + route);
    }
    const auto rows = model.decision_function(x);
    ASSERT_EQ(rows.size(), test.rows);
    // Row-wise output is sampled every 997 rows (0, 997, 1994, ...), always including row 0.
    for (std::size_t row = 0; row < rows.size(); row += 997) {
        expect_same_bits(rows[row], std::vector<double>(expected.begin() + row * dim, expected.begin() + (row + 1) * dim),
                         "margin row");
    }
    const auto probability_rows = model.predict_proba(x);
    ASSERT_EQ(probability_rows.size(), test.rows);
    // Only the last probability row is compared, taken from the tail of the flat expectation using
    // that row's own width.
    expect_same_bits(probability_rows.back(),
                     std::vector<double>(expected_probabilities.end() - static_cast<std::ptrdiff_t>(probability_rows.back().size()),
                                         expected_probabilities.end()),
                     "last probability row");
}

TEST_P(FlatPrediction, RankerMatchesTreeWalkBitForBit) {
    const FlatCase& test = GetParam();
    // The seed base differs from the classifier test's, so the two tests draw different forests.
    std::mt19937_64 random(29 + test.rows);
    constexpr std::size_t cols = 5;
    RankerModel model;
    model.init_score = leaf_value(random);
    model.learning_rate = 0.3;
    model.feature_count = cols;
    // The ranker has one tree per step, so it gets iterations × classes trees, for example 120 for
    // BinarySeveralChunks. NoTrees leaves zero trees, so every score is init_score.
    const std::size_t trees = test.iterations * test.classes;
    for (std::size_t index = 0; index < trees; ++index) {
        // In TreeWalkFallback, only the tree at index 15 of 30 is diagonal.
        model.trees.push_back(random_tree(random, cols, test.one_diagonal_tree && index == trees / 2));
    }
    const FeatureMatrix x = random_matrix(random, test.rows, cols);
    const auto compiled = model.compile_lockstep_trees();
    ASSERT_EQ(compiled.has_value(), !test.one_diagonal_tree);
    const std::vector<double> expected = reference_scores(model, x);
    // predict without a form flattens on its own; the second call passes the compiled form, or
    // nullptr in the fallback case.
    expect_same_bits(model.predict(x), expected, "scores (own flattening)");
    expect_same_bits(model.predict(x, compiled ? &*compiled : nullptr), expected, "scores (compiled)");
}

// The name field becomes each instance's test-name suffix.
INSTANTIATE_TEST_SUITE_P(Models, FlatPrediction, ::testing::ValuesIn(flat_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(FlatPredictionShape, ModelWithoutOutputsGivesOneEmptyRowPerInputRow) {
    ClassifierModel model;
    model.objective = ClassificationObjective::MulticlassLogLoss;
    model.feature_count = 1;
    // Two iterations with no trees and no class values set. The row-wise form must still give one
    // empty row per input row, while the flat form is empty.
    model.trees = {{}, {}};
    const FeatureMatrix x(3, 1, std::vector<double>{0, 1, 2});
    EXPECT_EQ(model.decision_function(x), std::vector<std::vector<double>>(3));
    EXPECT_TRUE(model.decision_function_values(x).empty());
}

TEST(FlattenTrees, RefusesOtherSplitsAndFeaturesBeyondTheBound) {
    std::mt19937_64 random(3);
    const std::vector<Tree> axis{
        Tree{Node::Branch{Split{Split::Axis{4, 0.5, true}}, Node::Leaf{1.0, 1, 0}, Node::Leaf{2.0, 1, 0}, 1, 2}}};
    // The bound is exclusive: feature index 4 passes with bound 5 and is refused with bound 4.
    EXPECT_TRUE(flatten_trees(axis, 5).has_value());
    EXPECT_FALSE(flatten_trees(axis, 4).has_value());
    const std::vector<Tree> diagonal{random_tree(random, 3, true)};
    // The root must be a branch, so the refusal comes from the diagonal split kind rather than
    // from a leaf.
    ASSERT_TRUE(diagonal[0].root.is<Node::Branch>());
    EXPECT_FALSE(flatten_trees(diagonal, 3).has_value());
    // A leaf-only tree reads no feature, so even bound 0 is accepted, and its flat form holds one
    // entry.
    const auto leaf_only = flatten_trees(std::vector<Tree>{Tree{Node::Leaf{-0.0, 1, 0}}}, 0);
    ASSERT_TRUE(leaf_only.has_value());
    EXPECT_EQ(leaf_only->at(0).size(), 1u);
}

}  // namespace
}  // namespace ferrolinde::core
