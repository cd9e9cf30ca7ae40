/*
 * Tests fit_regressor and its helpers: automatic splitter choice by row count and loss, the
 * training history, model record fields, degenerate rounds, log and quantile losses, and whether
 * fits follow the target's units. The quantile route test replays the boosting loop outside
 * fit_regressor, round by round. It recomputes residuals, grows each round's tree through
 * fit_tree_with_leaf_values and requires it to equal the model's tree. Where the count-based route
 * serves the fit, it also walks that tree against the squared-error scans' tree and checks with
 * exact integer arithmetic that every difference is an exact tie. Further tests match a linear
 * leaf against an Eigen ridge solve, fix the order of validation messages and check graph leaf
 * smoothing.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <optional>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/booster/boosting_data.hpp"
#include "core/core_test_helpers.hpp"
#include "core/booster/fit.hpp"
#include "core/booster/residuals.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/builder/builder.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::planted_regression;

// Pins the backend to cpu, so every fit here runs on the CPU.
TrainingConfigMetadata resolved(BoosterConfig config) { return std::move(config).resolve_backend("cpu"); }

// 20 rounds of depth-3 trees with at least 5 rows per leaf; tests change single fields from here.
BoosterConfig small_config() {
    BoosterConfig config;
    config.n_estimators = 20;
    config.learning_rate = 0.3;
    config.max_depth = 3;
    config.min_samples_leaf = 5;
    return config;
}

// The automatic splitter switches from exact axis cuts to a 512-bin histogram at 2048 rows, while
// 2047 rows stay exact.
TEST(FitRegressor, AutoResolvesByRowCount) {
    struct Case {
        std::size_t rows;
        SplitterKind expected;
    };
    // The two sizes sit on either side of the threshold, so moving it by one row breaks a case.
    for (const Case& c : {Case{2047, SplitterKind::axis()}, Case{2048, SplitterKind::axis_histogram(512)}}) {
        auto data = planted_regression(c.rows, 3);
        BoosterConfig config;
        config.n_estimators = 1;
        const Model model = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
        ASSERT_TRUE(model.training_config.has_value());
        // The resolved splitters are stored in the model's training config.
        EXPECT_EQ(model.training_config->splitters, std::vector<SplitterKind>{c.expected}) << c.rows;
    }
}

TEST(FitRegressor, AutoResolutionRules) {
    BoosterConfig config;
    // A default config resolves to the histogram at 5000 rows.
    EXPECT_EQ(resolve_auto_splitters(config, 5000), std::vector<SplitterKind>{SplitterKind::axis_histogram(512)});
    config.splitters.clear();
    // An empty splitter list is resolved like the default.
    EXPECT_EQ(resolve_auto_splitters(config, 5000), std::vector<SplitterKind>{SplitterKind::axis_histogram(512)});
    config.splitters = {SplitterKind::periodic(7.0), SplitterKind::auto_()};
    config.loss = LossConfig::L1{};
    // Under L1 the auto entry becomes an exact axis cut even above the row threshold, and the
    // explicit periodic splitter keeps its place in the list.
    EXPECT_EQ(resolve_auto_splitters(config, 5000),
              (std::vector<SplitterKind>{SplitterKind::periodic(7.0), SplitterKind::axis()}));
    config.loss = LogL2LossConfig{1.0};
    config.fuzzy = true;
    // Index 1 is still the auto slot, and with log_l2 plus fuzzy routing it also resolves to an
    // exact axis cut.
    EXPECT_EQ(resolve_auto_splitters(config, 5000)[1], SplitterKind::axis());
}

TEST(FitRegressor, TrainingRmseFallsMonotonically) {
    const auto data = planted_regression(600, 11);
    // Covers a small, a large and a full learning rate; each must keep the training RMSE from
    // rising in any round.
    for (double learning_rate : {0.05, 0.5, 1.0}) {
        BoosterConfig config = small_config();
        config.learning_rate = learning_rate;
        const Model model = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
        ASSERT_EQ(model.trees.size(), 20u);
        ASSERT_EQ(model.training_history.size(), 20u);
        for (std::size_t index = 0; index < 20; ++index) {
            EXPECT_EQ(model.training_history[index].name, "train/rmse");
            EXPECT_EQ(model.training_history[index].iteration, index + 1);
            if (index > 0) {
                // The 1e-12 of slack allows for rounding when a round changes almost nothing.
                EXPECT_LE(model.training_history[index].value, model.training_history[index - 1].value + 1e-12)
                    << "learning rate " << learning_rate << " iteration " << index + 1;
            }
        }
        // The last metric is the RMSE of the model's own predictions.
        const auto predictions = model.predict(data.x);
        double sse = 0;
        for (std::size_t row = 0; row < data.y.size(); ++row) sse += std::pow(data.y[row] - predictions[row], 2);
        // The last history entry must equal sqrt(SSE / n) over all rows within 1e-9.
        EXPECT_NEAR(model.training_history.back().value, std::sqrt(sse / data.y.size()), 1e-9);
    }
}

// Checks the fixed fields that a fitted model carries.
TEST(FitRegressor, ModelRecordFields) {
    const auto data = planted_regression(200, 5);
    const Model model = fit_regressor(resolved(small_config()), data.x, data.y, std::nullopt);
    EXPECT_EQ(model.artifact_version, 1u);
    EXPECT_EQ(model.metadata, ModelMetadata::current());
    EXPECT_EQ(model.feature_count, 3u);
    EXPECT_EQ(model.feature_schema, data.x.schema_or_default());
    EXPECT_FALSE(model.target_name.has_value());
    EXPECT_EQ(model.learning_rate, 0.3);
    EXPECT_EQ(model.prediction_transform, PredictionTransform::Identity);
    double mean = 0;
    for (double v : data.y) mean += v;
    // Under the default squared-error loss, the starting prediction is the plain mean of y.
    EXPECT_NEAR(model.init_prediction, mean / data.y.size(), 1e-12);
    // resolved asked for cpu, and that selection is recorded.
    EXPECT_EQ(model.training_config->backend->selected, "cpu");
}

// Zero rounds, or depth 0 with constant leaves, add no trees and no history. The linear-leaf test
// below shows that depth 0 can still yield one linear leaf.
TEST(FitRegressor, NoRoundsPredictTheStart) {
    const auto data = planted_regression(100, 8);
    for (auto [estimators, depth] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {5, 0}}) {
        BoosterConfig config = small_config();
        config.n_estimators = estimators;
        config.max_depth = depth;
        const Model model = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
        EXPECT_TRUE(model.trees.empty());
        EXPECT_TRUE(model.training_history.empty());
        // Every prediction is the starting constant.
        EXPECT_EQ(model.predict(data.x), std::vector<double>(100, model.init_prediction));
    }
}

TEST(FitRegressor, ZeroLearningRateAndZeroWeights) {
    const auto data = planted_regression(100, 9);
    BoosterConfig config = small_config();
    config.learning_rate = 0.0;
    const Model still = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
    // With learning rate 0 the trees add nothing, so every round reports the same RMSE as the
    // first.
    for (const auto& metric : still.training_history) EXPECT_EQ(metric.value, still.training_history[0].value);
    // All-zero weights leave nothing to learn from (the fit used to record a perfect metric).
    const std::vector<double> zeros(100, 0.0);
    expect_invalid_input([&] { fit_regressor(resolved(small_config()), data.x, data.y, std::span<const double>(zeros)); },
                         "sample weights must not all be zero");
}

TEST(FitRegressor, LogL2FitsTheLogTarget) {
    auto data = planted_regression(300, 12);
    // exp(y / 4) keeps every target positive, so log(y + offset) is defined.
    for (double& value : data.y) value = std::exp(value / 4.0);
    BoosterConfig config = small_config();
    // An offset just above 1 is accepted here, whereas the validation test below refuses 1.5.
    config.loss = LogL2LossConfig{1.0 + 1e-13};
    const Model model = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
    EXPECT_EQ(model.prediction_transform, PredictionTransform::Expm1);
    double mean_log = 0;
    for (double value : data.y) mean_log += std::log(value + 1.0 + 1e-13);
    // The start is the mean of log(y + offset), in the log space that the expm1 transform maps
    // back from.
    EXPECT_NEAR(model.init_prediction, mean_log / 300, 1e-12);
}

TEST(FitRegressor, QuantileMemberCoverageIsCloseToAlpha) {
    // Heteroscedastic noise around a step; the member should leave about alpha of the rows below.
    testing::SplitMix rng(21);
    const std::size_t rows = 600;
    std::vector<double> values(rows);
    std::vector<double> y(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        values[row] = rng.uniform();
        // The noise standard deviation grows from 0.5 at x = 0 to 1.5 at x = 1, and the mean jumps
        // by 2 at x = 0.5.
        y[row] = (values[row] > 0.5 ? 2.0 : 0.0) + (0.5 + values[row]) * rng.normal();
    }
    const FeatureMatrix x(rows, 1, values);
    BoosterConfig base;
    base.n_estimators = 80;
    base.learning_rate = 0.05;
    base.max_depth = 3;
    for (double alpha : {0.1, 0.5, 0.9}) {
        // The backend is given by name, and each alpha builds its own model.
        const Model model = fit_quantile_member(base, alpha, "cpu", x, y, std::nullopt);
        const auto predictions = model.predict(x);
        std::size_t below = 0;
        // Counts the rows whose target lies at or below the prediction.
        for (std::size_t row = 0; row < rows; ++row) below += y[row] <= predictions[row];
        // Each leaf is the alpha-quantile of its rows' residuals, so every round moves the rows a
        // learning-rate step toward their conditional alpha-quantile; after 80 small steps the
        // coverage of the training rows sits within a few points of alpha.
        EXPECT_NEAR(static_cast<double>(below) / rows, alpha, 0.03) << alpha;
        // Records the coverage in the test output.
        RecordProperty("coverage_" + std::to_string(alpha), std::to_string(static_cast<double>(below) / rows));
    }
}

// Training loss of predictions against the targets under the loss being fitted.
double training_loss(const LossConfig& loss, std::span<const double> y, std::span<const double> predictions) {
    double total = 0.0;
    for (std::size_t row = 0; row < y.size(); ++row) {
        const double residual = y[row] - predictions[row];
        if (const auto* quantile = loss.get_if<QuantileLossConfig>()) {
            // Pinball loss: for alpha 0.9 a residual of 2 costs 1.8, and a residual of -2 costs
            // (0.9 - 1) * -2 = 0.2.
            total += residual >= 0.0 ? quantile->alpha * residual : (quantile->alpha - 1.0) * residual;
        } else if (loss.is<LossConfig::L1>()) {
            total += std::fabs(residual);
        } else {
            // Every other loss, L2 included, is scored by squared error.
            total += residual * residual;
        }
    }
    // Mean over rows.
    return total / static_cast<double>(y.size());
}

// One loss, a factor applied to the targets, and one splitter.
struct ScaleCase {
    LossConfig loss;
    double scale;
    SplitterKind splitter;
};

// Parameterised over scale_cases.
class FitScale : public ::testing::TestWithParam<ScaleCase> {};

// A model fitted on c * y, divided by c, fits y as well as the model fitted on y: the trees must
// follow the target's units. (Exactly tied cuts may be chosen differently at another scale, so the
// losses are compared, not the predictions.)
TEST_P(FitScale, ModelOfScaledTargetsFitsAsWell) {
    const ScaleCase& c = GetParam();
    const auto data = planted_regression(600, 31, 0.5);
    BoosterConfig config = small_config();
    config.learning_rate = 0.1;
    config.min_samples_leaf = 10;
    config.loss = c.loss;
    config.splitters = {c.splitter};
    std::vector<double> scaled(data.y);
    for (double& value : scaled) value *= c.scale;
    const Model plain = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
    // Same data and config as plain; only the targets are multiplied by the scale.
    const Model model = fit_regressor(resolved(config), data.x, scaled, std::nullopt);
    std::vector<double> predictions = model.predict(data.x);
    // Divides back into y's units before scoring.
    for (double& value : predictions) value /= c.scale;
    const double expected = training_loss(c.loss, data.y, plain.predict(data.x));
    const std::vector<double> start(data.y.size(), plain.init_prediction);
    // The model must have learned: well below the loss of the starting constant.
    EXPECT_LT(expected, 0.7 * training_loss(c.loss, data.y, start));
    // The scaled model's loss must be within 2% of the plain model's.
    EXPECT_NEAR(training_loss(c.loss, data.y, predictions) / expected, 1.0, 0.02);
}

// 5 losses, 3 scales and 2 splitters give 30 cases.
std::vector<ScaleCase> scale_cases() {
    std::vector<ScaleCase> cases;
    for (const LossConfig& loss : {LossConfig(QuantileLossConfig{0.1}), LossConfig(QuantileLossConfig{0.5}),
                                   LossConfig(QuantileLossConfig{0.9}), LossConfig(LossConfig::L1{}),
                                   LossConfig(LossConfig::L2{})}) {
        for (double scale : {1e-3, 1.0, 1e3}) {
            for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(64)}) {
                cases.push_back({loss, scale, splitter});
            }
        }
    }
    return cases;
}

// Builds the gtest name. For example, quantile alpha 0.9 at scale 1e3 with a histogram gives
// quantile9_kilo_histogram, and lround(0.1 * 10) = 1 names alpha 0.1 quantile1.
std::string scale_case_name(const ::testing::TestParamInfo<ScaleCase>& info) {
    const ScaleCase& c = info.param;
    std::string loss = c.loss.is<LossConfig::L1>() ? "l1" : c.loss.is<LossConfig::L2>() ? "l2" : "quantile";
    if (const auto* quantile = c.loss.get_if<QuantileLossConfig>()) {
        loss += std::to_string(static_cast<int>(std::lround(quantile->alpha * 10)));
    }
    const std::string scale = c.scale < 1.0 ? "milli" : c.scale > 1.0 ? "kilo" : "unit";
    return loss + "_" + scale + (c.splitter.is(SplitterKind::Tag::Axis) ? "_exact" : "_histogram");
}

INSTANTIATE_TEST_SUITE_P(LossesAndScales, FitScale, ::testing::ValuesIn(scale_cases()), scale_case_name);

TEST(FitRegressor, QuantileLeavesAreResidualQuantilesWithinMonotoneBounds) {
    // y rises with x0 in units of a thousand, with noise that widens along x0: the 0.9 model must
    // rise in x0 (the bounds are compared with the residual-quantile leaves, in the target's
    // units) and still learn most of the signal.
    testing::SplitMix rng(8);
    const std::size_t rows = 400;
    std::vector<double> values(rows * 2);
    std::vector<double> y(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        values[row * 2] = rng.uniform();
        values[row * 2 + 1] = rng.uniform();
        // x1 above 0.5 adds a step of 500, and the noise scale grows from 100 to 200 along x0.
        y[row] = 1000.0 * (values[row * 2] + (values[row * 2 + 1] > 0.5 ? 0.5 : 0.0)) +
                 100.0 * (1.0 + values[row * 2]) * rng.normal();
    }
    const FeatureMatrix x(rows, 2, values);
    BoosterConfig config = small_config();
    config.loss = QuantileLossConfig{0.9};
    // Forces predictions to be non-decreasing in x0, while x1 is free.
    config.monotonic_constraints = {1, 0};
    const Model model = fit_regressor(resolved(config), x, y, std::nullopt);
    // One value on each side of the x1 step, so both levels of the second feature are swept.
    for (double other : {0.25, 0.75}) {
        double previous = -std::numeric_limits<double>::infinity();
        for (double x0 = 0.0; x0 <= 1.0; x0 += 0.01) {
            const std::vector<double> row{x0, other};
            const double value = model.predict(FeatureMatrix(1, 2, row))[0];
            // Each prediction may fall below the previous one by at most 1e-9.
            EXPECT_GE(value, previous - 1e-9) << x0;
            previous = value;
        }
    }
    const std::vector<double> start(rows, model.init_prediction);
    // The fit must still cut the pinball loss of the starting constant by more than half.
    EXPECT_LT(training_loss(config.loss, y, model.predict(x)), 0.5 * training_loss(config.loss, y, start));
}

// Quantile fits with unit weights grow their trees by the robust scan's two-valued mode, which
// scores the gradient's squared error from two counts; the others keep the squared-error scans.
// Both must choose the same splits except among exactly tied cuts (whose floating-point gains the
// running sums of the squared-error scan order by rounding alone).
enum class QuantileRoute { Counts, SquaredError };

// A tree of one boosting round under the given route, as fit_regressor grows it.
TreeWithLeafValues quantile_round_tree(const BoosterConfig& config, QuantileRoute route, const FeatureMatrix& x,
                                       std::span<const double> gradient, std::span<const double> weights,
                                       const QuantileLeaves& leaves) {
    // Copies the config and resolves the splitters for the row count before growing.
    BoosterConfig growth = config;
    growth.splitters = resolve_auto_splitters(config, x.rows());
    // The squared-error route swaps the loss to L2 so the tree is grown by the squared-error
    // scans; the quantile leaves are passed on in both routes.
    if (route == QuantileRoute::SquaredError) growth.loss = LossConfig::L2{};
    // The caches depend only on x and the resolved splitters.
    const SplitCaches caches = prepare_split_caches(x, growth.splitters);
    return fit_tree_with_leaf_values(growth, x, gradient, weights, caches, &leaves);
}

// The gradient's squared error over a node's rows, without rounding: the numerator and
// denominator of sum over sides of k (n - k) / n, k the side's rows at the lower gradient value.
struct ExactSse {
    // Both fields are integers, so two results compare exactly by cross-multiplication.
    __int128 numerator = 0;
    __int128 denominator = 1;
};

// Treats the gradient as two-valued: a row counts as lower when it equals the smallest gradient of
// all rows, not only of the given rows.
ExactSse exact_split_sse(const FeatureMatrix& x, std::span<const double> gradient, const std::vector<RowIndex>& rows,
                         const Split::Axis& split) {
    const double lower = *std::min_element(gradient.begin(), gradient.end());
    std::array<__int128, 2> counts = {0, 0};
    std::array<__int128, 2> at_lower = {0, 0};
    for (const RowIndex row : rows) {
        // Same routing rule as the tree: a value at the threshold goes left.
        const std::size_t side = x.value(row, split.feature) <= split.threshold ? 0 : 1;
        ++counts[side];
        at_lower[side] += gradient[row] == lower ? 1 : 0;
    }
    const auto part = [&](std::size_t side) { return at_lower[side] * (counts[side] - at_lower[side]); };
    // The sum of k(n - k) / n over the two sides, put over the common denominator n0 * n1. For
    // example, a left side of 4 rows with 1 lower and a right side of 2 rows, both lower, give
    // parts 3 and 0. The numerator is 3 * 2 + 0 * 4 = 6 and the denominator 8, that is 3/4 + 0.
    return {part(0) * counts[1] + part(1) * counts[0], counts[0] * counts[1]};
}

// Tallies from the walk; the test requires ties to be rare.
struct RouteComparison {
    // Nodes where both trees agree, as equal leaves or equal splits; tied_nodes counts the nodes
    // where they differ.
    std::size_t same_nodes = 0;
    std::size_t tied_nodes = 0;
};

// Walks two trees grown on the same rows. Equal splits must have equal gains up to the squared-error
// scan's rounding; different splits must be exactly tied in the gradient's squared error (the
// subtrees below are not compared), and a leaf against a branch may differ only where the branch
// gains nothing.
void compare_routes(const Node& counts, const Node& squared, const FeatureMatrix& x, std::span<const double> gradient,
                    const std::vector<RowIndex>& rows, RouteComparison& comparison, const std::string& at) {
    const auto* branch = counts.get_if<Node::Branch>();
    const auto* other = squared.get_if<Node::Branch>();
    // Both nodes are leaves: the values must match exactly and the stored losses to a relative
    // 1e-12.
    if (branch == nullptr && other == nullptr) {
        const auto& leaf = *counts.get_if<Node::Leaf>();
        const auto& other_leaf = *squared.get_if<Node::Leaf>();
        EXPECT_EQ(leaf.value, other_leaf.value) << at;
        // Summed over the leaf's rows in their row-list order, which follows the scan that parted them.
        EXPECT_NEAR(leaf.training_loss, other_leaf.training_loss, 1e-12 * std::fabs(other_leaf.training_loss)) << at;
        ++comparison.same_nodes;
        return;
    }
    // One tree stopped where the other split; the split's exact squared error must be zero.
    if (branch == nullptr || other == nullptr) {
        // Takes the split from whichever node is the branch; both routes grow axis splits here.
        const auto& split = *(branch != nullptr ? branch : other)->split.get_if<Split::Axis>();
        EXPECT_EQ(exact_split_sse(x, gradient, rows, split).numerator, 0) << at << ": a leaf against a gaining split";
        ++comparison.tied_nodes;
        return;
    }
    const auto& split = *branch->split.get_if<Split::Axis>();
    const auto& other_split = *other->split.get_if<Split::Axis>();
    if (split.feature != other_split.feature || split.threshold != other_split.threshold) {
        const ExactSse mine = exact_split_sse(x, gradient, rows, split);
        const ExactSse theirs = exact_split_sse(x, gradient, rows, other_split);
        // Cross-multiplied so that equal fractions compare as equal integers.
        EXPECT_TRUE(mine.numerator * theirs.denominator == theirs.numerator * mine.denominator)
            << at << ": feature " << split.feature << " at " << split.threshold << " (gain " << branch->gain
            << ") against feature " << other_split.feature << " at " << other_split.threshold << " (gain "
            << other->gain << ")";
        ++comparison.tied_nodes;
        return;
    }
    // Same split: the gains must agree to a relative 1e-9, with an absolute floor of 1e-9, and the
    // weight sums must agree exactly.
    EXPECT_NEAR(branch->gain, other->gain, 1e-9 * std::max(1.0, std::fabs(other->gain))) << at;
    EXPECT_EQ(branch->sample_weight_sum, other->sample_weight_sum) << at;
    ++comparison.same_nodes;
    std::vector<RowIndex> left;
    std::vector<RowIndex> right;
    // Splits the rows as the branch routes them, so each child is checked against exactly its own
    // rows.
    for (const RowIndex row : rows) (x.value(row, split.feature) <= split.threshold ? left : right).push_back(row);
    // The walk recurses only below matching splits; a differing node is counted once, and its
    // subtrees are not walked.
    compare_routes(*branch->left, *other->left, x, gradient, left, comparison, at + ".left");
    compare_routes(*branch->right, *other->right, x, gradient, right, comparison, at + ".right");
}

// One fit of the quantile route test: alpha, seed, the route the fit should take and a change to
// the base config.
struct RouteCase {
    std::string name;
    double alpha;
    std::uint64_t seed;
    // The counts route serves the fit; otherwise fit_regressor must keep the squared-error scans.
    bool counts_route;
    std::function<void(BoosterConfig&)> adjust;
    // When set, rows get weights 1, 2 and 3 in turn, and those cases expect the squared-error
    // route.
    bool weighted = false;
};

// Prints a case by its name in gtest messages.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

// Per alpha: three plain seeds, plus min_gain and interaction constraints, on the counts route;
// then monotone, weighted and histogram cases on the squared-error route. That is 8 cases per
// alpha and 24 in all.
std::vector<RouteCase> route_cases() {
    std::vector<RouteCase> cases;
    for (const double alpha : {0.1, 0.5, 0.9}) {
        const std::string level = std::to_string(static_cast<int>(std::lround(alpha * 10)));
        for (const std::uint64_t seed : {3u, 17u, 29u}) {
            // Names look like plain9_seed17.
            cases.push_back({"plain" + level + "_seed" + std::to_string(seed), alpha, seed, true, [](BoosterConfig&) {}});
        }
        // Nodes stop where the best gain falls below min_gain.
        cases.push_back({"min_gain" + level, alpha, 5, true, [](BoosterConfig& config) { config.min_gain = 2.0; }});
        cases.push_back({"interactions" + level, alpha, 7, true,
                         [](BoosterConfig& config) { config.interaction_constraints = {{0, 2}, {1, 3}}; }});
        cases.push_back({"monotone" + level, alpha, 11, false,
                         [](BoosterConfig& config) { config.monotonic_constraints = {1, 0, -1, 0}; }});
        cases.push_back({"weighted" + level, alpha, 13, false, [](BoosterConfig&) {}, true});
        cases.push_back({"histogram" + level, alpha, 19, false,
                         [](BoosterConfig& config) { config.splitters = {SplitterKind::axis_histogram(64)}; }});
    }
    return cases;
}

// Parameterised over route_cases.
class QuantileRoutes : public ::testing::TestWithParam<RouteCase> {};

// fit_regressor's model must be the boosting loop of its route to the bit, and, where the counts
// route serves it, every round's tree must be the squared-error scans' tree on the same residuals
// except among exactly tied cuts.
TEST_P(QuantileRoutes, CountsChooseWhatTheSquaredErrorScanChooses) {
    const RouteCase& c = GetParam();
    testing::SplitMix rng(c.seed);
    const std::size_t rows = 1200;
    std::vector<double> values(rows * 4);
    std::vector<double> y(rows);
    // All ones unless the case is weighted; the replay uses this vector either way.
    std::vector<double> weights(rows, 1.0);
    for (std::size_t row = 0; row < rows; ++row) {
        double* v = &values[row * 4];
        // Two continuous features, one on a grid of 0.25 and one of four levels: equal values.
        v[0] = rng.uniform();
        v[1] = rng.uniform();
        v[2] = std::round(4.0 * rng.uniform()) / 4.0;
        v[3] = std::floor(4.0 * rng.uniform());
        // The noise scale grows with x1, from 1 to 3.
        y[row] = 10.0 * v[0] + 5.0 * (v[1] > 0.4 ? 1.0 : 0.0) - 3.0 * v[2] + (1.0 + 2.0 * v[1]) * rng.normal();
        if (c.weighted) weights[row] = 1.0 + static_cast<double>(row % 3);
    }
    const FeatureMatrix x(rows, 4, values);
    BoosterConfig config;
    config.n_estimators = 25;
    config.learning_rate = 0.1;
    config.max_depth = 4;
    config.min_samples_leaf = 15;
    config.loss = QuantileLossConfig{c.alpha};
    c.adjust(config);

    // Unweighted cases pass no weights at all, while the replay below uses the all-ones vector.
    const std::optional<std::span<const double>> sample_weight =
        c.weighted ? std::optional<std::span<const double>>(weights) : std::nullopt;
    const Model model = fit_regressor(resolved(config), x, y, sample_weight);
    // Every configuration here yields one tree per round.
    ASSERT_EQ(model.trees.size(), config.n_estimators);

    const QuantileRoute fitted_route = c.counts_route ? QuantileRoute::Counts : QuantileRoute::SquaredError;
    // The replay starts at the loss's own initial prediction over the same weights.
    std::vector<double> raw(rows, config.loss.initial_prediction(y, weights));
    std::vector<double> gradient(rows);
    std::vector<double> differences(rows);
    std::vector<RowIndex> all_rows(rows);
    std::iota(all_rows.begin(), all_rows.end(), RowIndex{0});
    RouteComparison comparison;
    // 25 rounds, replayed on the test's own copy of the predictions.
    for (std::size_t round = 0; round < config.n_estimators; ++round) {
        // Residuals are recomputed from the current raw predictions each round.
        compute_residuals(config.loss, y, raw, gradient);
        // The L1 residuals go to QuantileLeaves as the differences whose alpha-quantile sets each
        // leaf.
        compute_residuals(LossConfig::L1{}, y, raw, differences);
        const QuantileLeaves leaves{differences, c.alpha};
        // Grown on the route the fit is expected to take.
        const TreeWithLeafValues tree = quantile_round_tree(config, fitted_route, x, gradient, weights, leaves);
        // The tree's structure and values must equal the model's tree for that round.
        ASSERT_TRUE(tree.tree == model.trees[round]) << "round " << round;
        if (c.counts_route) {
            // The other route on the same residuals and leaves, used only for comparison.
            const TreeWithLeafValues squared =
                quantile_round_tree(config, QuantileRoute::SquaredError, x, gradient, weights, leaves);
            compare_routes(tree.tree.root, squared.tree.root, x, gradient, all_rows, comparison,
                           "round " + std::to_string(round));
        }
        // Updated only after both trees are compared, since the next round's residuals come from
        // these predictions.
        add_scaled_predictions(raw, tree.leaf_values, config.learning_rate);
    }
    const std::vector<double> predictions = model.predict(x);
    // The model sums its trees in another order than the fit's running predictions.
    for (std::size_t row = 0; row < rows; ++row) {
        ASSERT_NEAR(predictions[row], raw[row], 1e-12 * std::max(1.0, std::fabs(raw[row]))) << row;
    }
    if (c.counts_route) {
        // Ties decide only a small share of the nodes; the rest are compared in full.
        EXPECT_GT(comparison.same_nodes, 20 * comparison.tied_nodes + 50);
        RecordProperty("tied_nodes", std::to_string(comparison.tied_nodes));
        RecordProperty("same_nodes", std::to_string(comparison.same_nodes));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantileRoutes, ::testing::ValuesIn(route_cases()),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(FitRegressor, QuantileMemberName) {
    const auto data = planted_regression(50, 2);
    BoosterConfig base;
    base.n_estimators = 1;
    struct Case {
        double alpha;
        const char* name;
    };
    // The alpha is written with three decimals, so 0.1234 shows as 0.123; a backend of nullopt is
    // accepted.
    for (const Case& c : {Case{0.25, "quantile_0.250"}, Case{0.1234, "quantile_0.123"}, Case{0.5, "quantile_0.500"}}) {
        EXPECT_EQ(fit_quantile_member(base, c.alpha, std::nullopt, data.x, data.y, std::nullopt).target_name, c.name);
    }
    // Alpha 1 lies outside (0, 1), and an unknown backend name is refused with the list of
    // accepted names.
    expect_invalid_input([&] { fit_quantile_member(base, 1.0, "cpu", data.x, data.y, std::nullopt); },
                         "quantile alpha must be finite and in (0, 1)");
    expect_invalid_input([&] { fit_quantile_member(base, 0.5, "bogus", data.x, data.y, std::nullopt); },
                         "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

TEST(FitRegressor, DirectHorizonModelCountsTrainingRows) {
    const auto data = planted_regression(40, 4);
    BoosterConfig config;
    config.n_estimators = 2;
    // The rows come from a factory, and the result counts the 40 rows it returned.
    const auto fitted = fit_direct_horizon_model([&] { return DirectTrainingRows{data.x, data.y}; }, config, "cpu");
    EXPECT_EQ(fitted.training_rows, 40u);
    EXPECT_EQ(fitted.model.trees.size(), 2u);
}

TEST(FitRegressor, LinearLeafMatchesRidgeWithUnpenalisedIntercept) {
    // One round, depth 0, learning rate 1: the model is init + one linear leaf fitted to y - init.
    testing::SplitMix rng(33);
    const std::size_t rows = 80;
    std::vector<double> values(rows * 2);
    std::vector<double> y(rows);
    std::vector<double> w(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        values[2 * row] = rng.uniform() * 4 - 2;
        values[2 * row + 1] = rng.uniform();
        y[row] = 1.5 + 2.0 * values[2 * row] - 3.0 * values[2 * row + 1] + 0.2 * rng.normal();
        w[row] = 0.5 + rng.uniform();
    }
    const FeatureMatrix x(rows, 2, values);
    BoosterConfig config;
    config.n_estimators = 1;
    config.learning_rate = 1.0;
    // Depth 0 makes the root the only leaf, so it sees all rows.
    config.max_depth = 0;
    config.leaf_predictor = LeafPredictorKind::Linear;
    config.linear_lambda_l2 = 2.5;
    const Model model = fit_regressor(resolved(config), x, y, std::span<const double>(w));
    ASSERT_EQ(model.trees.size(), 1u);
    const auto* leaf = model.trees[0].root.get_if<Node::LinearLeaf>();
    ASSERT_NE(leaf, nullptr);

    // The design matrix has a leading column of ones for the intercept.
    Eigen::MatrixXd z(rows, 3);
    Eigen::VectorXd r(rows);
    Eigen::VectorXd weights(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        z(row, 0) = 1.0;
        z(row, 1) = values[2 * row];
        z(row, 2) = values[2 * row + 1];
        // The leaf fits what remains after the start, that is y minus init_prediction.
        r(row) = y[row] - model.init_prediction;
        weights(row) = w[row];
    }
    Eigen::MatrixXd penalty = Eigen::MatrixXd::Identity(3, 3) * 2.5;
    // The penalty of 2.5 applies to both coefficients but not to the intercept.
    penalty(0, 0) = 0.0;
    const Eigen::MatrixXd normal = z.transpose() * weights.asDiagonal() * z + penalty;
    // Solves (Z' W Z + P) beta = Z' W r with an LDLT factorization.
    const Eigen::VectorXd beta = normal.ldlt().solve(z.transpose() * weights.asDiagonal() * r);
    EXPECT_NEAR(leaf->model.intercept, beta(0), 1e-9);
    ASSERT_EQ(leaf->model.coefficients.size(), 2u);
    EXPECT_NEAR(leaf->model.coefficients[0], beta(1), 1e-9);
    EXPECT_NEAR(leaf->model.coefficients[1], beta(2), 1e-9);
    // Both features enter the leaf model, in column order.
    EXPECT_EQ(leaf->model.features, (std::vector<std::uint64_t>{0, 1}));
}

struct ValidationCase {
    const char* name;
    std::function<void(BoosterConfig&, std::vector<double>& y, std::optional<std::vector<double>>& w)> change;
    const char* message;
};

// An indptr of n + 1 zeros gives a graph of n nodes with no edges.
std::vector<std::uint64_t> edge_free(std::size_t n) { return std::vector<std::uint64_t>(n + 1, 0); }

TEST(FitRegressor, ValidationMessagesInOrder) {
    const auto data = planted_regression(10, 1);  // three dense columns
    const auto linear = [](BoosterConfig& c) { c.leaf_predictor = LeafPredictorKind::Linear; };
    const CsrGraph graph9 = CsrGraph::create(9, edge_free(9), {}, {});
    const CsrGraph graph10 = CsrGraph::create(10, edge_free(10), {}, {});
    // Each case changes one thing on ten valid rows and names the first check that must fail. -0.0
    // fails the Huber delta check before the linear-leaf check, while 1e-310 is positive and
    // reaches it. {3, 1} fails on the out-of-range 3 before sortedness. The log cases set every
    // target to 5, so only the offset or the leaf kind can fail. A target of -1 is not greater
    // than -1.0.
    const std::vector<ValidationCase> cases{
        {"lr", [](auto& c, auto&, auto&) { c.learning_rate = NAN; }, "learning_rate must be finite"},
        {"rows", [](auto&, auto& y, auto&) { y.pop_back(); }, "X row count must match y length"},
        {"target", [](auto&, auto& y, auto&) { y[3] = INFINITY; }, "targets must be finite"},
        {"log target", [](auto& c, auto& y, auto&) { c.loss = LogL2LossConfig{1.0}; y[0] = -1.0; },
         "log_l2 targets must be greater than -offset"},
        {"weight length", [](auto&, auto&, auto& w) { w = std::vector<double>(9, 1.0); }, "sample_weight length must match y"},
        {"weight value", [](auto&, auto&, auto& w) { w = std::vector<double>(10, 1.0); (*w)[2] = -1; },
         "sample weights must be finite and non-negative"},
        {"l1", [&](auto& c, auto&, auto&) { c.loss = LossConfig::L1{}; linear(c); }, "l1 loss currently requires constant leaves"},
        {"huber delta", [&](auto& c, auto&, auto&) { c.loss = HuberLossConfig{-0.0}; linear(c); }, "huber delta must be positive and finite"},
        {"huber nan", [](auto& c, auto&, auto&) { c.loss = HuberLossConfig{NAN}; }, "huber delta must be positive and finite"},
        {"huber linear", [&](auto& c, auto&, auto&) { c.loss = HuberLossConfig{1e-310}; linear(c); }, "huber loss currently requires constant leaves"},
        {"log offset", [](auto& c, auto& y, auto&) { c.loss = LogL2LossConfig{1.5}; for (auto& v : y) v = 5; },
         "log_l2 currently supports offset=1.0"},
        {"log linear", [&](auto& c, auto& y, auto&) { c.loss = LogL2LossConfig{1.0}; for (auto& v : y) v = 5; linear(c); },
         "log_l2 loss currently requires constant leaves"},
        {"alpha", [](auto& c, auto&, auto&) { c.loss = QuantileLossConfig{0.0}; }, "quantile alpha must be finite and in (0, 1)"},
        {"alpha linear", [&](auto& c, auto&, auto&) { c.loss = QuantileLossConfig{0.3}; linear(c); }, "quantile loss currently requires constant leaves"},
        {"monotone length", [](auto& c, auto&, auto&) { c.monotonic_constraints = {1, 0, 0, 1}; },
         "monotonic_constraints has length 4, but X has 3 features"},
        {"monotone value", [](auto& c, auto&, auto&) { c.monotonic_constraints = {1, 2, 0}; }, "monotonic_constraints values must be -1, 0, or 1"},
        {"monotone linear", [&](auto& c, auto&, auto&) { c.monotonic_constraints = {1, 0, -1}; linear(c); },
         "monotonic constraints currently require constant leaves"},
        {"monotone fuzzy", [](auto& c, auto&, auto&) { c.monotonic_constraints = {1, 0, -1}; c.fuzzy = true; },
         "monotonic constraints currently require hard routing"},
        {"monotone splitter", [](auto& c, auto&, auto&) { c.monotonic_constraints = {1, 0, -1}; c.splitters = {SplitterKind::axis(), SplitterKind::diagonal_2d()}; },
         "monotonic constraints currently support only axis splitters"},
        {"empty group", [](auto& c, auto&, auto&) { c.interaction_constraints = {{0, 1}, {}}; }, "interaction constraint groups must not be empty"},
        {"group range", [](auto& c, auto&, auto&) { c.interaction_constraints = {{2, 1, 3}}; }, "interaction constraint feature index out of range"},
        {"group order", [](auto& c, auto&, auto&) { c.interaction_constraints = {{3, 1}}; }, "interaction constraint feature index out of range"},
        {"group duplicate", [](auto& c, auto&, auto&) { c.interaction_constraints = {{2, 2}}; }, "interaction constraint groups must be sorted and deduplicated"},
        {"group descending", [](auto& c, auto&, auto&) { c.interaction_constraints = {{2, 1}}; }, "interaction constraint groups must be sorted and deduplicated"},
        {"split graph", [&](auto& c, auto&, auto&) { c.graph_split_regularization = GraphSplitRegularization{graph9, 1.0}; },
         "graph split regularization node_count 9 must match training row count 10"},
        {"split lambda", [&](auto& c, auto&, auto&) { c.graph_split_regularization = GraphSplitRegularization{graph10, -1.0}; },
         "graph split regularization lambda must be finite and non-negative"},
        {"smooth graph", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph9, 1.0, 1}; },
         "graph leaf smoothing node_count 9 must match training row count 10"},
        {"smooth lambda", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph10, NAN, 1}; },
         "graph leaf smoothing lambda must be finite and non-negative"},
        {"smooth linear", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph10, 1.0, 1}; linear(c); },
         "graph_leaf_smoothing requires constant leaves"},
        {"smooth fuzzy", [&](auto& c, auto&, auto&) { c.graph_leaf_smoothing = GraphLeafSmoothing{graph10, 1.0, 1}; c.fuzzy = true; },
         "graph_leaf_smoothing requires hard routing"},
    };
    // Each case gets a fresh config and targets, and weights are passed only when the case sets
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoosterConfig config = small_config();
        std::vector<double> y = data.y;
        std::optional<std::vector<double>> w;
        c.change(config, y, w);
        std::optional<std::span<const double>> weights;
        if (w) weights = std::span<const double>(*w);
        // Metadata is built directly, so the changed config goes straight to fit_regressor.
        TrainingConfigMetadata meta(accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, config);
        expect_invalid_input([&] { fit_regressor(meta, data.x, y, weights); }, c.message);
    }
}

TEST(FitRegressor, MalformedGraphsFromFilesAreRefusedNotRead) {
    // A graph record read back from a file is unchecked; the fit validates its layout once.
    const auto data = planted_regression(4, 1);
    CsrGraph broken;
    broken.node_count = 4;
    // indptr declares one edge, to node 9, but weights is empty; the refusal names the length
    // mismatch.
    broken.indptr = {0, 1, 1, 1, 1};
    broken.indices = {9};
    broken.weights = {};
    BoosterConfig config = small_config();
    config.graph_leaf_smoothing = GraphLeafSmoothing{broken, 1.0, 1};
    expect_invalid_input([&] { fit_regressor(resolved(config), data.x, data.y, std::nullopt); },
                         "CSR indices and weights must have the same length");
    // Removed, so the second fit tests split regularization alone with the same broken graph.
    config.graph_leaf_smoothing.reset();
    config.graph_split_regularization = GraphSplitRegularization{broken, 1.0};
    expect_invalid_input([&] { fit_regressor(resolved(config), data.x, data.y, std::nullopt); },
                         "CSR indices and weights must have the same length");
}

TEST(FitRegressor, MonotoneListCountsDenseColumnsOnly) {
    auto data = planted_regression(10, 1);
    // Adds one sparse-set column, with an empty set for each of the ten rows, after the three
    // dense columns.
    FeatureMatrix with_sparse = FeatureMatrix(data.x).with_sparse_sets({SparseSetColumn(std::vector<std::vector<std::uint64_t>>(10))});
    BoosterConfig config = small_config();
    config.monotonic_constraints = {1, 0, 0, 1};
    // The sparse column does not count toward the monotone list, so four entries are still too
    // many.
    expect_invalid_input([&] { fit_regressor(resolved(config), with_sparse, data.y, std::nullopt); },
                         "monotonic_constraints has length 4, but X has 3 features");
    config.monotonic_constraints.clear();
    config.interaction_constraints = {{0, 3}};
    // Interaction constraints do reach the sparse column, so index 3 is accepted.
    EXPECT_NO_THROW(fit_regressor(resolved(config), with_sparse, data.y, std::nullopt));
}

// Graph leaf smoothing over a chain of rows must narrow the first tree's leaf values compared with
// an unsmoothed fit.
TEST(FitRegressor, GraphLeafSmoothingPullsNeighbouringLeavesTogether) {
    const auto data = planted_regression(120, 17);
    std::vector<CsrGraph::Edge> edges;
    // A chain in which each row is linked to the next in both directions with weight 1.
    for (std::uint64_t row = 0; row + 1 < 120; ++row) {
        edges.push_back({row, row + 1, 1.0});
        edges.push_back({row + 1, row, 1.0});
    }
    BoosterConfig config = small_config();
    config.n_estimators = 5;
    // Baseline with the same config and no smoothing.
    const Model plain = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
    // 50 iterations, as the stored config confirms below.
    config.graph_leaf_smoothing = GraphLeafSmoothing::create(CsrGraph::from_edges(120, edges), 50, 5.0);
    const Model smoothed = fit_regressor(resolved(config), data.x, data.y, std::nullopt);
    ASSERT_EQ(smoothed.trees.size(), 5u);
    // The first tree has the same shape; smoothing shrinks the spread of its leaf values.
    const auto spread = [](const Tree& tree) {
        std::vector<double> values;
        std::function<void(const Node&)> walk = [&](const Node& node) {
            if (const auto* branch = node.get_if<Node::Branch>()) {
                walk(*branch->left);
                walk(*branch->right);
            } else if (const auto* leaf = node.get_if<Node::Leaf>()) {
                values.push_back(leaf->value);
            }
        };
        walk(tree.root);
        // Range of the constant leaf values; this expects the tree to have at least one constant
        // leaf.
        return *std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end());
    };
    EXPECT_LT(spread(smoothed.trees[0]), spread(plain.trees[0]));
    // The smoothing settings are kept in the model's training config.
    EXPECT_EQ(smoothed.training_config->graph_leaf_smoothing->iterations, 50u);
}

}  // namespace
}  // namespace ferrolinde::core
