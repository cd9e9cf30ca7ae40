#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"

#include "core/booster/boosting_data.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/booster/fit.hpp"
#include "core/booster/quantile_set.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/core_test_helpers.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::planted_regression;

constexpr double huge = 1e308;

BoosterConfig regressor_config() {
    BoosterConfig config;
    config.n_estimators = 5;
    config.learning_rate = 0.3;
    config.max_depth = 2;
    config.min_samples_leaf = 2;
    return config;
}

ClassifierConfig classifier_config() {
    ClassifierConfig config;
    config.n_estimators = 5;
    config.learning_rate = 0.3;
    config.max_depth = 2;
    config.min_samples_leaf = 2;
    return config;
}

RankerConfig ranker_config() {
    RankerConfig config;
    config.n_estimators = 5;
    config.learning_rate = 0.3;
    config.max_depth = 2;
    config.min_samples_leaf = 2;
    return config;
}

// 40 rows over three features; labels 0/1 by the first feature and relevances 0/1 by the second,
// each with some rows flipped so that no tree separates them (a model that separated them would
// stop learning once its scores saturate).
struct Data {
    FeatureMatrix x;
    std::vector<double> y;
    std::vector<double> labels;
    std::vector<double> relevance;
    std::vector<std::uint64_t> groups{10, 10, 10, 10};
};

Data small_data() {
    auto planted = planted_regression(40, 17);
    Data data{std::move(planted.x), std::move(planted.y), {}, {}};
    for (std::size_t row = 0; row < 40; ++row) {
        const bool flip = row % 5 == 0;
        data.labels.push_back((data.x.value(row, 0) > 1.0) != flip ? 1.0 : 0.0);
        data.relevance.push_back((data.x.value(row, 1) > 1.0) != flip ? 1.0 : 0.0);
    }
    return data;
}

Model fit_regressor_with(const BoosterConfig& config, const Data& data, const std::vector<double>& y,
                         std::optional<std::vector<double>> weights = std::nullopt) {
    std::optional<std::span<const double>> span;
    if (weights) span = std::span<const double>(*weights);
    return fit_regressor(BoosterConfig(config).resolve_backend("cpu"), data.x, y, span);
}

ClassifierModel fit_classifier_with(const ClassifierConfig& config, const Data& data,
                                    std::optional<std::vector<double>> weights = std::nullopt) {
    std::optional<std::span<const double>> span;
    if (weights) span = std::span<const double>(*weights);
    return fit_classifier(ClassifierConfig(config).resolve_backend("cpu"), data.x, data.labels, span);
}

RankerModel fit_ranker_with(const RankerConfig& config, const Data& data,
                            std::optional<std::vector<double>> weights = std::nullopt) {
    std::optional<std::span<const double>> span;
    if (weights) span = std::span<const double>(*weights);
    return fit_ranker(RankerConfig(config).resolve_backend("cpu"), data.x, data.relevance, data.groups, span);
}

std::vector<double> alternating(double magnitude, std::size_t rows) {
    std::vector<double> values(rows);
    for (std::size_t row = 0; row < rows; ++row) values[row] = row % 2 == 0 ? magnitude : -magnitude;
    return values;
}

// Finite but extreme inputs used to give a model that predicts only inf or NaN; the fit now
// stops at the first value that overflows and names it.
TEST(FitChecks, RegressorOverflowsAreRefused) {
    const Data data = small_data();
    const std::vector<double> all_huge(40, huge);
    expect_invalid_input([&] { fit_regressor_with(regressor_config(), data, all_huge); },
                         "the initial prediction overflowed");
    expect_invalid_input([&] { fit_regressor_with(regressor_config(), data, alternating(huge, 40)); },
                         "leaf values overflowed in boosting round 1");
    expect_invalid_input([&] { fit_regressor_with(regressor_config(), data, alternating(1e200, 40)); },
                         "training metric train/rmse overflowed in boosting round 1");
    expect_invalid_input([&] { fit_regressor_with(regressor_config(), data, data.y, std::vector<double>(40, huge)); },
                         "the sum of the sample weights overflows");
    BoosterConfig steep = regressor_config();
    steep.learning_rate = 1e300;
    expect_invalid_input([&] { fit_regressor_with(steep, data, data.y); },
                         "training metric train/rmse overflowed in boosting round 1");
    // The general path (L1 loss) checks its leaves and raw predictions the same way.
    steep.loss = LossConfig::L1{};
    expect_invalid_input([&] { fit_regressor_with(steep, data, data.y); },
                         "training metric train/rmse overflowed in boosting round 1");
    // Raw predictions that overflow are named before the metric, on the fast path and the general one.
    BoosterConfig steeper = regressor_config();
    steeper.learning_rate = 1e308;
    for (const bool general : {false, true}) {
        if (general) steeper.loss = LossConfig::L1{};
        expect_invalid_input([&] { fit_regressor_with(steeper, data, alternating(1e3, 40)); },
                             "raw predictions overflowed in boosting round 1");
    }
    // Extreme values that stay finite are still fitted.
    BoosterConfig large = regressor_config();
    large.learning_rate = 1e10;
    const std::vector<double> large_y = alternating(1e100, 40);
    EXPECT_EQ(fit_regressor_with(large, data, large_y).trees.size(), 5u);
}

TEST(FitChecks, NewtonFitOverflowsAreRefused) {
    const Data data = small_data();
    ClassifierConfig classifier = classifier_config();
    classifier.learning_rate = 1e300;
    expect_invalid_input([&] { fit_classifier_with(classifier, data); },
                         "raw predictions overflowed in boosting round 2");
    ClassifierConfig weighted = classifier_config();
    weighted.class_weights = {huge, 1.0};
    expect_invalid_input([&] { fit_classifier_with(weighted, data, std::vector<double>(40, 10.0)); },
                         "the sum of the class-weighted sample weights overflows");
    RankerConfig ranker = ranker_config();
    ranker.learning_rate = 1e300;
    expect_invalid_input([&] { fit_ranker_with(ranker, data); }, "raw predictions overflowed in boosting round 3");
    expect_invalid_input([&] { fit_ranker_with(ranker_config(), data, std::vector<double>(40, huge)); },
                         "the sum of the sample weights overflows");
}

// All-zero weights leave nothing to learn from: the fit used to record a perfect training metric.
TEST(FitChecks, WeightsWithNothingToLearnAreRefused) {
    const Data data = small_data();
    const std::vector<double> zeros(40, 0.0);
    expect_invalid_input([&] { fit_regressor_with(regressor_config(), data, data.y, zeros); },
                         "sample weights must not all be zero");
    expect_invalid_input([&] { fit_classifier_with(classifier_config(), data, zeros); },
                         "sample weights must not all be zero");
    expect_invalid_input([&] { fit_ranker_with(ranker_config(), data, zeros); }, "sample weights must not all be zero");

    ClassifierConfig classes = classifier_config();
    classes.class_weights = {0.0, -0.0};
    expect_invalid_input([&] { fit_classifier_with(classes, data); }, "class_weights must not all be zero");
    // Weight only on class-0 rows while class 0 weighs nothing.
    classes.class_weights = {0.0, 1.0};
    std::vector<double> class_zero_only(40, 0.0);
    for (std::size_t row = 0; row < 40; ++row) class_zero_only[row] = data.labels[row] == 0.0 ? 1.0 : 0.0;
    expect_invalid_input([&] { fit_classifier_with(classes, data, class_zero_only); },
                         "class_weights give every training row zero weight");
    // One positive weight is enough.
    std::vector<double> one(40, 0.0);
    one[3] = 1.0;
    EXPECT_EQ(fit_regressor_with(regressor_config(), data, data.y, one).trees.size(), 5u);
}

// The regressor refuses linear-leaf features outside the dense columns as the classifier and
// the ranker do; it used to fit constant leaves silently.
TEST(FitChecks, RegressorLinearLeafFeaturesMustExist) {
    const Data data = small_data();
    BoosterConfig config = regressor_config();
    config.leaf_predictor = LeafPredictorKind::Linear;
    config.linear_leaf_features = {0, 3};
    expect_invalid_input([&] { fit_regressor_with(config, data, data.y); },
                         "linear_leaf_features contains an out-of-range feature index");
    config.linear_leaf_features = {2, 0};
    EXPECT_EQ(fit_regressor_with(config, data, data.y).trees.size(), 5u);
}

std::atomic<std::size_t> polls{0};
std::size_t stop_at_poll = 0;
bool count_polls() { return ++polls == stop_at_poll; }

// Every fit looks for a stop request before each round on the fitting thread; a request ends the
// fit by base::Interrupted, with no model.
TEST(FitChecks, FitsLookForAStopBeforeEachRoundAndEndWithoutAModel) {
    const Data data = small_data();
    const std::vector<std::function<std::size_t()>> fits = {
        [&] { return fit_regressor_with(regressor_config(), data, data.y).trees.size(); },
        [&] { return fit_classifier_with(classifier_config(), data).trees.size(); },
        [&] { return fit_ranker_with(ranker_config(), data).trees.size(); },
        [&] {
            const std::vector<double> levels{0.25, 0.75};
            return fit_quantile_set(data.x, data.y, std::nullopt, levels, regressor_config(), "cpu").models.size();
        },
    };
    for (std::size_t index = 0; index < fits.size(); ++index) {
        polls = 0;
        stop_at_poll = 0;
        {
            const base::InterruptScope scope(&count_polls, std::chrono::nanoseconds(0));
            EXPECT_NE(fits[index](), 0u);
        }
        EXPECT_GE(polls.load(), 5u) << "fit " << index;
        polls = 0;
        stop_at_poll = 3;
        const base::InterruptScope scope(&count_polls, std::chrono::nanoseconds(0));
        EXPECT_THROW(fits[index](), base::Interrupted) << "fit " << index;
        EXPECT_TRUE(scope.interrupted());
    }
}

}  // namespace
}  // namespace ferrolinde::core
