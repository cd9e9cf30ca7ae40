/*
 * Checks the CPU AdamW step against a plain loop that performs the same float operations in the
 * same order, comparing the parameters and both moments bit for bit. It also checks the step
 * against a fixed float32 fixture. Further tests pin the bias-correction power, the size of the
 * first step, weight decay folded into the gradient, and which inputs are refused. Refused inputs
 * must give one message on both the "cpu" and "rocm" selections and leave all three vectors
 * bit-identical to their inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;

// The bias-correction power, bit by bit from the lowest: r starts at the base
// when bit 0 is set; each further bit squares the base and, when set,
// multiplies it in.
float reference_power(float base, std::uint64_t exponent) {
    float result = 1.0f;
    float square = base;
    // The loop stops once no set bits remain at or above `bit`, and exponent 0 never enters it, so
    // the result is 1. For exponent 5 (binary 101): bit 0 sets the result to 0.9, bit 1 squares
    // the base to 0.81, and bit 2 squares it to 0.6561 and multiplies it in, giving 0.9 * 0.6561.
    for (int bit = 0; bit < 64 && (exponent >> bit) != 0; ++bit) {
        if (bit > 0) {
            square = square * square;
        }
        if ((exponent >> bit) & 1u) {
            result = bit == 0 ? square : result * square;
        }
    }
    return result;
}

void reference_adamw(AdamWCase& c) {
    // Bias corrections 1 - 0.9^t and 1 - 0.999^t; at step 1 these are about 0.1 and 0.001.
    const float c1 = 1.0f - reference_power(0.9f, c.step);
    const float c2 = 1.0f - reference_power(0.999f, c.step);
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
        const float p = c.parameters[i];
        // Weight decay joins the gradient before the moments are updated, rather than scaling the
        // parameter separately.
        const float g = c.weight_decay * p + c.gradients[i];
        // The exact order of each multiply and add is part of the comparison, because same_bits
        // fails on a difference in the last bit.
        c.first_moment[i] = g * 0.1f + c.first_moment[i] * 0.9f;
        c.second_moment[i] = (g * 0.001f) * g + c.second_moment[i] * 0.999f;
        // At step 1 with g = 0.5: m = 0.05, m / c1 ≈ 0.5, v = 0.00025 and sqrt(v / c2) ≈ 0.5, so p
        // moves by about the learning rate. A zero gradient gives m = v = 0 and no move.
        c.parameters[i] = p - ((c.first_moment[i] / c1) * c.learning_rate) / (std::sqrt(c.second_moment[i] / c2) + 1e-8f);
    }
}

void run(const BackendSelection& selection, AdamWCase& c) {
    dispatch_adamw_step(selection, c.parameters, c.first_moment, c.second_moment, c.gradients, c.step,
                        c.learning_rate, c.weight_decay);
}

TEST(AdamWStep, CpuMatchesOrderedLoop) {
    for (auto c : adamw_cases()) {
        SCOPED_TRACE(c.name);
        // The reference works on a copy, since both sides update their vectors in place.
        AdamWCase expected = c;
        reference_adamw(expected);
        run(cpu_selection(), c);
        EXPECT_TRUE(same_bits(c.parameters, expected.parameters));
        EXPECT_TRUE(same_bits(c.first_moment, expected.first_moment));
        EXPECT_TRUE(same_bits(c.second_moment, expected.second_moment));
    }
}

TEST(AdamWStep, Float32Fixture) {
    // Computed separately with numpy float32 arithmetic, step 5.
    AdamWCase c{"fixture", {0.5f, -1.5f}, {0.01f, -0.02f}, {0.001f, 0.0005f}, {0.2f, -0.3f}, 5, 0.01f, 0.1f};
    run(cpu_selection(), c);
    // Exact equality; the expected values are written as hex floats, so no decimal rounding
    // enters.
    EXPECT_EQ(c.parameters, (std::vector<float>{0x1.fe281cp-2f, -0x1.7ef332p+0f}));
    EXPECT_EQ(c.first_moment, (std::vector<float>{0x1.16872cp-5f, -0x1.020c4ap-4f}));
    EXPECT_EQ(c.second_moment, (std::vector<float>{0x1.164410p-10f, 0x1.700cdap-11f}));
}

TEST(AdamWStep, PowerBySquaringRoundsAsStated) {
    EXPECT_EQ(power_by_squaring(0.9f, 1), 0.9f);
    EXPECT_EQ(power_by_squaring(0.9f, 2), 0.9f * 0.9f);
    EXPECT_EQ(power_by_squaring(0.9f, 0), 1.0f);
    // Differs in the last bits from a correctly rounded 0.999^1000.
    EXPECT_EQ(power_by_squaring(0.999f, 1000), 0x1.788734p-2f);
    // Steps up to 2147483647, the largest one the dispatch accepts, must agree with the bit-by-bit
    // reference.
    for (std::uint64_t step : {1u, 3u, 5u, 17u, 1000u, 65535u, 2147483647u}) {
        EXPECT_EQ(power_by_squaring(0.999f, step), reference_power(0.999f, step)) << step;
    }
}

TEST(AdamWStep, FirstStepMovesByAboutTheLearningRate) {
    AdamWCase c = adamw_cases()[0];
    run(cpu_selection(), c);
    EXPECT_EQ(c.first_moment, (std::vector<float>{0.5f * 0.1f, -0.25f * 0.1f, 0.0f}));
    EXPECT_EQ(c.second_moment[0], (0.5f * 0.001f) * 0.5f);
    EXPECT_NEAR(c.parameters[0], 1.0f - 0.01f, 1e-6f);
    EXPECT_NEAR(c.parameters[1], -2.0f + 0.01f, 1e-6f);
    // Its gradient is 0, so both moments stay 0 and the update is 0 / (0 + 1e-8) = 0.
    EXPECT_EQ(c.parameters[2], 0.5f);
}

TEST(AdamWStep, WeightDecayActsThroughTheGradient) {
    std::vector<float> parameters = {2.0f};
    std::vector<float> first = {0.0f};
    std::vector<float> second = {0.0f};
    dispatch_adamw_step(cpu_selection(), parameters, first, second, std::vector<float>{0.0f}, 1, 0.01f, 0.5f);
    // With a zero gradient and decay 0.5, g = 0.5 * 2 = 1, so the first moment is 0.1 and the
    // first step moves the parameter by about the learning rate.
    EXPECT_EQ(first[0], (0.5f * 2.0f) * 0.1f);
    EXPECT_NEAR(parameters[0], 2.0f - 0.01f, 1e-6f);
}

struct AdamWErrorCase {
    std::string name;
    AdamWCase state;
};

TEST(AdamWStep, InvalidStateFailsAndLeavesVectorsUntouched) {
    // Every error case starts from the 64-element case and changes one thing.
    const AdamWCase good = adamw_cases()[1];
    auto with = [&](std::string name, auto change) {
        AdamWCase c = good;
        change(c);
        return AdamWErrorCase{std::move(name), c};
    };
    // Refused inputs are: empty vectors, any length mismatch, step 0 or a step above 2^31 - 1, a
    // learning rate that is zero of either sign, negative or infinite, a NaN decay, and any
    // non-finite parameter, moment or gradient.
    const std::vector<AdamWErrorCase> cases = {
        with("empty", [](AdamWCase& c) { c.parameters.clear(); c.first_moment.clear(); c.second_moment.clear(); c.gradients.clear(); }),
        with("first_moment_short", [](AdamWCase& c) { c.first_moment.pop_back(); }),
        with("gradients_long", [](AdamWCase& c) { c.gradients.push_back(0.0f); }),
        with("step_zero", [](AdamWCase& c) { c.step = 0; }),
        with("step_above_i32", [](AdamWCase& c) { c.step = 2147483648u; }),
        with("learning_rate_zero", [](AdamWCase& c) { c.learning_rate = 0.0f; }),
        with("learning_rate_negative_zero", [](AdamWCase& c) { c.learning_rate = -0.0f; }),
        with("learning_rate_negative", [](AdamWCase& c) { c.learning_rate = -0.1f; }),
        with("learning_rate_infinite", [](AdamWCase& c) { c.learning_rate = inf_f32; }),
        with("weight_decay_nan", [](AdamWCase& c) { c.weight_decay = nan_f32; }),
        with("nan_parameter", [](AdamWCase& c) { c.parameters.back() = nan_f32; }),
        with("infinite_second_moment", [](AdamWCase& c) { c.second_moment.back() = inf_f32; }),
        // Only the last gradient is bad: nothing before it may have been updated.
        with("nan_last_gradient", [](AdamWCase& c) { c.gradients.back() = nan_f32; }),
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        for (const char* backend : {"cpu", "rocm"}) {
            // A fresh copy for each backend, so a change made by the first run cannot carry into
            // the second.
            AdamWCase c = bad.state;
            EXPECT_EQ(error_of([&] { run(stored_selection(backend), c); }), "invalid AdamW tensor state");
            // same_bits rather than == so that the case holding a NaN parameter still compares
            // equal to itself.
            EXPECT_TRUE(same_bits(c.parameters, bad.state.parameters));
            EXPECT_TRUE(same_bits(c.first_moment, bad.state.first_moment));
            EXPECT_TRUE(same_bits(c.second_moment, bad.state.second_moment));
        }
    }
}

TEST(AdamWStep, EdgeValuesThatPass) {
    // These inputs pass: step 2147483647 is the largest accepted step, 1e-45 is a subnormal but
    // positive rate, and a decay of -3 shows that negative decay is allowed.
    for (const auto& [step, rate, decay] : {std::tuple{2147483647ull, 1e-45f, -3.0f}, std::tuple{1ull, 0.5f, 0.0f}}) {
        AdamWCase c = adamw_cases()[0];
        c.step = step;
        c.learning_rate = rate;
        c.weight_decay = decay;
        EXPECT_NO_THROW(run(cpu_selection(), c));
    }
}

}  // namespace
}  // namespace ferrolinde::accelerator
