// The geometric feature functions. The single-value forms compute one route, bearing, frame or
// anchor set directly with the interpreter lock held and answer None where a feature is undefined;
// the rows forms validate strictly, release the lock and run the library's row operations on the
// worker pool or, for large inputs, on the accelerator.

#include <optional>
#include <string>

#include "core/geo/coordinate_checks.hpp"
#include "geo_core/anchor_features.hpp"
#include "geo_core/local_frame_features.hpp"
#include "geo_core/route_features.hpp"
#include "py/geo/features.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::geo_features {

// Outside the anonymous namespace, so other files of the family can use it; the object must be a
// tuple of exactly two items, and any other length is reported as LengthError::Type.
std::array<double, 2> to_point(kit::Borrowed object) {
    rows::check_tuple(object, 2, rows::LengthError::Type);
    return {kit::to_f64(rows::tuple_item(object, 0)), kit::to_f64(rows::tuple_item(object, 1))};
}

namespace {

using geo_core::Point;
using kit::Call;
using kit::Owned;

// A Point becomes a Python two-tuple of its first and second coordinate.
Owned pair_to_py(const Point& pair) { return kit::to_py_tuple(pair[0], pair[1]); }

// An empty optional, the undefined case, becomes None instead of a pair.
Owned optional_pair_to_py(const std::optional<Point>& pair) { return pair ? pair_to_py(*pair) : Owned::none(); }

Owned route_to_py(const std::optional<geo_core::RouteFeatureVector>& route) {
    if (!route) return Owned::none();
    // The route is flattened to five floats: midpoint x and y, distance, then direction x and y.
    return kit::to_py_tuple(route->midpoint[0], route->midpoint[1], route->distance, route->direction[0],
                            route->direction[1]);
}

// Builds a list of known size: each slot is filled with convert's result, whose reference
// PyList_SET_ITEM steals, so nothing is left to release.
template <class T, class Convert>
Owned list_to_py(const std::vector<T>& values, Convert convert) {
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), convert(values[index]).release());
    }
    return list;
}

// Two coordinates named in parameter order, converted in that order.
Point point_of(Call& call, std::size_t first) { return {call.get(first, kit::to_f64), call.get(first + 1, kit::to_f64)}; }

// --- Routes and bearings ------------------------------------------------------------------------

Owned geo_route_feature_vector_value(Call& call) {
    // Coordinates are read by position: origin from 0 and 1, destination from 2 and 3, matching
    // the registered origin_x, origin_y, destination_x, destination_y.
    const Point origin = point_of(call, 0);
    const Point destination = point_of(call, 2);
    // When the library returns no route the answer is None.
    return route_to_py(geo_core::route_feature_vector(origin, destination));
}

Owned geo_clockwise_bearing_unit_vector_value(Call& call) {
    const Point origin = point_of(call, 0);
    const Point destination = point_of(call, 2);
    // Bearing unit vectors are pairs, or None where the library returns no bearing.
    return optional_pair_to_py(geo_core::clockwise_bearing_unit_vector(origin, destination));
}

Owned geo_initial_bearing_unit_vector_latlng_value(Call& call) {
    // Here the first coordinate of each point is a latitude and the second a longitude, as the
    // registered names say.
    const Point origin = point_of(call, 0);
    const Point destination = point_of(call, 2);
    return optional_pair_to_py(geo_core::initial_bearing_unit_vector_latlng(origin, destination));
}

// The three arguments shared by the route and bearing rows forms, read by keyword; backend
// defaults to "cpu" at registration.
struct RouteArguments {
    std::vector<Point> origins;
    std::vector<Point> destinations;
    std::string backend;

    // Members are read in declaration order, origins, then destinations, then backend, so an error
    // in origins is raised first.
    explicit RouteArguments(Call& call)
        : origins(call.get("origins", to_points)),
          destinations(call.get("destinations", to_points)),
          backend(call.get("backend", kit::to_str)) {}
};

Owned geo_route_feature_rows_value(Call& call) {
    // The arguments are const and converted before without_gil, so the lambda only reads vectors
    // already built with the lock held.
    const RouteArguments arguments(call);
    const auto routes = kit::without_gil(
        [&] { return geo_core::route_feature_rows(arguments.origins, arguments.destinations, arguments.backend); });
    // Each row is optional, so a row the library leaves undefined becomes None inside the list
    // while the others are five-tuples.
    return list_to_py(routes, route_to_py);
}

Owned geo_clockwise_bearing_unit_vector_rows_value(Call& call) {
    const RouteArguments arguments(call);
    const auto bearings = kit::without_gil([&] {
        return geo_core::clockwise_bearing_unit_vector_rows(arguments.origins, arguments.destinations,
                                                            arguments.backend);
    });
    // Bearings likewise become (x, y) pairs or None per row.
    return list_to_py(bearings, optional_pair_to_py);
}

Owned geo_initial_bearing_unit_vector_rows_latlng_value(Call& call) {
    const RouteArguments arguments(call);
    // The latitude and longitude bearings run through the same arguments and the same per-row None
    // rule.
    const auto bearings = kit::without_gil([&] {
        return geo_core::initial_bearing_unit_vector_rows_latlng(arguments.origins, arguments.destinations,
                                                                 arguments.backend);
    });
    return list_to_py(bearings, optional_pair_to_py);
}

// --- Local frames -------------------------------------------------------------------------------

Owned geo_local_frame_features_value(Call& call) {
    // Six positional floats: the point from 0 and 1, the frame origin from 2 and 3 and the axis
    // from 4 and 5, its east then north part.
    const Point point = point_of(call, 0);
    const Point origin = point_of(call, 2);
    const Point axis = point_of(call, 4);
    return optional_pair_to_py(geo_core::local_frame_features(point, origin, axis));
}

Owned geo_local_frame_feature_rows_value(Call& call) {
    const auto points = call.get("points", to_points);
    // In the rows form origin and axis are each one tuple converted by to_point.
    const Point origin = call.get("origin", to_point);
    const Point axis = call.get("axis", to_point);
    const auto backend = call.get("backend", kit::to_str);
    const auto frames =
        kit::without_gil([&] { return geo_core::local_frame_feature_rows(points, origin, axis, backend); });
    // Rows are converted with pair_to_py, not the optional form, so every row is a pair and none
    // is None.
    return list_to_py(frames, pair_to_py);
}

// --- Anchors ------------------------------------------------------------------------------------

Owned geo_radial_anchor_distances_value(Call& call) {
    const Point point = point_of(call, 0);
    const auto anchors = call.get("anchors", to_points);
    const auto backend = call.get("backend", kit::to_str);
    // The single-point anchor forms take a backend but keep the lock, unlike their rows forms
    // below.
    return kit::to_py(geo_core::radial_anchor_distances(point, anchors, backend));
}

Owned geo_rbf_anchor_features_value(Call& call) {
    const Point point = point_of(call, 0);
    const auto anchors = call.get("anchors", to_points);
    const auto length_scale = call.get("length_scale", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    // The library takes backend before length_scale, the reverse of the Python parameter order.
    return kit::to_py(geo_core::rbf_anchor_features(point, anchors, backend, length_scale));
}

Owned geo_radial_anchor_distance_rows_value(Call& call) {
    const auto points = call.get("points", to_points);
    const auto anchors = call.get("anchors", to_points);
    const auto backend = call.get("backend", kit::to_str);
    // Computed without the lock and converted after the lock is back.
    return kit::to_py(kit::without_gil([&] { return geo_core::radial_anchor_distance_rows(points, anchors, backend); }));
}

Owned geo_rbf_anchor_feature_rows_value(Call& call) {
    const auto points = call.get("points", to_points);
    const auto anchors = call.get("anchors", to_points);
    const auto length_scale = call.get("length_scale", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    // The rows RBF form also passes backend before length_scale to the library.
    return kit::to_py(kit::without_gil(
        [&] { return geo_core::rbf_anchor_feature_rows(points, anchors, backend, length_scale); }));
}

// --- Validators ---------------------------------------------------------------------------------

Owned geo_normalize_coordinate_value(Call& call) {
    const auto value = call.get("value", kit::to_f64);
    const auto field_name = call.get("field_name", kit::to_str);
    // Unlike the row-count check, this returns what normalize_coordinate gives back.
    return kit::to_py(core::geo::normalize_coordinate(value, field_name));
}

Owned geo_validate_equal_row_count_value(Call& call) {
    const auto name = call.get("name", kit::to_str);
    const auto actual = call.get("actual", kit::to_u64);
    const auto expected = call.get("expected", kit::to_u64);
    // Nothing is returned on success; the name is handed to the check alongside the two counts.
    core::geo::validate_equal_row_count(name, actual, expected);
    return Owned::none();
}

}  // namespace

// Raw string literals keep the quoted "cpu" defaults readable in the signature texts; only the
// rows and anchor forms take a backend.
void register_feature_functions(kit::ModuleBuilder& module) {
    module.function<geo_route_feature_vector_value>("geo_route_feature_vector_value",
                                                    "origin_x, origin_y, destination_x, destination_y");
    module.function<geo_route_feature_rows_value>("geo_route_feature_rows_value",
                                                  R"(origins, destinations, backend="cpu")");
    module.function<geo_clockwise_bearing_unit_vector_value>("geo_clockwise_bearing_unit_vector_value",
                                                             "origin_x, origin_y, destination_x, destination_y");
    module.function<geo_clockwise_bearing_unit_vector_rows_value>("geo_clockwise_bearing_unit_vector_rows_value",
                                                                  R"(origins, destinations, backend="cpu")");
    module.function<geo_initial_bearing_unit_vector_latlng_value>(
        "geo_initial_bearing_unit_vector_latlng_value",
        "origin_latitude, origin_longitude, destination_latitude, destination_longitude");
    module.function<geo_initial_bearing_unit_vector_rows_latlng_value>(
        "geo_initial_bearing_unit_vector_rows_latlng_value", R"(origins, destinations, backend="cpu")");
    module.function<geo_local_frame_features_value>("geo_local_frame_features_value",
                                                    "point_x, point_y, origin_x, origin_y, axis_east, axis_north");
    module.function<geo_local_frame_feature_rows_value>("geo_local_frame_feature_rows_value",
                                                        R"(points, origin, axis, backend="cpu")");
    module.function<geo_radial_anchor_distances_value>("geo_radial_anchor_distances_value",
                                                       R"(point_x, point_y, anchors, backend="cpu")");
    module.function<geo_radial_anchor_distance_rows_value>("geo_radial_anchor_distance_rows_value",
                                                           R"(points, anchors, backend="cpu")");
    module.function<geo_rbf_anchor_features_value>("geo_rbf_anchor_features_value",
                                                   R"(point_x, point_y, anchors, length_scale, backend="cpu")");
    module.function<geo_rbf_anchor_feature_rows_value>("geo_rbf_anchor_feature_rows_value",
                                                       R"(points, anchors, length_scale, backend="cpu")");
    module.function<geo_normalize_coordinate_value>("geo_normalize_coordinate_value", "value, field_name");
    module.function<geo_validate_equal_row_count_value>("geo_validate_equal_row_count_value",
                                                        "name, actual, expected");
}

}  // namespace ferrolinde::py::geo_features
