#pragma once

// The settings of ordinary (constant-drift) and linear-drift kriging, the four variogram models and
// the checks every kriging operation runs first: the configuration, then the observations.
//
// The variogram is γ(h) = nugget + sill·f(h / range). The range is a plain divisor (no practical-
// range factor of 3 or √3), and the nugget is part of γ at every lag, 0 included; only the
// diagonal of a kriging matrix, where a point meets itself, holds 0 instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrolinde::core {

// One measured point. Its position in the slice an operation is given is its observation index.
struct KrigingObservation {
    double x = 0.0;
    double y = 0.0;
    double value = 0.0;

    friend bool operator==(const KrigingObservation&, const KrigingObservation&) = default;
};

// A target point (x, y).
struct KrigingPoint {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const KrigingPoint&, const KrigingPoint&) = default;
};

enum class VariogramModel : std::uint8_t { Exponential = 0, Gaussian = 1, Spherical = 2, Linear = 3 };
enum class KrigingDrift : std::uint8_t { Ordinary = 0, Linear = 1 };

// "Exponential", "Gaussian", "Spherical", "Linear": the display names messages use.
std::string_view variogram_model_display_name(VariogramModel model) noexcept;
// "exponential", ..., "linear": the names metadata writes.
std::string_view variogram_model_name(VariogramModel model) noexcept;
// "Ordinary" or "Linear".
std::string_view kriging_drift_display_name(KrigingDrift drift) noexcept;
// "ordinary" or "linear".
std::string_view kriging_drift_name(KrigingDrift drift) noexcept;
// 1 for Ordinary (the constant), 3 for Linear (constant, x, y).
std::size_t kriging_drift_term_count(KrigingDrift drift) noexcept;

struct OrdinaryKrigingConfig {
    double range = 1.0;
    double nugget = 0.0;
    double sill = 1.0;
    VariogramModel variogram_model = VariogramModel::Exponential;
    KrigingDrift drift = KrigingDrift::Ordinary;
    double anisotropy_angle_degrees = 0.0;
    double anisotropy_scaling = 1.0;
    std::optional<std::uint64_t> max_neighbors;
    std::uint64_t min_neighbors = 1;
    std::optional<double> max_distance;

    // The ten rules in their fixed order; the first broken one throws CoreError::InvalidInput.
    // Returns a copy of the configuration when all pass.
    OrdinaryKrigingConfig validate() const;

    // Defaults (sill 1, Exponential, Ordinary, no anisotropy, all neighbours, min_neighbors 1)
    // with the given range and nugget, validated.
    static OrdinaryKrigingConfig from_range_nugget(double range, double nugget);
    OrdinaryKrigingConfig with_sill(double sill) const;
    // The angle and the scaling are tested on their own first, then the whole configuration.
    OrdinaryKrigingConfig with_anisotropy(double angle_degrees, double scaling) const;
    OrdinaryKrigingConfig with_neighbors(std::optional<std::uint64_t> max_neighbors, std::uint64_t min_neighbors,
                                         std::optional<double> max_distance) const;

    // nugget + sill·f(h / range).
    double semivariance(double distance) const noexcept;

    // Whether max_neighbors or max_distance is set (each target gets its own neighbourhood).
    bool is_neighborhood() const noexcept { return max_neighbors.has_value() || max_distance.has_value(); }
    std::size_t drift_term_count() const noexcept { return kriging_drift_term_count(drift); }

    friend bool operator==(const OrdinaryKrigingConfig&, const OrdinaryKrigingConfig&) = default;
};

// "kriging observations must not be empty", then per observation in order its coordinates
// ("kriging observation {} coordinates must be finite") before its value ("... value must be
// finite").
void validate_kriging_observations(std::span<const KrigingObservation> observations);

// Term `term` of the drift basis at a point, on its raw coordinates (never rotated or scaled):
// the basis is [1] for Ordinary and [1, x, y] for Linear.
double kriging_drift_basis(double x, double y, std::size_t term) noexcept;

}  // namespace ferrolinde::core
