/*
 * Computes along/across coordinates of points relative to an origin and a unit axis. The
 * single-point form answers absent for a degenerate axis, while the batch form validates every
 * input, then either runs the projection as one single-precision dense layer on an accelerator or
 * runs it in parallel chunks on the CPU, and finally refuses any non-finite result.
 */
#include "geo_core/local_frame_features.hpp"

#include <cmath>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "geo_core/feature_backend.hpp"
#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

namespace {

// Rows per chunk handed to `parallel_for` on the CPU path.
constexpr std::size_t kRowGrain = 8192;
// The point count passed to `accelerated_selection` as the threshold for the dense-layer path.
constexpr std::uint64_t kLocalFrameThreshold = 4096;

// The unit axis, or nullopt when the squared length is zero (also by underflow) or the length is
// not finite.
std::optional<Point> unit_axis(Point axis) {
    const double squared = axis[0] * axis[0] + axis[1] * axis[1];
    const double length = std::sqrt(squared);
    // A tiny axis whose squared length underflows to 0, or a NaN or overflowing component, leaves
    // no usable direction.
    if (squared == 0.0 || !std::isfinite(length)) return std::nullopt;
    return Point{axis[0] / length, axis[1] / length};
}

Point frame_coordinates(Point point, Point origin, Point unit) {
    const double dx = point[0] - origin[0];
    const double dy = point[1] - origin[1];
    // along = d·u and across = ux·dy − uy·dx. For example, with axis (0, 1), the point (1, 0)
    // relative to the origin gives (0, −1), so a point to the right of the axis is negative.
    return {dx * unit[0] + dy * unit[1], dy * unit[0] - dx * unit[1]};
}

bool finite_point(const Point& point) { return std::isfinite(point[0]) && std::isfinite(point[1]); }

std::vector<Point> accelerated_frame_rows(const accelerator::BackendSelection& selection, std::span<const Point> points,
                                          Point origin, Point unit) {
    std::vector<std::vector<float>> inputs(points.size());
    for (std::size_t row = 0; row < points.size(); ++row) {
        inputs[row] = {static_cast<float>(points[row][0]), static_cast<float>(points[row][1])};
    }
    // Input x feeds along with ux and across with -uy; input y along with uy and across with ux. The
    // origin folds into the biases, computed in double precision and rounded once.
    const float weights[4] = {static_cast<float>(unit[0]), static_cast<float>(-unit[1]), static_cast<float>(unit[1]),
                              static_cast<float>(unit[0])};
    // Expanding the projection gives along = ux·x + uy·y − (ux·ox + uy·oy) and across = −uy·x +
    // ux·y + (uy·ox − ux·oy), so these constants are the two biases.
    const float biases[2] = {static_cast<float>(-(unit[0] * origin[0] + unit[1] * origin[1])),
                             static_cast<float>(unit[1] * origin[0] - unit[0] * origin[1])};
    const auto outputs =
        on_accelerator([&] { return accelerator::dispatch_dense_layer(selection, inputs, weights, biases); });
    std::vector<Point> rows(outputs.size());
    for (std::size_t row = 0; row < outputs.size(); ++row) rows[row] = {outputs[row][0], outputs[row][1]};
    return rows;
}

}  // namespace

std::optional<Point> local_frame_features(Point point, Point origin, Point axis) {
    const auto unit = unit_axis(axis);
    if (!unit) return std::nullopt;
    return frame_coordinates(point, origin, *unit);
}

std::vector<Point> local_frame_feature_rows(std::span<const Point> points, Point origin, Point axis,
                                            std::optional<std::string_view> backend) {
    const auto unit = unit_axis(axis);
    if (!unit) throw_invalid_input("axis must have finite nonzero length");
    // Non-finite inputs are refused before computing, so the later finite check on the output only
    // catches overflow.
    bool finite = finite_point(origin) && finite_point(axis);
    for (const Point& point : points) finite = finite && finite_point(point);
    if (!finite) throw_invalid_input("points, origin, and axis must be finite");
    std::vector<Point> rows;
    if (const auto selection = accelerated_selection(backend, accelerator::AcceleratorOperation::Dense, points.size(),
                                                     kLocalFrameThreshold)) {
        rows = accelerated_frame_rows(*selection, points, origin, *unit);
    } else {
        rows.resize(points.size());
        // rows is sized up front and each chunk writes only its own range, so the chunks never
        // touch the same element.
        base::parallel_for(points.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) rows[row] = frame_coordinates(points[row], origin, *unit);
        });
    }
    // This check covers both paths, including single-precision results that overflowed to
    // infinity.
    for (const Point& row : rows) {
        if (!finite_point(row)) refuse_non_finite("local frame features");
    }
    return rows;
}

}  // namespace ferrolinde::geo_core
