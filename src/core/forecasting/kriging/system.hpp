#pragma once

// The kriging system in semivariogram form with its drift (unbiasedness) rows, the turn of one
// solution into a prediction, and `OrdinaryKrigingSystem`: an all-neighbour system factorised once
// and solved for any number of targets.
//
// With n observations and k drift terms the matrix is (n + k)-square: γ between observations
// (0 on the diagonal, the nugget included everywhere else, even between coincident points), the
// drift basis of every observation in the last k columns and rows, and zeros in the corner. The
// right-hand side of a target is γ to every observation followed by the target's drift basis.
//
// Distance sets of at least 16384 pairs go to the accelerator's pairwise squared distances when
// the selection is not "cpu"; those distances are f32, taken on coordinates centred on the
// observations' mean.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/kriging/lu.hpp"

namespace ferrolinde::core {

struct KrigingPrediction {
    double x = 0.0;
    double y = 0.0;
    double mean = 0.0;      // Σ wᵢ·valueᵢ
    double variance = 0.0;  // never negative
    std::vector<double> weights;                // in the order of neighbor_indices
    std::vector<std::size_t> neighbor_indices;  // observation indices of the neighbours used

    friend bool operator==(const KrigingPrediction&, const KrigingPrediction&) = default;
};

inline constexpr std::string_view kKrigingSingularSystem =
    "kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram scale, or nugget";
inline constexpr std::string_view kKrigingNonFiniteSolve = "kriging solve produced a non-finite result";
inline constexpr std::string_view kKrigingTargetsEmpty = "kriging targets must not be empty";
inline constexpr std::string_view kKrigingTargetNotFinite = "kriging target coordinates must be finite";

// All-neighbour kriging factorises an (n + k)-square matrix in O(n³) time and O(n²) memory; beyond
// this many observations it is refused in favour of a neighbourhood (max_neighbors).
inline constexpr std::size_t kMaxAllNeighborObservations = 10000;

// "kriging found {} neighbors, but min_neighbors is {}".
std::string kriging_min_neighbors_message(std::size_t found, std::uint64_t min_neighbors);

// Refuses an all-neighbour problem of more than kMaxAllNeighborObservations observations, with a
// message naming the count, the limit and max_neighbors.
void check_all_neighbor_size(std::size_t observation_count);

// "kriging problem of {} observations is too large to allocate": every failed allocation of a
// kriging operation ends as this CoreError::InvalidInput (with_kriging_allocation_guard below), so
// no std::bad_alloc leaves one.
[[noreturn]] void throw_kriging_too_large(std::size_t observation_count);

// The semivariance from every observation to `target` (nugget included at distance 0) followed by
// the drift basis of `target`.
std::vector<double> kriging_right_hand_side(std::span<const KrigingObservation> observations,
                                            const OrdinaryKrigingConfig& config, KrigingPoint target);

// The same computed on the calling thread, for callers that already run one task per target.
std::vector<double> serial_right_hand_side(std::span<const KrigingObservation> observations,
                                           const OrdinaryKrigingConfig& config, KrigingPoint target);

// The (n + k)-square matrix. The observation block is computed on the CPU in f64 when the selection
// is "cpu" or n × n < 16384, else from the accelerator's f32 squared distances (its failure is
// CoreError::InvalidInput with the accelerator's message).
DenseRows build_kriging_matrix(std::span<const KrigingObservation> observations, const OrdinaryKrigingConfig& config,
                               const accelerator::BackendSelection& backend);

// The same, always on the CPU in f64.
DenseRows build_kriging_matrix_cpu(std::span<const KrigingObservation> observations,
                                   const OrdinaryKrigingConfig& config);

// Checks the weights (finite), the unbiasedness constraints (Σw = 1, and for Linear drift Σw·x = x₀
// and Σw·y = y₀, each within 1e-9 relative), the estimate (finite) and the variance Σ sₜ·gₜ
// (finite; clamped to 0 when negative within 2^-45 of its scale), then builds the prediction.
// `observations` are the ones used, in the order of `neighbor_indices`.
KrigingPrediction finish_kriging_prediction(std::span<const KrigingObservation> observations,
                                            const OrdinaryKrigingConfig& config, std::span<const double> rhs,
                                            std::span<const double> solution, KrigingPoint target,
                                            std::vector<std::size_t> neighbor_indices);

// Factorise and solve one system: the singular-system message when the matrix cannot be factorised,
// the non-finite-solve message when the solution cannot be found.
LuFactorization factorize_kriging_matrix(DenseRows matrix);
std::vector<double> solve_kriging_system(const LuFactorization& factorization, std::span<const double> rhs);

class OrdinaryKrigingSystem {
public:
    // Validates the configuration and the observations; refuses a neighbourhood configuration, fewer
    // observations than min_neighbors or than the drift needs, and more than
    // kMaxAllNeighborObservations; selects the backend of the pairwise-distance operation; builds and
    // factorises the matrix.
    static OrdinaryKrigingSystem create(std::span<const KrigingObservation> observations,
                                        const OrdinaryKrigingConfig& config, std::string_view backend);

    // One prediction per target in target order, solved in parallel; the neighbour indices are
    // 0..n−1. The target-to-observation distances take the accelerator when the selection is not
    // "cpu" and targets × n ≥ 16384.
    std::vector<KrigingPrediction> predict_many(std::span<const KrigingPoint> targets) const;

    const OrdinaryKrigingConfig& config() const noexcept { return config_; }
    const std::vector<KrigingObservation>& observations() const noexcept { return observations_; }
    const LuFactorization& factorization() const noexcept { return factorization_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    std::size_t drift_term_count() const noexcept { return drift_terms_; }

private:
    OrdinaryKrigingSystem(OrdinaryKrigingConfig config, std::vector<KrigingObservation> observations,
                          LuFactorization factorization, accelerator::BackendSelection backend);

    template <class RightHandSide>
    std::vector<KrigingPrediction> solve_targets(std::span<const KrigingPoint> targets,
                                                 RightHandSide&& right_hand_side) const;

    OrdinaryKrigingConfig config_;
    std::vector<KrigingObservation> observations_;
    LuFactorization factorization_;
    accelerator::BackendSelection backend_;
    std::size_t drift_terms_ = 1;
};

// Selects the backend of the pairwise-distance operation by name; a refusal is
// CoreError::InvalidInput with the accelerator's message.
accelerator::BackendSelection select_kriging_backend(std::string_view backend);

// Whether a distance set of `left` × `right` pairs runs on the accelerator: the selection is not
// "cpu" and the product (an overflow counts as large) is at least 16384.
bool kriging_uses_accelerator(const accelerator::BackendSelection& backend, std::size_t left, std::size_t right);

// The accelerator's squared distances of two point sets (rows of one width), as a table with one
// row per left point; its failure is CoreError::InvalidInput with the accelerator's message.
std::vector<std::vector<float>> kriging_squared_distances(const accelerator::BackendSelection& backend,
                                                          const std::vector<std::vector<float>>& left,
                                                          const std::vector<std::vector<float>>& right);

// Runs `body`, turning a failed allocation into throw_kriging_too_large.
template <class Body>
auto with_kriging_allocation_guard(std::size_t observation_count, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw_kriging_too_large(observation_count);
    } catch (const std::length_error&) {
        throw_kriging_too_large(observation_count);
    }
}

}  // namespace ferrolinde::core
