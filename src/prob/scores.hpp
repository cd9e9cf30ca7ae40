#pragma once

// Scores of probabilistic forecasts against observations, each one 64-bit float. Each validates its
// inputs in its own fixed order (the first failing check decides the ProbError), resolves the
// backend option ("cpu" when absent) for the affine operation, and computes either on the CPU or,
// from a workload of 16384 on a selected accelerator, with the differences taken by its affine
// kernel (in f32 there) and reduced in f64.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "prob/validation.hpp"

namespace ferrolinde::prob {

using Backend = std::optional<std::string>;
using Weights = std::optional<std::span<const double>>;

// One central prediction interval of nominal miss rate `alpha`, one bound pair per row. The bounds
// are views: the caller keeps them alive for the call.
struct CentralInterval {
    double alpha = 0.0;
    std::span<const double> lower;
    std::span<const double> upper;
};

// Mean squared difference between probabilities and 0/1 targets.
double brier_score(std::span<const double> targets, std::span<const double> probabilities, const Backend& backend,
                   Weights sample_weight);

// Mean pinball loss at `quantile`.
double pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile,
                    const Backend& backend, Weights sample_weight);

// The unweighted mean pinball loss, always on the CPU, with its own quantile message.
double mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile);

// (coverage of the closed intervals, mean width) in one pass.
std::pair<double, double> interval_metric(std::span<const double> actual, std::span<const double> lower,
                                          std::span<const double> upper, const Backend& backend,
                                          Weights sample_weight);

double interval_coverage(std::span<const double> actual, std::span<const double> lower, std::span<const double> upper,
                         const Backend& backend, Weights sample_weight);

// interval_metric with `lower` in the places of actual and lower, so its messages call the lower
// bounds "actual".
double mean_interval_width(std::span<const double> lower, std::span<const double> upper, const Backend& backend,
                           Weights sample_weight);

// 2 × the mean pinball loss over every observation and level; NaN without levels.
double crps_approximation(std::span<const double> actual, std::span<const double> quantiles, ValueRows predictions,
                          const Backend& backend);

// The median's absolute error (weight 1/2) and each interval's score (weight alpha/2), averaged
// over the rows and divided by the total weight 1/2 + Σ alpha/2.
double weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                               std::span<const CentralInterval> intervals, const Backend& backend);

}  // namespace ferrolinde::prob
