#pragma once

// The synthetic difference-in-differences estimate over a panel layout, shared by the estimator,
// its placebos and the design summary. A placebo estimate runs on a view of the panel that leaves
// out the units really treated (or, in a design, the proposed ones): if they stayed in, they would
// count among the controls and carry the true effect into every placebo.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_causal/panel_layout.hpp"

namespace ferrolinde::geo_causal {

// The panel without some units: their rows play no part, and the time labels are those of the
// remaining rows.
struct PanelView {
    const PanelLayout* layout = nullptr;
    std::vector<char> excluded;          // per unit
    std::vector<std::size_t> times;      // positions in layout.time_labels, ascending

    static PanelView whole(const PanelLayout& layout);
    static PanelView without(const PanelLayout& layout, std::span<const std::size_t> excluded_units);
};

// The backends of the means: the estimator's selection and the CPU one that small means use when
// the estimator selected an accelerator.
struct MeanBackends {
    accelerator::BackendSelection selected;
    accelerator::BackendSelection cpu;

    explicit MeanBackends(accelerator::BackendSelection selection);
};

struct EstimateMeans {
    double pre_treated_mean = 0.0;
    double pre_synthetic_mean = 0.0;
    double treated_post_mean = 0.0;
    double synthetic_post_mean = 0.0;
    std::vector<std::size_t> controls;    // ascending unit positions
    std::vector<double> unit_weights;     // one per control
    std::vector<std::size_t> pre_times;   // positions in layout.time_labels
    std::vector<double> time_weights;     // one per pre time

    double effect() const {
        return (treated_post_mean - pre_treated_mean) - (synthetic_post_mean - pre_synthetic_mean);
    }
};

// The working lists of one estimate, reused from one placebo to the next: hundreds of placebos
// that allocated panel-sized lists afresh would spend their time in the kernel mapping and
// faulting in new pages, serialised on the process's memory map.
struct EstimateScratch {
    std::vector<double> treated_pre;
    std::vector<double> treated_post;
    std::vector<double> values;
    std::vector<double> synthetic_pre;
    std::vector<double> synthetic_pre_weights;
    std::vector<double> synthetic_post;
    std::vector<double> synthetic_post_weights;
    std::vector<double> unit_weight;
    std::vector<char> weighted;
};

// Steps 1 to 10 of an estimate. `treated` holds the treated list's units that the panel has, in
// list order with repeats; `treated_list_size` is the length of the whole list.
EstimateMeans estimate_means(const PanelView& view,
                             std::string_view intervention_time,
                             std::span<const std::size_t> treated,
                             std::size_t treated_list_size,
                             const MeanBackends& backends,
                             EstimateScratch& scratch);

// Σ values[i]·weights[i] / total through the affine scoring of `selection`; `zeros` holds at least
// as many zeros as there are values.
double affine_mean(const accelerator::BackendSelection& selection,
                   const std::vector<double>& values,
                   std::span<const double> weights,
                   std::span<const double> zeros,
                   double total);

// The seeded placebo draw over unit positions (keys from the unit ids' bytes).
std::vector<std::size_t> draw_placebo_positions(const PanelLayout& layout,
                                                std::span<const std::size_t> pool,
                                                std::size_t k,
                                                std::uint64_t seed);

// The effects of `count` placebos: placebo i draws k units of the pool with seed + i (wrapping)
// and treats them on `view`. With `parallel` the placebos run on the worker pool; the list is in
// placebo order and identical either way. A count no list could hold is refused first ("placebo
// count {} is too large"); every placebo looks for a stop request before it runs.
std::vector<double> placebo_effects(const PanelView& view,
                                    std::string_view intervention_time,
                                    std::span<const std::size_t> pool,
                                    std::size_t k,
                                    std::uint64_t seed,
                                    std::uint64_t count,
                                    const MeanBackends& backends,
                                    bool parallel);

// The warning added when time labels (the intervention time among them) differ in length: they
// are ordered by their bytes, which is not calendar order for unpadded dates.
inline constexpr std::string_view kTimeLabelLengthWarning =
    "time labels differ in length; they are ordered byte by byte as texts (2024-9-30 sorts after "
    "2024-10-01), so the pre and post periods may not follow calendar order";

bool time_labels_differ_in_length(const PanelView& view, std::string_view intervention_time);

// The warnings of an estimate before sorting: the spillover adjacency warning when a link joins a
// treated unit and a control, then the time-label warning. The spillover diagnostics behind the
// first run on the CPU, where nothing but the adjacency can come of them for the warnings.
std::vector<std::string> estimate_warnings(const PanelView& view,
                                           std::string_view intervention_time,
                                           std::span<const std::size_t> treated,
                                           std::span<const std::size_t> controls);

}  // namespace ferrolinde::geo_causal
