/*
 * Builds the ordinary-kriging matrix and per-target right-hand sides, factorises the matrix by LU
 * and turns each solution into a checked prediction. The observation-to-observation semivariances
 * come either from f64 anisotropic distances on the CPU or from the accelerator's f32 squared
 * distances on centred coordinates; the drift rows and columns come from matrix_with_drift either
 * way. OrdinaryKrigingSystem::create validates its inputs, then builds and factorises the matrix
 * once. predict_many builds one right-hand side per target and hands them to solve_targets, which
 * solves them in blocks against that shared factorization and passes each solution through
 * finish_kriging_prediction. Accelerator refusals and failed allocations are rethrown as
 * invalid-input errors.
 */
#include "core/forecasting/kriging/system.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/anisotropy.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {
namespace {

// Pair count at which kriging_uses_accelerator starts sending work to a non-cpu backend: 128
// observations give 128 × 128 = 16384 pairs and qualify, while 127 give 16129 and stay on the CPU.
constexpr std::size_t kAcceleratedPairs = 16384;
// Smallest positive normal double; it keeps the variance tolerance above zero when both the
// magnitude and nugget + sill are 0.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kVarianceTolerance = 2.842170943040401e-14;  // 2^-45
// Relative tolerance of the unbiasedness sums in finish_kriging_prediction.
constexpr double kUnbiasednessTolerance = 1e-9;
// Matrix rows per parallel task; each task writes the rows it owns.
constexpr std::size_t kRowGrain = 8;
// Observations per task when filling a right-hand side; below 2 × 1024 observations the fill runs
// in a single call.
constexpr std::size_t kValueGrain = 1024;
// Targets per block of the shared-system solve (see lu_solve_many).
constexpr std::size_t kTargetBlock = kSolveBlock;

double semivariance_between(const OrdinaryKrigingConfig& config, const KrigingObservation& a,
                            const KrigingObservation& b) {
    return config.semivariance(anisotropic_distance(config, {a.x, a.y}, {b.x, b.y}));
}

// A negative squared distance from f32 rounding is clamped to 0, so sqrt never yields NaN.
double semivariance_of_squared(const OrdinaryKrigingConfig& config, float squared) {
    return config.semivariance(std::sqrt(std::max(static_cast<double>(squared), 0.0)));
}

// A zero (n + k)-square matrix with the drift columns and rows of every observation.
DenseRows matrix_with_drift(std::span<const KrigingObservation> observations, std::size_t terms) {
    const std::size_t n = observations.size();
    const std::size_t size = n + terms;
    // The diagonal (γ of a point with itself) and the k × k drift corner stay at the 0 set here;
    // later writers leave them alone.
    DenseRows matrix(size, std::vector<double>(size, 0.0));
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t term = 0; term < terms; ++term) {
            // Each basis value goes to both the drift column of its row and the drift row of its
            // column, which keeps the matrix symmetric.
            const double basis = kriging_drift_basis(observations[row].x, observations[row].y, term);
            matrix[row][n + term] = basis;
            matrix[n + term][row] = basis;
        }
    }
    return matrix;
}

}  // namespace

std::string kriging_min_neighbors_message(std::size_t found, std::uint64_t min_neighbors) {
    return fmt::format("kriging found {} neighbors, but min_neighbors is {}", found, min_neighbors);
}

void check_all_neighbor_size(std::size_t observation_count) {
    if (observation_count > kMaxAllNeighborObservations) {
        throw_invalid_input(fmt::format(
            "all-neighbor kriging of {} observations exceeds the limit of {}; set max_neighbors to krige from "
            "local neighborhoods",
            observation_count, kMaxAllNeighborObservations));
    }
}

void throw_kriging_too_large(std::size_t observation_count) {
    throw_invalid_input(fmt::format("kriging problem of {} observations is too large to allocate", observation_count));
}

// Only the pairwise-distance operation is selected, because that is the one
// kriging_squared_distances dispatches; an unknown or unavailable name becomes an invalid-input
// error.
accelerator::BackendSelection select_kriging_backend(std::string_view backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::PairwiseDistance);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

bool kriging_uses_accelerator(const accelerator::BackendSelection& backend, std::size_t left, std::size_t right) {
    if (backend.selected == "cpu") return false;
    // If left × right would overflow size_t, the pair set is certainly large, so it goes to the
    // accelerator without multiplying; the left != 0 test guards the division.
    if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) return true;
    return left * right >= kAcceleratedPairs;
}

std::vector<std::vector<float>> kriging_squared_distances(const accelerator::BackendSelection& backend,
                                                          const std::vector<std::vector<float>>& left,
                                                          const std::vector<std::vector<float>>& right) {
    try {
        return accelerator::dispatch_pairwise_squared_distances(backend, left, right);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

// Used where each target already runs in its own task (solve_targets), so no parallel_for is
// nested inside another.
std::vector<double> serial_right_hand_side(std::span<const KrigingObservation> observations,
                                           const OrdinaryKrigingConfig& config, KrigingPoint target) {
    const std::size_t n = observations.size();
    const std::size_t terms = config.drift_term_count();
    std::vector<double> rhs(n + terms);
    for (std::size_t index = 0; index < n; ++index) {
        const KrigingObservation& observation = observations[index];
        rhs[index] = config.semivariance(anisotropic_distance(config, target, {observation.x, observation.y}));
    }
    for (std::size_t term = 0; term < terms; ++term) rhs[n + term] = kriging_drift_basis(target.x, target.y, term);
    return rhs;
}

std::vector<double> kriging_right_hand_side(std::span<const KrigingObservation> observations,
                                            const OrdinaryKrigingConfig& config, KrigingPoint target) {
    const std::size_t n = observations.size();
    const std::size_t terms = config.drift_term_count();
    std::vector<double> rhs(n + terms);
    // Each index is written by exactly one call, so the ranges given to parallel_for never write
    // the same slot.
    auto fill = [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            const KrigingObservation& observation = observations[index];
            rhs[index] = config.semivariance(anisotropic_distance(config, target, {observation.x, observation.y}));
        }
    };
    if (n < 2 * kValueGrain) {
        fill(0, n);
    } else {
        base::parallel_for(n, kValueGrain, fill);
    }
    // The drift entries come after the n semivariances, matching the row order of
    // matrix_with_drift.
    for (std::size_t term = 0; term < terms; ++term) rhs[n + term] = kriging_drift_basis(target.x, target.y, term);
    return rhs;
}

DenseRows build_kriging_matrix_cpu(std::span<const KrigingObservation> observations,
                                   const OrdinaryKrigingConfig& config) {
    const std::size_t n = observations.size();
    DenseRows matrix = matrix_with_drift(observations, config.drift_term_count());
    // The anisotropic distance of (a, b) is that of (b, a) bit for bit (negating both differences
    // is exact), so each row computes its upper part and mirrors it; every entry is written by one
    // task only.
    auto fill = [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Checked once per row, so a long build can be interrupted between rows.
            base::check_interrupt();
            // Starting at row + 1 leaves the diagonal at its 0 and writes each pair once with a
            // mirrored copy.
            for (std::size_t column = row + 1; column < n; ++column) {
                const double gamma = semivariance_between(config, observations[row], observations[column]);
                matrix[row][column] = gamma;
                matrix[column][row] = gamma;
            }
        }
    };
    // Below 64 observations the work is done in a single call without parallel tasks.
    if (n < 64) {
        fill(0, n);
    } else {
        base::parallel_for(n, kRowGrain, fill);
    }
    return matrix;
}

DenseRows build_kriging_matrix(std::span<const KrigingObservation> observations, const OrdinaryKrigingConfig& config,
                               const accelerator::BackendSelection& backend) {
    const std::size_t n = observations.size();
    if (!kriging_uses_accelerator(backend, n, n)) return build_kriging_matrix_cpu(observations, config);
    // Targets and observations are both centred on the observations' centroid, which keeps the
    // coordinates small before the f32 conversion.
    const auto points = centred_anisotropic_coordinates(config, observations, kriging_observation_centroid(observations));
    const std::vector<std::vector<float>> squared = kriging_squared_distances(backend, points, points);
    DenseRows matrix = matrix_with_drift(observations, config.drift_term_count());
    base::parallel_for(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            base::check_interrupt();
            // Every task fills whole rows from the full distance table instead of mirroring, so it
            // writes only rows it owns; skipping the diagonal keeps it at 0.
            for (std::size_t column = 0; column < n; ++column) {
                if (column != row) matrix[row][column] = semivariance_of_squared(config, squared[row][column]);
            }
        }
    });
    return matrix;
}

KrigingPrediction finish_kriging_prediction(std::span<const KrigingObservation> observations,
                                            const OrdinaryKrigingConfig& config, std::span<const double> rhs,
                                            std::span<const double> solution, KrigingPoint target,
                                            std::vector<std::size_t> neighbor_indices) {
    const std::size_t n = observations.size();
    FL_ENSURE(solution.size() >= n, "kriging solution shorter than its observations");
    // The first n solution entries are the observation weights; the remaining k belong to the
    // drift rows and enter only the variance.
    std::vector<double> weights(solution.begin(), solution.begin() + static_cast<std::ptrdiff_t>(n));
    for (double weight : weights) {
        if (!std::isfinite(weight)) throw_invalid_input("kriging weights are not finite");
    }

    double weight_sum = 0.0;
    double weight_abs_sum = 0.0;
    for (double weight : weights) {
        weight_sum += weight;
        weight_abs_sum += std::abs(weight);
    }
    // The tolerance scales with the weights' total size: weights 0.6, 0.5, −0.1 sum to 1.0 with an
    // absolute sum of 1.2, so |Σw − 1| may be up to 2.2 × 1e-9.
    bool unbiased = std::isfinite(weight_sum) &&
                    std::abs(weight_sum - 1.0) <= (1.0 + weight_abs_sum) * kUnbiasednessTolerance;
    if (unbiased && config.drift == KrigingDrift::Linear) {
        // The pointer to member picks x or y, so one check serves both coordinates.
        auto coordinate_holds = [&](double target_coordinate, double KrigingObservation::*coordinate) {
            double sum = 0.0;
            double abs_sum = 0.0;
            for (std::size_t index = 0; index < n; ++index) {
                const double term = weights[index] * (observations[index].*coordinate);
                sum += term;
                abs_sum += std::abs(term);
            }
            // max(|target|, 1) gives targets near the origin an absolute floor of 1e-9 instead of
            // a vanishing bound.
            return std::isfinite(sum) && std::abs(sum - target_coordinate) <=
                                             (std::max(std::abs(target_coordinate), 1.0) + abs_sum) *
                                                 kUnbiasednessTolerance;
        };
        unbiased = coordinate_holds(target.x, &KrigingObservation::x) && coordinate_holds(target.y, &KrigingObservation::y);
    }
    if (!unbiased) {
        throw_invalid_input("kriging solution does not satisfy its unbiasedness constraints; system is numerically unstable");
    }

    double mean = 0.0;
    for (std::size_t index = 0; index < n; ++index) mean += observations[index].value * weights[index];
    if (!std::isfinite(mean)) throw_invalid_input("kriging estimate is not finite");

    double variance = 0.0;
    double magnitude = 0.0;
    // The variance sums solution × rhs over all n + k entries, so drift-row entries times the
    // target's drift basis count too.
    const std::size_t terms = std::min(solution.size(), rhs.size());
    for (std::size_t term = 0; term < terms; ++term) {
        const double product = solution[term] * rhs[term];
        variance += product;
        magnitude += std::abs(product);
    }
    if (!std::isfinite(variance)) throw_invalid_input("kriging prediction variance must be finite");
    // Worked case: magnitude 4, nugget 0.1, sill 1 give scale 4 and tolerance 4 × 2^-45 ≈ 1.1e-13.
    // A variance of −1e-14 is then reported as 0, while −1e-12 is refused.
    const double scale = std::max(magnitude, config.nugget + config.sill);
    const double tolerance = std::max(scale, kSmallestNormal) * kVarianceTolerance;
    if (variance < -tolerance) {
        throw_invalid_input(fmt::format(
            "kriging prediction variance is negative ({}); covariance inputs are invalid or numerically unstable",
            message_float_text(variance)));
    }
    return KrigingPrediction{target.x, target.y, mean, variance > 0.0 ? variance : 0.0, std::move(weights),
                             std::move(neighbor_indices)};
}

// Takes the matrix by value and moves it into the factorisation; a failed factorisation reports
// the singular-system message.
LuFactorization factorize_kriging_matrix(DenseRows matrix) {
    std::optional<LuFactorization> factorization = lu_factorize(std::move(matrix));
    if (!factorization) throw_invalid_input(std::string(kKrigingSingularSystem));
    return std::move(*factorization);
}

std::vector<double> solve_kriging_system(const LuFactorization& factorization, std::span<const double> rhs) {
    std::optional<std::vector<double>> solution = lu_solve(factorization, rhs);
    if (!solution) throw_invalid_input(std::string(kKrigingNonFiniteSolve));
    return std::move(*solution);
}

// drift_terms_ is read from config_ after config_ has been moved in; this depends on config_ being
// declared before drift_terms_.
OrdinaryKrigingSystem::OrdinaryKrigingSystem(OrdinaryKrigingConfig config, std::vector<KrigingObservation> observations,
                                             LuFactorization factorization, accelerator::BackendSelection backend)
    : config_(std::move(config)),
      observations_(std::move(observations)),
      factorization_(std::move(factorization)),
      backend_(std::move(backend)),
      drift_terms_(config_.drift_term_count()) {}

OrdinaryKrigingSystem OrdinaryKrigingSystem::create(std::span<const KrigingObservation> observations,
                                                    const OrdinaryKrigingConfig& config, std::string_view backend) {
    // The later checks read the validated copy, and that copy is what the system stores.
    const OrdinaryKrigingConfig valid = config.validate();
    validate_kriging_observations(observations);
    if (valid.is_neighborhood()) {
        throw_invalid_input(
            "OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many for max_neighbors or "
            "max_distance");
    }
    const std::size_t n = observations.size();
    // min_neighbors is checked against all observations, because every observation is a neighbour
    // here.
    if (n < valid.min_neighbors) throw_invalid_input(kriging_min_neighbors_message(n, valid.min_neighbors));
    const std::size_t terms = valid.drift_term_count();
    if (n < terms) {
        throw_invalid_input(fmt::format("kriging drift {} requires at least {} observations; got {}",
                                        kriging_drift_display_name(valid.drift), terms, n));
    }
    // The size limit is checked before any allocation of the n + k square matrix.
    check_all_neighbor_size(n);
    accelerator::BackendSelection selection = select_kriging_backend(backend);
    // The guard covers the matrix build, the factorisation and the copy of the observations, so
    // running out of memory in any of them becomes throw_kriging_too_large.
    return with_kriging_allocation_guard(n, [&] {
        LuFactorization factorization = factorize_kriging_matrix(build_kriging_matrix(observations, valid, selection));
        return OrdinaryKrigingSystem(valid, std::vector<KrigingObservation>(observations.begin(), observations.end()),
                                     std::move(factorization), std::move(selection));
    });
}

// right_hand_side is called from concurrent blocks, once per target index; it must only read
// shared state and may throw for a bad target.
template <class RightHandSide>
std::vector<KrigingPrediction> OrdinaryKrigingSystem::solve_targets(std::span<const KrigingPoint> targets,
                                                                    RightHandSide&& right_hand_side) const {
    // With all neighbours in use, the neighbour indices are simply 0..n−1; each prediction
    // receives its own copy, since finish_kriging_prediction takes the vector by value.
    std::vector<std::size_t> indices(observations_.size());
    for (std::size_t index = 0; index < indices.size(); ++index) indices[index] = index;
    // Pre-sized so that each block writes only its own slots, [begin, end).
    std::vector<KrigingPrediction> predictions(targets.size());
    // Targets are solved in blocks against the shared factorization (see lu_solve_many); the blocks
    // are fixed by the target count alone.
    base::parallel_for(targets.size(), kTargetBlock, [&](std::size_t begin, std::size_t end) {
        base::check_interrupt();
        std::vector<std::vector<double>> rhs;
        rhs.reserve(end - begin);
        for (std::size_t index = begin; index < end; ++index) rhs.push_back(right_hand_side(index));
        // All right-hand sides of a block are solved together against the one shared
        // factorization; an empty optional marks a solution that could not be found.
        std::vector<std::optional<std::vector<double>>> solutions = lu_solve_many(factorization_, rhs);
        for (std::size_t index = begin; index < end; ++index) {
            const std::optional<std::vector<double>>& solution = solutions[index - begin];
            if (!solution) throw_invalid_input(std::string(kKrigingNonFiniteSolve));
            predictions[index] =
                finish_kriging_prediction(observations_, config_, rhs[index - begin], *solution, targets[index], indices);
        }
    });
    return predictions;
}

std::vector<KrigingPrediction> OrdinaryKrigingSystem::predict_many(std::span<const KrigingPoint> targets) const {
    if (targets.empty()) throw_invalid_input(std::string(kKrigingTargetsEmpty));
    const std::size_t n = observations_.size();
    return with_kriging_allocation_guard(n, [&] {
        // On the CPU path each target is checked inside its right-hand side, and the serial
        // builder is used because solve_targets already runs blocks in parallel.
        if (!kriging_uses_accelerator(backend_, targets.size(), n)) {
            return solve_targets(targets, [&](std::size_t index) {
                const KrigingPoint target = targets[index];
                if (!std::isfinite(target.x) || !std::isfinite(target.y)) {
                    throw_invalid_input(std::string(kKrigingTargetNotFinite));
                }
                return serial_right_hand_side(observations_, config_, target);
            });
        }
        // On the accelerator path every target is checked before the distance table is requested,
        // so non-finite coordinates never reach the f32 conversion.
        for (const KrigingPoint& target : targets) {
            if (!std::isfinite(target.x) || !std::isfinite(target.y)) {
                throw_invalid_input(std::string(kKrigingTargetNotFinite));
            }
        }
        // Both point sets use the same origin, so their centred differences equal the original
        // ones.
        const KrigingPoint origin = kriging_observation_centroid(observations_);
        const std::vector<std::vector<float>> squared =
            kriging_squared_distances(backend_, centred_anisotropic_target_coordinates(config_, targets, origin),
                                      centred_anisotropic_coordinates(config_, observations_, origin));
        return solve_targets(targets, [&](std::size_t index) {
            const KrigingPoint target = targets[index];
            // Row index of the squared table belongs to target index; its columns follow the
            // observation order, so rhs matches the matrix rows.
            std::vector<double> rhs(n + drift_terms_);
            for (std::size_t observation = 0; observation < n; ++observation) {
                rhs[observation] = semivariance_of_squared(config_, squared[index][observation]);
            }
            for (std::size_t term = 0; term < drift_terms_; ++term) {
                rhs[n + term] = kriging_drift_basis(target.x, target.y, term);
            }
            return rhs;
        });
    });
}

}  // namespace ferrolinde::core
