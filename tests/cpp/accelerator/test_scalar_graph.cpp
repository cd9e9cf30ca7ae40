#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;
namespace op = scalar_opcode;

std::vector<float> evaluate(const ScalarGraphCase& c) {
    return dispatch_scalar_graph(cpu_selection(), c.initial_values, c.opcodes, c.left, c.right);
}

float train(const BackendSelection& selection, ScalarGraphCase& c) {
    return dispatch_scalar_graph_train_step(selection, c.initial_values, c.opcodes, c.left, c.right, c.parameter_ids,
                                            c.loss, c.parameters, c.first_moment, c.second_moment, c.step,
                                            c.learning_rate, c.weight_decay);
}

// A graph built node by node; unary nodes get right = 0.
struct Builder {
    ScalarGraphCase graph{"built", {}, {}, {}, {}, {}, 0, {}, {}, {}, 1, 0.1f, 0.0f};
    std::uint32_t leaf(std::uint8_t opcode, float value, std::uint32_t parameter = 0) {
        return push(opcode, value, 0, 0, parameter);
    }
    std::uint32_t node(std::uint8_t opcode, std::uint32_t a, std::uint32_t b = 0) { return push(opcode, 0.0f, a, b, 0); }
    std::uint32_t push(std::uint8_t opcode, float value, std::uint32_t a, std::uint32_t b, std::uint32_t parameter) {
        graph.initial_values.push_back(value);
        graph.opcodes.push_back(opcode);
        graph.left.push_back(a);
        graph.right.push_back(b);
        graph.parameter_ids.push_back(parameter);
        return static_cast<std::uint32_t>(graph.opcodes.size() - 1);
    }
};

// --- Evaluation ------------------------------------------------------------------

TEST(ScalarGraph, EveryOpcodeMatchesItsFormula) {
    // Read through volatile so that the expectations call the run-time maths
    // library like the kernel does, instead of being folded at compile time
    // with correctly rounded constants.
    volatile float va = 0.7f;
    volatile float vb = -0.4f;
    const float a = va;
    const float b = vb;
    Builder g;
    const auto x = g.leaf(op::constant, a);
    const auto y = g.leaf(op::parameter, b);
    struct Expect {
        std::uint32_t node;
        float value;
    };
    const std::vector<Expect> expected = {
        {g.node(op::add, x, y), a + b},
        {g.node(op::multiply, x, y), a * b},
        {g.node(op::divide, x, x), a / a},
        {g.node(op::tanh, x), std::tanh(a)},
        {g.node(op::exp, y), std::exp(b)},
        {g.node(op::sqrt, x), std::sqrt(a)},
        {g.node(op::sine, y), std::sin(b)},
        {g.node(op::sigmoid, y), 1.0f / (std::exp(-b) + 1.0f)},
        {g.node(op::maximum, x, y), a},
        {g.node(op::maximum, y, x), a},
        {g.node(op::copy, y), b},
        // Clamps are maxima with 1e-12, not absolute values.
        {g.node(op::divide, x, g.leaf(op::constant, 0.0f)), a / 1e-12f},
        {g.node(op::divide, x, y), a / 1e-12f},
        {g.node(op::sqrt, y), std::sqrt(1e-12f)},
    };
    const auto values = evaluate(g.graph);
    EXPECT_EQ(values[x], a);
    EXPECT_EQ(values[y], b) << "a parameter leaf evaluates to its initial value";
    for (const auto& e : expected) {
        EXPECT_EQ(values[e.node], e.value) << "node " << e.node;
    }
}

TEST(ScalarGraph, MaximumPrefersTheFirstOperandOverANanSecond) {
    Builder g;
    const auto a = g.leaf(op::constant, 3.0f);
    const auto big = g.node(op::exp, g.leaf(op::constant, 100.0f));                 // +inf
    const auto minus = g.node(op::multiply, big, g.leaf(op::constant, -1.0f));      // -inf
    const auto nan = g.node(op::add, big, minus);                                    // NaN
    const auto kept = g.node(op::maximum, a, nan);
    const auto from_nan = g.node(op::maximum, nan, a);
    const auto values = evaluate(g.graph);
    EXPECT_TRUE(std::isnan(values[nan]));
    EXPECT_EQ(values[kept], 3.0f);
    EXPECT_EQ(values[from_nan], 3.0f);
}

TEST(ScalarGraph, UnaryRightOperandIsIgnoredAndNanOnOperationNodesPasses) {
    ScalarGraphCase c = scalar_graph_cases()[0];
    c.right[5] = 1000000;  // node 5 is tanh
    c.initial_values[5] = nan_f32;
    c.initial_values[3] = inf_f32;
    const auto values = evaluate(c);
    EXPECT_EQ(values[5], std::tanh(values[4]));
}

struct GraphErrorCase {
    std::string name;
    std::function<void(ScalarGraphCase&)> change;
    std::string message;
};

TEST(ScalarGraph, ValidationMessagesInNodeOrder) {
    const std::string unknown = "scalar graph contains an unknown opcode";
    const std::string unary = "scalar graph unary dependency must precede its output";
    const std::string binary = "scalar graph binary dependency must precede its output";
    const std::string leaves = "scalar graph leaves must be finite";
    const std::string shape = "scalar graph arrays must be non-empty and have identical lengths";
    const std::vector<GraphErrorCase> cases = {
        {"empty", [](auto& c) { c.initial_values.clear(); c.opcodes.clear(); c.left.clear(); c.right.clear(); }, shape},
        {"opcodes_short", [](auto& c) { c.opcodes.pop_back(); }, shape},
        {"right_long", [](auto& c) { c.right.push_back(0); }, shape},
        {"opcode_12", [](auto& c) { c.opcodes[6] = 12; }, unknown},
        {"binary_left_is_itself", [](auto& c) { c.left[3] = 3; }, unary},
        {"unary_left_after", [](auto& c) { c.left[5] = 7; }, unary},
        {"binary_right_is_itself", [](auto& c) { c.right[4] = 4; }, binary},
        {"nan_constant_leaf", [](auto& c) { c.initial_values[6] = nan_f32; }, leaves},
        {"infinite_parameter_leaf", [](auto& c) { c.initial_values[1] = -inf_f32; }, leaves},
        // Node 3's bad operand is reported before node 6's NaN leaf.
        {"first_failing_node_wins", [](auto& c) { c.initial_values[6] = nan_f32; c.right[3] = 9; }, binary},
        {"unknown_before_dependency", [](auto& c) { c.opcodes[3] = 200; c.left[3] = 3; }, unknown},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        ScalarGraphCase c = scalar_graph_cases()[0];
        bad.change(c);
        for (const char* backend : {"cpu", "cuda"}) {
            EXPECT_EQ(error_of([&] {
                          dispatch_scalar_graph(stored_selection(backend), c.initial_values, c.opcodes, c.left,
                                                c.right);
                      }),
                      bad.message);
            ScalarGraphCase state = c;
            EXPECT_EQ(error_of([&] { train(stored_selection(backend), state); }), bad.message);
            EXPECT_EQ(state.parameters, c.parameters);
        }
    }
}

// --- Training ----------------------------------------------------------------------

// The graph evaluated in f64 with the parameters substituted, for finite
// differences.
double evaluate_f64(const ScalarGraphCase& c, const std::vector<double>& parameters) {
    std::vector<double> v(c.initial_values.begin(), c.initial_values.end());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double a = i > 0 || c.opcodes[i] >= op::add ? v[c.left[i]] : 0.0;
        const double b = v[c.right[i]];
        switch (c.opcodes[i]) {
            case op::parameter: v[i] = parameters[c.parameter_ids[i]]; break;
            case op::add: v[i] = a + b; break;
            case op::multiply: v[i] = a * b; break;
            case op::divide: v[i] = a / std::max(b, 1e-12); break;
            case op::tanh: v[i] = std::tanh(a); break;
            case op::exp: v[i] = std::exp(a); break;
            case op::sqrt: v[i] = std::sqrt(std::max(a, 1e-12)); break;
            case op::sine: v[i] = std::sin(a); break;
            case op::sigmoid: v[i] = 1.0 / (1.0 + std::exp(-a)); break;
            case op::maximum: v[i] = std::max(a, b); break;
            case op::copy: v[i] = a; break;
            default: break;
        }
    }
    return v[c.loss];
}

TEST(ScalarGraphTrainStep, GradientsMatchFiniteDifferencesAndTheUpdateFormula) {
    for (auto c : scalar_graph_cases()) {
        SCOPED_TRACE(c.name);
        const ScalarGraphCase before = c;
        std::vector<double> point(c.parameters.begin(), c.parameters.end());
        const float loss = train(cpu_selection(), c);
        EXPECT_NEAR(loss, evaluate_f64(before, point), 1e-5);
        const float c1 = 1.0f - std::pow(0.9f, static_cast<float>(c.step));
        const float c2 = 1.0f - std::pow(0.999f, static_cast<float>(c.step));
        for (std::size_t k = 0; k < c.parameters.size(); ++k) {
            std::vector<double> up = point;
            std::vector<double> down = point;
            up[k] += 1e-6;
            down[k] -= 1e-6;
            const double numeric = (evaluate_f64(before, up) - evaluate_f64(before, down)) / 2e-6;
            const double gradient = (c.first_moment[k] - 0.9 * before.first_moment[k]) / 0.1;
            EXPECT_NEAR(gradient, numeric, 1e-4) << "parameter " << k;
            const float g = static_cast<float>(gradient);
            EXPECT_NEAR(c.second_moment[k], g * g * 0.001f + before.second_moment[k] * 0.999f, 1e-8);
            const float p = before.parameters[k];
            const float step = (c.weight_decay * p + (c.first_moment[k] / c1) / (std::sqrt(c.second_moment[k] / c2) + 1e-8f)) *
                               c.learning_rate;
            EXPECT_NEAR(c.parameters[k], p - step, 1e-6) << "parameter " << k;
        }
    }
}

TEST(ScalarGraphTrainStep, LossOnAParameterLeafHasGradientOne) {
    Builder g;
    g.leaf(op::parameter, 0.0f, 1);
    g.graph.loss = 0;
    g.graph.parameters = {5.0f, 2.0f};
    g.graph.first_moment = {0.0f, 0.0f};
    g.graph.second_moment = {0.0f, 0.0f};
    g.graph.weight_decay = 0.5f;
    EXPECT_EQ(train(cpu_selection(), g.graph), 2.0f) << "training reads the parameter, not the initial value";
    EXPECT_EQ(g.graph.first_moment, (std::vector<float>{0.0f, 1.0f * 0.1f}));
    EXPECT_EQ(g.graph.second_moment, (std::vector<float>{0.0f, (1.0f * 1.0f) * 0.001f}));
    // Parameter 0 is untouched by the loss; the decoupled decay still shrinks it.
    EXPECT_EQ(g.graph.parameters[0], 5.0f - (0.5f * 5.0f) * 0.1f);
}

TEST(ScalarGraphTrainStep, MaximumWithEqualOperandsSendsTheAdjointLeft) {
    Builder g;
    const auto first = g.leaf(op::parameter, 0.0f, 0);
    const auto second = g.leaf(op::parameter, 0.0f, 1);
    g.graph.loss = g.node(op::maximum, first, second);
    g.graph.parameters = {1.5f, 1.5f};
    g.graph.first_moment = {0.0f, 0.0f};
    g.graph.second_moment = {0.0f, 0.0f};
    train(cpu_selection(), g.graph);
    EXPECT_EQ(g.graph.first_moment, (std::vector<float>{0.1f, 0.0f}));
}

TEST(ScalarGraphTrainStep, OverflowOffTheLossPathDoesNotPoisonGradients) {
    Builder g;
    const auto p = g.leaf(op::parameter, 0.0f, 0);
    const auto huge = g.node(op::exp, g.leaf(op::constant, 100.0f));  // +inf, feeds nothing the loss reads
    g.node(op::multiply, p, huge);
    g.graph.loss = g.node(op::multiply, p, p);
    g.node(op::multiply, p, huge);  // after the loss
    g.graph.parameters = {1.0f};
    g.graph.first_moment = {0.0f};
    g.graph.second_moment = {0.0f};
    EXPECT_EQ(train(cpu_selection(), g.graph), 1.0f);
    EXPECT_EQ(g.graph.first_moment[0], 2.0f * 0.1f);
    EXPECT_TRUE(std::isfinite(g.graph.parameters[0]));
}

struct TrainErrorCase {
    std::string name;
    std::function<void(ScalarGraphCase&)> change;
    std::string message;
};

TEST(ScalarGraphTrainStep, StateChecksLeaveTheStateUntouched) {
    const std::string config = "scalar-graph training state or optimizer configuration is invalid";
    const std::string indexed = "scalar-graph training parameters must be finite and correctly indexed";
    const std::vector<TrainErrorCase> cases = {
        {"no_parameters", [](auto& c) { c.parameters.clear(); c.first_moment.clear(); c.second_moment.clear(); }, config},
        {"first_moment_short", [](auto& c) { c.first_moment.pop_back(); }, config},
        {"loss_out_of_range", [](auto& c) { c.loss = c.opcodes.size(); }, config},
        {"parameter_ids_short", [](auto& c) { c.parameter_ids.pop_back(); }, config},
        {"step_zero", [](auto& c) { c.step = 0; }, config},
        {"step_above_i32", [](auto& c) { c.step = 2147483648u; }, config},
        {"learning_rate_zero", [](auto& c) { c.learning_rate = 0.0f; }, config},
        {"learning_rate_nan", [](auto& c) { c.learning_rate = nan_f32; }, config},
        {"weight_decay_infinite", [](auto& c) { c.weight_decay = inf_f32; }, config},
        {"parameter_id_out_of_range", [](auto& c) { c.parameter_ids[2] = 2; }, indexed},
        {"nan_last_parameter", [](auto& c) { c.parameters.back() = nan_f32; }, indexed},
        {"infinite_second_moment", [](auto& c) { c.second_moment.back() = inf_f32; }, indexed},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        ScalarGraphCase c = scalar_graph_cases()[1];
        bad.change(c);
        for (const char* backend : {"cpu", "directml"}) {
            ScalarGraphCase state = c;
            EXPECT_EQ(error_of([&] { train(stored_selection(backend), state); }), bad.message);
            EXPECT_TRUE(same_bits(state.parameters, c.parameters));
            EXPECT_TRUE(same_bits(state.first_moment, c.first_moment));
            EXPECT_TRUE(same_bits(state.second_moment, c.second_moment));
        }
    }
    // An out-of-range id on a node that is not a parameter leaf is ignored.
    ScalarGraphCase c = scalar_graph_cases()[1];
    c.parameter_ids[0] = 99;
    EXPECT_NO_THROW(train(cpu_selection(), c));
}

}  // namespace
}  // namespace ferrolinde::accelerator
