#include "core/objectives/ranking_order.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Query groups are mostly a few dozen rows: an insertion sort on keys read once beats a general
// sort. The order (value descending, then row ascending) is total, so both give the same rows.
constexpr std::size_t kInsertionSortRows = 32;

}  // namespace

std::vector<std::size_t> rows_by_value_descending(std::span<const double> values, std::size_t start,
                                                  std::size_t end) {
    std::vector<std::size_t> rows;
    rows_by_value_descending(values, start, end, rows);
    return rows;
}

void rows_by_value_descending(std::span<const double> values, std::size_t start, std::size_t end,
                              std::vector<std::size_t>& rows) {
    rows.resize(end - start);
    std::iota(rows.begin(), rows.end(), start);
    reorder_rows_by_value_descending(values, rows);
}

void reorder_rows_by_value_descending(std::span<const double> values, std::span<std::size_t> rows) {
    // Higher value first, equal values in ascending rows: a total order of the rows.
    if (rows.size() <= kInsertionSortRows) {
        std::int64_t keys[kInsertionSortRows];
        for (std::size_t at = 0; at < rows.size(); ++at) {
            const std::size_t row = rows[at];
            const std::int64_t key = total_order_key(values[row]);
            std::size_t to = at;
            while (to > 0 && (keys[to - 1] < key || (keys[to - 1] == key && rows[to - 1] > row))) {
                keys[to] = keys[to - 1];
                rows[to] = rows[to - 1];
                --to;
            }
            keys[to] = key;
            rows[to] = row;
        }
        return;
    }
    std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        const std::int64_t key_a = total_order_key(values[a]);
        const std::int64_t key_b = total_order_key(values[b]);
        return key_a > key_b || (key_a == key_b && a < b);
    });
}

void check_ranking_gains(std::span<const double> targets) {
    for (double target : targets) {
        if (std::isfinite(target) && !std::isfinite(ranking_gain(target))) {
            throw_invalid_input(std::string(ranking_gain_overflow_message));
        }
    }
}

}  // namespace ferrolinde::core
