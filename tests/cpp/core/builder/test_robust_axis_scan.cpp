// The O(n log n) axis scans under L1, Huber and Quantile losses must choose exactly what the
// general per-boundary evaluation chooses: same splits, thresholds, gains, leaf values and
// training losses to the bit, on any worker count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::config_with;
using testing::on_pool;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Bitwise equality of two trees (operator== would take -0.0 for 0.0); describes the first
// difference.
std::string difference(const Node& a, const Node& b, const std::string& at = "root") {
    if (const auto* leaf = a.get_if<Node::Leaf>()) {
        const auto* other = b.get_if<Node::Leaf>();
        if (other == nullptr) return at + ": leaf against branch";
        if (!same_bits(leaf->value, other->value) || !same_bits(leaf->training_loss, other->training_loss) ||
            !same_bits(leaf->sample_weight_sum, other->sample_weight_sum)) {
            return at + ": leaf " + std::to_string(leaf->value) + " against " + std::to_string(other->value);
        }
        return {};
    }
    const auto& branch = *a.get_if<Node::Branch>();
    const auto* other = b.get_if<Node::Branch>();
    if (other == nullptr) return at + ": branch against leaf";
    const auto& split = *branch.split.get_if<Split::Axis>();
    const auto& other_split = *other->split.get_if<Split::Axis>();
    if (split.feature != other_split.feature || !same_bits(split.threshold, other_split.threshold) ||
        !same_bits(branch.gain, other->gain) || !same_bits(branch.sample_weight_sum, other->sample_weight_sum)) {
        return at + ": split on " + std::to_string(split.feature) + " at " + std::to_string(split.threshold) +
               " gain " + std::to_string(branch.gain) + " against " + std::to_string(other_split.feature) + " at " +
               std::to_string(other_split.threshold) + " gain " + std::to_string(other->gain);
    }
    std::string left = difference(*branch.left, *other->left, at + ".left");
    return left.empty() ? difference(*branch.right, *other->right, at + ".right") : left;
}

enum class Targets {
    Continuous,   // no ties: bounded estimates
    Integers,     // many ties on an exact grid
    Shifted,      // integers minus a non-dyadic offset per row group: ties the estimates cannot see
    TwoValued,    // the residuals of every Quantile round
    Clamped,      // Huber residuals: clamped to [-delta, delta], so many rows sit on the band edges
    Offset,       // continuous around 1e7: the estimates' rounding grows with the targets' size
    HalfPure,     // two-valued, and every row with feature 1 above 0 at the upper value: nodes holding
                  // only what was their parent's upper value
};

struct ScanCase {
    std::string name;
    LossConfig loss;
    SplitterKind splitter;
    Targets targets;
    // Weights 0, 1, 2, 3: a zero weight is how a row is left out (the matrix itself refuses
    // missing values), and the quantile walk must skip it.
    bool integer_weights;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

std::vector<double> make_targets(Targets kind, const FeatureMatrix& matrix, std::mt19937_64& engine) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> targets(matrix.rows());
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
        const double signal = 2.0 * std::sin(matrix.value(row, 0)) + (matrix.value(row, 1) > 0.0 ? 1.0 : 0.0);
        switch (kind) {
            case Targets::Continuous: targets[row] = signal + 0.4 * noise(engine); break;
            case Targets::Integers: targets[row] = std::round(signal + noise(engine)); break;
            case Targets::Shifted: targets[row] = std::round(signal + noise(engine)) - 0.1 * double(row % 3); break;
            case Targets::TwoValued: targets[row] = signal + noise(engine) > 0.5 ? 0.9 : 0.9 - 1.0; break;
            case Targets::Clamped: targets[row] = std::clamp(signal - 1.0 + noise(engine), -0.7, 0.7); break;
            case Targets::Offset: targets[row] = 1e7 + 300.0 * (signal + 0.4 * noise(engine)); break;
            case Targets::HalfPure:
                targets[row] = matrix.value(row, 1) > 0.0 || signal + noise(engine) > 0.5 ? 0.9 : 0.9 - 1.0;
                break;
        }
    }
    return targets;
}

class RobustScan : public ::testing::TestWithParam<ScanCase> {};

// Fits one tree with the fast scans on 1 and 4 workers and with the general evaluation, and
// expects the same tree and leaf values to the bit.
void expect_trees_match(const ScanCase& c, std::size_t rows, std::size_t depth, std::uint64_t min_leaf,
                        std::size_t bucketed_rows = SplitCaches{}.bucketed_scan_rows, std::uint64_t seed = 11) {
    constexpr std::size_t kCols = 3;
    const std::size_t kRows = rows;
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> values(kRows * kCols);
    for (std::size_t index = 0; index < values.size(); ++index) {
        // Feature 0 continuous, feature 1 rounded to a few levels (ties), feature 2 coarse.
        const double value = normal(engine);
        const std::size_t feature = index % kCols;
        values[index] = feature == 0 ? value : feature == 1 ? std::round(value * 2.0) / 2.0 : std::round(value);
    }
    const FeatureMatrix matrix(kRows, kCols, values);
    const std::vector<double> targets = make_targets(c.targets, matrix, engine);
    std::vector<double> weights(kRows, 1.0);
    if (c.integer_weights) {
        for (std::size_t row = 0; row < kRows; ++row) weights[row] = double(row % 4);
    }
    BoosterConfig config = config_with({c.splitter}, depth, min_leaf);
    config.loss = c.loss;

    const auto fit = [&](bool general, std::size_t threads) {
        SplitCaches caches = prepare_split_caches(matrix, config.splitters);
        caches.general_scans_only = general;
        caches.bucketed_scan_rows = bucketed_rows;
        return on_pool(threads, [&] { return fit_tree_with_leaf_values(config, matrix, targets, weights, caches); });
    };
    const TreeWithLeafValues general = fit(true, 1);
    ASSERT_TRUE(general.tree.root.is<Node::Branch>()) << "the case must split";
    for (const std::size_t threads : {1u, 4u}) {
        const TreeWithLeafValues fast = fit(false, threads);
        EXPECT_EQ(difference(fast.tree.root, general.tree.root), "") << threads << " workers";
        ASSERT_EQ(fast.leaf_values.size(), general.leaf_values.size());
        for (std::size_t row = 0; row < kRows; ++row) {
            ASSERT_TRUE(same_bits(fast.leaf_values[row], general.leaf_values[row])) << "row " << row;
            ASSERT_TRUE(same_bits(fast.tree.root.predict_matrix_row(matrix, row),
                                  general.tree.root.predict_matrix_row(matrix, row)));
            // The boosting fit adds these leaf values instead of walking the tree per row.
            ASSERT_TRUE(same_bits(fast.leaf_values[row], fast.tree.root.predict_matrix_row(matrix, row)));
        }
    }
}

TEST_P(RobustScan, TreesMatchTheGeneralEvaluationBitForBit) { expect_trees_match(GetParam(), 500, 4, 7); }

// Nodes of a few thousand rows: the scans hand sorted orders down to the children, skip blocks of
// cuts whose gain bound stays below the best (and revisit the others), and walk their quantiles
// across many words of ranks.
TEST(RobustScanLarger, TreesMatchTheGeneralEvaluationBitForBit) {
    const std::vector<ScanCase> cases = {
        {"l1_axis", LossConfig::L1{}, SplitterKind::axis(), Targets::Continuous, false},
        {"l1_axis_weighted", LossConfig::L1{}, SplitterKind::axis(), Targets::Shifted, true},
        {"quantile_axis_two_valued", LossConfig::Quantile{0.9}, SplitterKind::axis(), Targets::TwoValued, false},
        {"huber_hist", LossConfig::Huber{0.7}, SplitterKind::axis_histogram(512), Targets::Continuous, false},
        {"huber_hist_clamped", LossConfig::Huber{0.7}, SplitterKind::axis_histogram(512), Targets::Clamped, false},
        {"huber_axis_clamped", LossConfig::Huber{0.7}, SplitterKind::axis(), Targets::Clamped, true},
        {"l1_hist_integers", LossConfig::L1{}, SplitterKind::axis_histogram(512), Targets::Integers, true},
        // Two-valued histogram nodes take their code counts from the parent, the larger child's as
        // the parent's minus the smaller's.
        {"quantile_hist_two_valued", LossConfig::Quantile{0.9}, SplitterKind::axis_histogram(512), Targets::TwoValued,
         false},
        {"quantile_hist_half_pure", LossConfig::Quantile{0.9}, SplitterKind::axis_histogram(512), Targets::HalfPure,
         false},
        {"l1_hist_half_pure", LossConfig::L1{}, SplitterKind::axis_histogram(64), Targets::HalfPure, false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_trees_match(c, 1500, 5, 5);
    }
}

// Large histogram nodes sum (bin, rank bucket) cells in one pass instead of inserting rows one
// by one; here every node from 64 rows does.
TEST(RobustScanBucketed, TreesMatchTheGeneralEvaluationBitForBit) {
    const std::vector<ScanCase> cases = {
        {"l1_continuous", LossConfig::L1{}, SplitterKind::axis_histogram(512), Targets::Continuous, false},
        {"l1_shifted_weighted", LossConfig::L1{}, SplitterKind::axis_histogram(64), Targets::Shifted, true},
        {"l1_integers", LossConfig::L1{}, SplitterKind::axis_histogram(512), Targets::Integers, false},
        {"quantile25_continuous", LossConfig::Quantile{0.25}, SplitterKind::axis_histogram(512), Targets::Continuous,
         true},
        {"huber_clamped", LossConfig::Huber{0.7}, SplitterKind::axis_histogram(512), Targets::Clamped, false},
        {"huber_continuous_weighted", LossConfig::Huber{0.7}, SplitterKind::axis_histogram(64), Targets::Continuous,
         true},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_trees_match(c, 1500, 5, 5, 64);
    }
}

// The estimates' error bounds decide most comparisons without exact scoring; a bound that is too
// tight would show as a different tree on some draw, so several draws of deeper trees, with large
// targets.
TEST(RobustScanDraws, TreesMatchTheGeneralEvaluationBitForBit) {
    const std::vector<ScanCase> cases = {
        {"l1_axis_weighted", LossConfig::L1{}, SplitterKind::axis(), Targets::Offset, true},
        {"l1_hist", LossConfig::L1{}, SplitterKind::axis_histogram(256), Targets::Offset, false},
        {"huber_hist", LossConfig::Huber{300.0}, SplitterKind::axis_histogram(512), Targets::Offset, false},
        {"huber_axis_weighted", LossConfig::Huber{200.0}, SplitterKind::axis(), Targets::Offset, true},
        {"huber_hist_clamped_weighted", LossConfig::Huber{0.3}, SplitterKind::axis_histogram(64), Targets::Clamped,
         true},
        {"quantile25_axis_weighted", LossConfig::Quantile{0.25}, SplitterKind::axis(), Targets::Offset, true},
    };
    for (std::uint64_t seed = 100; seed < 104; ++seed) {
        for (const ScanCase& c : cases) {
            SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
            expect_trees_match(c, 2000, 6, 3, seed % 2 == 0 ? 64 : SplitCaches{}.bucketed_scan_rows, seed);
        }
    }
}

std::vector<ScanCase> scan_cases() {
    std::vector<ScanCase> cases;
    const std::vector<std::pair<std::string, LossConfig>> losses = {
        {"l1", LossConfig::L1{}},
        {"huber", LossConfig::Huber{0.7}},
        {"quantile90", LossConfig::Quantile{0.9}},
        {"quantile25", LossConfig::Quantile{0.25}},
    };
    const std::vector<std::pair<std::string, SplitterKind>> splitters = {
        {"axis", SplitterKind::axis()},
        {"hist", SplitterKind::axis_histogram(24)},
    };
    const std::vector<std::pair<std::string, Targets>> targets = {
        {"continuous", Targets::Continuous},
        {"integers", Targets::Integers},
        {"shifted", Targets::Shifted},
        {"two_valued", Targets::TwoValued},
        {"half_pure", Targets::HalfPure},
    };
    for (const auto& [loss_name, loss] : losses) {
        for (const auto& [splitter_name, splitter] : splitters) {
            for (const auto& [target_name, target] : targets) {
                const std::string name = loss_name + "_" + splitter_name + "_" + target_name;
                cases.push_back({name, loss, splitter, target, false});
                cases.push_back({name + "_weighted", loss, splitter, target, true});
            }
        }
    }
    return cases;
}

// The boosting fit takes every row's tree value from the leaf values for any loss, clamped
// monotone leaves included.
TEST(LeafValueOutput, EqualsTheTreeWalkUnderMonotoneConstraints) {
    const testing::Dataset data = testing::make_dataset(400, 2, -2.0, 2.0, [](std::span<const double> x) {
        return std::round(3.0 * std::sin(2.0 * x[0]) + x[1]);
    });
    for (const LossConfig& loss : {LossConfig{LossConfig::L1{}}, LossConfig{LossConfig::Huber{0.5}},
                                   LossConfig{LossConfig::Quantile{0.7}}, LossConfig{LossConfig::L2{}}}) {
        BoosterConfig config = config_with({SplitterKind::axis()}, 4, 5);
        config.loss = loss;
        config.monotonic_constraints = {1, -1};
        const SplitCaches caches = prepare_split_caches(data.matrix, config.splitters);
        const TreeWithLeafValues fitted =
            fit_tree_with_leaf_values(config, data.matrix, data.targets, data.weights, caches);
        ASSERT_TRUE(fitted.tree.root.is<Node::Branch>());
        for (std::size_t row = 0; row < data.matrix.rows(); ++row) {
            ASSERT_TRUE(same_bits(fitted.leaf_values[row], fitted.tree.root.predict_matrix_row(data.matrix, row)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RobustScan, ::testing::ValuesIn(scan_cases()),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ferrolinde::core
