/*
 * Validates and stores training data for a local Gaussian-process regressor, then predicts each
 * query from its nearest training rows. A coordinate fit rejects non-finite values and duplicate
 * points, applies the anisotropy transform, and builds a k-d tree once the row count passes the
 * threshold. A distance-matrix fit checks the matrix and stores it flattened row-major. Coordinate
 * prediction picks neighbours by tree, by exhaustive search or from single-precision accelerator
 * tiles, and always hands double distances to local_gp_prediction. Matrix prediction ranks each
 * caller row. Queries run on the pool through per_query, which rethrows the lowest chunk's
 * failure.
 */
#include "geostats/nearest_neighbor_gp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geostats/accelerated_distances.hpp"
#include "geostats/duplicate_search.hpp"
#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

namespace {

constexpr std::string_view training_matrix = "training distance matrix";
// Absolute bound on both |d(i,j) - d(j,i)| and the diagonal entries; for example, a diagonal entry
// of 1e-12 counts as zero.
constexpr double symmetry_tolerance = 1e-10;

// One prediction per query on the pool. A chunk stops at its first failing query; the failure of
// the lowest chunk is rethrown, so the error does not depend on scheduling.
template <class PredictOne>
std::vector<GpPrediction> per_query(std::size_t count, PredictOne&& predict_one) {
    // There is one failure slot per chunk, and a chunk starting at query 64 writes slot 64 / 32 =
    // 2.
    constexpr std::size_t grain = 32;
    std::vector<GpPrediction> predictions(count);
    std::vector<std::exception_ptr> failures(base::chunk_count(count, grain));
    base::parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
        try {
            for (std::size_t query = begin; query < end; ++query) {
                // A stop request is checked before every query, not only once per chunk.
                base::check_interrupt();
                predictions[query] = predict_one(query);
            }
        } catch (const GeostatsError&) {
            // Only GeostatsError is recorded. Each chunk writes its own slot, so no two threads
            // touch the same element.
            failures[begin / grain] = std::current_exception();
        }
    });
    // Slots are scanned in ascending order. If chunks 1 and 3 both failed, chunk 1's exception is
    // the one rethrown.
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return predictions;
}

bool finite(Point point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// Callers reject empty input first; an empty span would give 0.0 / 0.0, a NaN.
double mean_of(std::span<const double> values) {
    double total = 0.0;
    for (double value : values) total += value;
    return total / static_cast<double>(values.size());
}

}  // namespace

NearestNeighborGp::NearestNeighborGp(const NearestNeighborGpConfig& config, std::optional<std::string_view> backend)
    : config_(config) {
    // The backend is chosen first; validate runs last and throws the first bad setting.
    backend_selection_ = on_accelerator([&] {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::PairwiseDistance);
    });
    config_.validate();
}

// The private constructor reuses the stored selection, so no new backend lookup or validation
// runs.
NearestNeighborGp NearestNeighborGp::unfitted() const { return NearestNeighborGp(config_, backend_selection_); }

// The checks run in this order: row counts, non-emptiness, finiteness (the first bad row is
// named), then duplicates. Members are touched only after all of them pass.
void NearestNeighborGp::fit(std::span<const Point> coords, std::span<const double> targets) {
    if (coords.size() != targets.size()) throw_invalid_input("coords and y must have the same row count");
    if (coords.empty()) throw_invalid_input("at least one observation is required");
    for (std::size_t row = 0; row < coords.size(); ++row) {
        if (!finite(coords[row]) || !std::isfinite(targets[row])) {
            throw_invalid_input(fmt::format("non-finite coordinate or target at row {}", row));
        }
    }
    // Duplicates are judged on the raw coordinates, before the anisotropy transform.
    if (const auto pair = first_duplicate_pair(coords, config_.duplicate_tolerance)) {
        throw_invalid_input(fmt::format(
            "duplicate coordinates at rows {} and {}; jitter or aggregate duplicates before fitting", pair->first,
            pair->second));
    }
    // Training points are transformed once here; every neighbour search and distance works in the
    // transformed plane.
    std::vector<Point> transformed(coords.size());
    for (std::size_t row = 0; row < coords.size(); ++row) {
        transformed[row] =
            anisotropy_transform(coords[row], config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
    }
    std::optional<KdTree> tree;
    // The test is strictly greater: with the default threshold of 2048, exactly 2048 rows use
    // exhaustive search. The tree is built before any member changes, so a throw during the build
    // leaves the old state.
    if (coords.size() > config_.brute_force_threshold) tree = KdTree::build(transformed);
    // Every check has passed: the new state replaces the old one whole.
    tree_ = std::move(tree);
    training_coordinates_.assign(coords.begin(), coords.end());
    transformed_coordinates_ = std::move(transformed);
    training_targets_.assign(targets.begin(), targets.end());
    // Clearing the matrix is what lets predict accept coordinates and makes
    // uses_precomputed_distances report false.
    training_distances_.reset();
    target_mean_ = mean_of(training_targets_);
    fitted_ = true;
}

void NearestNeighborGp::fit_from_distance_matrix(std::span<const std::vector<double>> distances,
                                                 std::span<const double> targets) {
    const std::size_t n = targets.size();
    // The shape must be n rows of n entries. For example, 3 targets need 3 rows of length 3.
    if (distances.size() != n ||
        !std::all_of(distances.begin(), distances.end(), [n](const auto& row) { return row.size() == n; })) {
        throw_invalid_input(fmt::format("{} must be square with one row per target", training_matrix));
    }
    for (std::size_t row = 0; row < n; ++row) {
        base::check_interrupt();
        for (std::size_t column = 0; column < n; ++column) {
            const double entry = distances[row][column];
            // The test is negated so that NaN fails it as well as negative or infinite entries.
            if (!(std::isfinite(entry) && entry >= 0.0)) {
                throw_invalid_input(fmt::format("{} must contain finite non-negative distances", training_matrix));
            }
            // Each off-diagonal pair is compared twice, once from each side; the bound is
            // absolute, not relative.
            if (!(std::abs(entry - distances[column][row]) <= symmetry_tolerance)) {
                throw_invalid_input(fmt::format("{} must be symmetric", training_matrix));
            }
        }
        if (!(std::abs(distances[row][row]) <= symmetry_tolerance)) {
            throw_invalid_input(fmt::format("{} diagonal must be zero", training_matrix));
        }
    }
    // An empty matrix with empty targets passes the shape check and both loops, so emptiness is
    // caught here.
    if (n == 0) throw_invalid_input("at least one observation is required");
    if (!std::all_of(targets.begin(), targets.end(), [](double value) { return std::isfinite(value); })) {
        throw_invalid_input("training targets must be finite");
    }
    std::vector<double> matrix;
    matrix.reserve(n * n);
    // Entry (i, j) lands at i * n + j, which is the index predict_from_distance_matrix reads.
    for (const auto& row : distances) matrix.insert(matrix.end(), row.begin(), row.end());
    tree_.reset();
    // Coordinates become n default points, and the transformed list and the tree are emptied,
    // because this mode has no geometry.
    training_coordinates_.assign(n, Point{});
    transformed_coordinates_.clear();
    training_targets_.assign(targets.begin(), targets.end());
    training_distances_ = std::move(matrix);
    target_mean_ = mean_of(training_targets_);
    fitted_ = true;
}

GpPrediction NearestNeighborGp::predict_coordinate_query(Point query, std::vector<std::size_t> neighbors) const {
    // Distances are recomputed in double precision from the points as given, whichever search
    // chose the neighbours.
    const Point transformed = anisotropy_transform(query, config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
    // Both callables take positions within `neighbors`, not training indices. The first gives the
    // distance from the query to neighbour a; the second gives the distance between neighbours a
    // and b.
    const LocalDistances distances{
        [&](std::size_t a) { return euclidean_distance(transformed, transformed_coordinates_[neighbors[a]]); },
        [&](std::size_t a, std::size_t b) {
            return euclidean_distance(transformed_coordinates_[neighbors[a]], transformed_coordinates_[neighbors[b]]);
        }};
    // `neighbors` is read by the distances above while the prediction takes its own copy.
    return local_gp_prediction(config_, neighbors, training_targets_, target_mean_, distances);
}

std::vector<GpPrediction> NearestNeighborGp::predict(std::span<const Point> queries) const {
    // A model fitted on a matrix refuses coordinate queries, even though its coordinate list has n
    // entries.
    if (!fitted_) throw GeostatsError::not_fitted();
    if (training_distances_) {
        throw_invalid_input("model was fit with a distance matrix; use predict_from_distance_matrix");
    }
    const std::size_t n = transformed_coordinates_.size();
    // The accelerator is used only off the cpu backend, with no tree (n at or below the
    // threshold), and when the size test passes.
    if (backend_selection_.selected != "cpu" && !tree_ && reaches_accelerated_size(queries.size(), n)) {
        return predict_accelerated(queries);
    }
    // k is capped at the row count: with n_neighbors 16 and 5 training rows, all 5 are used.
    const std::size_t k = std::min(config_.n_neighbors, n);
    return per_query(queries.size(), [&](std::size_t index) {
        const Point query = queries[index];
        // The check runs per query inside the pool, so the error reported comes from the lowest
        // failing chunk.
        if (!finite(query)) throw_invalid_input("prediction coordinates must be finite");
        const Point transformed =
            anisotropy_transform(query, config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
        // Both searches return the same ordered list, ties included, so the presence of the tree
        // never changes a prediction.
        auto neighbors = tree_ ? tree_->nearest(transformed_coordinates_, transformed, k)
                               : brute_force_neighbors(transformed_coordinates_, transformed, k);
        return predict_coordinate_query(query, std::move(neighbors));
    });
}

std::vector<GpPrediction> NearestNeighborGp::predict_accelerated(std::span<const Point> queries) const {
    // Unlike the processor path, all queries are checked before any distance is computed.
    if (!std::all_of(queries.begin(), queries.end(), finite)) {
        throw_invalid_input("prediction coordinates must be finite");
    }
    std::vector<Point> transformed(queries.size());
    for (std::size_t query = 0; query < queries.size(); ++query) {
        transformed[query] =
            anisotropy_transform(queries[query], config_.anisotropy_angle_degrees, config_.anisotropy_scaling);
    }
    // Both point sets are shifted by the same centre before conversion to single precision;
    // differences, and therefore distances, are unchanged.
    const Point centre = centre_of(transformed_coordinates_);
    const auto right = centred_f32_rows(transformed_coordinates_, centre);
    const auto left = centred_f32_rows(transformed, centre);
    const std::size_t k = std::min(config_.n_neighbors, transformed_coordinates_.size());
    std::vector<GpPrediction> predictions;
    predictions.reserve(queries.size());
    // Each tile holds `step` queries, with one row of squared distances per query against every
    // training point.
    const std::size_t step = tile_rows(right.size());
    for (std::size_t first = 0; first < queries.size(); first += step) {
        const std::size_t last = std::min(queries.size(), first + step);
        const auto squared =
            accelerated_squared_distances(backend_selection_, std::span(left).subspan(first, last - first), right);
        auto tile = per_query(last - first, [&](std::size_t row) {
            // The single-precision row only chooses the neighbours; predict_coordinate_query
            // recomputes their distances in double. The query index is first + row.
            return predict_coordinate_query(queries[first + row], rank_distance_row(squared[row], k));
        });
        // Tiles are appended in ascending order, so prediction i belongs to query i.
        std::move(tile.begin(), tile.end(), std::back_inserter(predictions));
    }
    return predictions;
}

std::vector<GpPrediction> NearestNeighborGp::predict_from_distance_matrix(
    std::span<const std::vector<double>> distances) const {
    if (!fitted_) throw GeostatsError::not_fitted();
    if (!training_distances_) throw_invalid_input("model was fit with coordinates; use predict for coordinate queries");
    const std::size_t n = training_targets_.size();
    // Query rows need the right length, finite values and non-negative values, but no symmetry. An
    // empty span yields no predictions.
    for (const auto& row : distances) {
        if (row.size() != n ||
            !std::all_of(row.begin(), row.end(), [](double entry) { return std::isfinite(entry) && entry >= 0.0; })) {
            throw_invalid_input("prediction distance matrix must be finite query-by-training distances");
        }
    }
    const std::size_t k = std::min(config_.n_neighbors, n);
    const std::vector<double>& matrix = *training_distances_;
    return per_query(distances.size(), [&](std::size_t query) {
        const std::vector<double>& row = distances[query];
        // Ranking uses double keys, and ties go to the lower training index.
        auto neighbors = rank_distance_row(std::span<const double>(row), k);
        const LocalDistances local{[&](std::size_t a) { return row[neighbors[a]]; },
                                   [&](std::size_t a, std::size_t b) { return matrix[neighbors[a] * n + neighbors[b]]; }};
        return local_gp_prediction(config_, neighbors, training_targets_, target_mean_, local);
    });
}

}  // namespace ferrolinde::geostats
