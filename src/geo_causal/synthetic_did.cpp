/*
 * Builds synthetic difference-in-differences summaries from a panel. A layout is made from the
 * panel and the treated positions are resolved, either from a given id list or from the layout's
 * treated flags. summarize then runs estimate_means and estimate_warnings over the whole layout
 * and copies the means and weights into maps keyed by unit id and time label.
 * SyntheticDIDEstimator keeps a backend chosen once at construction, and fit stores the panel,
 * layout and summary together. placebo_estimates, summary and summary_json each throw until fit
 * has succeeded, and placebo_estimates also writes its effects back into the stored summary.
 */
#include "geo_causal/synthetic_did.hpp"

#include <algorithm>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "geo_causal/estimate_core.hpp"
#include "geo_causal/geo_causal_error.hpp"
#include "geo_causal/panel_layout.hpp"

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

// The one message thrown by placebo_estimates, summary and summary_json while fitted_ is null.
constexpr std::string_view kNotFitted = "SyntheticDIDEstimator must be fit first";

// Steps 1 to 13 of an estimate on the whole panel.
SyntheticDIDSummary summarize(const PanelLayout& layout,
                              const SyntheticDIDConfig& config,
                              std::span<const std::size_t> treated,
                              std::size_t treated_list_size,
                              std::vector<std::string> extra_warnings,
                              const MeanBackends& backends) {
    const PanelView view = PanelView::whole(layout);
    EstimateScratch scratch;
    // treated_list_size can exceed treated.size() when a given list names units the layout lacks,
    // so estimate_means is told the list's own length and not just the resolved positions.
    const EstimateMeans means =
        estimate_means(view, config.intervention_time, treated, treated_list_size, backends, scratch);

    SyntheticDIDSummary summary;
    // The caller's extra warnings are appended after the estimate's own warnings and then sorted
    // and deduplicated, so a warning given twice appears once and the order does not depend on its
    // source.
    std::vector<std::string> warnings = estimate_warnings(view, config.intervention_time, treated, means.controls);
    for (std::string& warning : extra_warnings) warnings.push_back(std::move(warning));
    summary.warnings = sorted_distinct(std::move(warnings));
    summary.assumptions.assign(kSyntheticDidAssumptions.begin(), kSyntheticDidAssumptions.end());

    summary.pre_treated_mean = means.pre_treated_mean;
    summary.pre_synthetic_mean = means.pre_synthetic_mean;
    summary.treated_post_mean = means.treated_post_mean;
    summary.synthetic_post_mean = means.synthetic_post_mean;
    summary.effect = means.effect();
    // means.unit_weights[i] belongs to the layout position means.controls[i], so the two are
    // walked by one shared index to key each weight by its unit id.
    for (std::size_t index = 0; index < means.controls.size(); ++index) {
        summary.unit_weights.emplace(layout.unit_ids[means.controls[index]], means.unit_weights[index]);
    }
    // As with units, means.time_weights[i] pairs with the layout time position means.pre_times[i].
    for (std::size_t index = 0; index < means.pre_times.size(); ++index) {
        summary.time_weights.emplace(layout.time_labels[means.pre_times[index]], means.time_weights[index]);
    }
    return summary;
}

// Positions of the units flagged treated in the layout, in ascending layout order.
std::vector<std::size_t> treated_positions(const PanelLayout& layout) {
    std::vector<std::size_t> treated;
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (layout.unit_treated[unit]) treated.push_back(unit);
    }
    return treated;
}

}  // namespace

// summarize copies these into every summary in this order.
const std::array<std::string_view, 4> kSyntheticDidAssumptions = {
    "causal interpretation requires no unmeasured shocks that differentially affect treated geos after intervention",
    "control geos must represent untreated counterfactual behavior for marketing lift, policy rollout, store "
    "opening, or network-change analyses",
    "spatial spillovers from treated to control geos are assumed absent or small enough to diagnose with reported "
    "warnings",
    "reported effects are causal panel estimates, not forecasts or prediction accuracy claims",
};

SyntheticDIDSummary estimate_synthetic_did(const GeoCausalPanel& panel,
                                           const SyntheticDIDConfig& config,
                                           const std::optional<std::vector<std::string>>& treated,
                                           std::vector<std::string> extra_warnings,
                                           const BackendSelection& backend) {
    const PanelLayout layout = lay_out(panel);
    std::vector<std::size_t> positions;
    std::size_t list_size = 0;
    // With a given list, ids absent from the layout are skipped, but list_size keeps the full
    // count and repeats stay. For example, {"a", "zz", "a"} with "zz" unknown gives two copies of
    // a's position and a list_size of 3.
    if (treated) {
        list_size = treated->size();
        for (const std::string& id : *treated) {
            if (const auto unit = layout.find_unit(id)) positions.push_back(*unit);
        }
    } else {
        positions = treated_positions(layout);
        list_size = positions.size();
    }
    return summarize(layout, config, positions, list_size, std::move(extra_warnings), MeanBackends(backend));
}

double weighted_outcome_mean(std::span<const double> values,
                             std::span<const double> weights,
                             double total,
                             const BackendSelection& backend) {
    // The values are copied into an owned row, and a zero row of the same length is passed as the
    // third operand, so the affine result reduces to the weighted sum over total.
    const std::vector<double> row(values.begin(), values.end());
    const std::vector<double> zeros(values.size(), 0.0);
    // The selected backend is used when it is the CPU or the input reaches the accelerator
    // minimum. Otherwise the CPU member of MeanBackends is used, so a non-CPU selection with 10
    // values still runs on the CPU.
    if (backend.selected == "cpu" || values.size() >= accelerator::default_minimum_accelerated_size) {
        return affine_mean(backend, row, weights, zeros, total);
    }
    return affine_mean(MeanBackends(backend).cpu, row, weights, zeros, total);
}

// The panel, its layout and the summary are replaced together by fit, so the layout and the
// placebos always refer to the panel that produced the summary.
struct SyntheticDIDEstimator::Fitted {
    GeoCausalPanel panel;
    PanelLayout layout;
    SyntheticDIDSummary summary;
};

// An absent backend name becomes "cpu". Errors from the selection reach the caller through
// carrying_accelerator_errors.
SyntheticDIDEstimator::SyntheticDIDEstimator(SyntheticDIDConfig config, std::optional<std::string_view> backend)
    : config_(std::move(config)), backend_(carrying_accelerator_errors([&] {
          return accelerator::select_backend_for_operation(backend.value_or("cpu"), AcceleratorOperation::Affine);
      })) {}

SyntheticDIDEstimator::~SyntheticDIDEstimator() = default;
SyntheticDIDEstimator::SyntheticDIDEstimator(SyntheticDIDEstimator&&) noexcept = default;
SyntheticDIDEstimator& SyntheticDIDEstimator::operator=(SyntheticDIDEstimator&&) noexcept = default;

// Every step runs on locals before fitted_ is assigned, so a throw in lay_out or summarize leaves
// any earlier fit untouched.
void SyntheticDIDEstimator::fit(GeoCausalPanel panel) {
    PanelLayout layout = lay_out(panel);
    const std::vector<std::size_t> treated = treated_positions(layout);
    SyntheticDIDSummary summary = summarize(layout, config_, treated, treated.size(), {}, MeanBackends(backend_));
    fitted_ = std::make_unique<Fitted>(Fitted{std::move(panel), std::move(layout), std::move(summary)});
}

std::vector<double> SyntheticDIDEstimator::placebo_estimates(std::uint64_t n) {
    if (!fitted_) throw_invalid_input(std::string(kNotFitted));
    const PanelLayout& layout = fitted_->layout;
    const std::vector<std::size_t> treated = treated_positions(layout);
    std::vector<std::size_t> pool;
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (!layout.unit_treated[unit]) pool.push_back(unit);
    }
    // k treated units and a pool of all other units. Placebos need k ≥ 1 and strictly more
    // controls than k. For example, 2 treated units with 2 controls throws, while 2 with 3
    // controls proceeds.
    const std::size_t k = treated.size();
    if (k < 1 || pool.size() <= k) {
        throw_invalid_input("placebo tests require treated units and more control units than treated units");
    }
    // The view drops the really treated units, so placebo draws from pool never compare against a
    // treated series.
    const PanelView view = PanelView::without(layout, treated);
    // The placebos run in parallel only on the CPU backend and only when there are at least two to
    // draw.
    const bool parallel = backend_.selected == "cpu" && n >= 2;
    std::vector<double> effects = placebo_effects(view, config_.intervention_time, pool, k, config_.seed, n,
                                                  MeanBackends(backend_), parallel);
    // These effects overwrite any from an earlier call, so summary() reports only the latest
    // placebo run.
    fitted_->summary.placebo_estimates = effects;
    return effects;
}

// Returns a copy, so callers cannot change the stored summary.
SyntheticDIDSummary SyntheticDIDEstimator::summary() const {
    if (!fitted_) throw_invalid_input(std::string(kNotFitted));
    return fitted_->summary;
}

std::string SyntheticDIDEstimator::summary_json() const {
    if (!fitted_) throw_invalid_input(std::string(kNotFitted));
    return synthetic_did_summary_json(fitted_->summary);
}

// Construction, fit and placebos happen in that order on a throwaway estimator, and any failure in
// them reaches the caller.
std::vector<double> spatial_placebos(const SyntheticDIDConfig& config,
                                     GeoCausalPanel panel,
                                     std::uint64_t n,
                                     std::optional<std::string_view> backend) {
    SyntheticDIDEstimator estimator(config, backend);
    estimator.fit(std::move(panel));
    return estimator.placebo_estimates(n);
}

}  // namespace ferrolinde::geo_causal
