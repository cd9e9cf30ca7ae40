#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// A signed integer whose order is the IEEE-754 total order of the double
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN).
inline std::int64_t total_order_key(double value) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The rows start..end-1 ordered by values[row], highest first under the total order; a stable
// sort of ascending row indices, so equal values keep ascending row order.
std::vector<std::size_t> rows_by_value_descending(std::span<const double> values, std::size_t start,
                                                  std::size_t end);
// The same order written into `rows` (resized), for callers that sort many small groups and keep
// one buffer.
void rows_by_value_descending(std::span<const double> values, std::size_t start, std::size_t end,
                              std::vector<std::size_t>& rows);

// The same order from any arrangement of the rows start..end-1 held in `rows` (sorted in place):
// the order is unique, so the result does not depend on the arrangement, only the time does. A
// caller whose values changed a little since it last sorted them passes that order.
void reorder_rows_by_value_descending(std::span<const double> values, std::span<std::size_t> rows);

// Relevance gain 2^max(t, 0) - 1 of a ranking target.
inline double ranking_gain(double target) noexcept {
    return std::exp2(target > 0.0 ? target : 0.0) - 1.0;
}

// Position discount term (1 / log2(position + 2)) x gain, positions counted from 0.
inline double discounted_gain(std::size_t position, double gain) noexcept {
    return (1.0 / std::log2(static_cast<double>(position) + 2.0)) * gain;
}

// A label of 1024 or more has an infinite gain, and inf - inf in a pair weight would turn the
// gradients into NaN; such labels are refused with this text.
inline constexpr std::string_view ranking_gain_overflow_message =
    "ranking targets must be below 1024 so that the gain 2^target - 1 is finite";

// Throws CoreError::InvalidInput with `ranking_gain_overflow_message` when a finite target's
// gain is not finite.
void check_ranking_gains(std::span<const double> targets);

}  // namespace ferrolinde::core
