#pragma once

// Geometric anisotropy of kriging: distances are taken in a frame rotated by
// anisotropy_angle_degrees whose second axis is divided by anisotropy_scaling. A vector (u, v) has
// the components along = u·cos θ + v·sin θ and across = (v·cos θ − u·sin θ) / scaling.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/forecasting/kriging/config.hpp"

namespace ferrolinde::core {

// The distance between a and b in f64. With an angle and a scaling both within 2^-52 of 0 and 1
// the plain Euclidean distance; otherwise the rotated and scaled one (a NaN setting included).
double anisotropic_distance(const OrdinaryKrigingConfig& config, KrigingPoint a, KrigingPoint b) noexcept;

// Every point mapped into the anisotropic frame in f64 and rounded to f32, one row of two per
// point, for the accelerator's pairwise distances. No isotropic shortcut: angle 0 and scaling 1
// give the coordinates rounded to f32.
std::vector<std::vector<float>> anisotropic_target_coordinates(const OrdinaryKrigingConfig& config,
                                                               std::span<const KrigingPoint> points);

// The same with `origin` subtracted in f64 before the transform. Distances do not change, but f32
// keeps its precision: projected coordinates near 1e6 would otherwise lose everything below about
// 0.06 to the rounding and to the cancellation in |l|² + |r|² − 2·l·r. The accelerated paths use
// these with the observations' mean as the origin.
std::vector<std::vector<float>> centred_anisotropic_coordinates(const OrdinaryKrigingConfig& config,
                                                                std::span<const KrigingObservation> points,
                                                                KrigingPoint origin);
std::vector<std::vector<float>> centred_anisotropic_target_coordinates(const OrdinaryKrigingConfig& config,
                                                                       std::span<const KrigingPoint> points,
                                                                       KrigingPoint origin);

// The mean position of the observations, summed in index order.
KrigingPoint kriging_observation_centroid(std::span<const KrigingObservation> observations) noexcept;

// One item of the neighbour distance sequence: the observation, its index in the full list and its
// anisotropic distance from the target.
struct AnisotropicNeighbor {
    const KrigingObservation* observation = nullptr;
    std::size_t index = 0;
    double distance = 0.0;
};

// Calls visit(item) for every observation in order whose distance from `target` is within
// max_distance (all of them without max_distance; a NaN distance never is). Indices count every
// observation, the skipped ones included, and nothing is stored for a skipped observation.
template <class Visit>
void for_each_anisotropic_neighbor(const OrdinaryKrigingConfig& config, std::span<const KrigingObservation> observations,
                                   KrigingPoint target, Visit&& visit) {
    for (std::size_t index = 0; index < observations.size(); ++index) {
        const KrigingObservation& observation = observations[index];
        const double distance = anisotropic_distance(config, {observation.x, observation.y}, target);
        if (config.max_distance.has_value() && !(*config.max_distance >= distance)) continue;
        visit(AnisotropicNeighbor{&observation, index, distance});
    }
}

// The sequence above collected into a list.
std::vector<AnisotropicNeighbor> anisotropic_neighbor_distances(const OrdinaryKrigingConfig& config,
                                                                std::span<const KrigingObservation> observations,
                                                                KrigingPoint target);

}  // namespace ferrolinde::core
