/*
 * Checks the objective registry and the two classification objectives. create_objective turns a
 * name and a class count into an objective. Its gradients, negative_gradients, evaluate,
 * initial_raw_predictions, transform and leaf_value are compared with closed forms, finite
 * differences and plain serial loops. The *_checked_targets entries skip the target checks but
 * must still reject bad predictions and weights, and must return the same bits as the checked
 * calls. binary_logloss_with_gradients gives the metric and the gradients in one pass and must
 * match the separate calls bit for bit. Multiclass raw predictions form a row-major matrix with
 * output_dim values for each target row.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/objectives/objective.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Views a vector as the read-only span that the objective calls take for weights.
std::span<const double> span_of(const std::vector<double>& values) { return values; }

// Reference sigmoid in its direct form, used only for expected values on moderate inputs.
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(ObjectiveRegistry, CreatesEveryKeyAndRefusesUnknownNames) {
    // The 3 lets multiclass_logloss, which needs at least two classes, be built; name() must give
    // back the registry key.
    for (auto name : objective_names()) {
        const auto objective = create_objective(name, 3);
        EXPECT_EQ(objective->name(), name);
    }
    // An unknown name is refused with a message that lists all four keys.
    expect_invalid_input([] { create_objective("softmax"); },
                         "unknown objective softmax; expected one of 'binary_logloss', "
                         "'multiclass_logloss', 'pairwise_logit', or 'lambdarank'");
    expect_invalid_input([] { create_objective("multiclass_logloss", 1); },
                         "multiclass_logloss requires at least two classes");
}

TEST(ObjectiveRegistry, ReportsKindOutputDimensionAndLink) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::size_t dim;
        std::uint8_t link;
    };
    // Both ranking objectives share kind 3, link 0 and output dimension 1; the multiclass output
    // dimension equals the class count 4 passed in.
    for (const Case& c : {Case{"binary_logloss", 1, 1, 1}, Case{"multiclass_logloss", 2, 4, 2},
                          Case{"pairwise_logit", 3, 1, 0}, Case{"lambdarank", 3, 1, 0}}) {
        const auto objective = create_objective(c.name, 4);
        EXPECT_EQ(objective->kind(), c.kind) << c.name;
        EXPECT_EQ(objective->output_dim(), c.dim) << c.name;
        EXPECT_EQ(objective->link(), c.link) << c.name;
    }
}

TEST(ObjectiveRegistry, NewtonLeafValue) {
    const auto objective = create_objective("binary_logloss");
    // The leaf value is -g / (h + third argument): -4 / 2 = -2, and -4 / (1 + 1) = -2.
    EXPECT_EQ(objective->leaf_value(4, 2, 0).value, -2.0);
    EXPECT_EQ(objective->leaf_value(4, 2, 0).denominator, 2.0);
    // A denominator of 0, as here, or of 1 + -2 = -1 two lines below, gives a leaf value of 0.
    EXPECT_EQ(objective->leaf_value(4, 0, 0).value, 0.0);
    EXPECT_EQ(objective->leaf_value(4, 1, 1).value, -2.0);
    EXPECT_EQ(objective->leaf_value(4, 1, -2).value, 0.0);
    // A NaN hessian is passed through to the value, not turned into 0.
    EXPECT_TRUE(std::isnan(objective->leaf_value(4, NAN, 0).value));
}

TEST(BinaryLogLoss, GradientsMatchTheClosedFormAndTheLossDerivative) {
    const auto objective = create_objective("binary_logloss");
    const std::vector<double> targets{0, 1, 1, 0, 1};
    // Raw 40 lies far into the flat part of the sigmoid, next to ordinary scores on both sides of
    // zero.
    const std::vector<double> raw{-2.5, -0.3, 0.0, 1.7, 40.0};
    const std::vector<double> weights{1.0, 2.0, 0.5, 0.0, 3.0};
    // The last argument is the group sizes, which a classification objective is given as
    // std::nullopt.
    const auto pairs = objective->gradients(targets, raw, span_of(weights), std::nullopt);
    ASSERT_EQ(pairs.size(), targets.size());
    for (std::size_t row = 0; row < targets.size(); ++row) {
        const double p = logistic(raw[row]);
        // The expected gradient is w (p - y) and the expected hessian is w p (1 - p).
        EXPECT_NEAR(pairs[row].gradient, weights[row] * (p - targets[row]), 1e-15);
        EXPECT_NEAR(pairs[row].hessian, weights[row] * p * (1 - p), 1e-15);
    }
    // Unweighted gradient = derivative of the row's log loss (central difference).
    for (std::size_t row = 0; row < 4; ++row) {
        const std::vector<double> target{targets[row]};
        const double h = 1e-6;
        const std::vector<double> up{raw[row] + h};
        const std::vector<double> down{raw[row] - h};
        // For a single row, evaluate's mean loss is that row's loss, so the central difference
        // with h = 1e-6 approximates its derivative.
        const double numeric =
            (objective->evaluate(target, up, std::nullopt).value - objective->evaluate(target, down, std::nullopt).value) /
            (2 * h);
        const std::vector<double> one_raw{raw[row]};
        EXPECT_NEAR(objective->gradients(target, one_raw, std::nullopt, std::nullopt)[0].gradient, numeric, 1e-7);
    }
    const auto negative = objective->negative_gradients(targets, raw, span_of(weights), std::nullopt);
    // negative_gradients is the exact negation of the gradient, bit for bit.
    for (std::size_t row = 0; row < targets.size(); ++row) EXPECT_EQ(negative[row], -pairs[row].gradient);
    // Row 3 has weight 0: its gradient is 0 and the negative gradient is -0.0.
    EXPECT_TRUE(std::signbit(negative[3]));
}

// The fit's one-pass metric and gradients carry the bits of the objective's two separate calls,
// with and without weights, on raw scores from both sides of zero, extreme ones included (the
// probability clamps), over more rows than one parallel chunk.
TEST(BinaryLogLoss, MetricWithGradientsHasTheBitsOfTheSeparateCalls) {
    const auto objective = create_objective("binary_logloss");
    constexpr std::size_t kRows = 20000;
    std::vector<double> targets(kRows);
    std::vector<double> raw(kRows);
    std::vector<double> weights(kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
        targets[row] = row % 3 == 0 ? 1.0 : 0.0;
        // Every 101st row gets raw ±60, where the sigmoid saturates and the probability clamp
        // takes effect.
        raw[row] = row % 101 == 0 ? (row % 2 == 0 ? 60.0 : -60.0) : std::sin(static_cast<double>(row)) * 4.0;
        weights[row] = 0.5 + static_cast<double>(row % 7);
    }
    for (const bool weighted : {false, true}) {
        // An empty vector stands for "no weights" in the one-pass call.
        const std::vector<double> used = weighted ? weights : std::vector<double>{};
        std::vector<GradientPair> gradients;
        // The gradients come back through the output argument, and the metric is the return value.
        const double metric = binary_logloss_with_gradients(targets, raw, used, gradients);
        const OptionalWeights optional = weighted ? OptionalWeights(span_of(weights)) : std::nullopt;
        EXPECT_TRUE(gradients == objective->gradients_of_checked_targets(targets, raw, optional, std::nullopt))
            << weighted;
        // The metric is compared with the unweighted evaluate in both passes, so the weights must
        // change only the gradients.
        const double separate = objective->evaluate_checked_targets(targets, raw, std::nullopt).value;
        // memcmp compares the bits, so it also tells -0.0 from +0.0, which EXPECT_EQ would not.
        EXPECT_EQ(std::memcmp(&metric, &separate, sizeof(double)), 0) << metric << " vs " << separate;
    }
}

TEST(BinaryLogLoss, StartingValues) {
    const auto objective = create_objective("binary_logloss");
    const std::vector<double> ones{1, 1, 1};
    const double upper = 0.999999999999;
    // With all targets 1 the start is the logit of the upper clamp 1 - 1e-12, about 27.631.
    EXPECT_DOUBLE_EQ(objective->initial_raw_predictions(ones, std::nullopt)[0], std::log(upper / (1 - upper)));
    EXPECT_NEAR(objective->initial_raw_predictions(ones, std::nullopt)[0], 27.631, 1e-3);
    const std::vector<double> zero_weights{0, 0, 0};
    // With zero total weight the start is the logit of the lower clamp 1e-12.
    EXPECT_DOUBLE_EQ(objective->initial_raw_predictions(ones, span_of(zero_weights))[0], std::log(1e-12 / (1 - 1e-12)));
    const std::vector<double> mixed{1, 0, 0, 1};
    const std::vector<double> weights{3, 1, 1, 1};
    // Weighted positive rate 4/6.
    EXPECT_NEAR(objective->initial_raw_predictions(mixed, span_of(weights))[0], std::log(2.0), 1e-15);
}

TEST(BinaryLogLoss, EvaluateClampsProbabilities) {
    const auto objective = create_objective("binary_logloss");
    const std::vector<double> target{0};
    const std::vector<double> raw{1000};
    // evaluate clamps at 1 - 1e-15, which is tighter than the 1e-12 used for the starting value;
    // raw 1000 with target 0 costs -log(1e-15).
    EXPECT_NEAR(objective->evaluate(target, raw, std::nullopt).value, -std::log(1 - 0.999999999999999), 1e-9);
    // Empty input gives the name "logloss" and the value 0, not 0/0.
    EXPECT_EQ(objective->evaluate({}, {}, std::nullopt).name, "logloss");
    EXPECT_EQ(objective->evaluate({}, {}, std::nullopt).value, 0.0);
}

TEST(BinaryLogLoss, InputChecksInOrder) {
    const auto objective = create_objective("binary_logloss");
    const std::vector<double> near_one{1.0000000000001, 0};
    const std::vector<double> two_raw{0, 0};
    // A target 1e-13 above 1 passes the 0-or-1 check, so that check is not an exact comparison.
    EXPECT_NO_THROW(objective->gradients(near_one, two_raw, std::nullopt, std::nullopt));
    // The 0.5 in front of the NaN does not decide the message: finiteness is checked over all
    // targets before the 0-or-1 rule.
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0.5, NAN}, two_raw, std::nullopt, std::nullopt); },
                         "objective targets must be finite");
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0.5, 1}, two_raw, std::nullopt, std::nullopt); },
                         "binary_logloss targets must be 0 or 1");
    // The length message names the output dimension, because the expected length is targets ×
    // output_dim.
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0, 1}, std::vector<double>{0}, std::nullopt, std::nullopt); },
                         "raw prediction length 1 does not match 2 targets with output dimension 1");
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0, 1}, std::vector<double>{0, INFINITY}, std::nullopt, std::nullopt); },
                         "objective raw predictions must be finite");
    const std::vector<double> short_weights{1};
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0, 1}, two_raw, span_of(short_weights), std::nullopt); },
                         "objective weight length 1 does not match 2 targets");
    const std::vector<double> negative_weights{1, -1};
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0, 1}, two_raw, span_of(negative_weights), std::nullopt); },
                         "objective weights must be finite and non-negative");
    const std::vector<double> minus_zero{1, -0.0};
    // -0.0 counts as a non-negative weight.
    EXPECT_NO_THROW(objective->gradients(std::vector<double>{0, 1}, two_raw, span_of(minus_zero), std::nullopt));
}

TEST(MulticlassLogLoss, GradientsMatchTheSoftmaxClosedForm) {
    const auto objective = create_objective("multiclass_logloss", 3);
    const std::vector<double> targets{0, 2, 1};
    // The logits 1000 and 999 in row 2 would overflow exp unless the row maximum is subtracted
    // first.
    const std::vector<double> raw{0.2, -1.0, 0.5, 3.0, 3.0, -2.0, 1000.0, 999.0, 0.0};
    const std::vector<double> weights{1.0, 0.5, 2.0};
    const auto pairs = objective->gradients(targets, raw, span_of(weights), std::nullopt);
    for (std::size_t row = 0; row < 3; ++row) {
        const double m = std::max({raw[3 * row], raw[3 * row + 1], raw[3 * row + 2]});
        double sum = 0;
        for (int k = 0; k < 3; ++k) sum += std::exp(raw[3 * row + k] - m);
        for (int k = 0; k < 3; ++k) {
            const double p = std::exp(raw[3 * row + k] - m) / sum;
            const double y = targets[row] == k ? 1.0 : 0.0;
            EXPECT_NEAR(pairs[3 * row + k].gradient, weights[row] * (p - y), 1e-14);
            // The hessian is the diagonal term w p (1 - p) for each class.
            EXPECT_NEAR(pairs[3 * row + k].hessian, weights[row] * p * (1 - p), 1e-14);
        }
    }
}

TEST(MulticlassLogLoss, TransformGivesRowsSummingToOne) {
    const auto objective = create_objective("multiclass_logloss", 2);
    const std::vector<double> raw{1000, 1000, -3, 2};
    const auto probabilities = objective->transform(raw);
    // Equal logits of 1000 give exactly 0.5 each; for the second row, the softmax of (-3, 2) is
    // logistic(5) in its second entry.
    EXPECT_EQ(probabilities[0], 0.5);
    EXPECT_EQ(probabilities[1], 0.5);
    EXPECT_NEAR(probabilities[2] + probabilities[3], 1.0, 1e-15);
    EXPECT_NEAR(probabilities[3], logistic(5.0), 1e-15);
    // Empty input gives empty output, while 4 values cannot form rows of 3 outputs.
    EXPECT_TRUE(objective->transform({}).empty());
    const auto three = create_objective("multiclass_logloss", 3);
    expect_invalid_input([&] { three->transform(std::vector<double>{1, 2, 3, 4}); },
                         "softmax predictions must be a row-major matrix with at least two outputs");
}

TEST(MulticlassLogLoss, StartingValuesAndEvaluation) {
    const auto objective = create_objective("multiclass_logloss", 3);
    const std::vector<double> targets{0, 0, 1};
    const auto start = objective->initial_raw_predictions(targets, std::nullopt);
    ASSERT_EQ(start.size(), 3u);
    // The starts are the log class frequencies 2/3 and 1/3; the absent class 2 starts at log(1e-12
    // / 3) rather than -inf.
    EXPECT_DOUBLE_EQ(start[0], std::log(2.0 / 3.0));
    EXPECT_DOUBLE_EQ(start[1], std::log(1.0 / 3.0));
    EXPECT_DOUBLE_EQ(start[2], std::log(1e-12 / 3.0));
    const std::vector<double> zero{0, 0, 0};
    // Zero weights give all-zero starts.
    EXPECT_EQ(objective->initial_raw_predictions(targets, span_of(zero)), std::vector<double>(3, 0.0));
    const std::vector<double> raw(9, 0.0);
    // Zero logits give 1/3 for each class, so the mean loss is log(3).
    EXPECT_NEAR(objective->evaluate(targets, raw, std::nullopt).value, std::log(3.0), 1e-15);
}

TEST(MulticlassLogLoss, TargetChecks) {
    const auto objective = create_objective("multiclass_logloss", 3);
    // A fractional value, a value at the class count, and a negative value are each refused with
    // the same range message.
    for (double bad : {1.5, 3.0, -1.0}) {
        const std::vector<double> targets{0, bad};
        expect_invalid_input([&] { objective->initial_raw_predictions(targets, std::nullopt); },
                             "multiclass_logloss targets must be integer class ids in [0, 3)");
    }
    const std::vector<double> minus_zero{-0.0, 2};
    // -0.0 is accepted as class 0.
    EXPECT_NO_THROW(objective->initial_raw_predictions(minus_zero, std::nullopt));
    // 5 raw values cannot be 2 rows × 3 outputs.
    expect_invalid_input([&] { objective->gradients(std::vector<double>{0, 1}, std::vector<double>(5, 0.0), std::nullopt, std::nullopt); },
                         "raw prediction length 5 does not match 2 targets with output dimension 3");
    const std::vector<double> two_weights{1, 1};
    expect_invalid_input([&] { objective->initial_raw_predictions(std::vector<double>{0, 1, 2}, span_of(two_weights)); },
                         "objective weight length 2 does not match 3 targets");
}

// Rows past several parallel chunks, so chunk boundaries are crossed.
struct ManyRows {
    // Binary targets: 1 on every third row.
    std::vector<double> binary;
    std::vector<double> classes;
    // One raw score for each row, for the binary objective.
    std::vector<double> raw;
    // Three logits for each row, stored row-major.
    std::vector<double> raw3;
    std::vector<double> weights;
};

ManyRows many_rows(std::size_t rows) {
    ManyRows data;
    for (std::size_t row = 0; row < rows; ++row) {
        const double phase = static_cast<double>(row);
        data.binary.push_back(static_cast<double>(row % 3 == 0));
        data.classes.push_back(static_cast<double>((row * 7) % 3));
        data.raw.push_back(4.0 * std::sin(phase * 0.37));
        for (int k = 0; k < 3; ++k) data.raw3.push_back(3.0 * std::cos(phase * 0.11 + k));
        data.weights.push_back(0.5 + static_cast<double>(row % 5) * 0.25);
    }
    return data;
}

TEST(ClassificationObjectives, ManyRowsMatchAPlainSerialLoopBitForBit) {
    // 40000 rows cross many parallel chunks.
    const ManyRows data = many_rows(40000);
    const auto binary = create_objective("binary_logloss");
    const auto gradients = binary->gradients(data.binary, data.raw, span_of(data.weights), std::nullopt);
    // The sum starts at -0.0 so the first term passes through unchanged.
    double sum = -0.0;
    for (std::size_t row = 0; row < data.binary.size(); ++row) {
        const double x = data.raw[row];
        // The sign-split logistic never overflows exp; the objective's probabilities must equal it
        // bit for bit.
        const double p = x >= 0.0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
        const double w = data.weights[row];
        ASSERT_EQ(gradients[row].gradient, w * (p - data.binary[row])) << row;
        // The product is grouped as (1 - p) × (p × w) because floating multiplication is not
        // associative and the bits must match.
        ASSERT_EQ(gradients[row].hessian, (1.0 - p) * (p * w)) << row;
        // Probabilities are clamped to [1e-15, 1 - 1e-15] before the logarithms.
        const double q = std::min(std::max(p, 1e-15), 0.999999999999999);
        const double y = data.binary[row];
        sum -= y * std::log(q) + (1.0 - y) * std::log(1.0 - q);
    }
    EXPECT_EQ(binary->evaluate(data.binary, data.raw, std::nullopt).value, sum / 40000.0);

    const auto multiclass = create_objective("multiclass_logloss", 3);
    const auto class_gradients = multiclass->gradients(data.classes, data.raw3, std::nullopt, std::nullopt);
    double class_sum = -0.0;
    for (std::size_t row = 0; row < data.classes.size(); ++row) {
        const double* logits = &data.raw3[row * 3];
        const double maximum = std::max({logits[0], logits[1], logits[2]});
        std::vector<double> e(3);
        double total = 0.0;
        for (int k = 0; k < 3; ++k) total += (e[k] = std::exp(logits[k] - maximum));
        // Class probabilities are formed by multiplying with the reciprocal of the total, and the
        // gradients must match that form exactly.
        const double inverse = 1.0 / total;
        const auto label = static_cast<std::size_t>(data.classes[row]);
        for (std::size_t k = 0; k < 3; ++k) {
            const double p = e[k] * inverse;
            ASSERT_EQ(class_gradients[row * 3 + k].gradient, p - (k == label ? 1.0 : 0.0)) << row;
        }
        // The loss takes e / total, a division, clamped to [1e-15, 1].
        class_sum -= std::log(std::min(std::max(e[label] / total, 1e-15), 1.0));
    }
    EXPECT_EQ(multiclass->evaluate(data.classes, data.raw3, std::nullopt).value, class_sum / 40000.0);
}

TEST(ClassificationObjectives, CheckedTargetEntriesAgreeAndStillCheckPredictionsAndWeights) {
    const ManyRows data = many_rows(100);
    struct Case {
        const char* name;
        const std::vector<double>* targets;
        const std::vector<double>* raw;
    };
    for (const Case& c : {Case{"binary_logloss", &data.binary, &data.raw},
                          Case{"multiclass_logloss", &data.classes, &data.raw3}}) {
        const auto objective = create_objective(c.name, 3);
        const auto checked = objective->gradients(*c.targets, *c.raw, span_of(data.weights), std::nullopt);
        const auto unchecked =
            objective->gradients_of_checked_targets(*c.targets, *c.raw, span_of(data.weights), std::nullopt);
        ASSERT_EQ(checked.size(), unchecked.size());
        for (std::size_t index = 0; index < checked.size(); ++index) {
            EXPECT_EQ(checked[index].gradient, unchecked[index].gradient);
            EXPECT_EQ(checked[index].hessian, unchecked[index].hessian);
        }
        EXPECT_EQ(objective->evaluate(*c.targets, *c.raw, std::nullopt).value,
                  objective->evaluate_checked_targets(*c.targets, *c.raw, std::nullopt).value);
        auto bad_raw = *c.raw;
        // Index 5 is a raw score for the binary case and row 1, class 2 for the three-logit case.
        bad_raw[5] = NAN;
        expect_invalid_input([&] { objective->gradients_of_checked_targets(*c.targets, bad_raw, std::nullopt, std::nullopt); },
                             "objective raw predictions must be finite");
        expect_invalid_input([&] { objective->evaluate_checked_targets(*c.targets, bad_raw, std::nullopt); },
                             "objective raw predictions must be finite");
        auto bad_weights = data.weights;
        bad_weights[7] = INFINITY;
        // An infinite weight is still refused on the entry that skips the target checks.
        expect_invalid_input(
            [&] { objective->gradients_of_checked_targets(*c.targets, *c.raw, span_of(bad_weights), std::nullopt); },
            "objective weights must be finite and non-negative");
    }
}

TEST(ObjectiveEnumerations, NamesRoundTrip) {
    for (auto objective : {ClassificationObjective::BinaryLogLoss, ClassificationObjective::MulticlassLogLoss}) {
        EXPECT_EQ(parse_classification_objective(classification_objective_name(objective)), objective);
    }
    for (auto objective : {RankingObjective::PairwiseLogit, RankingObjective::LambdaRank}) {
        EXPECT_EQ(parse_ranking_objective(ranking_objective_name(objective)), objective);
    }
    // ranking_objective_name round-trips, yet the registry key "lambdarank" does not parse here,
    // so the enum name and the registry key differ.
    EXPECT_FALSE(parse_ranking_objective("lambdarank").has_value());
    // build_classification_objective refuses one class with the same message as the registry.
    expect_invalid_input([] { build_classification_objective(ClassificationObjective::MulticlassLogLoss, 1); },
                         "multiclass_logloss requires at least two classes");
}

}  // namespace
}  // namespace ferrolinde::core
