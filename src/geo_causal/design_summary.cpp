/*
 * Plans a geographic test: it ranks units by how far their pre-period mean lies from the overall
 * pre-period mean, and then by how much link weight touches them. The top units become the
 * proposed test group. proposed_units produces that list. design_summary then runs estimate_means
 * and estimate_warnings with the list as treated, and draws placebo groups from the remaining
 * units through placebo_effects. The spread of the placebo effects becomes the detectable lift.
 * The backend selection is resolved once and shared, through MeanBackends, by the design estimate
 * and every placebo.
 */
#include "geo_causal/design_summary.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "geo_causal/estimate_core.hpp"
#include "geo_causal/geo_causal_error.hpp"
#include "geo_causal/panel_layout.hpp"

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

// Ranking record for one unit, sorted by ranks_before. exposure starts at 0 and is built up from
// the layout links.
struct UnitScore {
    std::size_t unit = 0;
    double imbalance = 0.0;
    double exposure = 0.0;
};

// Imbalance, then exposure, then unit id (the units are numbered in id order), all ascending.
// Values that cannot be ordered (NaN) count as equal and fall through to the next key.
bool ranks_before(const UnitScore& a, const UnitScore& b) {
    if (a.imbalance < b.imbalance) return true;
    if (b.imbalance < a.imbalance) return false;
    if (a.exposure < b.exposure) return true;
    if (b.exposure < a.exposure) return false;
    return a.unit < b.unit;
}

// Returns at most candidate_count unit indices, best-ranked first. It throws when no row falls
// before the first post-intervention time.
std::vector<std::size_t> proposed_units(const PanelLayout& layout,
                                        std::string_view intervention_time,
                                        std::uint64_t candidate_count) {
    const std::size_t first_post = layout.first_post_time(intervention_time);
    double pre_sum = 0.0;
    std::size_t pre_count = 0;
    for (std::size_t row = 0; row < layout.row_count(); ++row) {
        if (layout.row_time[row] >= first_post) continue;
        pre_sum += layout.outcomes[row];
        ++pre_count;
    }
    if (pre_count == 0) throw_invalid_input("design requires pre-period rows before intervention_time");
    // This mean is taken over rows, not units, so a unit with more pre-period rows pulls it
    // further.
    const double overall = pre_sum / static_cast<double>(pre_count);

    std::vector<UnitScore> scores(layout.unit_count());
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        double sum = 0.0;
        std::size_t count = 0;
        const auto times = layout.times_of(unit);
        const auto outcomes = layout.outcomes_of(unit);
        for (std::size_t index = 0; index < times.size(); ++index) {
            if (times[index] >= first_post) continue;
            sum += outcomes[index];
            ++count;
        }
        // A unit without pre-period rows counts with a mean of 0.
        const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
        scores[unit].unit = unit;
        scores[unit].imbalance = std::fabs(mean - overall);
    }
    // Exposure sums the weights of every link touching the unit. For example, a link 2→5 with
    // weight 0.3 adds 0.3 to both units, while a self-link 4→4 with weight 1 adds 1 only once.
    for (const LayoutLink& link : layout.links) {
        scores[link.from].exposure += link.weight;
        if (link.to != link.from) scores[link.to].exposure += link.weight;
    }
    // A merge sort: it stays within bounds even where NaN makes the order inconsistent.
    std::stable_sort(scores.begin(), scores.end(), ranks_before);
    // The count is capped at the number of units. For example, candidate_count 10 with 4 units
    // proposes all 4.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(candidate_count, scores.size()));
    std::vector<std::size_t> proposed(take);
    for (std::size_t index = 0; index < take; ++index) proposed[index] = scores[index].unit;
    return proposed;
}

}  // namespace

GeoCausalDesignSummary design_summary(const SyntheticDIDConfig& config,
                                      const GeoCausalPanel& panel,
                                      std::uint64_t candidate_count,
                                      std::uint64_t placebo_n,
                                      std::optional<std::string_view> backend) {
    // The backend is resolved before candidate_count is checked, so a backend error is reported
    // ahead of input errors.
    const BackendSelection selection = carrying_accelerator_errors([&] {
        return accelerator::select_backend_for_operation(backend.value_or("cpu"), AcceleratorOperation::Affine);
    });
    if (candidate_count == 0) throw_invalid_input("candidate_count must be positive");
    const PanelLayout layout = lay_out(panel);
    const std::vector<std::size_t> proposed = proposed_units(layout, config.intervention_time, candidate_count);

    const PanelView whole = PanelView::whole(layout);
    const MeanBackends backends(selection);
    EstimateScratch scratch;
    // The whole panel is used with the proposed units as treated. A panel with no units gives an
    // empty proposal, which estimate_means rejects.
    const EstimateMeans means =
        estimate_means(whole, config.intervention_time, proposed, proposed.size(), backends, scratch);

    // The design's own spillover warning is the estimate's adjacency test for the same group; the
    // sorted, de-duplicated list holds it once.
    const std::vector<std::string> warnings = estimate_warnings(whole, config.intervention_time, proposed, means.controls);
    const std::vector<char> in_proposed = unit_mask(layout, proposed);

    GeoCausalDesignSummary summary;
    std::vector<std::size_t> pool;
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (!in_proposed[unit]) pool.push_back(unit);
    }
    const std::size_t k = proposed.size();
    // Placebos need strictly more pool units than the group size. For example, with k = 3 and a
    // pool of 3 units, no placebos run, the list stays empty and the lift stays 0.
    const std::uint64_t placebos = k < pool.size() ? placebo_n : 0;
    if (placebos > 0) {
        const PanelView view = PanelView::without(layout, proposed);
        // Parallel waves are used only on the CPU backend and only when there are at least two
        // placebos.
        const bool parallel = selection.selected == "cpu" && placebos >= 2;
        summary.placebo_estimates =
            placebo_effects(view, config.intervention_time, pool, k, config.seed, placebos, backends, parallel);
    }

    for (const std::size_t unit : proposed) summary.candidate_test_geos.push_back(layout.unit_ids[unit]);
    summary.balance_score = std::fabs(means.pre_treated_mean - means.pre_synthetic_mean);
    // At least two placebo effects are needed before a spread is computed.
    const std::size_t n = summary.placebo_estimates.size();
    if (n >= 2) {
        double sum = 0.0;
        for (const double x : summary.placebo_estimates) sum += x;
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (const double x : summary.placebo_estimates) squares += (x - mean) * (x - mean);
        // The spread is the population standard deviation, dividing by n rather than n - 1.
        const double sigma = std::sqrt(squares / static_cast<double>(n));
        // The floor of 1e-9 keeps a zero pre-period level from dividing by zero. For example,
        // sigma 2 with a pre-period treated mean of 40 gives 1.96·2/40 = 0.098.
        summary.estimated_detectable_lift = 1.96 * sigma / std::max(std::fabs(means.pre_treated_mean), 1e-9);
    }
    summary.assumptions.assign(kSyntheticDidAssumptions.begin(), kSyntheticDidAssumptions.end());
    summary.warnings = sorted_distinct(warnings);
    summary.metadata = {
        {"accelerated_operation", "affine"},
        {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},
    };
    return summary;
}

}  // namespace ferrolinde::geo_causal
