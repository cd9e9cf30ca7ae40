/*
 * Tests tree-ensemble prediction across its routes. Random Axis forests are checked against a
 * plain per-row walk, and small fixed models are checked against outputs worked by hand. It also
 * covers the shape, finiteness, feature-count and sparse-set checks, the one-chunk size rule, and
 * the switch to a single-precision accelerated sum. `reference` is the oracle: the flat forest,
 * the tree-major walk and the array paths must match it exactly, while the matrix path only needs
 * to agree within a relative 1e-12. The accelerator tests skip themselves when the machine cannot
 * give the condition they need.
 */
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/core_test_helpers.hpp"
#include "core/webgpu_opt_in.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/flat_forest.hpp"
#include "accelerator/operations.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Leaf holding `value`; only `value` feeds the sums these tests expect.
Node leaf(double value) { return Node::Leaf{value, 1.0, 0.0}; }

// Axis split on one feature; missing_left defaults to true, so NaN or absent features go left
// unless a test passes false.
Node axis_branch(std::uint64_t feature, double threshold, Node left, Node right, bool missing_left = true) {
    return Node::Branch{Split::Axis{feature, threshold, missing_left}, std::move(left), std::move(right), 0.0, 2.0};
}

// Random Axis tree of the given depth over `features` columns; thresholds drawn from the data's
// range so both sides are used, and some drawn equal to values present in the rows.
Node random_tree(std::mt19937_64& rng, std::size_t depth, std::size_t features, const std::vector<double>& pool) {
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    // Each level stops early with probability 0.2, so tree shapes vary; leaf values are uniform in
    // [-5, 5).
    if (depth == 0 || coin(rng) < 0.2) return leaf(coin(rng) * 10.0 - 5.0);
    // Both bounds subtract one, so features must be at least 1 and pool must be non-empty.
    std::uniform_int_distribution<std::size_t> feature(0, features - 1);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    const double threshold = pool[pick(rng)];
    return axis_branch(feature(rng), threshold, random_tree(rng, depth - 1, features, pool),
                       random_tree(rng, depth - 1, features, pool));
}

// Straightforward ordered reference: per row, walk each tree by the split rule, add lr x value
// onto a sum starting at init.
std::vector<double> reference(const Model& model, const std::vector<double>& values, std::size_t cols) {
    std::vector<double> out;
    // Rows are counted off the flat buffer: row r occupies values[r*cols, (r+1)*cols).
    for (std::size_t row = 0; row * cols < values.size(); ++row) {
        double sum = model.init_prediction;
        for (const auto& tree : model.trees) {
            const Node* node = &tree.root;
            // Only Axis splits are followed, with the plain <= rule and no missing_left; the
            // inputs built here are finite, so that rule decides every branch.
            while (const auto* b = node->get_if<Node::Branch>()) {
                const auto& a = std::get<Split::Axis>(b->split.kind);
                node = values[row * cols + a.feature] <= a.threshold ? b->left.get() : b->right.get();
            }
            sum += model.learning_rate * std::get<Node::Leaf>(node->kind).value;
        }
        // The transform is applied once to the full sum, after every tree has been added.
        out.push_back(model.prediction_transform == PredictionTransform::Expm1 ? std::expm1(sum) : sum);
    }
    return out;
}

// One parameter set: data rows, tree count, maximum depth and output transform.
struct ForestCase {
    std::size_t rows;
    std::size_t trees;
    std::size_t depth;
    PredictionTransform transform;
};

class FlatForestMatchesTreeWalk : public ::testing::TestWithParam<ForestCase> {};

TEST_P(FlatForestMatchesTreeWalk, OnRandomTrees) {
    const ForestCase c = GetParam();
    // Each case gets a fixed seed, e.g. 200 rows and 7 trees give 6207, so a failure reproduces.
    std::mt19937_64 rng(c.rows * 31 + c.trees);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t cols = 5;
    // Five columns, filled row by row.
    std::vector<double> values(c.rows * cols);
    for (auto& v : values) v = std::round(normal(rng) * 8.0) / 4.0;  // repeated values hit thresholds exactly
    Model model;
    model.init_prediction = 0.75;
    model.learning_rate = 0.1;
    model.feature_count = cols;
    model.prediction_transform = c.transform;
    // Thresholds are drawn from the whole values buffer, so a value from any column may serve as
    // the threshold for any feature.
    for (std::size_t t = 0; t < c.trees; ++t) model.trees.push_back(Tree{random_tree(rng, c.depth, cols, values)});

    const auto expected = reference(model, values, cols);
    // Compilation must succeed here, because the trees hold only Axis splits on features below
    // feature_count.
    const auto forest = model.compile_flat_trees();
    ASSERT_TRUE(forest.has_value());
    // Four routes run over the same rows: the flat forest, the tree-major walk, array dispatch,
    // and a FeatureMatrix.
    const auto flat = forest->predict(c.rows, cols, values);
    // Empty sparse offsets and ids, because no split in these trees needs sparse sets.
    const ArrayInput input{c.rows, cols, values, {}, {}};
    const auto walked = model.predict_tree_major(input);
    const auto arrays = model.predict_arrays(input);
    const auto matrix = FeatureMatrix(c.rows, cols, values);
    const auto by_matrix = model.predict(matrix);
    ASSERT_EQ(flat.size(), c.rows);
    for (std::size_t row = 0; row < c.rows; ++row) {
        // Same addition order as the reference: exact.
        EXPECT_EQ(flat[row], expected[row]) << row;
        EXPECT_EQ(walked[row], expected[row]) << row;
        EXPECT_EQ(arrays[row], expected[row]) << row;
        // The matrix path sums the trees first, then adds init.
        EXPECT_NEAR(by_matrix[row], expected[row], 1e-12 * (1.0 + std::fabs(expected[row])));
    }
}

// Row counts near and at 10000 and 20000 with 31 to 40 trees; the Expm1 case checks the transform
// on every route.
INSTANTIATE_TEST_SUITE_P(Sizes, FlatForestMatchesTreeWalk,
                         ::testing::Values(ForestCase{200, 7, 4, PredictionTransform::Identity},
                                           ForestCase{9999, 40, 5, PredictionTransform::Identity},
                                           ForestCase{10000, 32, 3, PredictionTransform::Expm1},
                                           ForestCase{20000, 33, 6, PredictionTransform::Identity},
                                           ForestCase{10000, 31, 2, PredictionTransform::Identity}));

TEST(ArrayPaths, ConstantStumpAndWalkForms) {
    Model model;
    model.init_prediction = 1.0;
    model.learning_rate = 0.5;
    model.feature_count = 2;
    model.trees = {Tree{leaf(2.0)}, Tree{leaf(-1.0)}};
    const std::vector<double> values{1, 2, 3, 4};
    const ArrayInput input{2, 2, values, {}, {}};
    // Init 1.0 plus 0.5 × (2.0 − 1.0) gives 1.5; with only leaf trees, every row gets that value.
    EXPECT_EQ(model.constant_prediction(), 1.5);
    EXPECT_EQ(model.predict_arrays(input), (std::vector<double>{1.5, 1.5}));
    model.prediction_transform = PredictionTransform::Expm1;
    // Expm1 is applied to the whole 1.5.
    EXPECT_EQ(model.predict_arrays(input), (std::vector<double>{std::expm1(1.5), std::expm1(1.5)}));
    model.prediction_transform = PredictionTransform::Identity;

    // The first stump sends feature 0 ≤ 1.0 to 10 and the rest to 20; the second sends feature 1 ≤
    // 3.0 to 1 and the rest to 2, with NaN going right.
    model.trees = {Tree{axis_branch(0, 1.0, leaf(10), leaf(20))}, Tree{axis_branch(1, 3.0, leaf(1), leaf(2), false)}};
    ASSERT_TRUE(compile_stumps(model.trees).has_value());
    // Row {1,2}: 1 ≤ 1 gives 0.5×10 and 2 ≤ 3 gives 0.5×1. Row {3,4}: both go right, giving 0.5×20
    // and 0.5×2.
    EXPECT_EQ(model.predict_arrays(input), (std::vector<double>{1.0 + 5.0 + 0.5, 1.0 + 10.0 + 1.0}));
    const std::vector<double> with_nan{std::nan(""), std::nan("")};
    const auto stumps = *compile_stumps(model.trees);
    // For an all-NaN row, the first stump's missing_left sends it to 10 and the second's false
    // sends it to 2, so the result is 1 + 5 + 1.
    EXPECT_EQ(predict_stumps(model, stumps, 1, 2, with_nan), (std::vector<double>{1.0 + 5.0 + 1.0}));

    // A Diagonal2D tree makes both compiled forms refuse the model, yet predict_arrays still
    // answers.
    model.trees.push_back(Tree{Node::Branch{Split::Diagonal2D{0, 1, 1, 1, 4.5, true}, leaf(100), leaf(200), 0, 2}});
    EXPECT_FALSE(compile_stumps(model.trees).has_value());
    EXPECT_FALSE(model.compile_flat_trees().has_value());
    // The expectations fit 1·x0 + 1·x1 against 4.5: row 0 sums to 3 and takes 0.5×100, while row 1
    // sums to 7 and takes 0.5×200.
    EXPECT_EQ(model.predict_arrays(input), (std::vector<double>{1.0 + 5.0 + 0.5 + 50.0, 1.0 + 10.0 + 1.0 + 100.0}));
    const auto additive = model.predict_additive_arrays(input);
    // Additive row 1 lists init first, then each tree's lr-scaled leaf in tree order: 1, 0.5×20,
    // 0.5×2, 0.5×200.
    EXPECT_EQ(additive[1], (std::vector<double>{1.0, 10.0, 1.0, 100.0}));
}

TEST(ArrayPaths, FeatureBeyondCountStaysOnCheckedWalk) {
    Model model;
    model.feature_count = 1;
    model.learning_rate = 1.0;
    // Feature 5 is past feature_count 1, so flat compilation fails.
    model.trees = {Tree{axis_branch(5, 0.0, leaf(1), leaf(2), true)}};
    const std::vector<double> values{3.0, 4.0};
    EXPECT_FALSE(model.compile_flat_trees().has_value());
    // Column 5 lies past each one-value row, so it routes as missing, and missing_left sends both
    // rows to leaf 1.0.
    EXPECT_EQ(model.predict_arrays(ArrayInput{2, 1, values, {}, {}}), (std::vector<double>{1.0, 1.0}));
}

// A prediction counts as one chunk of work only when the flat walk, the transform and the input
// check each run one chunk: up to 512 rows and up to 65536 values.
TEST(ArrayPaths, OneChunkPredictions) {
    struct Case {
        std::size_t rows, cols;
        bool one_chunk;
    };
    // Boundaries: 512×128 = 65536 values fits, but 513 rows, or 129 columns at 512 rows, do not.
    // One row of 65537 values fails, and 2×32769 = 65538 fails. A column count of size_t max must
    // be rejected.
    for (const Case& c : {Case{0, 10, true}, Case{1, 0, true}, Case{1, 100, true}, Case{512, 128, true},
                          Case{513, 1, false}, Case{512, 129, false}, Case{1, 65536, true}, Case{1, 65537, false},
                          Case{2, 32769, false}, Case{1, std::size_t(-1), false}}) {
        EXPECT_EQ(FlatForest::runs_in_one_chunk(c.rows, c.cols), c.one_chunk) << c.rows << " x " << c.cols;
        // With zero columns there are no values to count, and sizes that are not one chunk skip
        // the grain check too.
        if (!c.one_chunk || c.cols == 0) continue;
        // The chunk counts the statement stands for.
        EXPECT_LE(base::chunk_count(c.rows * c.cols, prediction_check_grain), 1u);
    }
}

TEST(ArrayPaths, InputChecks) {
    Model model;
    model.feature_count = 2;
    model.learning_rate = 1.0;
    // A list-valued sparse split makes sparse sets mandatory, and the last dense-only call below
    // relies on that.
    model.trees = {Tree{Node::Branch{Split::SparseListContainsAny{0, {3}, false}, leaf(1), leaf(2), 0, 2}}};
    const std::vector<double> values{1, 2, 3, 4};
    // Each input breaks one rule. The feature-count and finiteness cases also lack sparse sets, so
    // their messages show those checks run before the sparse-set one.
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{2, 2, std::span(values).first(3), {}, {}}); },
                         "matrix shape 2x2 does not match 3 values");
    // (2^63 + 1) x 2 wraps to 2 in 64 bits, the number of values given.
    const std::size_t huge = (std::size_t{1} << 63) + 1;
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{huge, 2, std::span(values).first(2), {}, {}}); },
                         fmt::format("matrix shape {}x2 does not match 2 values", huge));
    // validate_prediction_arrays reports the same wrapped-shape mismatch when called directly.
    expect_invalid_input([&] { validate_prediction_arrays(model, huge, 2, std::span(values).first(2)); },
                         fmt::format("matrix shape {}x2 does not match 2 values", huge));
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{1, 4, values, {}, {}}); },
                         "X has 4 features, but model expects 2");
    const std::vector<double> bad{1, std::numeric_limits<double>::infinity(), 3, 4};
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{2, 2, bad, {}, {}}); }, "dataset values must be finite");
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{2, 2, values, {}, {}}); },
                         "prediction requires sparse_sets for a model with list-valued sparse splits");

    // One ids column holding two ids, so a valid offsets column for two rows has the form {0, k,
    // 2}.
    const std::vector<std::vector<std::uint64_t>> ids{{3, 5}};
    struct Case {
        std::vector<std::vector<std::uint64_t>> offsets;
        std::string message;
    };
    // {0,2} has two entries instead of three. {0,2,1} ends at 1 instead of 2. {0,3,2} ends
    // correctly at 2 but steps down from 3.
    const std::vector<Case> cases = {
        {{{0, 2}}, "sparse_offsets column 0 must have rows + 1 entries"},
        {{{0, 2, 1}}, "sparse_offsets column 0 must span sparse_ids exactly"},
        {{{0, 3, 2}}, "sparse_offsets column 0 must be non-decreasing"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { model.predict_arrays(ArrayInput{2, 2, values, c.offsets, ids}); }, c.message);
    }
    const std::vector<std::vector<std::uint64_t>> two_ids{{3}, {4}};
    // One offsets column against two ids columns.
    const std::vector<std::vector<std::uint64_t>> one_offsets{{0, 1, 1}};
    expect_invalid_input([&] { model.predict_arrays(ArrayInput{2, 2, values, one_offsets, two_ids}); },
                         "sparse_offsets and sparse_ids must contain the same number of columns");
    const std::vector<std::vector<std::uint64_t>> good{{0, 1, 2}};
    // Row 0 holds id 3 and goes left to 1.0; row 1 holds 5 and goes right to 2.0.
    EXPECT_EQ(model.predict_arrays(ArrayInput{2, 2, values, good, ids}), (std::vector<double>{1.0, 2.0}));
}

TEST(MatrixPrediction, SparseRequirementAndAdditive) {
    Model model;
    model.feature_count = 1;
    model.learning_rate = 0.5;
    model.init_prediction = 2.0;
    // A Fuzzy wrapper around a sparse-list base still makes the model require sparse sets.
    model.trees = {Tree{Node::Branch{Split::Fuzzy{Split::SparseListContainsAny{0, {3}, false}, 1.0, FuzzyKernel::Linear},
                                     leaf(4), leaf(8), 0, 2}}};
    EXPECT_TRUE(model.requires_sparse_sets());
    const auto dense = FeatureMatrix(2, 1, {0, 0});
    expect_invalid_input([&] { model.predict(dense); },
                         "prediction requires sparse_sets for a model with list-valued sparse splits");
    expect_invalid_input([&] { model.predict_additive(dense); },
                         "prediction requires sparse_sets for a model with list-valued sparse splits");
    // Row 0's set {3} matches the split; row 1's set {1} does not.
    const auto sparse = FeatureMatrix(2, 1, {0, 0}).with_sparse_sets({SparseSetColumn({{3}, {1}})});
    // 2 + 0.5×4 = 4 and 2 + 0.5×8 = 6.
    EXPECT_EQ(model.predict(sparse), (std::vector<double>{4.0, 6.0}));
    // Additive row 1 is init 2, then 0.5×8 = 4.
    EXPECT_EQ(model.predict_additive(sparse)[1], (std::vector<double>{2.0, 4.0}));
    EXPECT_EQ(model.predict_row(sparse, 0), 4.0);

    // Going by the messages, the first argument is the model's feature count and the last is the
    // input's.
    expect_invalid_input([] { check_model_input(3, false, false, 2); }, "X has 2 features, but model expects 3");
    expect_invalid_input([] { check_model_input(2, true, false, 2); },
                         "prediction requires sparse_sets for a model with list-valued sparse splits");
}

TEST(MatrixPrediction, CpuSelectionNeverUsesTheSinglePrecisionSum) {
    Model model;
    model.feature_count = 1;
    model.learning_rate = 0.1;
    model.init_prediction = 1.0 / 3.0;
    // Every tree has the same leaves, and threshold 0.5 splits the 0/1 column.
    for (int t = 0; t < 10; ++t) model.trees.push_back(Tree{axis_branch(0, 0.5, leaf(0.123456789), leaf(1.0 / 7.0))});
    TrainingConfigMetadata config;
    config.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    model.training_config = config;
    std::vector<double> values(1490);
    // Alternating 0 and 1, so rows 0 and 1 match the small two-row matrix.
    for (std::size_t row = 0; row < values.size(); ++row) values[row] = static_cast<double>(row % 2);
    const auto matrix = FeatureMatrix(values.size(), 1, values);
    // (10 + 1) x 1490 >= 16384, but a "cpu" selection keeps the f64 row sums.
    const auto big = model.predict(matrix);
    const auto small = model.predict(FeatureMatrix(2, 1, {0.0, 1.0}));
    // Exact equality with the two-row run shows the large run kept the same f64 sums.
    EXPECT_EQ(big[0], small[0]);
    EXPECT_EQ(big[1], small[1]);
    // The whole matrix must also equal predict_cpu exactly.
    EXPECT_EQ(big, model.predict_cpu(matrix));
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

// Ten stumps on feature 0 at 0.5. The left leaf grows with t (0 when t is 0) while the right stays
// 1/7, so left-going rows add distinct values.
Model ten_stumps() {
    Model model;
    model.feature_count = 1;
    model.learning_rate = 0.1;
    model.init_prediction = 1.0 / 3.0;
    for (int t = 0; t < 10; ++t) {
        model.trees.push_back(Tree{Node::Branch{Split::Axis{0, 0.5, true}, Node::Leaf{0.123456789 * t, 1, 0},
                                                Node::Leaf{1.0 / 7.0, 1, 0}, 0, 2}});
    }
    return model;
}

// One-column matrix of 0, 1, 0, 1, and so on.
FeatureMatrix alternating(std::size_t rows) {
    std::vector<double> values(rows);
    for (std::size_t row = 0; row < rows; ++row) values[row] = static_cast<double>(row % 2);
    return FeatureMatrix(rows, 1, values);
}

TEST(AcceleratedTreeSum, GateAndErrorPassThrough) {
    const Model model = ten_stumps();
    // A backend that cannot run here: below the gate the CPU path answers without touching it.
    const accelerator::BackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    const auto below = alternating(1489);  // (10 + 1) x 1489 = 16379
    // Below the gate, the result must equal predict_cpu exactly.
    EXPECT_EQ(predict_trees_accelerated(model, below, metal), model.predict_cpu(below));
    const auto above = alternating(1490);
    std::string accelerator_message;
    // Probe the Metal backend with a tiny 1×11 dense layer to learn the error it raises on this
    // machine.
    try {
        const std::vector<std::vector<float>> rows(1, std::vector<float>(11, 0.0f));
        accelerator::dispatch_dense_layer(metal, rows, std::vector<float>(11, 1.0f), std::vector<float>{0.0f});
    } catch (const accelerator::AcceleratorError& error) {
        accelerator_message = error.message();
    }
    // No error means the device works, so the error pass-through cannot be checked.
    if (accelerator_message.empty()) GTEST_SKIP() << "a Metal device is present";
    // Above the gate, predict_trees_accelerated must surface that same message as invalid input.
    testing::expect_invalid_input([&] { predict_trees_accelerated(model, above, metal); }, accelerator_message);
}

TEST(AcceleratedTreeSum, SinglePrecisionSumOnAnAcceleratedBackend) {
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    const auto available = accelerator::available_backends();
    Model model = ten_stumps();
    TrainingConfigMetadata config;
    // A "webgpu" selection makes predict take the accelerated sum at 1490 rows, since (10+1)×1490
    // = 16390.
    config.backend = accelerator::BackendSelection{"webgpu", "webgpu", available};
    model.training_config = config;
    model.prediction_transform = PredictionTransform::Expm1;
    const auto matrix = alternating(1490);
    const auto accelerated = model.predict(matrix);
    const auto additive = model.predict_additive(matrix);
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
        // The expected value adds the 11 additive components in float and then applies expm1 in
        // double; the 1e-5 tolerance allows for the accelerated path's own float order.
        float sum = 0.0f;
        for (double component : additive[row]) sum += static_cast<float>(component);
        EXPECT_NEAR(accelerated[row], std::expm1(static_cast<double>(sum)), 1e-5) << row;
    }
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

TEST(TreeComponentRow, LeadingValuesThenScaledTreesInRoundOrder) {
    // Row 1 holds 1.0, so the stump sends it right to 4.0.
    const auto matrix = FeatureMatrix(2, 1, {0.0, 1.0});
    const Node stump = Node::Branch{Split::Axis{0, 0.5, true}, Node::Leaf{2.0, 1, 0}, Node::Leaf{4.0, 1, 0}, 0, 2};
    // Two rounds: the first holds the stump then a constant 1.0 leaf, and the second holds the
    // stump alone.
    const std::vector<std::vector<Tree>> rounds{{Tree{stump}, Tree{Node::Leaf{1.0, 1, 0}}}, {Tree{stump}}};
    const std::vector<double> leading{0.1, 0.2};
    // The leading values come first, then each tree scaled by 0.5 in round order: 0.5×4, 0.5×1,
    // 0.5×4.
    EXPECT_EQ(tree_component_row(leading, rounds, 0.5, matrix, 1),
              (std::vector<float>{0.1f, 0.2f, 2.0f, 0.5f, 2.0f}));
    const std::vector<Tree> trees{Tree{stump}};
    // No leading values; row 0 (0.0) goes left to 2.0, giving 0.5×2 = 1.0.
    EXPECT_EQ(tree_component_row(std::span<const double>(), trees, 0.5, matrix, 0), (std::vector<float>{1.0f}));
}

}  // namespace
}  // namespace ferrolinde::core
