#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/booster/config.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

class FeatureMatrix;

// One boosted regressor per quantile level, each fitted with the pinball loss at its level.
struct QuantileRegressorSet {
    std::vector<double> quantiles;
    std::vector<Model> models;
    // The dense-operation selection made by the fit; absent in a set that carries none.
    std::optional<accelerator::BackendSelection> backend;

    friend bool operator==(const QuantileRegressorSet&, const QuantileRegressorSet&) = default;
};

// The predicted values of one row, finite and non-decreasing in level order.
struct QuantilePrediction {
    std::vector<double> quantiles;
    std::vector<double> values;

    friend bool operator==(const QuantilePrediction&, const QuantilePrediction&) = default;
};

// Every function throws CoreError::InvalidInput with its fixed text.

// Non-empty, each level finite and in (0, 1), strictly increasing; checked level by level.
void validate_quantile_levels(std::span<const double> levels);

// Checks the levels, the target count and finiteness, selects the backend for the dense operation
// from `backend`, then fits one model per level from a copy of `config` with the quantile loss at
// that level. On a "cpu" selection the levels are fitted as parallel tasks of the current pool,
// otherwise one after another.
QuantileRegressorSet fit_quantile_set(const FeatureMatrix& x, std::span<const double> y,
                                      std::optional<std::span<const double>> sample_weight,
                                      std::span<const double> levels, const BoosterConfig& config,
                                      std::optional<std::string_view> backend);

// One prediction per row: the CPU path without a stored selection, else the accelerated path
// (which itself falls back to the CPU below its workload threshold).
std::vector<QuantilePrediction> predict_quantile_set(const QuantileRegressorSet& set, const FeatureMatrix& x);
std::vector<QuantilePrediction> predict_quantiles_cpu(const QuantileRegressorSet& set, const FeatureMatrix& x);
std::vector<QuantilePrediction> predict_quantiles_accelerated(const QuantileRegressorSet& set,
                                                              const FeatureMatrix& x,
                                                              const accelerator::BackendSelection& selection);

// Checks the values finite and non-empty and lifts each to the running maximum before it, so the
// quantiles never cross.
std::vector<double> non_crossing_values(std::span<const double> values);

// The levels and values paired, after checking both.
QuantilePrediction make_quantile_prediction(std::vector<double> levels, std::vector<double> values);

// Both lists finite, of equal length and non-empty; `first_name`/`second_name` name them.
void validate_value_pair(std::span<const double> first, std::span<const double> second, std::string_view first_name,
                         std::string_view second_name);

// Share of rows with lower <= actual <= upper.
double unweighted_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                    std::span<const double> upper);

// Mean of upper - lower.
double unweighted_interval_width(std::span<const double> lower, std::span<const double> upper);

}  // namespace ferrolinde::core
