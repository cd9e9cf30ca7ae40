#include "geo_st/memory_budget.hpp"

#include <string>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

void check_value_budget(std::uint64_t values, std::string_view what) {
    if (values > kMaxModelValues) throw_invalid_frame(fmt::format("{} is too large", what));
}

std::uint64_t row_list_values(std::uint64_t rows, std::uint64_t width) {
    return saturating_product({rows, saturating_sum(width, kRowOverheadValues)});
}

void check_prediction_budget(std::uint64_t steps, std::uint64_t history_rows, std::uint64_t node_count) {
    // Working history (stored rows and the forecasts fed back) plus the output in target units.
    const std::uint64_t rows = saturating_sum(saturating_sum(history_rows, steps), steps);
    check_value_budget(row_list_values(rows, node_count), "prediction horizon");
}

}  // namespace ferrolinde::geo_st
