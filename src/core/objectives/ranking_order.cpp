#include "core/objectives/ranking_order.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/core_error.hpp"

namespace ferrolinde::core {

std::vector<std::size_t> rows_by_value_descending(std::span<const double> values, std::size_t start,
                                                  std::size_t end) {
    std::vector<std::size_t> rows(end - start);
    std::iota(rows.begin(), rows.end(), start);
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(values[a]) > total_order_key(values[b]);
    });
    return rows;
}

void check_ranking_gains(std::span<const double> targets) {
    for (double target : targets) {
        if (std::isfinite(target) && !std::isfinite(ranking_gain(target))) {
            throw_invalid_input(std::string(ranking_gain_overflow_message));
        }
    }
}

}  // namespace ferrolinde::core
