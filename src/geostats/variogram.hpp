#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geostats/covariance_kernel.hpp"
#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// One distance bin of an empirical semivariogram; the fields are also the keys of its JSON form,
// in this order.
struct VariogramBin {
    double lag_start = 0.0;
    double lag_end = 0.0;
    double lag_center = 0.0;  // the fit evaluates models here
    double semivariance = 0.0;
    std::uint64_t pair_count = 0;  // the fit's weight

    bool operator==(const VariogramBin&) const = default;
};

// The chosen candidate of the weighted least-squares fit: its values bit for bit as supplied.
struct VariogramFit {
    CovarianceKernel kernel = CovarianceKernel::Exponential;
    double range = 0.0;
    double sill = 0.0;
    double nugget = 0.0;
    double weighted_sse = 0.0;

    bool operator==(const VariogramFit&) const = default;
};

// Every pair i < j contributes its distance between the anisotropy transforms and its
// semivariance (dv * 0.5) * dv to one of `bin_count` equal-width bins over [0, reach], the reach
// being `max_distance` or the largest pair distance; pairs beyond `max_distance` are dropped. The
// non-empty bins come back in increasing distance order. `backend` absent means "cpu"; on another
// backend, from 16384 point pairs, the accelerator computes the distances in single precision
// while the semivariances stay in double.
std::vector<VariogramBin> empirical_semivariogram(std::span<const Point> coords, std::span<const double> values,
                                                  std::size_t bin_count, std::optional<double> max_distance,
                                                  double anisotropy_angle_degrees, double anisotropy_scaling,
                                                  std::optional<std::string_view> backend);

// Throws InvalidInput naming the first bad bin (0-based).
void validate_variogram_bins(std::span<const VariogramBin> bins);

// Exhaustive search over kernels x ranges x sills x nuggets (nuggets innermost) for the smallest
// pair-count-weighted squared error against the bins; ties go to the earlier candidate. An empty
// kernel list stands for the exponential kernel alone. `backend` absent means automatic choice;
// from a workload of 16384 the accelerator's dense layer evaluates the models in single precision.
VariogramFit fit_variogram_wls(std::span<const VariogramBin> bins, std::span<const CovarianceKernel> kernels,
                               std::span<const double> range_candidates, std::span<const double> sill_candidates,
                               std::span<const double> nugget_candidates, std::optional<std::string_view> backend);

}  // namespace ferrolinde::geostats
