/*
 * Tests fit_classifier and ClassifierModel prediction on small synthetic data. planted_classes
 * draws two features and derives noisy class ids, and small_config and on_cpu turn an objective
 * into a configuration resolved to the CPU for fit_classifier. The fitting tests check trees per
 * iteration, training history, probabilities, class-count inference, class weights and the
 * validation messages. The prediction tests build models by hand to check tie-breaking,
 * consistency checks and the size gates of accelerated paths. Those paths use absent_gpu, so a
 * CoreError shows that a call went past the gate to the accelerator. The WebGPU comparison runs
 * only when an adapter is present.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "core/booster/boosting_data.hpp"
#include "core/core_test_helpers.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/booster/fit_support.hpp"
#include "core/data/matrix.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// A selection naming a backend this build lacks: any dispatch on it fails, so a test can tell
// whether a path went to the accelerator.
const accelerator::BackendSelection absent_gpu{"metal", "metal", {"cpu", "metal"}};

// x holds two feature columns per row, and y holds the class id of each row as a double.
struct ClassData {
    FeatureMatrix x;
    std::vector<double> y;
};

// Two features; the class is the sector of the point around (1, 1) (3 classes) or its side of
// the diagonal (2 classes), with some label noise.
ClassData planted_classes(std::size_t rows, std::uint64_t classes, std::uint64_t seed) {
    // A fixed seed reproduces the same rows and labels on every run.
    testing::SplitMix rng(seed);
    std::vector<double> values(rows * 2);
    std::vector<double> y(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // Both features are uniform in [0, 2), so (1, 1) is the centre of the square.
        const double a = 2 * rng.uniform();
        const double b = 2 * rng.uniform();
        values[2 * row] = a;
        values[2 * row + 1] = b;
        // For two classes, the label is 1 above the line a + b = 2. For three, atan2 in [-pi, pi]
        // is shifted and scaled to [0, 3) and floored. For example, (2, 1) gives atan2(0, 1) = 0,
        // so floor((0 + pi) / (2 pi) x 3) = floor(1.5) = 1.
        double label = classes == 2 ? (a + b > 2 ? 1 : 0) : std::floor((std::atan2(b - 1, a - 1) + M_PI) / (2 * M_PI) * 3);
        // atan2 returns exactly pi when b - 1 is +0 and a - 1 is negative. That would give the
        // label 3 for three classes, so it is clamped to the last class.
        if (label > static_cast<double>(classes - 1)) label = static_cast<double>(classes - 1);
        // This draw is made for every row, and about one row in twenty gets a uniformly random
        // class, which may equal the old one.
        if (rng.uniform() < 0.05) label = std::floor(rng.uniform() * static_cast<double>(classes));
        y[row] = label;
    }
    return {FeatureMatrix(rows, 2, std::move(values)), std::move(y)};
}

// min_samples_leaf 5 and depth 3 keep the trees small enough for a few hundred rows.
ClassifierConfig small_config(ClassificationObjective objective) {
    ClassifierConfig config;
    config.n_estimators = 10;
    config.learning_rate = 0.3;
    config.max_depth = 3;
    config.min_samples_leaf = 5;
    config.objective = objective;
    return config;
}

// Takes the config by value, so callers can pass a temporary or a copy that resolve_backend then
// consumes.
ClassifierTrainingConfigMetadata on_cpu(ClassifierConfig config) { return std::move(config).resolve_backend("cpu"); }

TEST(FitClassifier, BinaryFitHistoryAndProbabilities) {
    const auto data = planted_classes(300, 2, 4);
    ClassifierConfig config = small_config(ClassificationObjective::BinaryLogLoss);
    config.n_estimators = 3;
    const auto model = fit_classifier(on_cpu(config), data.x, data.y, std::nullopt);
    ASSERT_EQ(model.trees.size(), 3u);
    // The binary objective fits one tree per boosting iteration, a single margin.
    for (const auto& iteration : model.trees) EXPECT_EQ(iteration.size(), 1u);
    ASSERT_EQ(model.training_history.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(model.training_history[index].name, "train/logloss");
        // History iterations count from 1, not 0.
        EXPECT_EQ(model.training_history[index].iteration, index + 1);
    }
    // Only the first and last rounds are compared, so the loss need not fall at every step.
    EXPECT_LT(model.training_history[2].value, model.training_history[0].value);
    EXPECT_EQ(model.class_values, (std::vector<double>{0, 1}));
    // Binary classification keeps one initial margin, although class_values holds two entries.
    EXPECT_EQ(model.init_margins.size(), 1u);
    const auto probabilities = model.predict_proba(data.x);
    const auto raw = model.decision_function(data.x);
    for (std::size_t row = 0; row < probabilities.size(); ++row) {
        ASSERT_EQ(probabilities[row].size(), 2u);
        EXPECT_NEAR(probabilities[row][0] + probabilities[row][1], 1.0, 1e-15);
        // The class-1 probability is the logistic function of the single raw margin; for example,
        // a raw score of 0 gives 0.5.
        EXPECT_NEAR(probabilities[row][1], 1 / (1 + std::exp(-raw[row][0])), 1e-15);
    }
}

TEST(FitClassifier, MulticlassProbabilitiesSumToOneAndAccuracyIsHigh) {
    const auto data = planted_classes(450, 3, 9);
    const auto model = fit_classifier(on_cpu(small_config(ClassificationObjective::MulticlassLogLoss)), data.x, data.y,
                                      std::nullopt);
    ASSERT_EQ(model.trees.size(), 10u);
    // Multiclass fits one tree per class in each iteration, three here.
    for (const auto& iteration : model.trees) EXPECT_EQ(iteration.size(), 3u);
    for (std::size_t index = 1; index < model.training_history.size(); ++index) {
        // The 1e-12 slack allows rounding noise in a training loss that otherwise must not rise.
        EXPECT_LE(model.training_history[index].value, model.training_history[index - 1].value + 1e-12);
    }
    const auto probabilities = model.predict_proba(data.x);
    for (const auto& row : probabilities) {
        ASSERT_EQ(row.size(), 3u);
        double sum = 0;
        for (double p : row) sum += p;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    const auto predicted = model.predict(data.x);
    std::size_t correct = 0;
    for (std::size_t row = 0; row < predicted.size(); ++row) correct += predicted[row] == data.y[row];
    // The threshold leaves room for the roughly 5% of labels that planted_classes randomises.
    EXPECT_GT(static_cast<double>(correct) / predicted.size(), 0.85);
    // The last metric is the mean log loss of the model's own probabilities.
    double loss = 0;
    // Labels index the probability rows directly, which works because the class values here are
    // exactly 0, 1 and 2.
    for (std::size_t row = 0; row < predicted.size(); ++row) loss -= std::log(probabilities[row][static_cast<std::size_t>(data.y[row])]);
    EXPECT_NEAR(model.training_history.back().value, loss / predicted.size(), 1e-9);
}

// The binary objective refuses labels {0,1,2,1}, which give three classes. For multiclass, labels
// {0,4} give five classes, 0 through 4, because the count follows the largest id plus one rather
// than the number of distinct labels. That count sets the trees per iteration, the stored
// class_count and the number of initial margins.
TEST(FitClassifier, ClassCountInference) {
    const FeatureMatrix x(4, 1, std::vector<double>{0, 1, 2, 3});
    ClassifierConfig binary = small_config(ClassificationObjective::BinaryLogLoss);
    binary.min_samples_leaf = 1;
    expect_invalid_input([&] { fit_classifier(on_cpu(binary), x, std::vector<double>{0, 1, 2, 1}, std::nullopt); },
                         "binary_logloss requires exactly two classes");
    ClassifierConfig multi = small_config(ClassificationObjective::MulticlassLogLoss);
    multi.n_estimators = 2;
    multi.min_samples_leaf = 1;
    const auto model = fit_classifier(on_cpu(multi), x, std::vector<double>{0, 4, 0, 4}, std::nullopt);
    EXPECT_EQ(model.class_values, (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(model.trees[0].size(), 5u);
    EXPECT_EQ(model.training_config->class_count, 5u);
    EXPECT_EQ(model.init_margins.size(), 5u);
}

TEST(FitClassifier, ClassWeightsScaleRows) {
    const FeatureMatrix x(4, 1, std::vector<double>{0, 1, 2, 3});
    ClassifierConfig config = small_config(ClassificationObjective::BinaryLogLoss);
    config.n_estimators = 1;
    // Weight 0 on class 1 removes every positive row, so the initial margin is the log-odds of a
    // probability clamped to 1e-12: log(1e-12 / (1 - 1e-12)).
    config.class_weights = {1, 0};
    const auto model = fit_classifier(on_cpu(config), x, std::vector<double>{0, 1, 0, 1}, std::nullopt);
    EXPECT_DOUBLE_EQ(model.init_margins[0], std::log(1e-12 / 0.999999999999));
}

TEST(FitClassifier, ValidationMessagesInOrder) {
    const FeatureMatrix x(4, 2, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
    const std::vector<double> y{0, 1, 0, 1};
    // Both graphs have no edges. graph3's three nodes do not match the four training rows, while
    // graph4 matches, so the later smoothing cases reach their own checks.
    const CsrGraph graph3 = CsrGraph::create(3, {0, 0, 0, 0}, {}, {});
    const CsrGraph graph4 = CsrGraph::create(4, {0, 0, 0, 0, 0}, {}, {});
    struct Case {
        const char* name;
        std::function<void(ClassifierConfig&, std::vector<double>&)> change;
        const char* message;
    };
    const std::vector<Case> cases{
        {"estimators", [](auto& c, auto& t) { c.n_estimators = 0; t = {}; }, "n_estimators must be positive"},
        {"lr", [](auto& c, auto&) { c.learning_rate = 0.0; }, "learning_rate must be positive and finite"},
        {"leaf", [](auto& c, auto&) { c.min_samples_leaf = 0; }, "min_samples_leaf must be positive"},
        {"gain", [](auto& c, auto&) { c.min_gain = -1; }, "min_gain must be finite and non-negative"},
        {"constant", [](auto& c, auto&) { c.constant_lambda_l2 = NAN; }, "constant_lambda_l2 must be finite and non-negative"},
        {"linear", [](auto& c, auto&) { c.linear_lambda_l2 = INFINITY; }, "linear_lambda_l2 must be finite and non-negative"},
        {"bandwidth", [](auto& c, auto&) { c.fuzzy_bandwidth = -0.5; }, "fuzzy_bandwidth must be finite and non-negative"},
        {"features", [](auto& c, auto&) { c.linear_leaf_features = {0, 2}; }, "linear_leaf_features contains an out-of-range feature index"},
        {"class weight", [](auto& c, auto&) { c.class_weights = {1, NAN}; }, "class_weights must be finite and non-negative"},
        {"smooth rows", [&](auto& c, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph3, 1, 1}; },
         "graph leaf smoothing node_count 3 must match training row count 4"},
        {"smooth lambda", [&](auto& c, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, -1, 1}; },
         "graph leaf smoothing lambda must be finite and non-negative"},
        {"smooth linear", [&](auto& c, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1, 1}; c.leaf_predictor = LeafPredictorKind::Linear; },
         "graph_leaf_smoothing requires constant leaves"},
        {"smooth fuzzy", [&](auto& c, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1, 1}; c.fuzzy = true; },
         "graph_leaf_smoothing requires hard routing"},
        {"rows", [](auto&, auto& t) { t.pop_back(); }, "X row count must match y length"},
        {"multi K", [](auto& c, auto& t) { c.objective = ClassificationObjective::MulticlassLogLoss; c.class_count = 0; t = {0, 0, 0, 0}; },
         "multiclass_logloss requires at least two classes"},
        {"weights length", [](auto& c, auto&) { c.class_weights = {1, 2, 3}; }, "class_weights has length 3, but classifier has 2 classes"},
        {"huge label", [](auto& c, auto& t) { c.objective = ClassificationObjective::MulticlassLogLoss; t[1] = 1e15; },
         "classifier class count 1000000000000001 exceeds the supported maximum of 1048576"},
        {"huge class_count", [](auto& c, auto&) { c.objective = ClassificationObjective::MulticlassLogLoss; c.class_count = 1048577; },
         "classifier class count 1048577 exceeds the supported maximum of 1048576"},
        {"fraction", [](auto&, auto& t) { t[1] = 1.5; }, "classifier targets must be finite non-negative integer class ids"},
        {"negative", [](auto&, auto& t) { t[1] = -1; }, "classifier targets must be finite non-negative integer class ids"},
        {"nan", [](auto&, auto& t) { t[1] = NAN; }, "classifier targets must be finite non-negative integer class ids"},
        {"eight classes", [](auto&, auto& t) { t[1] = 1.5; t[2] = 7; }, "binary_logloss requires exactly two classes"},
        {"one class", [](auto&, auto& t) { t = {1, 1, 1, 1}; }, "classifier targets must contain at least two classes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClassifierConfig config = small_config(ClassificationObjective::BinaryLogLoss);
        std::vector<double> targets = y;
        // The config and targets are fresh copies for each case, so changes never carry over from
        // one case to the next.
        c.change(config, targets);
        // The metadata is built directly from a CPU selection and the changed config, so
        // fit_classifier itself meets the invalid config.
        const ClassifierTrainingConfigMetadata meta(accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, config);
        expect_invalid_input([&] { fit_classifier(meta, x, targets, std::nullopt); }, c.message);
    }
    // Sample weights are checked apart from the config: a single negative weight is refused.
    const std::vector<double> bad_weights{1, 1, -1, 1};
    expect_invalid_input([&] { fit_classifier(on_cpu(small_config(ClassificationObjective::BinaryLogLoss)), x, y, std::span<const double>(bad_weights)); },
                         "sample weights must be finite and non-negative");
}

TEST(FitClassifier, ResolveBackendListsTheNeededOperations) {
    ClassifierConfig config;
    config.objective = ClassificationObjective::MulticlassLogLoss;
    const auto meta = std::move(config).resolve_backend("cpu");
    EXPECT_EQ(meta.backend->selected, "cpu");
    expect_invalid_input([] { ClassifierConfig().resolve_backend("bogus"); },
                         "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

// Each pair is gradient then hessian. The weight is the hessian floored at 1e-12, and a NaN
// hessian also becomes 1e-12. The target is -gradient / weight; for example, the pair (1.0, 4.0)
// gives -0.25 with weight 4.0.
TEST(FitClassifier, UnderflowingHessianGetsTheFloor) {
    const std::vector<GradientPair> gradients{{0.5, 0.0}, {-2.0, NAN}, {1.0, 4.0}};
    std::vector<double> targets(3);
    std::vector<double> weights(3);
    fit_detail::newton_pseudo_targets(gradients, 0, 1, targets, weights);
    EXPECT_EQ(weights, (std::vector<double>{1e-12, 1e-12, 4.0}));
    EXPECT_EQ(targets, (std::vector<double>{-0.5 / 1e-12, 2.0 / 1e-12, -0.25}));
}

// The model has no trees, so every prediction comes from init_margins alone, passed through the
// objective's link.
ClassifierModel hand_model(ClassificationObjective objective, std::vector<double> margins, std::vector<double> classes) {
    ClassifierModel model;
    model.objective = objective;
    model.init_margins = std::move(margins);
    model.class_values = std::move(classes);
    model.learning_rate = 0.1;
    model.feature_count = 1;
    return model;
}

TEST(ClassifierPrediction, TiesGoToTheLaterClass) {
    const FeatureMatrix x(2, 1, std::vector<double>{0, 1});
    // A zero margin gives 0.5 for both classes, and predict picks the later class value, 7.0.
    const auto binary = hand_model(ClassificationObjective::BinaryLogLoss, {0.0}, {3.0, 7.0});
    EXPECT_EQ(binary.predict_proba(x)[0], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(binary.predict(x), (std::vector<double>{7.0, 7.0}));
    // Margins 1, 1, 0 tie between the first two classes, and the second one, class 1, is
    // predicted.
    const auto multi = hand_model(ClassificationObjective::MulticlassLogLoss, {1.0, 1.0, 0.0}, {0, 1, 2});
    EXPECT_EQ(multi.predict(x), (std::vector<double>{1, 1}));
    EXPECT_EQ(apply_link_to_row(link_identity, std::vector<double>{2, 3}), (std::vector<double>{2, 3}));
    // Equal logits of 1000 give exactly 0.5 each, even though exp(1000) alone overflows a double.
    EXPECT_EQ(apply_link_to_row(link_softmax, std::vector<double>{1000, 1000}), (std::vector<double>{0.5, 0.5}));
}

// Prediction checks the feature count of the input, then the model's own shape: init_margins must
// match the number of raw outputs, and each iteration must hold that many trees.
TEST(ClassifierPrediction, InputAndModelChecks) {
    const auto model = hand_model(ClassificationObjective::BinaryLogLoss, {0.0}, {0, 1});
    expect_invalid_input([&] { model.predict(FeatureMatrix(1, 2, std::vector<double>{0, 1})); },
                         "X has 2 features, but model expects 1");
    const FeatureMatrix x(1, 1, std::vector<double>{0});
    auto broken = model;
    broken.init_margins.clear();
    expect_invalid_input([&] { broken.decision_function(x); }, "classifier model has 0 init_margins, but 1 raw outputs");
    broken = model;
    broken.trees.push_back({Tree{Node::Leaf{}}, Tree{Node::Leaf{}}});
    expect_invalid_input([&] { broken.predict(x); }, "classifier model iteration 1 holds 2 trees, but the model has 1 raw outputs");
    broken = hand_model(ClassificationObjective::MulticlassLogLoss, {0.0}, {0});
    expect_invalid_input([&] { broken.predict_proba(x); }, "multiclass_logloss requires at least two classes");
}

// The CPU selection also returns no result at 16384 values, so only a non-CPU selection past the
// size gate throws.
TEST(ClassifierPrediction, AcceleratedPathsStartAtTheGate) {
    // 16000 values stay on the CPU even for an accelerated selection; 16384 go to it.
    const std::vector<double> small(1000 * 16, 0.0);
    EXPECT_FALSE(accelerated_class_softmax(absent_gpu, small, 1000, 16).has_value());
    const std::vector<double> large(1024 * 16, 0.0);
    EXPECT_FALSE(accelerated_class_softmax({"cpu", "cpu", {"cpu"}}, large, 1024, 16).has_value());
    EXPECT_THROW(accelerated_class_softmax(absent_gpu, large, 1024, 16), CoreError);
    // With a first argument of false, this returns no result for 16384 values, even on the absent
    // backend.
    EXPECT_FALSE(accelerated_class_gradients(false, std::vector<double>(1024, 0), large, std::vector<double>(1024, 1), 16, absent_gpu));

    // Raw sums: 100 rows x 41 blocks x 2 x 2 = 16400 go to the dense layer, 99 rows stay.
    auto model = hand_model(ClassificationObjective::MulticlassLogLoss, {0.0, 0.0}, {0, 1});
    // Each of the 40 iterations adds 0.5 x 0.1 to class 0, so the raw score is 40 x 0.05 = 2.0
    // from a zero initial margin.
    model.trees.assign(40, {Tree{Node::Leaf{0.5, 1, 0}}, Tree{Node::Leaf{-0.5, 1, 0}}});
    const FeatureMatrix rows99(99, 1, std::vector<double>(99, 0.0));
    const auto raw = model.raw_scores(rows99, absent_gpu);
    EXPECT_NEAR(raw[0][0], 40 * 0.05, 1e-12);
    const FeatureMatrix rows100(100, 1, std::vector<double>(100, 0.0));
    // The throw shows that 100 rows reached the absent backend, while the CPU selection computes
    // the same rows without error.
    EXPECT_THROW(model.raw_scores(rows100, absent_gpu), CoreError);
    EXPECT_NO_THROW(model.raw_scores(rows100, {"cpu", "cpu", {"cpu"}}));
}

// The refused shapes are 1 x 2^32, 2 x 2^31, 65537 x 65536 = 2^32 + 2^16, and two with a
// size_t-maximal class count. All of them exceed 2^32 - 1.
TEST(ClassifierPrediction, AcceleratedSoftmaxOffsetsMustFitInThirtyTwoBits) {
    // The row offsets row x K of the softmax tensor are u32. The offsets are checked before the
    // logits are read, so the raw scores can stay empty here: with them a tensor this large could
    // not be built in a test.
    const std::vector<double> none;
    const std::size_t largest = std::numeric_limits<std::uint32_t>::max();
    for (const auto& shape : {std::pair<std::size_t, std::size_t>{1, largest + 1},
                              {2, largest / 2 + 1},
                              {65537, 65536},
                              {1, std::numeric_limits<std::size_t>::max()},
                              {3, std::numeric_limits<std::size_t>::max() / 2}}) {
        expect_invalid_input([&] { accelerated_class_softmax(absent_gpu, none, shape.first, shape.second); },
                             "classifier softmax tensor exceeds u32 indexing");
    }
    // The largest offset that fits passes the check and reaches the (absent) accelerator.
    for (const auto& [rows, classes] : {std::pair<std::size_t, std::size_t>{1, largest}, {65535, 65537}}) {
        try {
            accelerated_class_softmax(absent_gpu, none, rows, classes);
            ADD_FAILURE() << "the absent backend should have refused the dispatch";
        } catch (const CoreError& error) {
            // A different detail shows that the shape passed the u32 check and failed only at
            // dispatch.
            EXPECT_NE(error.detail(), "classifier softmax tensor exceeds u32 indexing") << rows << " x " << classes;
        }
    }
}

TEST(ClassifierPrediction, WebGpuSumsAgreeWithTheCpuInSinglePrecision) {
    // Without an adapter, the test is skipped rather than failed.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter in this process";
    const auto data = planted_classes(2000, 3, 5);
    // The model is fitted on the CPU, so only the raw-score summation differs between the two
    // calls below.
    const auto model = fit_classifier(on_cpu(small_config(ClassificationObjective::MulticlassLogLoss)), data.x, data.y, std::nullopt);
    const accelerator::BackendSelection webgpu{"webgpu", "webgpu", accelerator::available_backends()};
    const auto gpu = model.raw_scores(data.x, webgpu);
    const auto cpu = model.raw_scores(data.x, {"cpu", "cpu", {"cpu"}});
    for (std::size_t row = 0; row < cpu.size(); ++row) {
        // The 1e-5 tolerance allows for the single-precision sums on the GPU.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(gpu[row][k], cpu[row][k], 1e-5);
    }
}

}  // namespace
}  // namespace ferrolinde::core
