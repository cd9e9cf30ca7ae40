/*
 * Implements the layout and target-mean steps declared in the header. The layout functions check
 * the caller's lists against the first one's length before transposing, so no later step sees a
 * ragged table. The two target-mean functions share one accumulation: usable_rows fixes how many
 * rows count, category_sums builds per-category weighted sums, and the callers turn those sums
 * into either a per-category table for later rows or leave-one-out values for the training rows.
 */
#include "core/data/categorical_steps.hpp"

#include <algorithm>

#include "core/core_error.hpp"
#include "core/forecasting/keyed_summary.hpp"

namespace ferrolinde::core {

namespace {

// Extra entries in the two longer lists are ignored rather than refused, so a short weight list
// silently limits the rows used.
std::size_t usable_rows(std::span<const std::string_view> categories, std::span<const double> targets,
                        std::span<const double> weights) {
    return std::min({categories.size(), targets.size(), weights.size()});
}

// Keys are owned copies, so the map outlives the views it was built from; sums are added in row
// order, which fixes the floating-point rounding.
std::map<std::string, WeightedTargetSums> category_sums(std::span<const std::string_view> categories,
                                                        std::span<const double> targets,
                                                        std::span<const double> weights, std::size_t n) {
    std::map<std::string, WeightedTargetSums> sums;
    for (std::size_t row = 0; row < n; ++row) {
        // operator[] creates a zeroed entry the first time a category is seen.
        WeightedTargetSums& entry = sums[std::string(categories[row])];
        entry.weighted_targets += weights[row] * targets[row];
        entry.weights += weights[row];
    }
    return sums;
}

}  // namespace

std::vector<CategoricalTextColumn> categorical_column_fit(std::span<const std::vector<std::string>> rows) {
    if (rows.empty()) throw_invalid_input("categorical rows must not be empty");
    const std::size_t width = rows.front().size();
    if (width == 0) throw_invalid_input("categorical rows must contain at least one feature");
    for (const auto& row : rows) {
        if (row.size() != width) throw_invalid_input("categorical rows must be rectangular");
    }
    // Each column holds views into the strings of `rows`, so the returned columns are valid only
    // while `rows` is alive and unchanged.
    std::vector<CategoricalTextColumn> columns(width);
    for (auto& column : columns) column.reserve(rows.size());
    for (const auto& row : rows) {
        for (std::size_t feature = 0; feature < width; ++feature) columns[feature].push_back(row[feature]);
    }
    // Its first two checks cannot fire here because they were already made above; the row count it
    // returns is not needed.
    categorical_columns_fold(columns);
    return columns;
}

std::vector<std::vector<double>> categorical_column_encode(std::span<const std::vector<double>> columns) {
    if (columns.empty()) throw_invalid_input("encoded categorical matrix must contain at least one column");
    const std::size_t rows = columns.front().size();
    for (const auto& column : columns) {
        if (column.size() != rows) throw_invalid_input("encoded categorical columns must be rectangular");
    }
    // Example: columns [[1,2],[3,4]] become rows [[1,3],[2,4]]; columns that are all empty give an
    // empty row list rather than an error.
    std::vector<std::vector<double>> row_lists(rows, std::vector<double>(columns.size()));
    for (std::size_t feature = 0; feature < columns.size(); ++feature) {
        for (std::size_t row = 0; row < rows; ++row) row_lists[row][feature] = columns[feature][row];
    }
    return row_lists;
}

std::size_t categorical_columns_fold(std::span<const CategoricalTextColumn> columns) {
    if (columns.empty()) throw_invalid_input("categorical columns must not be empty");
    const std::size_t rows = columns.front().size();
    if (rows == 0) throw_invalid_input("categorical columns must contain at least one row");
    for (const CategoricalTextColumn& column : columns) {
        if (column.size() != rows) throw_invalid_input("categorical columns must be rectangular");
    }
    return rows;
}

std::map<std::string, double> target_mean_categories(std::span<const std::string_view> categories,
                                                     std::span<const double> targets, std::span<const double> weights,
                                                     double prior_mean, double smoothing) {
    const std::size_t n = usable_rows(categories, targets, weights);
    std::map<std::string, double> table;
    for (auto& [category, mean] :
         smoothed_category_means(category_sums(categories, targets, weights, n), smoothing, prior_mean)) {
        // The end hint is cheapest when keys arrive in ascending byte order, which is the map's
        // own order.
        table.emplace_hint(table.end(), std::move(category), mean);
    }
    return table;
}

std::vector<double> target_mean_training_values(std::span<const std::string_view> categories,
                                                std::span<const double> targets, std::span<const double> weights,
                                                double prior_mean, double smoothing) {
    const std::size_t n = usable_rows(categories, targets, weights);
    const std::map<std::string, WeightedTargetSums> sums = category_sums(categories, targets, weights, n);
    std::vector<double> values;
    values.reserve(n);
    for (std::size_t row = 0; row < n; ++row) {
        // The lookup always succeeds because the sums were built from these same first n rows.
        const WeightedTargetSums& sum = sums.find(std::string(categories[row]))->second;
        // Example: category "a" with rows (w=1,y=2) and (w=1,y=4), m=1, μ=0 gives S_w=2, S_wy=6;
        // row 0 gets (0+(6−2))/((2−1)+1)=2 and row 1 gets (0+(6−4))/2=1, while the table value is
        // 6/3=2.
        const double denominator = (sum.weights - weights[row]) + smoothing;
        values.push_back(denominator > 0.0
                             ? (smoothing * prior_mean + (sum.weighted_targets - weights[row] * targets[row])) / denominator
                             : prior_mean);
    }
    return values;
}

}  // namespace ferrolinde::core
