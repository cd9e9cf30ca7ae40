/*
 * Tests the standalone booster's settings: the order in which validate reports faults, the
 * conversion to the core training config, the dense-row width check, and fitting and predicting
 * through the core model. validate reports only the first rule that fails. to_training_config
 * copies the five numeric settings and adds a single 256-bin axis histogram splitter, default loss
 * and constant leaves. Errors raised by the core library during fit reach the caller with their
 * core text kept behind the neural "invalid argument: " prefix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/core_error.hpp"
#include "neural/standalone/standalone_booster.hpp"
#include "neural/graphsage/graphsage_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// The name becomes the test's suffix through the lambda at the end of the instantiation. expected
// is what neural_error_of reports, which is "no error" when validate returns.
struct SettingsCase {
    std::string name;
    std::uint64_t n_estimators;
    double learning_rate;
    std::uint64_t max_depth;
    std::uint64_t min_samples_leaf;
    double min_gain;
    std::string expected;
};

class BoosterSettingsValidation : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(BoosterSettingsValidation, RefusesInOrder) {
    const SettingsCase& test = GetParam();
    // Every case uses an unknown backend, yet the accepting cases still pass, so validate leaves
    // the backend name unchecked.
    StandaloneBoosterConfig config{test.n_estimators, test.learning_rate, test.max_depth, test.min_samples_leaf,
                                   test.min_gain, "no such backend"};
    EXPECT_EQ(neural_error_of([&] { config.validate(); }), test.expected);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// With every field zero, only n_estimators is named. −0.0 is refused because it is not positive.
// The smallest subnormal passes as positive and finite. The depth case also has a zero leaf size
// but reports depth first. min_gain has no rule: NaN and negative values pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoosterSettingsValidation,
    ::testing::Values(
        SettingsCase{"defaults", 80, 0.07, 4, 2, 0.0, "no error"},
        SettingsCase{"first_rule_wins", 0, 0.0, 0, 0, 0.0, "invalid argument: n_estimators must be positive"},
        SettingsCase{"zero_rate", 1, 0.0, 1, 1, 0.0, "invalid argument: learning_rate must be positive and finite"},
        SettingsCase{"negative_zero_rate", 1, -0.0, 1, 1, 0.0,
                     "invalid argument: learning_rate must be positive and finite"},
        SettingsCase{"nan_rate", 1, nan, 1, 1, 0.0, "invalid argument: learning_rate must be positive and finite"},
        SettingsCase{"infinite_rate", 1, inf, 1, 1, 0.0, "invalid argument: learning_rate must be positive and finite"},
        SettingsCase{"subnormal_rate", 1, std::numeric_limits<double>::denorm_min(), 1, 1, 0.0, "no error"},
        SettingsCase{"depth", 1, 0.1, 0, 0, 0.0, "invalid argument: max_depth must be positive"},
        SettingsCase{"leaf", 1, 0.1, 1, 0, 0.0, "invalid argument: min_samples_leaf must be positive"},
        SettingsCase{"any_min_gain", 1, 0.1, 1, 1, nan, "no error"},
        SettingsCase{"negative_min_gain", 1, 0.1, 1, 1, -1.0, "no error"}),
    [](const auto& info) { return info.param.name; });

TEST(StandaloneBooster, TrainingConfigHasOneHistogramSplitter) {
    const StandaloneBoosterConfig settings{7, 0.25, 3, 5, 0.5, "cpu"};
    const core::BoosterConfig config = settings.to_training_config();
    EXPECT_EQ(config.n_estimators, 7U);
    EXPECT_EQ(config.learning_rate, 0.25);
    EXPECT_EQ(config.max_depth, 3U);
    EXPECT_EQ(config.min_samples_leaf, 5U);
    EXPECT_EQ(config.min_gain, 0.5);
    ASSERT_EQ(config.splitters.size(), 1U);
    // The only splitter kind the conversion produces is the 256-bin axis histogram.
    EXPECT_EQ(config.splitters[0], core::SplitterKind::axis_histogram(256));
    EXPECT_EQ(config.loss, core::LossConfig{});
    EXPECT_EQ(config.leaf_predictor, core::LeafPredictorKind::Constant);
    EXPECT_FALSE(config.graph_split_regularization.has_value());
    EXPECT_FALSE(config.graph_leaf_smoothing.has_value());
}

TEST(StandaloneBooster, DenseWidth) {
    // An absent set of dense rows and an empty one both count as width 0. Otherwise the width of
    // the rows is returned, and rows of different widths are refused.
    EXPECT_EQ(check_dense_width(std::nullopt), 0U);
    EXPECT_EQ(check_dense_width(DenseRows{}), 0U);
    EXPECT_EQ(check_dense_width(DenseRows{{1.0, 2.0}, {3.0, 4.0}}), 2U);
    EXPECT_EQ(neural_error_of([] { check_dense_width(DenseRows{{1.0, 2.0}, {1.0, 2.0, 3.0}}); }),
              "invalid argument: dense rows must have a consistent width");
}

TEST(StandaloneBooster, CoreErrorsKeepTheirDisplayText) {
    const std::vector<std::vector<double>> no_rows;
    EXPECT_EQ(neural_error_of([&] { fit_standalone_booster(StandaloneBoosterConfig{}, no_rows, {}); }),
              "invalid argument: invalid input: dataset must contain at least one row");
    const std::vector<std::vector<double>> ragged{{1.0}, {1.0, 2.0}};
    const std::vector<double> target{1.0, 2.0};
    EXPECT_EQ(neural_error_of([&] { fit_standalone_booster(StandaloneBoosterConfig{}, ragged, target); }),
              "invalid argument: invalid input: all rows must have the same number of columns");
    // Two rows of one column with two targets pass the core's data checks, so the unknown backend
    // is the input that fails. Its text beyond the prefix is not pinned.
    StandaloneBoosterConfig unknown;
    unknown.backend = "no such backend";
    const std::string message = neural_error_of([&] {
        fit_standalone_booster(unknown, std::vector<std::vector<double>>{{1.0}, {2.0}}, target);
    });
    // rfind at position 0 matches only a prefix. The full message is printed if it does not match.
    EXPECT_EQ(message.rfind("invalid argument: invalid input: ", 0), 0U) << message;
}

TEST(StandaloneBooster, PredictionRefusesRowsOfAnotherWidth) {
    StandaloneBoosterConfig settings;
    settings.n_estimators = 3;
    // A leaf size of 1 lets four rows split.
    settings.min_samples_leaf = 1;
    const std::vector<std::vector<double>> rows{{0.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}, {3.0, 1.0}};
    const std::vector<double> target{0.0, 1.0, 2.0, 3.0};
    const core::Model model = fit_standalone_booster(settings, rows, target);
    EXPECT_EQ(model.feature_count, 2U);
    EXPECT_EQ(predict_standalone_booster(model, rows).size(), 4U);
    // The refusal names both the width given and the width the model was trained on.
    EXPECT_EQ(neural_error_of([&] { predict_standalone_booster(model, std::vector<std::vector<double>>{{1.0}}); }),
              "invalid argument: feature rows have 1 values but the model was trained on 2");
}

}  // namespace
}  // namespace ferrolinde::neural
