#pragma once

// Kriging of many targets from one observation set: one shared all-neighbour system, or, with
// max_neighbors or max_distance, a neighbourhood selected and solved per target on the CPU in f64.
//
// Too few neighbours is a condition of its own (`KrigingNeighborShortfall`) so that a caller may
// fall back on it without reading error texts; the throwing forms report it as the usual
// CoreError::InvalidInput with the same message.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_error.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/kriging/system.hpp"

namespace ferrolinde::core {

// Fewer neighbours than min_neighbors ("kriging found {} neighbors, but min_neighbors is {}") or
// than the drift needs ("kriging drift {} requires at least {} neighbors; got {}").
struct KrigingNeighborShortfall {
    std::string message;

    friend bool operator==(const KrigingNeighborShortfall&, const KrigingNeighborShortfall&) = default;
};

template <class T>
using KrigingOutcome = std::variant<T, KrigingNeighborShortfall>;

// One target from its own neighbourhood: the candidates within max_distance ordered by distance
// (ties and incomparable distances by index), the first max_neighbors of them, a local system
// solved on the CPU in f64. neighbor_indices are in neighbour (distance) order.
KrigingPrediction kriging_predict_neighborhood(std::span<const KrigingObservation> observations,
                                               const OrdinaryKrigingConfig& config, KrigingPoint target);
KrigingOutcome<KrigingPrediction> try_kriging_predict_neighborhood(std::span<const KrigingObservation> observations,
                                                                   const OrdinaryKrigingConfig& config,
                                                                   KrigingPoint target);

// Validates the configuration and the observations, refuses an empty target list, then solves
// every target in parallel: per neighbourhood (the backend name is still resolved, and its refusal
// reported, though the work stays on the CPU) or with one OrdinaryKrigingSystem.
std::vector<KrigingPrediction> ordinary_kriging_predict_many(std::span<const KrigingObservation> observations,
                                                             std::span<const KrigingPoint> targets,
                                                             const OrdinaryKrigingConfig& config,
                                                             std::string_view backend);
// The same with a shortfall returned instead of thrown: the all-neighbour system's min_neighbors
// refusal, or the shortfall of the first target (in target order) that had one when no target
// failed otherwise.
KrigingOutcome<std::vector<KrigingPrediction>> try_ordinary_kriging_predict_many(
    std::span<const KrigingObservation> observations, std::span<const KrigingPoint> targets,
    const OrdinaryKrigingConfig& config, std::string_view backend);

// The value of an outcome, or the shortfall thrown as CoreError::InvalidInput.
template <class T>
T value_or_throw(KrigingOutcome<T> outcome) {
    if (auto* shortfall = std::get_if<KrigingNeighborShortfall>(&outcome)) throw_invalid_input(shortfall->message);
    return std::move(std::get<T>(outcome));
}

}  // namespace ferrolinde::core
