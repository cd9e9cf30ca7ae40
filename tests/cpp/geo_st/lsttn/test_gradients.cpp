// The gradient suite: the reverse sweep against central differences on random tapes that use every
// computing opcode (operands kept away from the 1e-12 floors and from Max ties), its fixed rules,
// and whole forward passes of the four tape profiles.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using lsttn_test::kTapeProfiles;

// A random tape over `parameters`: every step draws an opcode from 2 ... 10 and operands from the
// nodes so far, shaping them so values stay finite and no floor or tie is hit. The loss is the sum
// of the last eight nodes. The same seed records the same structure for any parameter values.
struct RandomTape {
    ActivationTape tape;
    NodeId loss = 0;
};

RandomTape random_tape(std::uint64_t seed, const std::vector<double>& parameters, std::size_t operations) {
    std::mt19937_64 rng(seed);
    RandomTape out;
    ActivationTape& tape = out.tape;
    NodeIds pool = tape_parameters(tape, parameters, 0);
    std::uniform_real_distribution<double> constant(-1.5, 1.5);
    for (int k = 0; k < 3; ++k) pool.push_back(tape_constant(tape, constant(rng)));
    const auto pick = [&] { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
    for (std::size_t step = 0; step < operations; ++step) {
        const int opcode = std::uniform_int_distribution<int>(2, 10)(rng);
        const NodeId a = pick();
        const NodeId b = pick();
        NodeId result = 0;
        switch (static_cast<TapeOpcode>(opcode)) {
            case TapeOpcode::Add:
                result = tape_add(tape, a, b);
                break;
            case TapeOpcode::Mul:
                result = tape_mul(tape, a, b);
                break;
            case TapeOpcode::Div: {
                // a / (b² + 0.5): the denominator stays far above the floor.
                const NodeId square = tape_mul(tape, b, b);
                result = tape_div(tape, a, tape_add(tape, square, tape_constant(tape, 0.5)));
                break;
            }
            case TapeOpcode::Tanh:
                result = tape_tanh(tape, a);
                break;
            case TapeOpcode::Exp:
                result = tape_exp(tape, tape_tanh(tape, a));
                break;
            case TapeOpcode::Sqrt: {
                const NodeId square = tape_mul(tape, a, a);
                result = tape_sqrt(tape, tape_add(tape, square, tape_constant(tape, 0.25)));
                break;
            }
            case TapeOpcode::Sin:
                result = tape_sin(tape, a);
                break;
            case TapeOpcode::Sigmoid:
                result = tape_sigmoid(tape, a);
                break;
            case TapeOpcode::Max:
                // Near-ties would make the difference quotient straddle the switch.
                if (std::abs(tape.value(a) - tape.value(b)) < 1e-3) continue;
                result = tape_max(tape, a, b);
                break;
            default:
                break;
        }
        if (std::abs(tape.value(result)) > 3.0) result = tape_tanh(tape, result);
        pool.push_back(result);
    }
    NodeId loss = tape_constant(tape, 0.0);
    for (std::size_t k = pool.size() - 8; k < pool.size(); ++k) loss = tape_add(tape, loss, pool[k]);
    out.loss = loss;
    return out;
}

class LsttnRandomTapeGradient : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(LsttnRandomTapeGradient, SweepMatchesCentralDifferences) {
    std::mt19937_64 rng(GetParam() * 7919);
    std::vector<double> parameters(6);
    for (double& value : parameters) value = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    const RandomTape base = random_tape(GetParam(), parameters, 60);
    const std::vector<double> gradient = tape_gradients(base.tape, base.loss, parameters.size());
    const double step = 1e-6;
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        std::vector<double> up = parameters;
        std::vector<double> down = parameters;
        up[index] += step;
        down[index] -= step;
        const RandomTape above = random_tape(GetParam(), up, 60);
        const RandomTape below = random_tape(GetParam(), down, 60);
        // A different structure means a Max switched or a guard fired: skip that direction.
        if (above.tape.size() != base.tape.size() || below.tape.size() != base.tape.size()) continue;
        const double numeric = (above.tape.value(above.loss) - below.tape.value(below.loss)) / (2 * step);
        EXPECT_NEAR(gradient[index], numeric, 1e-6 * (1.0 + std::abs(numeric))) << "parameter " << index;
    }
}

// The sweep into kept buffers: whatever the buffers held before (another tape's adjoints, a longer
// or shorter adjoint vector, a gradient full of NaN), the gradient is that of a fresh sweep.
TEST_P(LsttnRandomTapeGradient, SweepIntoUsedBuffersEqualsAFreshSweep) {
    std::vector<double> parameters{0.3, -0.7, 1.1, 0.05, -0.4, 0.9};
    const RandomTape base = random_tape(GetParam(), parameters, 60);
    const std::vector<double> expected = tape_gradients(base.tape, base.loss, parameters.size());
    std::vector<double> adjoint;
    std::vector<double> gradient(parameters.size());
    for (const std::size_t leftover : {0u, 3u, 1000u}) {
        adjoint.assign(leftover, std::nan(""));
        std::fill(gradient.begin(), gradient.end(), std::nan(""));
        tape_gradients_into(base.tape, base.loss, adjoint, gradient);
        EXPECT_EQ(gradient, expected) << leftover;
        EXPECT_EQ(adjoint.size(), base.tape.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LsttnRandomTapeGradient, ::testing::Range<std::uint64_t>(1, 25));

TEST(LsttnGradients, FixedRules) {
    ActivationTape tape;
    const NodeId p0 = tape_parameter(tape, 0, 2.0);
    const NodeId p1 = tape_parameter(tape, 1, 2.0);
    const NodeId p2 = tape_parameter(tape, 2, 0.0);
    // A tie sends the whole adjoint left.
    const NodeId tie = tape_max(tape, p0, p1);
    EXPECT_EQ(tape_gradients(tape, tie, 3), (std::vector<double>{1.0, 0.0, 0.0}));
    // A zero denominator uses 1e-12 in both terms.
    const NodeId quotient = tape_div(tape, p0, p2);
    const auto div = tape_gradients(tape, quotient, 3);
    EXPECT_EQ(div[0], 1.0 / 1e-12);
    EXPECT_EQ(div[2], -2.0 / (1e-12 * 1e-12));
    // A detached copy passes nothing; a parameter used as the loss gets 1.
    const NodeId detached = tape_mul(tape, tape_detach(tape, p0), p1);
    EXPECT_EQ(tape_gradients(tape, detached, 3), (std::vector<double>{0.0, 2.0, 0.0}));
    EXPECT_EQ(tape_gradients(tape, p1, 3), (std::vector<double>{0.0, 1.0, 0.0}));
    // Nodes recorded after the loss contribute nothing.
    const NodeId loss = tape_add(tape, p0, p1);
    tape_mul(tape, loss, p2);
    EXPECT_EQ(tape_gradients(tape, loss, 3), (std::vector<double>{1.0, 1.0, 0.0}));
    // The same node twice in a product adds both terms.
    const NodeId square = tape_mul(tape, p0, p0);
    EXPECT_EQ(tape_gradients(tape, square, 3)[0], 4.0);
}

// Whole forward passes: a weighted sum of every prediction (and of every router gate) against
// central differences over a sample of parameters from every block.
class LsttnForwardGradient : public ::testing::TestWithParam<GraphTransformerProfile> {};

double weighted_output(const ForwardOutput& output, NodeId* loss_node, ActivationTape* tape) {
    double sum = 0.0;
    double weight = 0.3;
    NodeId loss = 0;
    if (tape != nullptr) loss = tape_constant(*tape, 0.0);
    const auto add = [&](NodeId node) {
        weight = std::fmod(weight * 1.7 + 0.11, 1.3) - 0.6;
        sum += weight * output.tape.value(node);
        if (tape != nullptr) loss = tape_add(*tape, loss, tape_mul(*tape, node, tape_constant(*tape, weight)));
    };
    for (const NodeIds& node_predictions : output.predictions) {
        for (const NodeId node : node_predictions) add(node);
    }
    for (const NodeIds& gates : output.gate_lists) {
        for (const NodeId node : gates) add(node);
    }
    if (loss_node != nullptr) *loss_node = loss;
    return sum;
}

TEST_P(LsttnForwardGradient, SweepMatchesCentralDifferences) {
    const GraphTransformerProfile profile = GetParam();
    TrainableGraphTransformerState state = init_trainable_state({3, 4, 2, 4, 2, 3, 2, 2, 2});
    state.steps = 5;
    // Larger parameters than the initial ones, so every term moves the outputs.
    std::mt19937_64 rng(11);
    for (double& value : state.parameters) value = std::uniform_real_distribution<double>(-0.6, 0.6)(rng);
    const auto adjacency = lsttn_test::ring_adjacency(3).row_normalized();
    const auto rows = lsttn_test::wave_targets(3, 3);
    ForwardInput input;
    input.profile = profile;
    input.window_rows = rows;
    input.window_length = 3;
    input.adjacency = &adjacency;
    input.origin_step = 2;
    // No held-out step: its Detach copies pass values but no gradient, which a difference quotient
    // cannot see (the stop-gradient has its own test). The softmax shift is detached too, but the
    // softmax does not depend on it.

    ForwardOutput output = lsttn_forward(state, input);
    NodeId loss = 0;
    weighted_output(output, &loss, &output.tape);
    const std::vector<double> gradient = tape_gradients(output.tape, loss, state.parameters.size());

    const LsttnParameterLayout layout = state.layout();
    std::size_t checked_nonzero = 0;
    for (std::size_t block = 0; block < kLayoutBlocks; ++block) {
        for (std::uint64_t offset = 0; offset < 3; ++offset) {
            const std::uint64_t index = layout[block] + offset * 7;
            if (index >= layout[block + 1]) continue;
            const double step = 1e-6;
            TrainableGraphTransformerState up = state;
            TrainableGraphTransformerState down = state;
            up.parameters[index] += step;
            down.parameters[index] -= step;
            const double numeric = (weighted_output(lsttn_forward(up, input), nullptr, nullptr) -
                                    weighted_output(lsttn_forward(down, input), nullptr, nullptr)) /
                                   (2 * step);
            EXPECT_NEAR(gradient[index], numeric, 2e-7 * (1.0 + std::abs(numeric)))
                << lsttn_test::profile_label(profile) << " block " << block << " index " << index;
            if (std::abs(numeric) > 1e-6) ++checked_nonzero;
        }
    }
    EXPECT_GE(checked_nonzero, 6u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LsttnForwardGradient, ::testing::ValuesIn(kTapeProfiles),
                         [](const auto& info) { return lsttn_test::profile_label(info.param); });

}  // namespace
