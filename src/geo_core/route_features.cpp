/*
 * Computes per-row features of origin-destination pairs. On the plane these are the midpoint, the
 * length and the unit direction; on the sphere, the initial great-circle bearing as an east-north
 * unit vector. The single-pair functions work in double precision. The row forms first check list
 * lengths and finiteness. They then either run the pair function through base::parallel_for or,
 * for plane routes on a selected backend, evaluate one dense layer on float inputs. Plane rows
 * share unchecked_route_rows. After it, route_feature_rows refuses non-finite results, and the
 * bearing rows keep only the direction.
 */
#include "geo_core/route_features.hpp"

#include <cmath>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "geo_core/feature_backend.hpp"
#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

namespace {

constexpr std::size_t kRowGrain = 8192;
// The row count passed to accelerated_selection as the threshold for asking for the accelerator's
// dense layer.
constexpr std::uint64_t kRouteRowsThreshold = 1024;
constexpr double kDegreesToRadians = 0.017453292519943295;

bool finite_point(const Point& point) { return std::isfinite(point[0]) && std::isfinite(point[1]); }

void check_routes(std::span<const Point> origins, std::span<const Point> destinations) {
    if (origins.size() != destinations.size()) {
        throw_invalid_input("origins and destinations must have the same number of rows");
    }
    for (const auto points : {origins, destinations}) {
        for (const Point& point : points) {
            if (!finite_point(point)) throw_invalid_input("origins and destinations must be finite");
        }
    }
}

// Inputs (ox, oy, tx, ty), outputs (midpoint x, midpoint y, dx, dy); the weight of input k for
// output j sits at k * 4 + j.
constexpr float kRouteWeights[16] = {0.5f, 0.0f, -1.0f, 0.0f, 0.0f, 0.5f, 0.0f, -1.0f,
                                     0.5f, 0.0f, 1.0f,  0.0f, 0.0f, 0.5f, 0.0f, 1.0f};

std::vector<std::optional<RouteFeatureVector>> accelerated_route_rows(const accelerator::BackendSelection& selection,
                                                                      std::span<const Point> origins,
                                                                      std::span<const Point> destinations) {
    // Coordinates are narrowed to float for the accelerator. Accelerated rows therefore carry
    // float precision rather than the double precision of route_feature_vector.
    std::vector<std::vector<float>> inputs(origins.size());
    for (std::size_t row = 0; row < origins.size(); ++row) {
        inputs[row] = {static_cast<float>(origins[row][0]), static_cast<float>(origins[row][1]),
                       static_cast<float>(destinations[row][0]), static_cast<float>(destinations[row][1])};
    }
    const float biases[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const auto outputs = on_accelerator(
        [&] { return accelerator::dispatch_dense_layer(selection, inputs, kRouteWeights, biases); });
    std::vector<std::optional<RouteFeatureVector>> rows(outputs.size());
    for (std::size_t row = 0; row < outputs.size(); ++row) {
        const auto& out = outputs[row];
        const double dx = out[2];
        const double dy = out[3];
        const double distance = std::hypot(dx, dy);
        // A zero or non-finite length leaves the row empty, matching route_feature_vector. The
        // negated test also leaves a NaN distance empty.
        if (!(std::isfinite(distance) && distance > 0.0)) continue;
        rows[row] = RouteFeatureVector{{out[0], out[1]}, distance, {dx / distance, dy / distance}};
    }
    return rows;
}

}  // namespace

std::optional<RouteFeatureVector> route_feature_vector(Point origin, Point destination) {
    // Example: origin (0, 0) and destination (3, 4) give dx 3, dy 4, length 5, midpoint (1.5, 2)
    // and direction (0.6, 0.8).
    const double dx = destination[0] - origin[0];
    const double dy = destination[1] - origin[1];
    const double squared = dx * dx + dy * dy;
    const double length = std::sqrt(squared);
    // Identical points give squared 0. An overflowing square or a non-finite coordinate gives a
    // non-finite length. Both cases yield no route.
    if (!std::isfinite(length) || squared == 0.0) return std::nullopt;
    return RouteFeatureVector{{(origin[0] + destination[0]) * 0.5, (origin[1] + destination[1]) * 0.5},
                              length,
                              {dx / length, dy / length}};
}

std::optional<Point> clockwise_bearing_unit_vector(Point origin, Point destination) {
    const auto route = route_feature_vector(origin, destination);
    if (!route) return std::nullopt;
    return route->direction;
}

std::optional<Point> initial_bearing_unit_vector_latlng(Point origin, Point destination) {
    // Points are (latitude, longitude) in degrees. phi is latitude and lambda is longitude, both
    // in radians.
    const double phi1 = origin[0] * kDegreesToRadians;
    const double phi2 = destination[0] * kDegreesToRadians;
    const double delta_lambda = (destination[1] - origin[1]) * kDegreesToRadians;
    // Example: origin (0, 0) and destination (0, 90) give delta_lambda 90 degrees, east = 1 and
    // north = 0, so the result is (1, 0), due east.
    const double east = std::sin(delta_lambda) * std::cos(phi2);
    const double north = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(delta_lambda);
    const double squared = north * north + east * east;
    const double length = std::sqrt(squared);
    if (squared == 0.0 || !std::isfinite(length)) return std::nullopt;
    return Point{east / length, north / length};
}

namespace {

// route_feature_rows without the check of the result (the bearings need only the direction).
std::vector<std::optional<RouteFeatureVector>> unchecked_route_rows(std::span<const Point> origins,
                                                                    std::span<const Point> destinations,
                                                                    std::optional<std::string_view> backend) {
    check_routes(origins, destinations);
    // When no selection is returned, the loop below computes every row with route_feature_vector
    // on the processor.
    if (const auto selection = accelerated_selection(backend, accelerator::AcceleratorOperation::Dense,
                                                     origins.size(), kRouteRowsThreshold)) {
        return accelerated_route_rows(*selection, origins, destinations);
    }
    std::vector<std::optional<RouteFeatureVector>> rows(origins.size());
    // Each chunk writes only rows begin up to end. The vector is sized beforehand so no chunk
    // resizes it.
    base::parallel_for(origins.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) rows[row] = route_feature_vector(origins[row], destinations[row]);
    });
    return rows;
}

}  // namespace

std::vector<std::optional<RouteFeatureVector>> route_feature_rows(std::span<const Point> origins,
                                                                  std::span<const Point> destinations,
                                                                  std::optional<std::string_view> backend) {
    auto rows = unchecked_route_rows(origins, destinations, backend);
    // A row without a route (None) is the defined answer for a zero or overflowing length; a
    // midpoint that overflows is not.
    for (const auto& row : rows) {
        // A present row has a finite, positive distance, but its midpoint sum can still overflow.
        // Example: origin (1e308, 0) and destination (1.5e308, 0) have distance 5e307, yet the x
        // sum 2.5e308 becomes infinite.
        if (row && !(finite_point(row->midpoint) && finite_point(row->direction) && std::isfinite(row->distance))) {
            refuse_non_finite("route features");
        }
    }
    return rows;
}

std::vector<std::optional<Point>> clockwise_bearing_unit_vector_rows(std::span<const Point> origins,
                                                                     std::span<const Point> destinations,
                                                                     std::optional<std::string_view> backend) {
    const auto routes = unchecked_route_rows(origins, destinations, backend);
    std::vector<std::optional<Point>> rows(routes.size());
    for (std::size_t row = 0; row < routes.size(); ++row) {
        // Only the direction is kept, so a row whose midpoint overflowed is not refused here.
        if (routes[row]) rows[row] = routes[row]->direction;
    }
    return rows;
}

std::vector<std::optional<Point>> initial_bearing_unit_vector_rows_latlng(std::span<const Point> origins,
                                                                          std::span<const Point> destinations,
                                                                          std::optional<std::string_view> backend) {
    check_routes(origins, destinations);
    // The selection only validates the name: the great-circle rows always run here.
    accelerated_selection(backend, accelerator::AcceleratorOperation::VectorDispatch, 0, 1);
    std::vector<std::optional<Point>> rows(origins.size());
    base::parallel_for(origins.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            rows[row] = initial_bearing_unit_vector_latlng(origins[row], destinations[row]);
        }
    });
    return rows;
}

}  // namespace ferrolinde::geo_core
