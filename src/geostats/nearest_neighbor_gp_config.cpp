/*
 * Checks each setting of the nearest-neighbour configuration in a fixed order and throws on the
 * first that fails.
 */
#include "geostats/nearest_neighbor_gp_config.hpp"

#include <cmath>

#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

void NearestNeighborGpConfig::validate() const {
    // Each test is negated so that NaN, for which every comparison is false, fails it.
    if (!(std::isfinite(range) && range > 0.0)) throw_invalid_input("range must be finite and positive");
    if (!(std::isfinite(sill) && sill > 0.0)) throw_invalid_input("sill must be finite and positive");
    // -0.0 compares equal to 0 and passes.
    if (!(std::isfinite(nugget) && nugget >= 0.0)) throw_invalid_input("nugget must be finite and nonnegative");
    if (!std::isfinite(anisotropy_angle_degrees)) throw_invalid_input("anisotropy angle must be finite");
    if (!(std::isfinite(anisotropy_scaling) && anisotropy_scaling > 0.0)) {
        throw_invalid_input("anisotropy scaling must be finite and positive");
    }
    if (!(std::isfinite(duplicate_tolerance) && duplicate_tolerance >= 0.0)) {
        throw_invalid_input("duplicate_tolerance must be finite and nonnegative");
    }
    // Any positive count is accepted; prediction caps it at the training row count.
    if (n_neighbors == 0) throw_invalid_input("n_neighbors must be positive");
}

}  // namespace ferrolinde::geostats
