#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "geostats/local_gp.hpp"
#include "geostats/nearest_neighbor_gp_config.hpp"
#include "geostats/neighbor_search.hpp"
#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// A local Gaussian-process regressor: each query is predicted from its `n_neighbors` nearest
// training points only, around the mean of the training targets. Fitted either on coordinates
// (anisotropy transform, duplicate check, a k-d tree above `brute_force_threshold` rows) or on a
// caller's symmetric distance matrix; each mode has its own prediction method and refuses the
// other's. A failed fit leaves the previous state untouched; predictions never change it.
class NearestNeighborGp {
public:
    // Selects the backend for pairwise distances, then validates the configuration.
    NearestNeighborGp(const NearestNeighborGpConfig& config, std::optional<std::string_view> backend);

    // A model with this one's configuration and backend selection and no fitted state. Callers that
    // may abandon a fit (a stop request) fit a copy made this way and keep it only once it is done,
    // so the model in use never holds a half-made state.
    NearestNeighborGp unfitted() const;

    void fit(std::span<const Point> coords, std::span<const double> targets);
    // `distances` is n rows of n distances, one row per target.
    void fit_from_distance_matrix(std::span<const std::vector<double>> distances, std::span<const double> targets);

    std::vector<GpPrediction> predict(std::span<const Point> queries) const;
    // One row per query with one distance per training row.
    std::vector<GpPrediction> predict_from_distance_matrix(std::span<const std::vector<double>> distances) const;

    const NearestNeighborGpConfig& config() const noexcept { return config_; }
    const accelerator::BackendSelection& backend_selection() const noexcept { return backend_selection_; }
    bool uses_precomputed_distances() const noexcept { return training_distances_.has_value(); }
    bool fitted() const noexcept { return fitted_; }

private:
    NearestNeighborGp(NearestNeighborGpConfig config, accelerator::BackendSelection selection)
        : config_(std::move(config)), backend_selection_(std::move(selection)) {}

    GpPrediction predict_coordinate_query(Point query, std::vector<std::size_t> neighbors) const;
    std::vector<GpPrediction> predict_accelerated(std::span<const Point> queries) const;

    NearestNeighborGpConfig config_;
    accelerator::BackendSelection backend_selection_;
    std::optional<KdTree> tree_;
    std::vector<Point> training_coordinates_;
    std::vector<Point> transformed_coordinates_;
    std::vector<double> training_targets_;
    // Row-major n x n; present only after a distance-matrix fit.
    std::optional<std::vector<double>> training_distances_;
    double target_mean_ = 0.0;
    bool fitted_ = false;
};

}  // namespace ferrolinde::geostats
