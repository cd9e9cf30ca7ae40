/*
 * Turns key-ordered maps into vectors in the same order, moving each key string out of the
 * consumed map.
 */
#include "core/forecasting/keyed_summary.hpp"

#include <cmath>

namespace ferrolinde::core {

std::vector<std::pair<std::string, double>> smoothed_category_means(std::map<std::string, WeightedTargetSums> entries,
                                                                    double smoothing, double prior_mean) {
    std::vector<std::pair<std::string, double>> means;
    means.reserve(entries.size());
    for (auto& [category, sums] : entries) {
        const double denominator = sums.weights + smoothing;
        // Example: s = 2, μ = 5, Σw = 2 and Σwy = 20 give (10 + 20) / 4 = 7.5.
        const double mean =
            denominator > 0.0 ? (smoothing * prior_mean + sums.weighted_targets) / denominator : prior_mean;
        means.emplace_back(std::move(category), mean);
    }
    return means;
}

std::vector<GroupErrorRow> group_error_rows(std::map<std::string, GroupErrorSums> entries) {
    std::vector<GroupErrorRow> rows;
    rows.reserve(entries.size());
    for (auto& [group_id, sums] : entries) {
        // Example: count 4, Σe² = 16 and Σ|e| = 6 give rmse 2 and mae 1.5.
        const auto count = static_cast<double>(sums.count);
        rows.push_back(GroupErrorRow{std::move(group_id), sums.count, std::sqrt(sums.squared / count),
                                     sums.absolute / count});
    }
    return rows;
}

}  // namespace ferrolinde::core
