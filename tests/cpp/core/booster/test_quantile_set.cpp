/*
 * Tests the quantile-set helpers: checks on level lists, the non-crossing lift of predicted
 * values, interval coverage and width scores, and paired value checks. It then fits a set with one
 * model per level and predicts through both the CPU and the accelerated paths. The parameterised
 * suite pairs each level list with the exact invalid-input message it must raise, and an empty
 * message means the list must pass. The fitting tests share the deterministic two-feature data
 * from `planted` and the 20-tree axis configuration from `small_config`. Each predicted row must
 * come back in level order, with its lowest value equal to the first model's raw prediction.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "core/booster/fit.hpp"
#include "core/booster/quantile_set.hpp"
#include "core/core_error.hpp"
#include "core/core_test_helpers.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Quiet NaN, used to reach the finiteness and range errors.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct LevelCase {
    std::vector<double> levels;
    std::string error;  // empty: accepted
};

class QuantileLevels : public ::testing::TestWithParam<LevelCase> {};

// Each case either passes untouched or throws the invalid-input error with exactly the message
// listed for it.
TEST_P(QuantileLevels, AreCheckedLevelByLevel) {
    const LevelCase& test = GetParam();
    if (test.error.empty()) {
        EXPECT_NO_THROW(validate_quantile_levels(test.levels));
    } else {
        expect_invalid_input([&] { validate_quantile_levels(test.levels); }, test.error);
    }
}

// Levels are checked one at a time, range first and then order against the previous level. So
// {1e-300} passes because it is above 0, and {0.6, 0.2, 2.0} stops at 0.2 with the ordering
// message, before 2.0 is ever range-checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantileLevels,
    ::testing::Values(LevelCase{{0.1, 0.5, 0.9}, ""}, LevelCase{{1e-300}, ""},
                      LevelCase{{}, "quantiles must contain at least one level"},
                      LevelCase{{0.5, 0.5}, "quantiles must be strictly increasing"},
                      LevelCase{{0.9, 0.1}, "quantiles must be strictly increasing"},
                      LevelCase{{0.0, 0.5}, "quantile must be finite and in (0, 1)"},
                      LevelCase{{0.5, 1.0}, "quantile must be finite and in (0, 1)"},
                      // The range test comes first at each level.
                      LevelCase{{0.5, nan}, "quantile must be finite and in (0, 1)"},
                      LevelCase{{0.6, 0.2, 2.0}, "quantiles must be strictly increasing"}));

// Each value becomes the maximum of itself and everything before it: {3, 2, 4} gives 3, max(3, 2)
// = 3 and max(3, 4) = 4, while {5, 1, 2} lifts to all 5. A single value is returned unchanged.
TEST(QuantileValues, AreLiftedToTheRunningMaximum) {
    EXPECT_EQ(non_crossing_values(std::vector<double>{3.0, 2.0, 4.0}), (std::vector<double>{3.0, 3.0, 4.0}));
    EXPECT_EQ(non_crossing_values(std::vector<double>{5.0, 1.0, 2.0}), (std::vector<double>{5.0, 5.0, 5.0}));
    EXPECT_EQ(non_crossing_values(std::vector<double>{-1.0}), (std::vector<double>{-1.0}));
    expect_invalid_input([] { non_crossing_values(std::vector<double>{1.0, nan}); },
                         "values must contain only finite values");
    expect_invalid_input([] { non_crossing_values(std::vector<double>{}); },
                         "values must contain at least one quantile prediction");
    expect_invalid_input([] { make_quantile_prediction({0.1, 0.9}, {1.0}); },
                         "quantiles and values must have the same length");
}

// Taking the lists as actual, lower and upper, row 0 has 1 in [0, 1], so the upper bound counts as
// covered, and row 1 has 5 above 4, which gives 0.5. The width of lower {0, 1} and upper {2, 1} is
// the mean of 2 and 0, which is 1.
TEST(IntervalScores, ClosedForms) {
    EXPECT_DOUBLE_EQ(unweighted_interval_coverage(std::vector<double>{1.0, 5.0}, std::vector<double>{0.0, 0.0},
                                                  std::vector<double>{1.0, 4.0}),
                     0.5);
    EXPECT_DOUBLE_EQ(unweighted_interval_width(std::vector<double>{0.0, 1.0}, std::vector<double>{2.0, 1.0}), 1.0);
    expect_invalid_input([] { unweighted_interval_width(std::vector<double>{2.0}, std::vector<double>{1.0}); },
                         "lower bounds must be less than or equal to upper bounds");
    expect_invalid_input([] { validate_value_pair(std::vector<double>{}, std::vector<double>{}, "actual", "lower"); },
                         "actual and lower must contain at least one value");
    expect_invalid_input([] { validate_value_pair(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, 2.0, 3.0}, "actual", "lower"); },
                         "actual and lower must have the same length");
    // Finiteness is tested before the lengths, first list first.
    expect_invalid_input([] { validate_value_pair(std::vector<double>{1.0, 2.0}, std::vector<double>{nan}, "actual", "upper"); },
                         "upper must contain only finite values");
}

// Feature matrix and matching targets for the fitting tests.
struct Planted {
    FeatureMatrix x;
    std::vector<double> y;
};

// Builds a rows-by-2 matrix stored row-major. Column a cycles through row % 17 over 17, and column
// b steps by 7 modulo 13 over 13. The target is 2a + sin(6b)(0.5 + a): for row 2, a = 2/17 and b =
// 14 % 13 / 13 = 1/13.
Planted planted(std::size_t rows) {
    std::vector<double> values;
    std::vector<double> y;
    for (std::size_t row = 0; row < rows; ++row) {
        const double a = static_cast<double>(row % 17) / 17.0;
        const double b = static_cast<double>((row * 7) % 13) / 13.0;
        values.push_back(a);
        values.push_back(b);
        y.push_back(2.0 * a + std::sin(6.0 * b) * (0.5 + a));
    }
    return {FeatureMatrix(rows, 2, std::move(values)), std::move(y)};
}

// Returns a fresh configuration on every call, so a set fit and a lone fit start from identical
// settings.
BoosterConfig small_config() {
    BoosterConfig config;
    config.n_estimators = 20;
    config.learning_rate = 0.1;
    config.min_samples_leaf = 5;
    config.splitters = {SplitterKind::axis()};
    return config;
}

// Each level must become its own model, named "quantile_" plus the level to three decimals, with
// the same text as its metadata description, and the set must record the "cpu" backend.
TEST(QuantileSetFit, FitsEachLevelAsItsOwnMember) {
    const Planted data = planted(120);
    const std::vector<double> levels{0.1, 0.5, 0.9};
    const QuantileRegressorSet set = fit_quantile_set(data.x, data.y, std::nullopt, levels, small_config(), "cpu");
    ASSERT_EQ(set.models.size(), 3u);
    ASSERT_TRUE(set.backend.has_value());
    EXPECT_EQ(set.backend->selected, "cpu");
    const char* names[] = {"quantile_0.100", "quantile_0.500", "quantile_0.900"};
    for (std::size_t level = 0; level < levels.size(); ++level) {
        EXPECT_EQ(set.models[level].target_name, names[level]);
        ASSERT_TRUE(set.models[level].metadata.has_value());
        EXPECT_EQ(set.models[level].metadata->description, names[level]);
        // Fitted in parallel with the other levels, each is the model a lone fit gives.
        Model alone = fit_quantile_member(small_config(), levels[level], "cpu", data.x, data.y, std::nullopt);
        // The set writes the name into the description, so the lone fit gets the same text before
        // the whole-model comparison.
        alone.metadata->description = names[level];
        EXPECT_EQ(set.models[level], alone);
    }
    // One prediction per input row, each carrying the full level list.
    const std::vector<QuantilePrediction> rows = predict_quantile_set(set, data.x);
    ASSERT_EQ(rows.size(), 120u);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row].quantiles, levels);
        for (std::size_t level = 1; level < levels.size(); ++level) {
            EXPECT_GE(rows[row].values[level], rows[row].values[level - 1]);
        }
        // The running maximum never changes the first value, so the lowest level must equal model
        // 0's raw row prediction exactly.
        const double raw = set.models[0].predict_row(data.x, row);
        EXPECT_EQ(rows[row].values[0], raw);
    }
}

// Each bad input must be refused with its own message: 29 targets for 30 rows, one NaN target, or
// an empty level list.
TEST(QuantileSetFit, ChecksItsInputsBeforeFitting) {
    const Planted data = planted(30);
    expect_invalid_input([&] { fit_quantile_set(data.x, std::vector<double>(29, 1.0), std::nullopt, std::vector<double>{0.5}, small_config(), "cpu"); },
                         "X row count must match y length");
    std::vector<double> y = data.y;
    y[4] = nan;
    expect_invalid_input([&] { fit_quantile_set(data.x, y, std::nullopt, std::vector<double>{0.5}, small_config(), "cpu"); },
                         "targets must be finite");
    expect_invalid_input([&] { fit_quantile_set(data.x, data.y, std::nullopt, std::vector<double>{}, small_config(), "cpu"); },
                         "quantiles must contain at least one level");
}

// The "metal" selection works as a probe. If prediction dispatched to it, the call would throw, so
// an output that matches the CPU path proves no dispatch happened.
TEST(QuantileSetPredict, AcceleratedPathOnlyFromItsWorkloadThreshold) {
    const Planted data = planted(120);
    const QuantileRegressorSet set =
        fit_quantile_set(data.x, data.y, std::nullopt, std::vector<double>{0.1, 0.5, 0.9}, small_config(), "cpu");
    // A selection naming a backend this build cannot run: any dispatch to it fails.
    const accelerator::BackendSelection absent{"metal", "metal", {"cpu", "metal"}};
    // Reference predictions that all paths are compared against.
    const std::vector<QuantilePrediction> cpu = predict_quantiles_cpu(set, data.x);
    // 3 models x 50 rows x 63 columns = 9450 multiply-adds: below the threshold, the CPU path.
    const FeatureMatrix small(50, 2, std::vector<double>(data.x.values().begin(), data.x.values().begin() + 100));
    // The 100 copied values are the first 50 rows of data.x, so their results line up with the
    // first 50 CPU rows.
    const std::vector<QuantilePrediction> below = predict_quantiles_accelerated(set, small, absent);
    for (std::size_t row = 0; row < below.size(); ++row) EXPECT_EQ(below[row], cpu[row]);
    // 3 x 120 x 63 = 22680: the dense product is asked for, and the absent backend refuses it.
    EXPECT_THROW(predict_quantiles_accelerated(set, data.x, absent), CoreError);
    // A "cpu" selection never dispatches.
    const accelerator::BackendSelection cpu_selection{"cpu", "cpu", {"cpu"}};
    // Even above the workload threshold, a "cpu" selection must return exactly the CPU
    // predictions.
    EXPECT_EQ(predict_quantiles_accelerated(set, data.x, cpu_selection), cpu);
}

// Prediction refuses a set with one level but no models, and a matrix whose column count differs
// from what the model was fit on, naming both widths.
TEST(QuantileSetPredict, RefusesSetsWithoutModelsAndOtherWidths) {
    const Planted data = planted(30);
    expect_invalid_input([&] { predict_quantiles_cpu(QuantileRegressorSet{{0.5}, {}, std::nullopt}, data.x); },
                         "quantile regressor set must contain at least one model");
    const QuantileRegressorSet set = fit_quantile_set(data.x, data.y, std::nullopt, std::vector<double>{0.5}, small_config(), "cpu");
    const FeatureMatrix wide(2, 3, std::vector<double>(6, 1.0));
    expect_invalid_input([&] { predict_quantile_set(set, wide); }, "X has 3 features, but model expects 2");
}

}  // namespace
}  // namespace ferrolinde::core
