#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_st::lsttn {

// The seven sizes the parameter vector is cut by.
struct LayoutDimensions {
    std::uint64_t nodes = 0;           // N
    std::uint64_t hidden = 0;          // H
    std::uint64_t horizons = 0;        // Z
    std::uint64_t experts = 0;         // E
    std::uint64_t graph_order = 0;     // K
    std::uint64_t periodicity = 0;
    std::uint64_t context_window = 0;
};

inline constexpr std::size_t kLayoutBlocks = 45;

// max(periodicity / 24, 1) and max(ceil(context_window / patch_width), 1).
std::uint64_t patch_width(std::uint64_t periodicity);
std::uint64_t patch_count(std::uint64_t context_window, std::uint64_t patch_width);

// 46 ascending offsets: block k of the flat parameter vector is [offset(k), offset(k + 1)) for
// k = 0 ... 44, and offset(45) is the parameter count. Pure unsigned arithmetic; callers that take
// sizes from outside check them with `saturating_parameter_count` first.
struct LsttnParameterLayout {
    std::array<std::uint64_t, kLayoutBlocks + 1> offsets{};

    std::uint64_t operator[](std::size_t block) const { return offsets[block]; }
    std::uint64_t parameter_count() const { return offsets[kLayoutBlocks]; }

    bool operator==(const LsttnParameterLayout&) const = default;
};

LsttnParameterLayout lsttn_parameter_layout(const LayoutDimensions& dimensions);

// The parameter count of the same layout with every sum and product saturating at 2^64 - 1, for
// the size checks made before anything is allocated.
std::uint64_t saturating_parameter_count(const LayoutDimensions& dimensions);

struct ParameterRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ParameterRange&) const = default;
};

// One of the five node-independent segments that shards exchange.
struct SharedSegmentRange {
    std::string_view name;
    ParameterRange range;
};

// "input_time" [o0, o3), "attention" [o5, o11), "routing_temporal" [o12, o20), "periodic_fusion"
// [o26, o28), "decoder" [o29, o45), in that order.
std::array<SharedSegmentRange, 5> shared_segment_ranges(const LsttnParameterLayout& layout);

// The node-dependent gaps between the segments, ascending: [o3, o5), [o11, o12), [o20, o26),
// [o28, o29).
std::array<ParameterRange, 4> local_parameter_ranges(const LsttnParameterLayout& layout);

// One byte per parameter: 1 inside a shared segment, 0 in a local range.
std::vector<std::uint8_t> shared_parameter_mask(const LsttnParameterLayout& layout);

}  // namespace ferrolinde::geo_st::lsttn
