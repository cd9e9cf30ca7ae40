/*
 * Computes the sizes of the 45 blocks of the flat LSTTN parameter vector from the seven dimensions
 * in one templated function. The same formulas therefore run in plain uint64 arithmetic to build
 * offsets and in Saturating arithmetic to get a count that cannot wrap. lsttn_parameter_layout
 * prefix-sums the sizes into 46 offsets. The range functions read fixed offsets from that layout
 * to cut the vector into five shared segments and four local gaps, and shared_parameter_mask marks
 * the shared ones with a 1.
 */
#include "geo_st/lsttn/layout.hpp"

#include <algorithm>
#include <limits>

#include "geo_st/lsttn/saturating.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// The 45 block sizes in layout order, in the arithmetic of Number.
template <class Number>
std::array<Number, kLayoutBlocks> block_sizes(const LayoutDimensions& d) {
    // Every dimension passes through this lambda, so with Number = Saturating each later sum and
    // product saturates instead of wrapping.
    const auto n = [](std::uint64_t value) { return Number{value}; };
    const Number N = n(d.nodes), H = n(d.hidden), Z = n(d.horizons), E = n(d.experts), K = n(d.graph_order);
    // For example, periodicity 288 gives width 12, and any periodicity below 24, zero included,
    // gives 1.
    const std::uint64_t width = patch_width(d.periodicity);
    // Q counts the patches of the context window, for example 100 steps at width 12 gives 8 whole
    // patches plus 1 partial patch, so 9.
    const Number P = n(width), Q = n(patch_count(d.context_window, width));
    const Number one = n(1);
    // With H = 4 this is 4·5 = 20: 16 weights and 4 biases.
    const Number affine = H * (H + one);  // an H -> H map with its biases
    // Four maps per block, one per encoder layer; encoder_layer steps through them by
    // layer·H(H+1).
    const Number projections = n(4) * affine;
    return {
        n(8) * H, H, H, (N + one) * H, (N + one) * H,                               // 0-4
        projections, projections, projections, projections, projections, projections,  // 5-10
        N + one, E * (H + one), E * (H + one), Z * E * (H + one), Z * E * (H + one),   // 11-15
        H * (K + n(6)), n(4) * H * (n(3) * H + one),                                   // 16-17
        H + n(2) * affine + H * (n(96) * H + n(50)),                                   // 18
        K * affine,                                                                    // 19
        n(10) * N, n(10) * N, n(10) * N, n(10) * N, n(10) * N, n(10) * N,              // 20-25
        n(2) * H * (n(7) * H + one), H * (n(6) * H + n(3)),                            // 26-27
        N * E, E * H, Z * (H + one), H, Q * H, P * (H + one), H * (P + one),           // 28-34
        n(4) * H * (n(8) * H + n(5)), n(16) * H, projections, affine,                  // 35-38
        affine, affine, affine, affine, H * (n(8) * H + n(5)), n(4) * H,               // 39-44
    };
}

}  // namespace

// Integer division, clamped so the result is never zero and can be used as a divisor.
std::uint64_t patch_width(std::uint64_t periodicity) { return std::max<std::uint64_t>(periodicity / 24, 1); }

// Ceiling division of the window by the width. patch_width must be nonzero, which any value
// returned by patch_width() is.
std::uint64_t patch_count(std::uint64_t context_window, std::uint64_t patch_width) {
    const std::uint64_t whole = context_window / patch_width;
    const std::uint64_t count = whole + (context_window % patch_width != 0 ? 1 : 0);
    // A zero context window gives 0 patches, which is raised to 1.
    return std::max<std::uint64_t>(count, 1);
}

LsttnParameterLayout lsttn_parameter_layout(const LayoutDimensions& dimensions) {
    const auto sizes = block_sizes<std::uint64_t>(dimensions);
    LsttnParameterLayout layout;
    for (std::size_t block = 0; block < kLayoutBlocks; ++block) {
        // offsets[0] stays 0 from value-initialisation. For example, with H = 4 the first blocks
        // are 32 and 4, giving offsets 0, 32, 36.
        layout.offsets[block + 1] = layout.offsets[block] + sizes[block];
    }
    return layout;
}

std::uint64_t saturating_parameter_count(const LayoutDimensions& dimensions) {
    Saturating total{0};
    // Summing in Saturating makes an oversized layout report 2^64 - 1 instead of a small wrapped
    // count.
    for (const Saturating size : block_sizes<Saturating>(dimensions)) total = total + size;
    return total.value;
}

std::array<SharedSegmentRange, 5> shared_segment_ranges(const LsttnParameterLayout& layout) {
    // These five segments and the four local ranges below are disjoint and together tile [o0, o45)
    // in ascending order.
    return {SharedSegmentRange{"input_time", {layout[0], layout[3]}},
            SharedSegmentRange{"attention", {layout[5], layout[11]}},
            SharedSegmentRange{"routing_temporal", {layout[12], layout[20]}},
            SharedSegmentRange{"periodic_fusion", {layout[26], layout[28]}},
            SharedSegmentRange{"decoder", {layout[29], layout[45]}}};
}

std::array<ParameterRange, 4> local_parameter_ranges(const LsttnParameterLayout& layout) {
    return {ParameterRange{layout[3], layout[5]}, ParameterRange{layout[11], layout[12]},
            ParameterRange{layout[20], layout[26]}, ParameterRange{layout[28], layout[29]}};
}

std::vector<std::uint8_t> shared_parameter_mask(const LsttnParameterLayout& layout) {
    // Starting from all zeros means the local ranges need no pass of their own.
    std::vector<std::uint8_t> mask(layout.parameter_count(), 0);
    for (const SharedSegmentRange& segment : shared_segment_ranges(layout)) {
        // The segment bounds come from ascending offsets of this same layout, so they lie within
        // the mask's length.
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(segment.range.start),
                  mask.begin() + static_cast<std::ptrdiff_t>(segment.range.end), std::uint8_t{1});
    }
    return mask;
}

}  // namespace ferrolinde::geo_st::lsttn
