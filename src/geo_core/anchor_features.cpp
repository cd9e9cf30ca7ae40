/*
 * Computes planar Euclidean distances from points to anchors and the RBF features exp(−d²/(2l²))
 * of them. Work runs on an accelerator when accelerated_selection picks one for a large enough
 * workload, and on the CPU otherwise. Row functions go through distance_rows, which refuses
 * non-finite inputs and either uses the accelerator's float squared distances or fills rows in
 * parallel. RBF rows are transformed in place, and both row functions then refuse non-finite
 * results. The single-point functions follow the same paths without the input and result checks.
 */
#include "geo_core/anchor_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/checks.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_core/feature_backend.hpp"
#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

namespace {

constexpr std::size_t kRowGrain = 64;

// Written as a negated conjunction so NaN, which fails every comparison, is rejected too.
void check_length_scale(double length_scale) {
    if (!(std::isfinite(length_scale) && length_scale > 0.0)) {
        throw_invalid_input("length_scale must be finite and positive");
    }
}

// exp(((d * -0.5) * d) / (l * l)), evaluated in that order.
double rbf(double distance, double length_scale) {
    // For example, d = 1 and l = 1 give exp(−0.5) ≈ 0.6065, and d = 0 gives exactly 1.
    return std::exp(((distance * -0.5) * distance) / (length_scale * length_scale));
}

// Coordinates are treated as a plane, with no spherical correction.
double planar_distance(Point a, Point b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    return std::sqrt(dx * dx + dy * dy);
}

std::vector<std::vector<float>> narrowed(std::span<const Point> points) {
    std::vector<std::vector<float>> rows(points.size());
    for (std::size_t row = 0; row < points.size(); ++row) {
        // The accelerator path takes float input, so coordinates lose precision here, while the
        // CPU path keeps doubles.
        rows[row] = {static_cast<float>(points[row][0]), static_cast<float>(points[row][1])};
    }
    return rows;
}

// The accelerator's squared distances, clamped at zero, square-rooted in double precision.
std::vector<std::vector<double>> accelerated_distances(const accelerator::BackendSelection& selection,
                                                       std::span<const Point> points, std::span<const Point> anchors) {
    const auto left = narrowed(points);
    const auto right = narrowed(anchors);
    const auto squared =
        on_accelerator([&] { return accelerator::dispatch_pairwise_squared_distances(selection, left, right); });
    std::vector<std::vector<double>> rows(squared.size());
    for (std::size_t row = 0; row < squared.size(); ++row) {
        rows[row].resize(squared[row].size());
        for (std::size_t column = 0; column < squared[row].size(); ++column) {
            // Float rounding can make a squared distance slightly negative, so it is clamped at
            // zero before the square root.
            rows[row][column] = std::sqrt(std::max(static_cast<double>(squared[row][column]), 0.0));
        }
    }
    return rows;
}

// The product is the workload size for the accelerator threshold. On overflow it saturates to the
// maximum, so a huge workload still counts as large. For example, 2³² × 2³² yields UINT64_MAX.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

void transform_in_place(std::vector<double>& distances, double length_scale) {
    for (double& value : distances) value = rbf(value, length_scale);
}

void check_finite_rows(const std::vector<std::vector<double>>& rows, std::string_view what) {
    if (!accelerator::all_finite_nested(rows)) refuse_non_finite(what);
}

// The distance rows without the check of the result: an infinite distance still gives the RBF
// feature its limit 0.
std::vector<std::vector<double>> distance_rows(std::span<const Point> points, std::span<const Point> anchors,
                                               std::optional<std::string_view> backend) {
    // No points gives no rows. No anchors gives one empty row per point, and both cases return
    // before the finiteness check and backend selection.
    if (points.empty()) return {};
    if (anchors.empty()) return std::vector<std::vector<double>>(points.size());
    const auto finite = [](const Point& point) { return std::isfinite(point[0]) && std::isfinite(point[1]); };
    // Non-finite coordinates are refused before any backend is chosen, whichever path would run.
    if (!std::all_of(points.begin(), points.end(), finite) || !std::all_of(anchors.begin(), anchors.end(), finite)) {
        throw_invalid_input("points and anchors must be finite");
    }
    if (const auto selection =
            accelerated_selection(backend, accelerator::AcceleratorOperation::PairwiseDistance,
                                  saturating_product(points.size(), anchors.size()),
                                  accelerator::default_minimum_accelerated_size)) {
        return accelerated_distances(*selection, points, anchors);
    }
    // Rows are preallocated, so each parallel chunk writes only to its own rows.
    std::vector<std::vector<double>> rows(points.size());
    base::parallel_for(points.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            base::check_interrupt();
            std::vector<double>& distances = rows[row];
            distances.resize(anchors.size());
            for (std::size_t anchor = 0; anchor < anchors.size(); ++anchor) {
                distances[anchor] = planar_distance(points[row], anchors[anchor]);
            }
        }
    });
    return rows;
}

}  // namespace

std::vector<double> radial_anchor_distances(Point point, std::span<const Point> anchors,
                                            std::optional<std::string_view> backend) {
    // Empty anchors give an empty result. This single-point path checks neither its inputs nor its
    // outputs for finiteness.
    if (anchors.empty()) return {};
    if (const auto selection = accelerated_selection(backend, accelerator::AcceleratorOperation::PairwiseDistance,
                                                     anchors.size(), accelerator::default_minimum_accelerated_size)) {
        // The single point is wrapped as a one-element array so the row routine can serve it. Its
        // only row is returned.
        const Point points[1] = {point};
        return accelerated_distances(*selection, points, anchors).front();
    }
    std::vector<double> distances(anchors.size());
    for (std::size_t anchor = 0; anchor < anchors.size(); ++anchor) distances[anchor] = planar_distance(point, anchors[anchor]);
    return distances;
}

std::vector<double> rbf_anchor_features(Point point, std::span<const Point> anchors,
                                        std::optional<std::string_view> backend, double length_scale) {
    // The length scale is checked before any distance is computed, so a bad scale throws even when
    // there are no anchors.
    check_length_scale(length_scale);
    std::vector<double> features = radial_anchor_distances(point, anchors, backend);
    transform_in_place(features, length_scale);
    return features;
}

std::vector<std::vector<double>> radial_anchor_distance_rows(std::span<const Point> points,
                                                             std::span<const Point> anchors,
                                                             std::optional<std::string_view> backend) {
    std::vector<std::vector<double>> rows = distance_rows(points, anchors, backend);
    check_finite_rows(rows, "radial anchor distances");
    return rows;
}

std::vector<std::vector<double>> rbf_anchor_feature_rows(std::span<const Point> points, std::span<const Point> anchors,
                                                         std::optional<std::string_view> backend,
                                                         double length_scale) {
    check_length_scale(length_scale);
    std::vector<std::vector<double>> rows = distance_rows(points, anchors, backend);
    // The RBF transform runs in parallel over rows before the finiteness check, so a NaN feature
    // is caught after the transform.
    base::parallel_for(rows.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) transform_in_place(rows[row], length_scale);
    });
    check_finite_rows(rows, "RBF anchor features");
    return rows;
}

}  // namespace ferrolinde::geo_core
