/*
 * Checks the parameter layout's offset table and the local, shared and mask views derived from it,
 * the saturating parameter count and patch geometry, and the seeded initial state. Layout offsets
 * are read by index, so `layout[b]` is the start of block b and the next offset is its end. The
 * zeroing and clipping helpers are checked on plain vectors, using offsets from the same layout.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/layout.hpp"
#include "geo_st/lsttn/state.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;

TEST(LsttnLayout, UnitDimensionsGiveTheTabledOffsets) {
    // Forty-six offsets; the last, 447, is the total parameter count, which the shared decoder
    // range ends on and the zeroing vectors below are sized to.
    const LsttnParameterLayout layout = lsttn_parameter_layout({1, 1, 1, 1, 1, 24, 2});
    const std::vector<std::uint64_t> expected = {
        0,   8,   9,   10,  12,  14,  22,  30,  38,  46,  54,  62,  64,  66,  68,  70,
        72,  79,  95,  246, 248, 258, 268, 278, 288, 298, 308, 324, 333, 334, 335, 337,
        338, 340, 342, 344, 396, 412, 420, 422, 424, 426, 428, 430, 443, 447};
    EXPECT_EQ(std::vector<std::uint64_t>(layout.offsets.begin(), layout.offsets.end()), expected);
    const auto local = local_parameter_ranges(layout);
    // Each local range runs between two tabled offsets, e.g. {10, 14} is offsets[2] to offsets[4].
    EXPECT_EQ(local[0], (ParameterRange{10, 14}));
    EXPECT_EQ(local[1], (ParameterRange{62, 64}));
    EXPECT_EQ(local[2], (ParameterRange{248, 308}));
    EXPECT_EQ(local[3], (ParameterRange{333, 334}));
    const auto shared = shared_segment_ranges(layout);
    EXPECT_EQ(shared[0].name, "input_time");
    EXPECT_EQ(shared[4].name, "decoder");
    EXPECT_EQ(shared[4].range.end, 447u);
    // The mask marks exactly the complement of the local ranges.
    const auto mask = shared_parameter_mask(layout);
    std::uint64_t local_count = 0;
    for (const auto range : local) local_count += range.end - range.start;
    // Only the count of zeros is compared, so this holds as long as the mask has as many zeros as
    // the local ranges hold entries.
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 0)), local_count);
}

TEST(LsttnLayout, ConstructorDefaultsOnThreeNodes) {
    const LsttnParameterLayout layout = lsttn_parameter_layout({3, 16, 12, 4, 2, 24, 12});
    EXPECT_EQ(layout[3], 160u);
    EXPECT_EQ(layout[5], 288u);
    EXPECT_EQ(layout.parameter_count(), 57657u);
    // Without overflow the saturating count equals the layout's own count.
    EXPECT_EQ(saturating_parameter_count({3, 16, 12, 4, 2, 24, 12}), 57657u);
}

TEST(LsttnLayout, PatchGeometryAndSaturation) {
    EXPECT_EQ(patch_width(23), 1u);
    EXPECT_EQ(patch_width(48), 2u);
    EXPECT_EQ(patch_count(0, 1), 1u);
    EXPECT_EQ(patch_count(5, 2), 3u);
    // Two dimensions of 2^40 overflow 64 bits, so the count saturates to the largest value instead
    // of wrapping.
    EXPECT_EQ(saturating_parameter_count({std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1, 1, 1, 24, 2}),
              ~std::uint64_t{0});
}

TEST(LsttnState, InitialStateIsSeededAndGainsStartAtOne) {
    const StateDimensions dims{3, 4, 2, 24, 2, 3, 2, 2, 2};
    const TrainableGraphTransformerState a = init_trainable_state(dims);
    const TrainableGraphTransformerState b = init_trainable_state(dims);
    EXPECT_EQ(a, b);
    // The first three draws of the xorshift64 stream from 0x5354474D4F45.
    EXPECT_EQ(a.parameters[0], -0.032994208412979266);
    EXPECT_EQ(a.parameters[1], -0.0307709582881283);
    EXPECT_EQ(a.parameters[2], 0.021172445739641763);
    const LsttnParameterLayout layout = a.layout();
    ASSERT_EQ(a.parameters.size(), layout.parameter_count());
    const std::uint64_t h = 4;
    for (std::uint64_t layer = 0; layer < 8; ++layer) {
        // Layer gains follow one prefix block and then a fixed stride; with h = 4 the prefix is
        // 4·55 = 220 and the stride 4·54 = 216.
        const std::uint64_t start = layout[18] + h * (12 * h + 7) + layer * h * (12 * h + 6);
        for (std::uint64_t k = 0; k < h; ++k) EXPECT_EQ(a.parameters[start + k], 1.0);
    }
    for (std::uint64_t run = 0; run < 8; ++run) {
        // Each run holds h gains and then h biases, and only the first entry of each half is
        // checked.
        EXPECT_EQ(a.parameters[layout[36] + 2 * run * h], 1.0);
        EXPECT_NE(a.parameters[layout[36] + 2 * run * h + h], 1.0);  // the biases stay random
    }
    EXPECT_EQ(a.parameters[layout[44]], 1.0);
    EXPECT_EQ(a.parameters[layout[44] + 2 * h + h - 1], 1.0);
    for (std::size_t index = 0; index < a.parameters.size(); ++index) {
        if (a.parameters[index] != 1.0) {
            // Every value other than the gains of 1.0 must be a small random draw.
            ASSERT_LE(std::abs(a.parameters[index]), 0.04);
        }
    }
    EXPECT_EQ(a.first_moment, std::vector<double>(a.parameters.size(), 0.0));
    EXPECT_EQ(a.steps, 0u);
    EXPECT_EQ(a.target_scale, 1.0);
    EXPECT_FALSE(a.local_parameter_ranges.has_value());
}

TEST(LsttnState, ZeroingHelpers) {
    const TrainableGraphTransformerState state = init_trainable_state({1, 1, 1, 24, 1, 2, 1, 1, 1});
    std::vector<double> vector(447, 1.0);
    zero_shared_segment_entries(state, vector);
    // Only the local entries keep their 1.0, and they are the 4 + 2 + 60 + 1 entries of the four
    // local ranges.
    EXPECT_EQ(std::count(vector.begin(), vector.end(), 1.0), 4 + 2 + 60 + 1);
    std::vector<double> frozen(447, 1.0);
    zero_frozen_encoder_entries(state.layout(), frozen);
    // The checks sit on the edges: the entry just below o8 and o31 itself are zeroed, while o8 and
    // the entry just below o31 keep their 1.0.
    EXPECT_EQ(frozen[37], 0.0);
    EXPECT_EQ(frozen[38], 1.0);  // o8 = 38
    EXPECT_EQ(frozen[336], 1.0);
    EXPECT_EQ(frozen[337], 0.0);  // o31 = 337
}

TEST(LsttnState, GradientClipping) {
    std::vector<double> long_vector{3.0, 4.0};
    clip_gradient_norm(long_vector);
    // The norm is 5 and it is scaled down to 3, so 3 is the clipping threshold.
    EXPECT_EQ(long_vector[0], 3.0 * (3.0 / 5.0));
    EXPECT_EQ(long_vector[1], 4.0 * (3.0 / 5.0));
    std::vector<double> exact{1.0, 2.0, 2.0};
    // The norm is exactly 3, so nothing is scaled.
    clip_gradient_norm(exact);
    EXPECT_EQ(exact, (std::vector<double>{1.0, 2.0, 2.0}));
    std::vector<double> not_a_number{std::nan(""), 10.0};
    // A NaN norm leaves the finite entries unscaled.
    clip_gradient_norm(not_a_number);
    EXPECT_EQ(not_a_number[1], 10.0);
}

}  // namespace
