#pragma once

#include <cstdint>
#include <string_view>

namespace ferrolinde::geostats {

// The correlation families of the variogram fit and the nearest-neighbour Gaussian process.
enum class CovarianceKernel : std::uint8_t { Exponential, Gaussian, Matern32, Matern52 };

// ASCII letters lower-cased, every '-' and '_' removed (nothing trimmed), then "exp"/"exponential",
// "rbf"/"gaussian"/"squaredexponential", "matern32"/"matern3/2"/"matern1.5",
// "matern52"/"matern5/2"/"matern2.5". Anything else is InvalidInput "unknown covariance kernel {}"
// holding the normalised text.
CovarianceKernel parse_covariance_kernel(std::string_view text);

// "exponential", "squared_exponential", "matern_3_2", "matern_5_2".
std::string_view covariance_kernel_name(CovarianceKernel kernel);

// rho(d) at the scaled distance d = h / range; exactly 1 at d = 0 for every kernel.
double correlation(CovarianceKernel kernel, double scaled_distance);

}  // namespace ferrolinde::geostats
