#pragma once

// The binned empirical semivariogram of an observation set and the grid search that fits a
// variogram model, range, nugget and sill to it by pair-count-weighted least squares.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/kriging/config.hpp"

namespace ferrolinde::core {

// One non-empty distance bin.
struct EmpiricalVariogramBin {
    double lag_min = 0.0;        // width × bin index
    double lag_max = 0.0;        // width × (bin index + 1)
    double lag_center = 0.0;     // (lag_min + lag_max) / 2
    double mean_distance = 0.0;  // mean anisotropic distance of the bin's pairs
    double semivariance = 0.0;   // mean of ½(valueᵢ − valueⱼ)² over the bin's pairs
    std::uint64_t pair_count = 0;

    friend bool operator==(const EmpiricalVariogramBin&, const EmpiricalVariogramBin&) = default;
};

struct VariogramFit {
    OrdinaryKrigingConfig config;  // the best candidate, Ordinary drift, all neighbours
    double weighted_sse = 0.0;
    std::vector<EmpiricalVariogramBin> bins;
};

// Every pair i < j (by i, then j) binned by its lag into bin_count equal bins over [0, L], L being
// max_distance when given (pairs beyond it dropped) else the largest lag; the last bin also takes
// lags at and beyond L. Empty bins are left out. Lags come from the accelerator (f32, on centred
// coordinates and values) when the selection is not "cpu" and n × n ≥ 16384.
std::vector<EmpiricalVariogramBin> empirical_variogram(std::span<const KrigingObservation> observations,
                                                       std::uint64_t bin_count, std::optional<double> max_distance,
                                                       double anisotropy_angle_degrees, double anisotropy_scaling,
                                                       std::string_view backend);

// Scores every (model, range, nugget, sill) of the grid (model outermost) against the empirical
// variogram by Σ pair_count × (semivariance − γ(mean_distance))² and keeps the lowest (the earlier
// candidate on ties). An empty list selects its default.
VariogramFit fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                            std::span<const VariogramModel> variogram_models,
                                            std::span<const double> range_candidates,
                                            std::span<const double> nugget_candidates,
                                            std::span<const double> sill_candidates, std::uint64_t bin_count,
                                            double anisotropy_angle_degrees, double anisotropy_scaling,
                                            std::string_view backend);

}  // namespace ferrolinde::core
