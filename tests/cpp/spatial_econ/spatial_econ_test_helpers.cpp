/*
 * Builds a synthetic spatial-lag dataset. Noise-driven features with alternating +0.8 and -0.5
 * coefficients, an intercept of 1.5 and a small noise term form a mean per node. y then solves y =
 * rho·W·y + mean through 400 fixed-point steps of spatial_lag.
 */
#include "spatial_econ_test_helpers.hpp"

#include <Eigen/Dense>

#include "spatial_econ/kernels.hpp"

namespace ferrolinde::spatial_econ::testing {

Dataset lag_dataset(const geo_core::SpatialWeights& weights, std::size_t p, double rho, std::uint64_t seed) {
    const std::size_t n = weights.n_nodes();
    Dataset data;
    data.x.assign(n, std::vector<double>(p));
    std::vector<double> mean(n);
    for (std::size_t row = 0; row < n; ++row) {
        double value = 1.5;
        for (std::size_t column = 0; column < p; ++column) {
            data.x[row][column] = 2.0 * noise(seed + row * 31 + column * 7);
            value += (column % 2 == 0 ? 0.8 : -0.5) * data.x[row][column];
        }
        mean[row] = value + 0.3 * noise(seed * 977 + row);
    }
    // y = (I - rho W)^-1 mean by fixed-point iteration (|rho| < 1, row-standardised W).
    data.y = mean;
    for (int iteration = 0; iteration < 400; ++iteration) {
        // The lag is always requested with a CPU-only selection.
        const auto lagged = spatial_lag(weights, data.y, accelerator::BackendSelection{"cpu", "cpu", {"cpu"}});
        // lagged comes from the whole previous iterate before any entry is overwritten, so every
        // row updates from the same step.
        for (std::size_t row = 0; row < n; ++row) data.y[row] = rho * lagged[row] + mean[row];
    }
    return data;
}

}  // namespace ferrolinde::spatial_econ::testing
