#pragma once

// Spillover diagnostics: which links join a treated and a control unit, how far apart treated and
// control units lie on the globe, and how much link weight touches each group.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo_causal/panel.hpp"
#include "geo_causal/panel_layout.hpp"

namespace ferrolinde::geo_causal {

inline constexpr std::string_view kAdjacencyWarning =
    "treated and control units are adjacent under spatial weights; spillover may bias causal estimates";

struct SpilloverDiagnostics {
    // Copies of the panel links that join a treated and a control unit, in panel order.
    std::vector<GeoCausalWeight> adjacent_treated_control_pairs;
    // Great-circle kilometres between treated and control units that both have coordinates.
    std::optional<double> min_treated_control_distance;
    std::optional<double> mean_treated_control_distance;
    double treated_weight_exposure = -0.0;  // links with at least one treated end
    double control_weight_exposure = -0.0;  // links with both ends among the controls
    std::vector<std::string> warnings;      // empty, or the adjacency warning
};

// The diagnostics for the panel's own treated units. An absent backend means "cpu".
SpilloverDiagnostics spillover_diagnostics(const GeoCausalPanel& panel, std::optional<std::string_view> backend);

// The diagnostics for a treated list (possibly empty, possibly naming units the panel lacks; its
// order and repeats decide the order of the distances). An absent backend means "cpu".
SpilloverDiagnostics spillover_core(const GeoCausalPanel& panel,
                                    std::span<const std::string> treated,
                                    std::optional<std::string_view> backend);

// The same over a layout of `panel` made before.
SpilloverDiagnostics spillover_core(const GeoCausalPanel& panel,
                                    const PanelLayout& layout,
                                    std::span<const std::string> treated,
                                    std::optional<std::string_view> backend);

// Whether some link joins a unit flagged in `treated` and one flagged in `control`. This is all
// the estimator keeps of the diagnostics; on the CPU nothing else of them can fail, so it skips
// the distances.
bool treated_control_adjacent(const PanelLayout& layout, std::span<const char> treated, std::span<const char> control);

// Great-circle kilometres on the sphere of diameter 12742.0176 km from a squared chord of unit
// vectors.
double chord_to_kilometres(double squared_chord);

}  // namespace ferrolinde::geo_causal
