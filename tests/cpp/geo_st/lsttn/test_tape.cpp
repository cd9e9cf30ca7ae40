/*
 * Unit tests for the activation tape. Each test records scalar nodes through the tape_* free
 * functions and reads the values back by node id. Together they check each opcode's value rule,
 * the deferred-value mode, how softmax is recorded, the guard against recording while the tape is
 * being read, and the export to flat scalar-graph arrays. Every test builds its own tape, so node
 * ids start again from 0.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/tape.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;

TEST(LsttnTape, ValueRulesOfTheOpcodes) {
    ActivationTape tape;
    const NodeId a = tape_constant(tape, 2.0);
    const NodeId b = tape_constant(tape, -3.0);
    const NodeId zero = tape_constant(tape, 0.0);
    const NodeId nan = tape_constant(tape, std::nan(""));
    EXPECT_EQ(tape.value(tape_add(tape, a, b)), -1.0);
    EXPECT_EQ(tape.value(tape_mul(tape, a, b)), -6.0);
    // Division and square root floor their operand at 1e-12 (a negative denominator included).
    EXPECT_EQ(tape.value(tape_div(tape, a, zero)), 2.0 / 1e-12);
    EXPECT_EQ(tape.value(tape_div(tape, a, b)), 2.0 / 1e-12);
    EXPECT_EQ(tape.value(tape_sqrt(tape, b)), std::sqrt(1e-12));
    // A NaN operand on either side of max yields the other operand: NaN against -3 gives -3, and 2
    // against NaN gives 2.
    EXPECT_EQ(tape.value(tape_max(tape, nan, b)), -3.0);
    EXPECT_EQ(tape.value(tape_max(tape, a, nan)), 2.0);
    // Sigmoid at 0 is exactly 0.5.
    EXPECT_EQ(tape.value(tape_sigmoid(tape, zero)), 0.5);
    EXPECT_EQ(tape.value(tape_tanh(tape, a)), std::tanh(2.0));
    EXPECT_EQ(tape.value(tape_exp(tape, a)), std::exp(2.0));
    EXPECT_EQ(tape.value(tape_sin(tape, a)), std::sin(2.0));
    EXPECT_EQ(tape.value(tape_detach(tape, b)), -3.0);
    // The size of TapeNode is pinned at 32 bytes, so adding or widening a field fails this check.
    EXPECT_EQ(sizeof(TapeNode), 32u);
}

TEST(LsttnTape, DeferredValuesKeepConstantsAndParameters) {
    // With deferred values, only constants and parameters hold their values; computed nodes read
    // 0.0, so the sum below reads 0.0 and not 1.5 + 4 = 5.5.
    ActivationTape tape(true);
    const std::vector<double> values{1.5, -2.0};
    const NodeIds parameters = tape_parameters(tape, values, 7);
    EXPECT_EQ(parameters, (NodeIds{0, 1}));
    // Starting at offset 7, the second parameter stores 7 + 1 = 8 in its left field.
    EXPECT_EQ(tape[1].left, 8u);
    EXPECT_EQ(tape.value(1), -2.0);
    const NodeId c = tape_constant(tape, 4.0);
    const NodeId sum = tape_add(tape, parameters[0], c);
    EXPECT_EQ(tape.value(c), 4.0);
    EXPECT_EQ(tape.value(sum), 0.0);
}

TEST(LsttnTape, SoftmaxOfOneLogit) {
    ActivationTape tape;
    const NodeId logit = tape_constant(tape, 3.0);
    const NodeIds weights = softmax_logits(tape, NodeIds{logit});
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(tape.value(weights[0]), 1.0);
    std::vector<TapeOpcode> codes;
    // The loop starts at 1 to skip the logit itself, which is node 0.
    for (std::size_t index = 1; index < tape.size(); ++index) codes.push_back(tape[index].code());
    EXPECT_EQ(codes, (std::vector<TapeOpcode>{TapeOpcode::Constant, TapeOpcode::Detach, TapeOpcode::Mul,
                                               TapeOpcode::Add, TapeOpcode::Exp, TapeOpcode::Constant,
                                               TapeOpcode::Add, TapeOpcode::Div}));
    // An empty logit list is a Fault.
    EXPECT_THROW(softmax_logits(tape, NodeIds{}), ferrolinde::base::Fault);
}

// Without a shift, exp(1000) overflows a double; the expected weight is 1 / (1 + e^-1) ≈ 0.731.
TEST(LsttnTape, SoftmaxIsStableForLargeLogits) {
    ActivationTape tape;
    const NodeIds logits{tape_constant(tape, 1000.0), tape_constant(tape, 999.0)};
    const NodeIds weights = softmax_logits(tape, logits);
    EXPECT_NEAR(tape.value(weights[0]), 1.0 / (1.0 + std::exp(-1.0)), 1e-15);
    EXPECT_NEAR(tape.value(weights[0]) + tape.value(weights[1]), 1.0, 1e-15);
}

TEST(LsttnTape, RecordingWhileReadIsAFault) {
    ActivationTape tape;
    tape_constant(tape, 1.0);
    // While the Reading guard lives, any recording throws.
    const ActivationTape::Reading reading(tape);
    EXPECT_THROW(tape_constant(tape, 2.0), ferrolinde::base::Fault);
}

TEST(LsttnTape, ScalarGraphArrays) {
    ActivationTape tape;
    const NodeId p = tape_parameter(tape, 5, 0.25);
    const NodeId c = tape_constant(tape, 2.0);
    const NodeId m = tape_mul(tape, p, c);
    tape_tanh(tape, m);
    // The opcodes are 1, 0, 3 and 5 for the parameter, constant, mul and tanh nodes. left and
    // right hold operand ids, with 0 where no operand is used. parameter_ids is -1 for nodes that
    // are not parameters. The initial values are narrowed to float: 0.25 · 2 = 0.5, then
    // tanh(0.5).
    const ScalarGraphArrays arrays = tape_to_scalar_graph(tape);
    EXPECT_EQ(arrays.opcodes, (std::vector<std::uint8_t>{1, 0, 3, 5}));
    EXPECT_EQ(arrays.left, (std::vector<std::uint32_t>{0, 0, 0, 2}));
    EXPECT_EQ(arrays.right, (std::vector<std::uint32_t>{0, 0, 1, 0}));
    EXPECT_EQ(arrays.parameter_ids, (std::vector<std::int32_t>{5, -1, -1, -1}));
    EXPECT_EQ(arrays.initial_values, (std::vector<float>{0.25f, 2.0f, 0.5f, static_cast<float>(std::tanh(0.5))}));
}

}  // namespace
