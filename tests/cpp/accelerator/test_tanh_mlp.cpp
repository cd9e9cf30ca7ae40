/*
 * Checks the tanh-MLP trainer reached through dispatch_train_tanh_mlp. On every shared case the
 * CPU backend must match reference_train bit for bit. Training must also lower the squared error,
 * and one step from all-zero parameters must move only the output bias. Each invalid input must
 * raise its expected message on both the cpu and rocm selections and leave the parameters as they
 * were. All tests share one flat layout: h*d input weights indexed k*d+m, then h hidden biases, h
 * output weights and one output bias, h*d+2h+1 values in all.
 */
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

// Keeps the forward activations of a sample and reuses them in the update
// (the kernel evaluates them again; both must agree bit for bit, since no
// unit's weights change before its own update).
void reference_train(TanhMlpCase& c) {
    // Offsets into the flat layout: with h = 3 and d = 2, hidden biases start at 6, output weights
    // at 9, and the output bias sits at 12, for 13 values.
    const std::size_t h = c.hidden_size;
    const std::size_t d = c.inputs.front().size();
    auto& p = c.parameters;
    const std::size_t b1 = h * d;
    const std::size_t w2 = b1 + h;
    const std::size_t b2 = w2 + h;
    std::vector<float> activation(h);
    for (std::size_t epoch = 0; epoch < c.epochs; ++epoch) {
        for (std::size_t row = 0; row < c.inputs.size(); ++row) {
            const auto& x = c.inputs[row];
            float y = p[b2];
            for (std::size_t k = 0; k < h; ++k) {
                // Float addition is not associative, so the bit-exact check depends on this
                // grouping: the first product plus the bias, then the remaining products in order.
                float z = p[k * d] * x[0] + p[b1 + k];
                for (std::size_t m = 1; m < d; ++m) z += p[k * d + m] * x[m];
                activation[k] = std::tanh(z);
                y += activation[k] * p[w2 + k];
            }
            const float e = y - c.targets[row];
            // g is the derivative of the squared error (y - t)^2 with respect to y, and s is the
            // step taken by the output bias and, scaled by each activation, by the output weights.
            const float g = e + e;
            const float s = c.learning_rate * g;
            p[b2] -= s;
            for (std::size_t k = 0; k < h; ++k) {
                const float a = activation[k];
                // The hidden delta must use the output weight from before this sample's update, so
                // it is read before the next line changes it.
                const float w = p[w2 + k];
                p[w2 + k] -= s * a;
                // (1 - a^2) is the derivative of tanh at the stored activation; the explicit
                // parentheses fix the rounding order the bitwise comparison relies on.
                const float delta = ((1.0f - a * a) * (g * w)) * c.learning_rate;
                p[b1 + k] -= delta;
                for (std::size_t m = 0; m < d; ++m) p[k * d + m] -= x[m] * delta;
            }
        }
    }
}

// Trains in place: the dispatched result is written back into c.parameters.
void run(const BackendSelection& selection, TanhMlpCase& c) {
    dispatch_train_tanh_mlp(selection, c.inputs, c.targets, c.hidden_size, c.epochs, c.learning_rate, c.parameters);
}

TEST(TrainTanhMlp, CpuMatchesStoredActivationLoop) {
    // c is a copy, so expected and the dispatched run both start from the table's parameters.
    for (auto c : tanh_mlp_cases()) {
        SCOPED_TRACE(c.name);
        TanhMlpCase expected = c;
        reference_train(expected);
        run(cpu_selection(), c);
        EXPECT_TRUE(same_bits(c.parameters, expected.parameters));
    }
}

TEST(TrainTanhMlp, TrainingReducesTheError) {
    TanhMlpCase c = tanh_mlp_cases()[0];
    // Recomputes the forward pass in double from the same layout: h*d+2h is the output bias, h*d+k
    // a hidden bias and h*d+h+k an output weight.
    auto squared_error = [](const TanhMlpCase& m) {
        const std::size_t h = m.hidden_size;
        const std::size_t d = m.inputs.front().size();
        double total = 0.0;
        for (std::size_t row = 0; row < m.inputs.size(); ++row) {
            double y = m.parameters[h * d + 2 * h];
            for (std::size_t k = 0; k < h; ++k) {
                double z = m.parameters[h * d + k];
                for (std::size_t j = 0; j < d; ++j) z += m.parameters[k * d + j] * m.inputs[row][j];
                y += std::tanh(z) * m.parameters[h * d + h + k];
            }
            total += (y - m.targets[row]) * (y - m.targets[row]);
        }
        return total;
    };
    const double before = squared_error(c);
    c.epochs = 200;
    run(cpu_selection(), c);
    // After 200 epochs on the first shared case, the summed squared error must be below half its
    // starting value.
    EXPECT_LT(squared_error(c), before * 0.5);
}

TEST(TrainTanhMlp, ZeroParametersOneStepMovesOnlyTheOutputBias) {
    TanhMlpCase c{"zeros", {{0.5f, -2.0f}}, {0.75f}, 3, 1, 0.1f, std::vector<float>(3 * 2 + 2 * 3 + 1, 0.0f)};
    run(cpu_selection(), c);
    std::vector<float> expected(c.parameters.size(), 0.0f);
    // With all weights zero every activation is tanh(0) = 0, so y = 0, e = -0.75, g = -1.5 and s =
    // -0.15. The output bias becomes 0.15, while the output-weight steps s*a and the hidden deltas
    // are signed zeros that leave +0.0 in place.
    expected.back() = 0.1f * (0.75f + 0.75f);
    EXPECT_TRUE(same_bits(c.parameters, expected));
}

// One invalid-input case: how it damages a valid case and the exact message it must produce.
struct MlpErrorCase {
    std::string name;
    std::function<void(TanhMlpCase&)> change;
    std::string message;
};

TEST(TrainTanhMlp, ChecksInOrderAndParametersStayUntouched) {
    const std::string aligned = "tanh-MLP training inputs and targets must be non-empty and aligned";
    const std::string positive = "tanh-MLP input width, hidden width, epochs, and learning rate must be positive";
    const std::string rectangular = "tanh-MLP training inputs and targets must be finite and rectangular";
    const std::string vector = "tanh-MLP parameter vector has an invalid shape or non-finite value";
    // Cases with two faults fix the check order. targets_short also leaves a ragged row yet must
    // report the alignment error, and zero_rate_beats_ragged_rows must report the positivity error
    // before the ragged one. An empty first row counts as a non-positive input width.
    const std::vector<MlpErrorCase> cases = {
        {"no_inputs", [](auto& c) { c.inputs.clear(); c.targets.clear(); }, aligned},
        {"targets_short", [](auto& c) { c.targets.pop_back(); c.inputs[1].pop_back(); }, aligned},
        {"zero_epochs", [](auto& c) { c.epochs = 0; }, positive},
        {"zero_hidden", [](auto& c) { c.hidden_size = 0; }, positive},
        {"empty_first_row", [](auto& c) { c.inputs[0].clear(); }, positive},
        {"zero_rate_beats_ragged_rows", [](auto& c) { c.learning_rate = 0.0f; c.inputs[1].pop_back(); }, positive},
        {"nan_rate", [](auto& c) { c.learning_rate = nan_f32; }, positive},
        {"infinite_rate", [](auto& c) { c.learning_rate = inf_f32; }, positive},
        {"ragged_row", [](auto& c) { c.inputs[2].push_back(1.0f); }, rectangular},
        {"nan_input", [](auto& c) { c.inputs[2][1] = nan_f32; }, rectangular},
        {"infinite_target", [](auto& c) { c.targets[0] = -inf_f32; }, rectangular},
        {"parameters_one_short", [](auto& c) { c.parameters.pop_back(); }, vector},
        {"parameters_one_long", [](auto& c) { c.parameters.push_back(0.0f); }, vector},
        {"nan_last_parameter", [](auto& c) { c.parameters.back() = nan_f32; }, vector},
        // h * d + 2h + 1 wraps to 1 in 64 bits; no vector can have that shape.
        {"hidden_size_overflows", [](auto& c) { c.hidden_size = std::size_t{1} << 63; c.parameters.resize(1); }, vector},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        TanhMlpCase c = tanh_mlp_cases()[0];
        bad.change(c);
        for (const char* backend : {"cpu", "rocm"}) {
            // Each backend gets its own copy, so a cpu run cannot alter what rocm sees. Both must
            // give the same message and leave the parameters bitwise unchanged.
            TanhMlpCase state = c;
            EXPECT_EQ(error_of([&] { run(stored_selection(backend), state); }), bad.message);
            EXPECT_TRUE(same_bits(state.parameters, c.parameters));
        }
    }
}

}  // namespace
}  // namespace ferrolinde::accelerator
