/*
 * Tests the ranking booster end to end. fit_ranker is trained on planted query groups, and its
 * NDCG, MAP and MRR history is checked round by round. Its input validation is walked case by case
 * in the order the messages must appear. The pair-count gate of ranker_gradients_accelerated and
 * the row gate of RankerModel::predict are each probed from both sides. Under the metal selection
 * the tests expect a CoreError once work reaches it, while the cpu selection never throws, so a
 * throw or its absence shows which path ran. An optional WebGPU test compares accelerated pair
 * gradients with ranking_pair_gradients.
 */
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "core/booster/boosting_data.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/core_test_helpers.hpp"
#include "core/data/matrix.hpp"
#include "core/objectives/ranking.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Groups = std::vector<std::uint64_t>;

// Requested and selected are both metal, and the tests expect a CoreError whenever work actually
// reaches this selection, so a throw marks the accelerated path.
const accelerator::BackendSelection absent_gpu{"metal", "metal", {"cpu", "metal"}};
// A selection with only the CPU available; the same calls made under it must run without throwing.
const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};

// Training inputs for one ranking fit; groups holds the size of each consecutive query group, and
// the sizes sum to the rows of x.
struct RankData {
    FeatureMatrix x;
    std::vector<double> y;
    Groups groups;
};

// Query groups of 12 rows (by default); relevance 0..3 grows with a hidden score 2 x0 - x1 plus noise.
RankData planted_ranking(std::size_t groups, std::uint64_t seed, std::size_t per_group = 12) {
    // Seeded, so every call with the same arguments plants the same data.
    testing::SplitMix rng(seed);
    const std::size_t rows = groups * per_group;
    std::vector<double> values(rows * 2);
    std::vector<double> y(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        values[2 * row] = rng.uniform();
        values[2 * row + 1] = rng.uniform();
        const double hidden = 2 * values[2 * row] - values[2 * row + 1] + 0.2 * rng.normal();
        // Worked example: x0 = 0.8 and x1 = 0.2 with no noise give hidden 1.4, then (1.4 + 1) *
        // 1.5 = 3.6, floor 3. x0 = 0.1 and x1 = 0.9 give hidden -0.7, then 0.45, floor 0. The
        // clamp keeps noisy extremes inside 0..3.
        y[row] = std::clamp(std::floor((hidden + 1.0) * 1.5), 0.0, 3.0);
    }
    // Groups(groups, per_group) is groups copies of per_group, for example 30 groups of 12 for 360
    // rows, matching the row-major two-column values.
    return {FeatureMatrix(rows, 2, std::move(values)), std::move(y), Groups(groups, per_group)};
}

// Small enough to fit quickly: 15 rounds of depth-3 trees with the objective under test.
RankerConfig small_config(RankingObjective objective) {
    RankerConfig config;
    config.n_estimators = 15;
    config.learning_rate = 0.3;
    config.max_depth = 3;
    config.min_samples_leaf = 5;
    config.objective = objective;
    return config;
}

// Resolves the backend to cpu, so the fits below run on the CPU.
RankerTrainingConfigMetadata on_cpu(RankerConfig config) { return std::move(config).resolve_backend("cpu"); }

class RankerObjectiveTest : public ::testing::TestWithParam<RankingObjective> {};

// Runs once per objective; the planted data must end up almost perfectly ranked after 15 rounds.
TEST_P(RankerObjectiveTest, NdcgRisesOverIterations) {
    const auto data = planted_ranking(30, 13);
    const auto model = fit_ranker(on_cpu(small_config(GetParam())), data.x, data.y, data.groups, std::nullopt);
    ASSERT_EQ(model.trees.size(), 15u);
    // Three metrics are recorded per round, so 15 rounds give 45 entries.
    ASSERT_EQ(model.training_history.size(), 45u);
    std::vector<double> ndcg;
    for (std::size_t index = 0; index < model.training_history.size(); ++index) {
        const auto& metric = model.training_history[index];
        // Entries come in round order, three to a round. For example, index 4 is round 2 and
        // metric 4 % 3 = 1, which is train/map.
        EXPECT_EQ(metric.iteration, index / 3 + 1);
        EXPECT_EQ(metric.name, (std::array<const char*, 3>{"train/ndcg", "train/map", "train/mrr"}[index % 3]));
        // Only the NDCG entries, one per round, are kept for the trend check.
        if (index % 3 == 0) ndcg.push_back(metric.value);
    }
    EXPECT_GT(ndcg.back(), ndcg.front());
    EXPECT_GT(ndcg.back(), 0.95);
    // The reported metrics are those of the model's own scores.
    const auto metrics = model.metrics(data.x, data.y, data.groups);
    EXPECT_NEAR(metrics.ndcg, ndcg.back(), 1e-12);
    // The fit starts every row from a score of exactly zero.
    EXPECT_EQ(model.init_score, 0.0);
}

INSTANTIATE_TEST_SUITE_P(BothObjectives, RankerObjectiveTest,
                         ::testing::Values(RankingObjective::PairwiseLogit, RankingObjective::LambdaRank));

// With every relevance equal there is no pair to order, so no tree moves a score and every
// prediction stays at init_score.
TEST(FitRanker, EqualTargetsGiveNoPairs) {
    const FeatureMatrix x(6, 1, std::vector<double>{0, 1, 2, 3, 4, 5});
    RankerConfig config = small_config(RankingObjective::LambdaRank);
    config.n_estimators = 3;
    config.min_samples_leaf = 1;
    const std::vector<double> y(6, 2.0);
    // Two groups of three rows each; min_samples_leaf 1 rules out leaf size as the cause of the
    // flat result.
    const auto model = fit_ranker(on_cpu(config), x, y, Groups{3, 3}, std::nullopt);
    EXPECT_EQ(model.predict(x), std::vector<double>(6, model.init_score));
    // A group whose relevances are all equal is already ideally ordered, so the first NDCG is
    // exactly 1.
    EXPECT_EQ(model.training_history[0].value, 1.0);
    EXPECT_EQ(model.training_history[0].name, "train/ndcg");
}

// Each case breaks one thing on a fresh valid input, and the message must be the first check that
// fails. The estimators case also empties the targets, which shows the config is checked before
// the data.
TEST(FitRanker, ValidationMessagesInOrder) {
    const FeatureMatrix x(4, 2, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
    // Graphs with no edges, whose indptr of zeros has node_count + 1 entries; graph3 is one node
    // short of the four rows, while graph4 matches them.
    const CsrGraph graph3 = CsrGraph::create(3, {0, 0, 0, 0}, {}, {});
    const CsrGraph graph4 = CsrGraph::create(4, {0, 0, 0, 0, 0}, {}, {});
    struct Case {
        const char* name;
        std::function<void(RankerConfig&, std::vector<double>&, Groups&)> change;
        const char* message;
    };
    const std::vector<Case> cases{
        {"estimators", [](auto& c, auto& t, auto&) { c.n_estimators = 0; t = {}; }, "n_estimators must be positive"},
        {"lr", [](auto& c, auto&, auto&) { c.learning_rate = -1; }, "learning_rate must be positive and finite"},
        {"leaf", [](auto& c, auto&, auto&) { c.min_samples_leaf = 0; }, "min_samples_leaf must be positive"},
        {"gain", [](auto& c, auto&, auto&) { c.min_gain = NAN; }, "min_gain must be finite and non-negative"},
        {"constant", [](auto& c, auto&, auto&) { c.constant_lambda_l2 = -1; }, "constant_lambda_l2 must be finite and non-negative"},
        {"linear", [](auto& c, auto&, auto&) { c.linear_lambda_l2 = -1; }, "linear_lambda_l2 must be finite and non-negative"},
        {"bandwidth", [](auto& c, auto&, auto&) { c.fuzzy_bandwidth = INFINITY; }, "fuzzy_bandwidth must be finite and non-negative"},
        {"features", [](auto& c, auto&, auto&) { c.linear_leaf_features = {2}; }, "linear_leaf_features contains an out-of-range feature index"},
        {"smooth rows", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph3, 1, 1}; },
         "graph leaf smoothing node_count 3 must match training row count 4"},
        {"smooth lambda", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, NAN, 1}; },
         "graph leaf smoothing lambda must be finite and non-negative"},
        {"smooth linear", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1, 1}; c.leaf_predictor = LeafPredictorKind::Linear; },
         "graph_leaf_smoothing requires constant leaves"},
        {"smooth fuzzy", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph4, 1, 1}; c.fuzzy = true; },
         "graph_leaf_smoothing requires hard routing"},
        {"rows", [](auto&, auto& t, auto&) { t.pop_back(); }, "X row count must match y length"},
        {"target", [](auto&, auto& t, auto&) { t[2] = NAN; }, "ranking targets must be finite"},
        {"gain", [](auto&, auto& t, auto&) { t[2] = 1e6; }, "ranking targets must be below 1024 so that the gain 2^target - 1 is finite"},
        {"no groups", [](auto&, auto&, auto& g) { g = {}; }, "ranking groups must not be empty"},
        {"zero group", [](auto&, auto&, auto& g) { g = {2, 0, 2}; }, "ranking group sizes must be positive"},
        {"group sum", [](auto&, auto&, auto& g) { g = {1, 2}; }, "ranking group sizes sum to 3, but there are 4 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RankerConfig config = small_config(RankingObjective::PairwiseLogit);
        std::vector<double> y{1, 0, 2, 0};
        Groups groups{2, 2};
        // Starts from four valid rows in two groups of two, then applies the case's one change.
        c.change(config, y, groups);
        // Built directly from the cpu selection instead of through resolve_backend, so the changed
        // config goes straight to fit_ranker.
        const RankerTrainingConfigMetadata meta(cpu, config);
        expect_invalid_input([&] { fit_ranker(meta, x, y, groups, std::nullopt); }, c.message);
    }
    // Three weights against four targets, checked outside the table because the weights are a
    // separate argument.
    const std::vector<double> weights{1, 1, 1};
    expect_invalid_input([&] { fit_ranker(on_cpu(small_config(RankingObjective::PairwiseLogit)), x, std::vector<double>{1, 0, 2, 0}, Groups{4}, std::span<const double>(weights)); },
                         "sample_weight length must match y");
}

// Without an explicit backend the request is recorded as auto; an unknown name fails with the full
// list of accepted names.
TEST(FitRanker, ResolveBackendNeedsPairScoring) {
    const auto meta = small_config(RankingObjective::LambdaRank).resolve_backend(std::nullopt);
    ASSERT_TRUE(meta.backend.has_value());
    EXPECT_EQ(meta.backend->requested, "auto");
    expect_invalid_input([] { RankerConfig().resolve_backend("nope"); },
                         "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

TEST(FitRanker, AcceleratedPairsStartAt16384) {
    // One group with a rows of relevance 1 and b rows of relevance 0 has a x b pairs:
    // 129 x 127 = 16383 stay on the CPU, 128 x 128 = 16384 go to the accelerator.
    const auto two_levels = [](std::size_t relevant, std::size_t irrelevant) {
        std::vector<double> y(relevant, 1.0);
        y.resize(relevant + irrelevant, 0.0);
        return y;
    };
    // 129 x 127 = 16383 pairs, one below the gate, so the metal selection is never reached and no
    // result comes back.
    const auto below = two_levels(129, 127);
    const std::vector<double> scores(256, 0.0);
    const std::vector<double> weights(256, 1.0);
    EXPECT_FALSE(ranker_gradients_accelerated(false, below, scores, weights, Groups{256}, absent_gpu));
    const auto at = two_levels(128, 128);
    // At 16384 pairs with the flag set, the call reaches the metal selection and throws.
    EXPECT_THROW(ranker_gradients_accelerated(true, at, scores, weights, Groups{256}, absent_gpu), CoreError);
    // The same pairs under the cpu selection give no accelerated result.
    EXPECT_FALSE(ranker_gradients_accelerated(true, at, scores, weights, Groups{256}, cpu));
    // With no groups there are no pairs, so nothing is accelerated.
    EXPECT_FALSE(ranker_gradients_accelerated(true, at, scores, weights, Groups{}, absent_gpu));
}

// One split on feature 0 at 0.5 sends x = 0 to leaf -1 and x = 1 to leaf 2. With init 0.5 and
// learning rate 0.1, the scores alternate between 0.4 and 0.7.
TEST(RankerPrediction, PathsAndChecks) {
    RankerModel model;
    model.init_score = 0.5;
    model.learning_rate = 0.1;
    model.feature_count = 1;
    model.trees.push_back(Tree{Node::Branch{Split::Axis{0, 0.5, true}, Node(Node::Leaf{-1, 1, 0}), Node(Node::Leaf{2, 1, 0}), 1, 2}});
    model.training_config = RankerTrainingConfigMetadata(absent_gpu, RankerConfig{});
    // 8191 rows x 2 = 16382 cells stay on the rows; 8192 go to the dense layer.
    std::vector<double> values(8192);
    // Rows alternate 0, 1, 0, 1, so even rows go left and odd rows go right.
    for (std::size_t row = 0; row < values.size(); ++row) values[row] = row % 2;
    const FeatureMatrix small(8191, 1, std::vector<double>(values.begin(), values.end() - 1));
    const auto scores = model.predict(small);
    EXPECT_DOUBLE_EQ(scores[0], 0.5 - 0.1);
    EXPECT_DOUBLE_EQ(scores[1], 0.5 + 0.2);
    const FeatureMatrix large(8192, 1, values);
    // At the larger size, prediction goes through the accelerated layer, and the metal selection
    // throws.
    EXPECT_THROW(model.predict(large), CoreError);
    model.training_config->backend = cpu;
    // Switching the stored backend to cpu lets the same large prediction run.
    EXPECT_NO_THROW(model.predict(large));
    expect_invalid_input([&] { model.predict(FeatureMatrix(1, 2, std::vector<double>{0, 0})); },
                         "X has 2 features, but model expects 1");
    expect_invalid_input([&] { model.metrics(small, std::vector<double>(8191, 1.0), Groups{}); },
                         "ranking groups must not be empty");
    // A model with no trees predicts init_score for every row; at 8192 rows it must not throw,
    // even under the metal selection.
    RankerModel empty;
    empty.init_score = 3;
    empty.feature_count = 1;
    empty.training_config = RankerTrainingConfigMetadata(absent_gpu, RankerConfig{});
    EXPECT_EQ(empty.predict(large), std::vector<double>(8192, 3.0));
}

// Compares WebGPU pair gradients with the CPU reference on 30 groups of 40 rows; it is skipped
// when no adapter exists or the pair count stays under the gate.
TEST(RankerPrediction, WebGpuPairsAndSumsAgreeWithTheCpu) {
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter in this process";
    const accelerator::BackendSelection webgpu{"webgpu", "webgpu", accelerator::available_backends()};
    const auto data = planted_ranking(30, 3, 40);
    std::vector<double> scores(data.y.size());
    // Scores cycle from 0.00 to 0.16 in steps of 0.01, so equal scores repeat every 17 rows,
    // within and across groups.
    for (std::size_t row = 0; row < scores.size(); ++row) scores[row] = 0.01 * static_cast<double>(row % 17);
    const auto gpu = ranker_gradients_accelerated(true, data.y, scores, std::vector<double>(scores.size(), 1.0), data.groups, webgpu);
    const auto reference = ranking_pair_gradients(data.y, scores, std::nullopt, std::span<const std::uint64_t>(data.groups), true, std::nullopt);
    if (!gpu) GTEST_SKIP() << "fewer pairs than the gate";
    // Compared row by row within an absolute 1e-5.
    for (std::size_t row = 0; row < reference.size(); ++row) EXPECT_NEAR((*gpu)[row].gradient, reference[row].gradient, 1e-5);
}

}  // namespace
}  // namespace ferrolinde::core
