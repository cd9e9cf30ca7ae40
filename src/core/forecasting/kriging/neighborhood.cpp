/*
 * Kriging predictions where each target gets its own neighbourhood, and a many-target entry point
 * that picks either that path or one shared system. A single target's candidates are capped at
 * max_neighbors and checked against min_neighbors and the drift's term count. The nearest are then
 * ordered and copied, and a local system is factorized and solved. The many-target form validates
 * once and solves every target in parallel. It then collapses the per-target outcomes, so the
 * first shortfall in target order wins.
 */
#include "core/forecasting/kriging/neighborhood.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/forecasting/kriging/anisotropy.hpp"

namespace ferrolinde::core {
namespace {

constexpr std::size_t kTargetGrain = 4;

// Candidates arrive in index order. Without NaN distances, (distance, index) is a strict order and
// only the first `count` need sorting; a NaN distance compares with nothing, so those lists fall
// back to a stable sort on distance, which leaves incomparable entries in index order.
void order_candidates(std::vector<AnisotropicNeighbor>& candidates, std::size_t count) {
    // One NaN anywhere in the list, even beyond the first count entries, sends the whole list to
    // the stable sort.
    const bool has_nan = std::any_of(candidates.begin(), candidates.end(),
                                     [](const AnisotropicNeighbor& candidate) { return std::isnan(candidate.distance); });
    if (has_nan) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const AnisotropicNeighbor& a, const AnisotropicNeighbor& b) { return a.distance < b.distance; });
        return;
    }
    const auto by_distance_then_index = [](const AnisotropicNeighbor& a, const AnisotropicNeighbor& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return a.index < b.index;
    };
    // Only the first count positions end up sorted; the rest keep an unspecified order and are
    // never read. With distances 3, 1, 1, 2 at indices 0 to 3 and count 2, the list starts with
    // index 1, then index 2, the tie settled by index.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                      by_distance_then_index);
}

}  // namespace

KrigingOutcome<KrigingPrediction> try_kriging_predict_neighborhood(std::span<const KrigingObservation> observations,
                                                                   const OrdinaryKrigingConfig& config,
                                                                   KrigingPoint target) {
    // A non-finite target is an input error that is thrown, not a shortfall a caller could fall
    // back on.
    if (!std::isfinite(target.x) || !std::isfinite(target.y)) throw_invalid_input(std::string(kKrigingTargetNotFinite));
    std::vector<AnisotropicNeighbor> candidates = anisotropic_neighbor_distances(config, observations, target);
    std::size_t count = candidates.size();
    // max_neighbors only ever lowers the count: ten candidates with max_neighbors 4 give 4, while
    // max_neighbors 20 leaves 10.
    if (config.max_neighbors.has_value() && *config.max_neighbors < count) {
        count = static_cast<std::size_t>(*config.max_neighbors);
    }
    // The min_neighbors check runs before the drift check, so when both fail the min_neighbors
    // message is the one reported.
    if (count < config.min_neighbors) {
        return KrigingNeighborShortfall{kriging_min_neighbors_message(count, config.min_neighbors)};
    }
    const std::size_t terms = config.drift_term_count();
    if (count < terms) {
        return KrigingNeighborShortfall{fmt::format("kriging drift {} requires at least {} neighbors; got {}",
                                                    kriging_drift_display_name(config.drift), terms, count)};
    }
    // Sorting happens only once the count is known to be enough, so a shortfall costs no sort.
    order_candidates(candidates, count);
    std::vector<KrigingObservation> neighbors;
    std::vector<std::size_t> indices;
    neighbors.reserve(count);
    indices.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        neighbors.push_back(*candidates[position].observation);
        indices.push_back(candidates[position].index);
    }
    const LuFactorization factorization = factorize_kriging_matrix(build_kriging_matrix_cpu(neighbors, config));
    const std::vector<double> rhs = kriging_right_hand_side(neighbors, config, target);
    const std::vector<double> solution = solve_kriging_system(factorization, rhs);
    return finish_kriging_prediction(neighbors, config, rhs, solution, target, std::move(indices));
}

KrigingPrediction kriging_predict_neighborhood(std::span<const KrigingObservation> observations,
                                               const OrdinaryKrigingConfig& config, KrigingPoint target) {
    return value_or_throw(try_kriging_predict_neighborhood(observations, config, target));
}

KrigingOutcome<std::vector<KrigingPrediction>> try_ordinary_kriging_predict_many(
    std::span<const KrigingObservation> observations, std::span<const KrigingPoint> targets,
    const OrdinaryKrigingConfig& config, std::string_view backend) {
    // Every later step, including each per-target solve, uses this validated copy and never the
    // config passed in.
    const OrdinaryKrigingConfig valid = config.validate();
    validate_kriging_observations(observations);
    if (targets.empty()) throw_invalid_input(std::string(kKrigingTargetsEmpty));
    const std::size_t n = observations.size();
    // Without a neighbourhood limit, min_neighbors is compared against the total observation
    // count, and one shared system serves all targets.
    if (!valid.is_neighborhood()) {
        if (n < valid.min_neighbors) return KrigingNeighborShortfall{kriging_min_neighbors_message(n, valid.min_neighbors)};
        return OrdinaryKrigingSystem::create(observations, valid, backend).predict_many(targets);
    }
    // The returned selection is discarded; only a refusal matters here.
    select_kriging_backend(backend);
    return with_kriging_allocation_guard(n, [&]() -> KrigingOutcome<std::vector<KrigingPrediction>> {
        std::vector<KrigingOutcome<KrigingPrediction>> outcomes = base::parallel_map<KrigingOutcome<KrigingPrediction>>(
            targets.size(), kTargetGrain,
            [&](std::size_t index) {
                // Checked once per target, so a cancellation is noticed between local solves
                // rather than only after the whole batch.
                base::check_interrupt();
                return try_kriging_predict_neighborhood(observations, valid, targets[index]);
            });
        std::vector<KrigingPrediction> predictions;
        predictions.reserve(outcomes.size());
        for (KrigingOutcome<KrigingPrediction>& outcome : outcomes) {
            // By now every target has been solved; the first shortfall in target order is returned
            // and all successful predictions are dropped.
            if (auto* shortfall = std::get_if<KrigingNeighborShortfall>(&outcome)) return std::move(*shortfall);
            predictions.push_back(std::move(std::get<KrigingPrediction>(outcome)));
        }
        return predictions;
    });
}

std::vector<KrigingPrediction> ordinary_kriging_predict_many(std::span<const KrigingObservation> observations,
                                                             std::span<const KrigingPoint> targets,
                                                             const OrdinaryKrigingConfig& config,
                                                             std::string_view backend) {
    return value_or_throw(try_ordinary_kriging_predict_many(observations, targets, config, backend));
}

}  // namespace ferrolinde::core
