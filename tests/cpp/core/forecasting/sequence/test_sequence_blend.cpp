/*
 * Tests for blending sequence candidates and for deriving blend weights. Every candidate built
 * here predicts series "s" at rows "r0", "r1", ..., so candidates of equal length cover the same
 * keys. `apply_sequence_blend` is checked for a plain weighted sum, for matching rows by key
 * rather than by list order, and for which refusal it raises first.
 * `validation_derived_blend_weights` and `constrained_nonnegative_blend_weights` are checked
 * against actuals on the same keys.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/sequence/blend.hpp"
#include "sequence_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::keyed;

using Candidates = std::vector<SequenceCandidate>;

// Value N of `values` becomes the prediction keyed ("s", "rN").
SequenceCandidate candidate(std::string name, std::vector<double> values) {
    SequenceCandidate c{std::move(name), {}};
    for (std::size_t row = 0; row < values.size(); ++row) c.predictions.push_back(keyed("s", "r" + std::to_string(row), values[row]));
    return c;
}

TEST(SequenceBlend, WeightedSumWithoutRescaling) {
    const std::vector<SequenceCandidate> candidates = {candidate("a", {1.0, 2.0}), candidate("b", {3.0, 6.0})};
    // Row r0 is 0.5×1 + 0.5×3 = 2, and row r1 is 0.5×2 + 0.5×6 = 4.
    EXPECT_EQ(apply_sequence_blend({{"a", 0.5}, {"b", 0.5}}, candidates),
              (std::vector<SequenceCandidatePrediction>{keyed("s", "r0", 2.0), keyed("s", "r1", 4.0)}));
    // Weights of 1 and 1 give 2 + 6 = 8 at r1, so the weights are not rescaled to sum to one.
    EXPECT_EQ(apply_sequence_blend({{"a", 1.0}, {"b", 1.0}}, candidates)[1].value, 8.0);
    // A weight of -0.0 passes the non-negative check and contributes nothing, leaving 1×2 = 2.
    EXPECT_EQ(apply_sequence_blend({{"a", 1.0}, {"b", -0.0}}, candidates)[1].value, 2.0);
}

TEST(SequenceBlend, RowsAlignInKeyOrder) {
    SequenceCandidate reordered = candidate("b", {3.0, 6.0, 9.0});
    // After the swap, b's list runs r2, r1, r0, but blending still pairs values by key: r0 = 1 + 3
    // = 4 and r2 = 3 + 9 = 12.
    std::swap(reordered.predictions[0], reordered.predictions[2]);
    const auto rows = apply_sequence_blend({{"a", 1.0}, {"b", 1.0}}, Candidates{candidate("a", {1.0, 2.0, 3.0}), reordered});
    EXPECT_EQ(rows[0].value, 4.0);
    EXPECT_EQ(rows[2].value, 12.0);
    // Candidate a covers only r0 while b covers r0 and r1, so b's key set differs and b is named.
    expect_invalid_input([] { apply_sequence_blend({{"a", 1.0}, {"b", 1.0}}, Candidates{candidate("a", {1.0}), candidate("b", {1.0, 2.0})}); },
                         "candidate 'b' is not aligned to ensemble rows");
}

TEST(SequenceBlend, WeightRefusals) {
    const std::vector<SequenceCandidate> two = {candidate("a", {1.0}), candidate("b", {1.0})};
    expect_invalid_input([&] { apply_sequence_blend({}, two); }, "sequence blend weights must be nonempty");
    // A name of only spaces counts as empty.
    expect_invalid_input([&] { apply_sequence_blend({{" ", 1.0}}, two); }, "sequence blend candidate names must be non-empty");
    // The negative weight is refused before the missing weight for b is noticed.
    expect_invalid_input([&] { apply_sequence_blend({{"a", -1.0}}, two); }, "sequence blend weights must be finite and non-negative");
    expect_invalid_input([&] { apply_sequence_blend({{"a", 0.0}, {"b", 0.0}}, two); },
                         "sequence blend requires at least one positive weight");
    expect_invalid_input([&] { apply_sequence_blend({{"a", 1.0}}, two); }, "missing blend weight for candidate 'b'");
    expect_invalid_input([&] { apply_sequence_blend({{"a", 1.0}, {"b", 1.0}, {"c", 1.0}}, two); },
                         "blend weight references unknown candidate 'c'");
    // With no candidates, the message names 'y' although 'z' is listed first.
    expect_invalid_input([] { apply_sequence_blend({{"z", 1.0}, {"y", 1.0}}, {}); },
                         "blend weight references unknown candidate 'y'");
    // An unknown weight is found only after every candidate is blended and aligned.
    expect_invalid_input([] { apply_sequence_blend({{"a", 1.0}, {"c", 1.0}}, Candidates{candidate("a", {1.0}), candidate("a", {1.0, 2.0})}); },
                         "candidate 'a' is not aligned to ensemble rows");
}

TEST(SequenceBlendWeights, ValidationDerived) {
    const std::vector<SequenceCandidatePrediction> actuals = {keyed("s", "r0", 1.0), keyed("s", "r1", 2.0)};
    // The exact candidate takes nearly all the weight, while the one off by 1 on each row keeps
    // about 1e-12.
    const auto weights = validation_derived_blend_weights(Candidates{candidate("exact", {1.0, 2.0}), candidate("off", {2.0, 3.0})}, actuals);
    EXPECT_NEAR(weights.at("exact"), 1.0, 1e-11);
    EXPECT_NEAR(weights.at("off"), 1e-12, 1e-13);
    // A lone candidate gets weight 1 however large its error is.
    EXPECT_EQ(validation_derived_blend_weights(Candidates{candidate("only", {5.0, 5.0})}, actuals), (BlendWeights{{"only", 1.0}}));
    // A later candidate of the same name replaces the earlier one.
    const auto replaced = validation_derived_blend_weights(
        Candidates{candidate("a", {1.0, 2.0}), candidate("b", {2.0, 3.0}), candidate("a", {3.0, 4.0})}, actuals);
    // Only the last a, off by 2 per row, counts, while b is off by 1. A weight of 0.2 matches
    // weights proportional to inverse squared error: 0.25 / (0.25 + 1).
    EXPECT_DOUBLE_EQ(replaced.at("a"), 0.2);
    // One prediction against two actual rows does not align.
    expect_invalid_input([&] { validation_derived_blend_weights(Candidates{candidate("a", {1.0})}, actuals); },
                         "candidate 'a' is not aligned to validation actual rows");
    // An empty candidate list is refused with the weights message.
    expect_invalid_input([&] { validation_derived_blend_weights({}, actuals); }, "sequence blend weights must be nonempty");
    // Empty actuals fail the prediction-map check.
    expect_invalid_input([] { validation_derived_blend_weights(Candidates{candidate("a", {1.0})}, {}); },
                         "candidate predictions must be nonempty");
}

TEST(SequenceBlendWeights, ConstrainedDescentStopsBeforeZeroingEveryWeight) {
    // Both candidates overshoot values near 10 by more than 1: the first step's gradients exceed
    // 20 times the weights and would zero them all; the descent returns the weights it started from.
    const std::vector<SequenceCandidatePrediction> actuals = {keyed("s", "r0", 10.0), keyed("s", "r1", 11.0),
                                                              keyed("s", "r2", 9.5)};
    const Candidates overshooting = {candidate("high", {11.5, 12.6, 11.1}), candidate("low", {11.2, 12.1, 10.8})};
    // The result equals the validation-derived weights, which is where the descent starts.
    EXPECT_EQ(constrained_nonnegative_blend_weights(overshooting, actuals),
              validation_derived_blend_weights(overshooting, actuals));
    // A single candidate keeps weight 1.
    EXPECT_EQ(constrained_nonnegative_blend_weights(Candidates{candidate("c", {12.0, 12.0, 12.0})}, actuals),
              (BlendWeights{{"c", 1.0}}));
    // Candidates on both sides of the actuals: the descent runs its 200 steps to the better one.
    const Candidates straddling = {candidate("high", {10.5, 11.6, 10.1}), candidate("low", {9.4, 10.3, 9.0})};
    const BlendWeights weights = constrained_nonnegative_blend_weights(straddling, actuals);
    // The weights stay on the simplex: they sum to 1 and none is negative.
    EXPECT_NEAR(weights.at("high") + weights.at("low"), 1.0, 1e-15);
    EXPECT_GE(weights.at("low"), 0.0);
}

TEST(SequenceBlendWeights, ConstrainedDescentMovesTowardsTheBetterFit) {
    // Small values: the step is gentle, and the descent shifts weight to the exact candidate.
    const std::vector<SequenceCandidatePrediction> actuals = {keyed("s", "r0", 0.1), keyed("s", "r1", 0.3)};
    const std::vector<SequenceCandidate> candidates = {candidate("a", {0.1, 0.3}), candidate("b", {0.3, 0.1})};
    const BlendWeights weights = constrained_nonnegative_blend_weights(candidates, actuals);
    for (const auto& [name, weight] : weights) EXPECT_GE(weight, 0.0);
    EXPECT_NEAR(weights.at("a") + weights.at("b"), 1.0, 1e-15);
    // Candidate a matches both actuals exactly, while b swaps them, so nearly all the weight moves
    // to a.
    EXPECT_GT(weights.at("a"), 0.99);
}

}  // namespace
}  // namespace ferrolinde::core
