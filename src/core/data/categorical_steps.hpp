#pragma once

// The layout and target-mean steps the categorical encoder's fit and transform are made of: the
// shape checks that turn the caller's rows into one column of texts per feature (and check them
// again as columns), the transposition of the encoded columns back into rows, and the two
// smoothed target-mean computations of a high-cardinality feature. Every refusal is
// CoreError::InvalidInput; every list is compared with the length of the first one.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

using CategoricalTextColumn = std::vector<std::string_view>;

// Rows to columns: column j holds every row's j-th text, rows in order (the views point into
// `rows`). "categorical rows must not be empty", "categorical rows must contain at least one
// feature", "categorical rows must be rectangular", in that order; the columns are then checked
// by categorical_columns_fold.
std::vector<CategoricalTextColumn> categorical_column_fit(std::span<const std::vector<std::string>> rows);

// Columns to rows: row i holds every column's i-th value, columns in order. "encoded categorical
// matrix must contain at least one column", then "encoded categorical columns must be rectangular".
std::vector<std::vector<double>> categorical_column_encode(std::span<const std::vector<double>> columns);

// The row count of a column list: "categorical columns must not be empty", "categorical columns
// must contain at least one row", "categorical columns must be rectangular", in that order.
std::size_t categorical_columns_fold(std::span<const CategoricalTextColumn> columns);

// Over the first n rows (n the shortest of the three lists), per category c: S_wy(c) = Σ w·y and
// S_w(c) = Σ w in row order. The table sends c to (m·μ + S_wy) / (S_w + m) when S_w + m > 0,
// else μ, categories in byte order.
std::map<std::string, double> target_mean_categories(std::span<const std::string_view> categories,
                                                     std::span<const double> targets, std::span<const double> weights,
                                                     double prior_mean, double smoothing);

// The same sums; row i (of the first n) gets its category's smoothed mean without its own
// contribution: (m·μ + (S_wy − w·y)) / (S_w − w + m) when that denominator is above 0, else μ.
std::vector<double> target_mean_training_values(std::span<const std::string_view> categories,
                                                std::span<const double> targets, std::span<const double> weights,
                                                double prior_mean, double smoothing);

}  // namespace ferrolinde::core
