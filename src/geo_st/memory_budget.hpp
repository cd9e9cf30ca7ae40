#pragma once

#include <cstdint>
#include <string_view>

#include "base/saturating.hpp"

namespace ferrolinde::geo_st {

// The largest number of 64-bit values one estimate of a graph forecaster may ask for (8 GiB).
// Sizes that Python passes in (a forecast horizon, a head count, a hidden width) multiply with the
// frame's sizes; the product is checked against this before anything is allocated, so an absurd
// request is refused instead of exhausting the machine.
inline constexpr std::uint64_t kMaxModelValues = std::uint64_t{1} << 30;

using base::saturating_product;
using base::saturating_sum;

// InvalidFrame "{what} is too large" when `values` exceeds kMaxModelValues.
void check_value_budget(std::uint64_t values, std::string_view what);

// What one row of a list of rows costs beyond its values, in 64-bit values: the vector's three
// words and the allocator's header. A forecast of many steps over few nodes is mostly this.
inline constexpr std::uint64_t kRowOverheadValues = 5;

// The values a list of `rows` rows of `width` values occupies, row overhead included, saturating.
std::uint64_t row_list_values(std::uint64_t rows, std::uint64_t width);

// The guard of every predict: the working rows, the forecast rows and the output of `steps` rows
// of `node_count` values on top of `history_rows` stored rows ("prediction horizon is too large").
void check_prediction_budget(std::uint64_t steps, std::uint64_t history_rows, std::uint64_t node_count);

}  // namespace ferrolinde::geo_st
