/*
 * Tests layer normalization over a flat row-major buffer of rows times width floats against an
 * ordered f32 loop, a fixed numpy float32 fixture, and a constant row that must reduce to beta. It
 * also checks that every shape or value error gives one fixed message on both cpu and cuda
 * selections, including a row count whose product with the width wraps in 64 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;

// Per row: mean, population variance (divided by width, not width - 1), standard deviation with
// epsilon 0.00001 added under the root, then scale by gamma and shift by beta per column.
std::vector<float> reference_layer_norm(const LayerNormCase& c) {
    std::vector<float> out;
    for (std::size_t r = 0; r < c.rows; ++r) {
        // Row r starts at r * width in the flat buffer; callers must supply rows * width values.
        const float* x = &c.values[r * c.width];
        float total = -0.0f;
        for (std::size_t k = 0; k < c.width; ++k) total += x[k];
        const float mean = total / static_cast<float>(c.width);
        float squares = -0.0f;
        for (std::size_t k = 0; k < c.width; ++k) squares += (x[k] - mean) * (x[k] - mean);
        // For the row 1, 2, 3, 4: the mean is 2.5, the squares sum to 5, the variance is 1.25, and
        // sd is sqrt(1.25001).
        const float sd = std::sqrt(squares / static_cast<float>(c.width) + 0.00001f);
        // Divide first, then multiply by gamma, then add beta: the same order as the operation, so
        // the bits match.
        for (std::size_t k = 0; k < c.width; ++k) out.push_back(((x[k] - mean) / sd) * c.gamma[k] + c.beta[k]);
    }
    return out;
}

TEST(LayerNorm, CpuMatchesOrderedLoop) {
    for (const auto& c : layer_norm_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(dispatch_layer_norm(cpu_selection(), c.values, c.rows, c.width, c.gamma, c.beta),
                              reference_layer_norm(c)));
    }
}

TEST(LayerNorm, Float32Fixture) {
    // Computed separately with numpy float32 arithmetic.
    const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 10.0f, 10.0f, 10.0f, 10.5f};
    const std::vector<float> gamma = {1.0f, 0.5f, 2.0f, -1.0f};
    const std::vector<float> beta = {0.0f, 1.0f, -1.0f, 0.25f};
    EXPECT_EQ(dispatch_layer_norm(cpu_selection(), values, 2, 4, gamma, beta),
              (std::vector<float>{-0x1.57756cp+0f, 0x1.8d8386p-1f, -0x1.b070d0p-4f, -0x1.17756cp+0f,
                                  -0x1.279262p-1f, 0x1.6c36d0p-1f, -0x1.13c930p+1f, -0x1.7b5b94p+0f}));
}

TEST(LayerNorm, ZeroRowGivesBeta) {
    const LayerNormCase c = layer_norm_cases()[0];
    const auto out = dispatch_layer_norm(cpu_selection(), c.values, c.rows, c.width, c.gamma, c.beta);
    // The first case has two rows of width 3, as the checks below use; its second row gives x -
    // mean = 0 everywhere, so each output is 0 * gamma + beta, which equals beta.
    EXPECT_EQ(std::vector<float>(out.begin() + 3, out.end()), c.beta);
}

TEST(LayerNorm, ShapeOrValueErrors) {
    const LayerNormCase c = layer_norm_cases()[0];
    const std::string message = "invalid layer-normalization tensor shape or values";
    const std::vector<float> short_values(c.values.begin(), c.values.end() - 1);
    const std::vector<float> short_gamma = {1.0f, 1.0f};
    std::vector<float> nan_beta = c.beta;
    nan_beta[2] = nan_f32;
    std::vector<float> inf_values = c.values;
    inf_values[0] = -inf_f32;
    for (const char* backend : {"cpu", "cuda"}) {
        const auto selection = stored_selection(backend);
        // In order: zero rows, zero width, one value short, gamma of the wrong length, NaN in
        // beta, and -inf in the values; each gives the same message.
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, c.values, 0, 3, c.gamma, c.beta); }), message);
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, {}, 2, 0, {}, {}); }), message);
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, short_values, 2, 3, c.gamma, c.beta); }), message);
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, c.values, 2, 3, short_gamma, c.beta); }), message);
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, c.values, 2, 3, c.gamma, nan_beta); }), message);
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, inf_values, 2, 3, c.gamma, c.beta); }), message);
        // rows x width = (2^63 + 2) x 2 wraps to 4 in 64 bits; taken at face
        // value the kernel would read far past the four values.
        const std::vector<float> four = {1.0f, 2.0f, 3.0f, 4.0f};
        const std::vector<float> pair = {1.0f, 1.0f};
        EXPECT_EQ(error_of([&] { dispatch_layer_norm(selection, four, (std::size_t{1} << 63) + 2, 2, pair, pair); }),
                  message);
    }
}

}  // namespace
}  // namespace ferrolinde::accelerator
