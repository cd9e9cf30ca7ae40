#pragma once

// Conformal residual quantiles: the half-width q such that prediction ± q covers a new observation
// with probability about 1 - alpha, from the absolute residuals |actual - prediction| of
// calibration rows. Residuals are ordered ascending by the IEEE total order, stably.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrolinde::prob {

// The row window of a calibration. It is validated and plays no further part: the operations take
// their residuals from every row they are given, so callers pass the calibration rows only.
struct ConformalSplit {
    std::uint64_t train_end_exclusive = 0;
    std::uint64_t calibration_start = 0;
    std::uint64_t calibration_end_exclusive = 0;
    std::uint64_t test_start = 0;

    void validate() const;
};

// The residual at position min(n - 1, max(ceil((1 - alpha)(n + 1)), 1) - 1) of the sorted list.
double conformal_quantile_of_residuals(std::span<const double> residuals, double alpha);

double split_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                         double alpha, const ConformalSplit& split);

// The first sorted residual whose running weight reaches (1 - alpha) of the total weight.
double weighted_conformal_residual_quantile(std::span<const double> actual, std::span<const double> prediction,
                                            std::span<const double> weights, double alpha,
                                            const ConformalSplit& split);

// One split quantile per group label, in byte order of the labels.
std::map<std::string, double> group_conformal_residual_quantiles(std::span<const double> actual,
                                                                 std::span<const double> prediction,
                                                                 std::span<const std::string> groups, double alpha,
                                                                 const ConformalSplit& split);

// One split quantile per cutoff c, over the first c rows, in the order of `cutoffs`.
std::vector<double> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                std::span<const double> prediction,
                                                                std::span<const std::uint64_t> cutoffs,
                                                                double alpha);

// One quantile per query point over the residuals of its `neighbor_count` nearest calibration
// points (ties to the lower row). Point i of the calibration carries the residual of row i.
std::vector<double> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, double alpha, const ConformalSplit& split, const std::optional<std::string>& backend);

}  // namespace ferrolinde::prob
