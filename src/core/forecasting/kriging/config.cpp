/*
 * Validation and arithmetic behind the kriging settings: name tables for the two enums, the
 * ten-rule check of a configuration, the copy-and-revalidate builders, the variogram formula and
 * the observation and drift-basis helpers. Every builder changes a copy and ends in validate(), so
 * a configuration it returns has passed all ten rules. A struct filled in by hand is checked only
 * when validate() is called on it.
 */
#include "core/forecasting/kriging/config.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {
namespace {

// Greater than zero and not infinite or NaN: positive subnormals pass, both zeros fail.
bool positive_and_finite(double value) { return std::isfinite(value) && value > 0.0; }

// Marked noreturn so a caller can use it as the whole body of an if with no return after it; the
// message reads, for example, "range must be positive and finite".
[[noreturn]] void throw_not_positive_and_finite(std::string_view field) {
    throw_invalid_input(fmt::format("{} must be positive and finite", field));
}

}  // namespace

std::string_view variogram_model_display_name(VariogramModel model) noexcept {
    switch (model) {
        case VariogramModel::Exponential:
            return "Exponential";
        case VariogramModel::Gaussian:
            return "Gaussian";
        case VariogramModel::Spherical:
            return "Spherical";
        case VariogramModel::Linear:
            return "Linear";
    }
    // Reached only by a value outside the four enumerators, such as one cast from a stray byte;
    // that value then gets the Exponential name.
    return "Exponential";
}

std::string_view variogram_model_name(VariogramModel model) noexcept {
    switch (model) {
        case VariogramModel::Exponential:
            return "exponential";
        case VariogramModel::Gaussian:
            return "gaussian";
        case VariogramModel::Spherical:
            return "spherical";
        case VariogramModel::Linear:
            return "linear";
    }
    // Same fallback as the display name: an unknown value is written as "exponential".
    return "exponential";
}

std::string_view kriging_drift_display_name(KrigingDrift drift) noexcept {
    // Any value other than Linear, including one outside the enum, reads as Ordinary.
    return drift == KrigingDrift::Linear ? "Linear" : "Ordinary";
}

std::string_view kriging_drift_name(KrigingDrift drift) noexcept {
    return drift == KrigingDrift::Linear ? "linear" : "ordinary";
}

std::size_t kriging_drift_term_count(KrigingDrift drift) noexcept {
    // Maps the enumerator value to the size of the drift basis: Ordinary (0) gives 2·0+1 = 1 and
    // Linear (1) gives 2·1+1 = 3.
    return 2 * static_cast<std::size_t>(drift) + 1;
}

OrdinaryKrigingConfig OrdinaryKrigingConfig::validate() const {
    if (!positive_and_finite(range)) throw_not_positive_and_finite("range");
    if (!std::isfinite(nugget) || nugget < 0.0) throw_invalid_input("nugget must be finite and non-negative");
    if (!positive_and_finite(sill)) throw_not_positive_and_finite("sill");
    if (!std::isfinite(anisotropy_angle_degrees)) throw_invalid_input("anisotropy_angle_degrees must be finite");
    if (!positive_and_finite(anisotropy_scaling)) throw_not_positive_and_finite("anisotropy_scaling");
    if (min_neighbors == 0) throw_invalid_input("min_neighbors must be positive");
    if (max_neighbors.has_value()) {
        if (*max_neighbors == 0) throw_invalid_input("max_neighbors must be positive when provided");
        if (min_neighbors > *max_neighbors) throw_invalid_input("min_neighbors must be <= max_neighbors");
        // Checked only when a cap is set. With Linear drift and max_neighbors 2, this fails with
        // "max_neighbors must be at least 3 for Linear kriging drift". min_neighbors is never
        // compared with the term count.
        const std::size_t terms = drift_term_count();
        if (*max_neighbors < terms) {
            throw_invalid_input(fmt::format("max_neighbors must be at least {} for {} kriging drift", terms,
                                            kriging_drift_display_name(drift)));
        }
    }
    if (max_distance.has_value() && !positive_and_finite(*max_distance)) throw_not_positive_and_finite("max_distance");
    // Returned by value so each builder can end in `return config.validate();`.
    return *this;
}

OrdinaryKrigingConfig OrdinaryKrigingConfig::from_range_nugget(double range, double nugget) {
    OrdinaryKrigingConfig config;
    config.range = range;
    config.nugget = nugget;
    return config.validate();
}

OrdinaryKrigingConfig OrdinaryKrigingConfig::with_sill(double new_sill) const {
    OrdinaryKrigingConfig config = *this;
    config.sill = new_sill;
    return config.validate();
}

OrdinaryKrigingConfig OrdinaryKrigingConfig::with_anisotropy(double angle_degrees, double scaling) const {
    // Tested before validate(), so a bad angle or scaling is reported as such even when *this
    // already breaks an earlier rule such as range.
    if (!std::isfinite(angle_degrees)) throw_invalid_input("anisotropy_angle_degrees must be finite");
    if (!positive_and_finite(scaling)) throw_not_positive_and_finite("anisotropy_scaling");
    OrdinaryKrigingConfig config = *this;
    config.anisotropy_angle_degrees = angle_degrees;
    config.anisotropy_scaling = scaling;
    return config.validate();
}

OrdinaryKrigingConfig OrdinaryKrigingConfig::with_neighbors(std::optional<std::uint64_t> new_max_neighbors,
                                                            std::uint64_t new_min_neighbors,
                                                            std::optional<double> new_max_distance) const {
    OrdinaryKrigingConfig config = *this;
    // All three are replaced together, so passing nullopt clears an existing cap or distance.
    config.max_neighbors = new_max_neighbors;
    config.min_neighbors = new_min_neighbors;
    config.max_distance = new_max_distance;
    return config.validate();
}

double OrdinaryKrigingConfig::semivariance(double distance) const noexcept {
    // Example with Exponential, range 2, nugget 0.1, sill 1 at distance 2: r = 1, structured = 1 −
    // e⁻¹ ≈ 0.632, result ≈ 0.732. At distance 0 every model gives the nugget.
    const double r = distance / range;
    double structured = 0.0;
    switch (variogram_model) {
        case VariogramModel::Exponential:
            structured = 1.0 - std::exp(-r);
            break;
        case VariogramModel::Gaussian:
            structured = 1.0 - std::exp(-(r * r));
            break;
        case VariogramModel::Spherical:
            // `!(r >= 1)` sends a NaN ratio to the polynomial, which keeps it NaN.
            structured = !(r >= 1.0) ? 1.5 * r - 0.5 * r * r * r : 1.0;
            break;
        case VariogramModel::Linear:
            // Linear has no plateau, so γ keeps growing with distance.
            structured = r;
            break;
    }
    return nugget + sill * structured;
}

void validate_kriging_observations(std::span<const KrigingObservation> observations) {
    if (observations.empty()) throw_invalid_input("kriging observations must not be empty");
    // Observations are checked in order and the first bad one throws, so its index in the span is
    // the one reported.
    for (std::size_t index = 0; index < observations.size(); ++index) {
        const KrigingObservation& observation = observations[index];
        if (!std::isfinite(observation.x) || !std::isfinite(observation.y)) {
            throw_invalid_input(fmt::format("kriging observation {} coordinates must be finite", index));
        }
        if (!std::isfinite(observation.value)) {
            throw_invalid_input(fmt::format("kriging observation {} value must be finite", index));
        }
    }
}

double kriging_drift_basis(double x, double y, std::size_t term) noexcept {
    // Term 0 is the constant, and terms 1 and 2 are x and y. Any larger index also falls to the
    // default and yields 1.0.
    switch (term) {
        case 1:
            return x;
        case 2:
            return y;
        default:
            return 1.0;
    }
}

}  // namespace ferrolinde::core
