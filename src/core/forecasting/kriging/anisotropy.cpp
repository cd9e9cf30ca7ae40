/*
 * Maps positions into the rotated, scaled anisotropy frame. Single distances are computed in
 * double precision. Whole lists become rows of two floats for bulk distance work, optionally after
 * subtracting an origin such as the observations' centroid. Neighbour lists come from the header's
 * visitor.
 */
#include "core/forecasting/kriging/anisotropy.hpp"

#include <cmath>

namespace ferrolinde::core {
namespace {

// 2^-52, the tolerance for treating the angle as 0 and the scaling as 1.
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// π / 180.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Sine, cosine and scaling are computed once and reused for every point of a call.
struct Frame {
    double sin_theta = 0.0;
    double cos_theta = 1.0;
    double scaling = 1.0;
};

Frame anisotropy_frame(const OrdinaryKrigingConfig& config) noexcept {
    const double theta = config.anisotropy_angle_degrees * kRadiansPerDegree;
    return Frame{std::sin(theta), std::cos(theta), config.anisotropy_scaling};
}

// Example: angle 90° and scaling 2 map (1, 0) to along ≈ 0 and across = −0.5.
std::vector<float> transformed(const Frame& frame, double x, double y) {
    const double along = x * frame.cos_theta + y * frame.sin_theta;
    const double across = (y * frame.cos_theta - x * frame.sin_theta) / frame.scaling;
    return {static_cast<float>(along), static_cast<float>(across)};
}

// The origin is subtracted in double precision before the transform and the rounding to float.
// Works for any point type with x and y.
template <class Point>
std::vector<std::vector<float>> transformed_points(const OrdinaryKrigingConfig& config, std::span<const Point> points,
                                                   KrigingPoint origin) {
    const Frame frame = anisotropy_frame(config);
    std::vector<std::vector<float>> rows;
    rows.reserve(points.size());
    for (const Point& point : points) rows.push_back(transformed(frame, point.x - origin.x, point.y - origin.y));
    return rows;
}

}  // namespace

double anisotropic_distance(const OrdinaryKrigingConfig& config, KrigingPoint a, KrigingPoint b) noexcept {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    // Skips the sine and cosine for the default frame. A NaN setting fails both tests and takes
    // the rotated path.
    if (std::abs(config.anisotropy_angle_degrees) <= kMachineEpsilon &&
        std::abs(config.anisotropy_scaling - 1.0) <= kMachineEpsilon) {
        return std::sqrt(dx * dx + dy * dy);
    }
    const Frame frame = anisotropy_frame(config);
    const double along = dx * frame.cos_theta + dy * frame.sin_theta;
    const double across = (dy * frame.cos_theta - dx * frame.sin_theta) / frame.scaling;
    return std::sqrt(along * along + across * across);
}

std::vector<std::vector<float>> anisotropic_target_coordinates(const OrdinaryKrigingConfig& config,
                                                               std::span<const KrigingPoint> points) {
    return transformed_points(config, points, KrigingPoint{});
}

std::vector<std::vector<float>> centred_anisotropic_coordinates(const OrdinaryKrigingConfig& config,
                                                                std::span<const KrigingObservation> points,
                                                                KrigingPoint origin) {
    return transformed_points(config, points, origin);
}

std::vector<std::vector<float>> centred_anisotropic_target_coordinates(const OrdinaryKrigingConfig& config,
                                                                       std::span<const KrigingPoint> points,
                                                                       KrigingPoint origin) {
    return transformed_points(config, points, origin);
}

// An empty list returns a default point rather than dividing by zero.
KrigingPoint kriging_observation_centroid(std::span<const KrigingObservation> observations) noexcept {
    if (observations.empty()) return {};
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const KrigingObservation& observation : observations) {
        sum_x += observation.x;
        sum_y += observation.y;
    }
    const double count = static_cast<double>(observations.size());
    return KrigingPoint{sum_x / count, sum_y / count};
}

std::vector<AnisotropicNeighbor> anisotropic_neighbor_distances(const OrdinaryKrigingConfig& config,
                                                                std::span<const KrigingObservation> observations,
                                                                KrigingPoint target) {
    std::vector<AnisotropicNeighbor> neighbors;
    // Items arrive in observation order, so the collected indices ascend.
    for_each_anisotropic_neighbor(config, observations, target,
                                  [&](const AnisotropicNeighbor& neighbor) { neighbors.push_back(neighbor); });
    return neighbors;
}

}  // namespace ferrolinde::core
