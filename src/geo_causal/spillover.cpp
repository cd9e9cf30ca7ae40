/*
 * Measures how exposed a treated set of units is to spillover on a panel's layout. Links with
 * exactly one treated end are collected with their panel weights, and link weights are summed into
 * treated and control exposure. Every treated unit with coordinates is paired with every untreated
 * unit with coordinates to get the minimum and mean great-circle distance. Distances use unit
 * vectors on a sphere of mean Earth radius, computed in double on the CPU or in single precision
 * through the pairwise-distance operation when a non-CPU backend has enough pairs.
 */
#include "geo_causal/spillover.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/interrupt.hpp"
#include "geo_causal/geo_causal_error.hpp"

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

// π / 180, which converts degrees to radians.
constexpr double kDegreesToRadians = 0.017453292519943295;
// Twice 6371.0088 km, a mean Earth radius.
constexpr double kEarthDiameterKm = 12742.0176;

// coordinates[0] sets the z component through its sine and coordinates[1] turns the vector about
// the z axis, both in degrees: (0, 90) maps to about (0, 1, 0).
std::array<double, 3> unit_vector(const std::array<double, 2>& coordinates) {
    const double phi = coordinates[0] * kDegreesToRadians;
    const double lambda = coordinates[1] * kDegreesToRadians;
    return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// Running minimum and treated-major sum of the distances.
struct DistanceTally {
    // Stays infinite until the first add; count is the divisor of the mean.
    double minimum = std::numeric_limits<double>::infinity();
    double sum = 0.0;
    std::size_t count = 0;

    void add(double distance) {
        minimum = std::min(minimum, distance);
        sum += distance;
        ++count;
    }
};

// On the CPU the chords come from the double-precision unit vectors: single precision would put
// about two kilometres of noise into every distance for nothing.
void cpu_distances(std::span<const std::array<double, 3>> left,
                   std::span<const std::array<double, 3>> right,
                   DistanceTally& tally) {
    for (const auto& l : left) {
        // Polled once per treated vector, outside the inner loop.
        base::check_interrupt();
        for (const auto& r : right) {
            double squared = 0.0;
            for (std::size_t axis = 0; axis < 3; ++axis) {
                const double difference = l[axis] - r[axis];
                squared += difference * difference;
            }
            tally.add(chord_to_kilometres(squared));
        }
    }
}

// An accelerator works in single precision: each component rounded, one squared chord per pair.
void accelerated_distances(const BackendSelection& selection,
                           std::span<const std::array<double, 3>> left,
                           std::span<const std::array<double, 3>> right,
                           DistanceTally& tally) {
    // Each component is rounded to float on its own.
    const auto narrow = [](std::span<const std::array<double, 3>> vectors) {
        std::vector<std::vector<float>> rows;
        rows.reserve(vectors.size());
        for (const auto& v : vectors) {
            rows.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
        }
        return rows;
    };
    const auto left_rows = narrow(left);
    const auto right_rows = narrow(right);
    const auto squared = carrying_accelerator_errors(
        [&] { return accelerator::dispatch_pairwise_squared_distances(selection, left_rows, right_rows); });
    for (const auto& row : squared) {
        // Float rounding can make a squared chord slightly negative, so it is clamped at zero
        // before conversion.
        for (const float value : row) tally.add(chord_to_kilometres(static_cast<double>(std::max(value, 0.0f))));
    }
}

}  // namespace

// The arc between two unit vectors is 2·asin(chord / 2) radians, times the radius. Antipodal
// points (squared chord 4) give 12742.0176 · π/2 ≈ 20015 km, and orthogonal ones (squared chord 2)
// give half that.
double chord_to_kilometres(double squared_chord) {
    const double half_chord = std::sqrt(std::max(squared_chord, 0.0)) * 0.5;
    // Rounding can push the half chord of antipodal points just above 1.
    return kEarthDiameterKm * std::asin(std::min(half_chord, 1.0));
}

// Both masks are indexed by unit. The test is symmetric in a link's direction, and the first
// qualifying link returns true.
bool treated_control_adjacent(const PanelLayout& layout, std::span<const char> treated, std::span<const char> control) {
    for (const LayoutLink& link : layout.links) {
        if ((treated[link.from] && control[link.to]) || (treated[link.to] && control[link.from])) return true;
    }
    return false;
}

SpilloverDiagnostics spillover_core(const GeoCausalPanel& panel,
                                    const PanelLayout& layout,
                                    std::span<const std::string> treated,
                                    std::optional<std::string_view> backend) {
    std::vector<std::size_t> treated_units;  // list order, repeats kept, unknown units left out
    treated_units.reserve(treated.size());
    for (const std::string& id : treated) {
        if (const auto unit = layout.find_unit(id)) treated_units.push_back(*unit);
    }
    const std::vector<char> in_treated = unit_mask(layout, treated_units);

    SpilloverDiagnostics diagnostics;
    const std::vector<GeoCausalWeight>& weights = panel.weights();
    // Each link is paired with the weight at the same position in panel.weights(). A link counts
    // when exactly one of its ends is in the treated mask.
    for (std::size_t index = 0; index < layout.links.size(); ++index) {
        const LayoutLink& link = layout.links[index];
        const bool from_treated = in_treated[link.from] != 0;
        const bool to_treated = in_treated[link.to] != 0;
        if (from_treated != to_treated) diagnostics.adjacent_treated_control_pairs.push_back(weights[index]);
    }

    const BackendSelection selection = carrying_accelerator_errors([&] {
        return accelerator::select_backend_for_operation(backend.value_or("cpu"), AcceleratorOperation::PairwiseDistance);
    });

    std::vector<std::array<double, 3>> treated_vectors;
    for (const std::size_t unit : treated_units) {
        // A repeated treated id adds the same vector again, so its distances weigh more in the
        // mean; units without coordinates are skipped.
        if (const auto& coordinates = layout.unit_coordinates[unit]) treated_vectors.push_back(unit_vector(*coordinates));
    }
    std::vector<std::array<double, 3>> control_vectors;
    // Every unit outside the treated mask that has coordinates serves as a control.
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (in_treated[unit]) continue;
        if (const auto& coordinates = layout.unit_coordinates[unit]) control_vectors.push_back(unit_vector(*coordinates));
    }

    // With no treated or no control vectors, the two distance fields keep the values
    // SpilloverDiagnostics starts with.
    if (!treated_vectors.empty() && !control_vectors.empty()) {
        std::uint64_t pairs = 0;
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(treated_vectors.size()),
                                   static_cast<std::uint64_t>(control_vectors.size()), &pairs)) {
            pairs = std::numeric_limits<std::uint64_t>::max();
        }
        // A non-CPU backend is kept only when there are enough pairs; smaller work gets a fresh
        // CPU selection.
        const bool keep = selection.selected == "cpu" || pairs >= accelerator::default_minimum_accelerated_size;
        const BackendSelection used = keep ? selection : carrying_accelerator_errors([] {
            return accelerator::select_backend_for_operation("cpu", AcceleratorOperation::PairwiseDistance);
        });
        DistanceTally tally;
        if (used.selected == "cpu") {
            cpu_distances(treated_vectors, control_vectors, tally);
        } else {
            accelerated_distances(used, treated_vectors, control_vectors, tally);
        }
        diagnostics.min_treated_control_distance = tally.minimum;
        // count is treated × control vectors here, so it is never zero.
        diagnostics.mean_treated_control_distance = tally.sum / static_cast<double>(tally.count);
    }

    // Both sums start from negative zero, so a sum over no link stays -0.0.
    double treated_exposure = -0.0;
    double control_exposure = -0.0;
    for (const LayoutLink& link : layout.links) {
        // A link touching any treated unit counts as treated exposure, even when both ends are
        // treated; only links between two untreated units count as control. These sums use
        // link.weight, not panel.weights().
        if (in_treated[link.from] || in_treated[link.to]) {
            treated_exposure += link.weight;
        } else {
            control_exposure += link.weight;
        }
    }
    diagnostics.treated_weight_exposure = treated_exposure;
    diagnostics.control_weight_exposure = control_exposure;
    // The warning is added only when at least one crossing link exists.
    if (!diagnostics.adjacent_treated_control_pairs.empty()) diagnostics.warnings.emplace_back(kAdjacencyWarning);
    return diagnostics;
}

SpilloverDiagnostics spillover_core(const GeoCausalPanel& panel,
                                    std::span<const std::string> treated,
                                    std::optional<std::string_view> backend) {
    // Lays the panel out afresh on every call.
    return spillover_core(panel, lay_out(panel), treated, backend);
}

SpilloverDiagnostics spillover_diagnostics(const GeoCausalPanel& panel, std::optional<std::string_view> backend) {
    // The layout is built once and passed on, and treated ids are collected in unit order.
    const PanelLayout layout = lay_out(panel);
    std::vector<std::string> treated;
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (layout.unit_treated[unit]) treated.push_back(layout.unit_ids[unit]);
    }
    return spillover_core(panel, layout, treated, backend);
}

}  // namespace ferrolinde::geo_causal
