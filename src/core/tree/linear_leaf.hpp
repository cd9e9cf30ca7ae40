#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::core {

class FeatureMatrix;

// Linear model of a leaf: intercept + sum_i coefficients[i] * row[features[i]].
struct LinearLeafModel {
    double intercept = 0.0;
    std::vector<double> coefficients;
    std::vector<std::uint64_t> features;

    // Weighted ridge least squares with an unpenalised intercept, solved by Gaussian elimination
    // with partial pivoting. `rows` are whole dense rows (all dense features in column order);
    // `targets` and `weights` hold one entry per row. Throws CoreError::InvalidInput.
    static LinearLeafModel fit(std::span<const std::span<const double>> rows,
                               std::span<const double> targets, std::span<const double> weights,
                               double lambda_l2, std::vector<std::uint64_t> features);

    // The same fit over the matrix rows `node_rows`; `targets` and `weights` are indexed by
    // matrix row (they span all training rows).
    static LinearLeafModel fit(const FeatureMatrix& matrix, std::span<const std::uint64_t> node_rows,
                               std::span<const double> targets, std::span<const double> weights,
                               double lambda_l2, std::vector<std::uint64_t> features);

    // Throws CoreError::InvalidInput "feature index {} is out of bounds" for an index beyond the row.
    double predict(std::span<const double> row) const;

    // The tree walk's value: the intercept alone when a feature index is beyond the row.
    double leaf_value(std::span<const double> row) const noexcept;

    friend bool operator==(const LinearLeafModel&, const LinearLeafModel&) = default;
};

}  // namespace ferrolinde::core
