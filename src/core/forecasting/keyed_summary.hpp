#pragma once

// Summaries of ordered maps keyed by text (byte order), one output per entry in key order: the
// longest validation list of a panel, smoothed per-category target means, and per-group error
// rows. Each consumes its map.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ferrolinde::core {

// max(start, the length of every entry's list).
template <class Row>
std::size_t max_validation_row_count(std::size_t start, const std::map<std::string, std::vector<Row>>& entries) {
    std::size_t longest = start;
    for (const auto& [series_id, rows] : entries) longest = std::max(longest, rows.size());
    return longest;
}

// Sums of one category's rows: Σ weight × target and Σ weight.
struct WeightedTargetSums {
    double weighted_targets = 0.0;
    double weights = 0.0;
};

// Per category, (s × μ + Σwy) / (Σw + s) when Σw + s > 0, else the prior μ: a category with little
// weight stays near the prior, one with much weight tends to its own mean.
std::vector<std::pair<std::string, double>> smoothed_category_means(std::map<std::string, WeightedTargetSums> entries,
                                                                    double smoothing, double prior_mean);

// Sums of one group's errors (error = actual - prediction).
struct GroupErrorSums {
    std::uint64_t count = 0;
    double squared = 0.0;
    double absolute = 0.0;
};

struct GroupErrorRow {
    std::string group_id;
    std::uint64_t count = 0;
    double rmse = 0.0;
    double mae = 0.0;
};

// Per group, (id, n, √(Σe² / n), Σ|e| / n).
std::vector<GroupErrorRow> group_error_rows(std::map<std::string, GroupErrorSums> entries);

}  // namespace ferrolinde::core
