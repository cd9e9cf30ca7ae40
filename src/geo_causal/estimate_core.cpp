/*
 * Computes the synthetic-DID means for a treated group over a PanelView, which is either the whole
 * layout or the layout with some units left out. Control units are weighted inversely to how far
 * their pre-period mean lies from the treated mean. Every average goes through one accelerator
 * affine-score call. Placebo runs draw a group per seed by sorting seeded keys, then call
 * estimate_means once per placebo, one after another or in parallel waves. EstimateScratch lists
 * are reused across calls to avoid reallocation. A PanelView keeps only a pointer to its layout,
 * so the layout must outlive every view and every call made with it.
 */
#include "geo_causal/estimate_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_causal/geo_causal_error.hpp"
#include "geo_causal/placebo_draw.hpp"
#include "geo_causal/spillover.hpp"

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

constexpr std::string_view kMissingObservations = "panel is missing required unit/time observations";
constexpr std::string_view kNoSyntheticObservations = "weighted synthetic control has no observations";

// Placebos are run in waves of at most this many, each wave in at most kPlaceboChunks chunks
// that reuse one set of working lists.
constexpr std::size_t kPlaceboWave = std::size_t{1} << 16;
// A wave of 65,536 placebos is split into at most 64 chunks, each of at least 1,024 placebos.
constexpr std::size_t kPlaceboChunks = 64;

// An empty list with room for `count` placebo effects. A count no list could hold is refused before
// any placebo runs; the room is only reserved, so memory is taken as the placebos finish.
std::vector<double> reserved_placebo_list(std::uint64_t count) {
    std::vector<double> effects;
    try {
        // Checking max_size first turns an impossible count into a length_error here. That error
        // and a failed allocation are both reported as invalid input.
        if (count > effects.max_size()) throw std::length_error("placebo list");
        effects.reserve(static_cast<std::size_t>(count));
    } catch (const std::length_error&) {
        throw_invalid_input(fmt::format("placebo count {} is too large", count));
    } catch (const std::bad_alloc&) {
        throw_invalid_input(fmt::format("placebo count {} is too large", count));
    }
    return effects;
}

// Small means stay on the CPU even when the estimator selected an accelerator.
const BackendSelection& mean_selection(const MeanBackends& backends, std::size_t values) {
    // The selected backend is used when it is the CPU anyway, or when the list reaches the
    // accelerator's default minimum size. Shorter lists use the CPU selection that MeanBackends
    // keeps alongside it.
    if (backends.selected.selected == "cpu" || values >= accelerator::default_minimum_accelerated_size) {
        return backends.selected;
    }
    return backends.cpu;
}

// Weights of one give a plain average. The first values.size() entries of layout.ones are
// borrowed, so that list must be at least as long as the values.
double plain_mean(const MeanBackends& backends, const std::vector<double>& values, const PanelLayout& layout) {
    if (values.empty()) throw_invalid_input(std::string(kMissingObservations));
    const std::span<const double> ones(layout.ones.data(), values.size());
    return affine_mean(mean_selection(backends, values.size()), values, ones, layout.zeros,
                       static_cast<double>(values.size()));
}

double weighted_mean(const MeanBackends& backends,
                     const std::vector<double>& values,
                     const std::vector<double>& weights,
                     const PanelLayout& layout) {
    double total = 0.0;
    for (const double weight : weights) total += weight;
    // Writing the test as !(total > 0) also rejects a NaN total, not just zero or negative sums.
    if (!(total > 0.0)) throw_invalid_input(std::string(kNoSyntheticObservations));
    return affine_mean(mean_selection(backends, values.size()), values, weights, layout.zeros, total);
}

}  // namespace

// No unit is excluded, and every time index of the layout is kept in ascending order.
PanelView PanelView::whole(const PanelLayout& layout) {
    PanelView view;
    view.layout = &layout;
    view.excluded.assign(layout.unit_count(), 0);
    view.times.resize(layout.time_labels.size());
    for (std::size_t time = 0; time < view.times.size(); ++time) view.times[time] = time;
    return view;
}

// A time is kept only if some unit that is not excluded has a row at it, so the post or pre period
// can vanish from the view.
PanelView PanelView::without(const PanelLayout& layout, std::span<const std::size_t> excluded_units) {
    PanelView view;
    view.layout = &layout;
    view.excluded = unit_mask(layout, excluded_units);
    std::vector<char> present(layout.time_labels.size(), 0);
    for (std::size_t row = 0; row < layout.row_count(); ++row) {
        if (!view.excluded[layout.row_unit[row]]) present[layout.row_time[row]] = 1;
    }
    for (std::size_t time = 0; time < present.size(); ++time) {
        if (present[time]) view.times.push_back(time);
    }
    return view;
}

// Holds the caller's selection together with a CPU selection for small means. A CPU resolution
// error is raised here, at construction.
MeanBackends::MeanBackends(BackendSelection selection)
    : selected(std::move(selection)), cpu(carrying_accelerator_errors([] {
          return accelerator::select_backend_for_operation("cpu", AcceleratorOperation::Affine);
      })) {}

double affine_mean(const BackendSelection& selection,
                   const std::vector<double>& values,
                   std::span<const double> weights,
                   std::span<const double> zeros,
                   double total) {
    // One feature row holding the values, centred on zero means: the score is Σ values·weights,
    // accumulated in index order on the CPU.
    const double intercept = 0.0;
    const auto scores = carrying_accelerator_errors([&] {
        return accelerator::dispatch_affine_scores(selection, std::span<const std::vector<double>>(&values, 1),
                                                   zeros.first(values.size()), weights,
                                                   std::span<const double>(&intercept, 1));
    });
    // The single score is the weighted sum. Dividing by total turns it into the mean.
    return scores.front() / total;
}

// Steps, in order: controls are every unit that is neither treated nor excluded. The view's times
// are split at the intervention. Then come the treated pre-period mean, control weights from each
// control's pre-period mean, uniform time weights, and finally the weighted synthetic means. Each
// step throws invalid input when its set is empty.
EstimateMeans estimate_means(const PanelView& view,
                             std::string_view intervention_time,
                             std::span<const std::size_t> treated,
                             std::size_t treated_list_size,
                             const MeanBackends& backends,
                             EstimateScratch& scratch) {
    const PanelLayout& layout = *view.layout;
    if (intervention_time.empty()) throw_invalid_input("intervention_time must be provided");
    if (treated_list_size == 0) throw_invalid_input("at least one treated unit is required");

    const std::vector<char> in_treated = unit_mask(layout, treated);
    EstimateMeans means;
    for (std::size_t unit = 0; unit < layout.unit_count(); ++unit) {
        if (!in_treated[unit] && !view.excluded[unit]) means.controls.push_back(unit);
    }
    if (means.controls.empty()) throw_invalid_input("at least one control unit is required");

    const std::size_t first_post = layout.first_post_time(intervention_time);
    std::size_t post_times = 0;
    for (const std::size_t time : view.times) {
        if (time < first_post) {
            means.pre_times.push_back(time);
        } else {
            ++post_times;
        }
    }
    if (means.pre_times.empty() || post_times == 0) {
        throw_invalid_input("synthetic DID requires non-empty pre and post periods");
    }

    // One pass gathers the treated outcomes of both periods in row order.
    std::vector<double>& treated_pre = scratch.treated_pre;
    std::vector<double>& treated_post = scratch.treated_post;
    treated_pre.clear();
    treated_post.clear();
    // Treated rows are gathered from all of their rows, not only the view's times. A row falls
    // before or after the first post time by its own time index.
    for (std::size_t row = 0; row < layout.row_count(); ++row) {
        const std::size_t unit = layout.row_unit[row];
        if (!in_treated[unit] || view.excluded[unit]) continue;
        (layout.row_time[row] < first_post ? treated_pre : treated_post).push_back(layout.outcomes[row]);
    }
    means.pre_treated_mean = plain_mean(backends, treated_pre, layout);

    // Each control's pre mean from its own rows; the raw weight favours a close pre level.
    std::vector<double>& unit_weight = scratch.unit_weight;
    std::vector<char>& weighted = scratch.weighted;
    std::vector<double>& values = scratch.values;
    unit_weight.assign(layout.unit_count(), 0.0);
    weighted.assign(layout.unit_count(), 0);
    double raw_sum = 0.0;
    means.unit_weights.reserve(means.controls.size());
    for (const std::size_t unit : means.controls) {
        values.clear();
        const auto times = layout.times_of(unit);
        const auto outcomes = layout.outcomes_of(unit);
        for (std::size_t index = 0; index < times.size(); ++index) {
            if (times[index] < first_post) values.push_back(outcomes[index]);
        }
        const double unit_mean = plain_mean(backends, values, layout);
        // The weight is inverse to the pre-period gap. For example, with a treated mean of 10, a
        // control mean of 12 gives 1/(2 + 1e-6) ≈ 0.5, while a control mean of exactly 10 gives
        // 1e6. The 1e-6 keeps the exact-match case finite.
        const double raw = 1.0 / (std::fabs(unit_mean - means.pre_treated_mean) + 1e-6);
        means.unit_weights.push_back(raw);
        raw_sum += raw;
    }
    // The weights are normalised to sum to 1, in the same order as means.controls.
    if (raw_sum > 0.0) {
        for (double& weight : means.unit_weights) weight /= raw_sum;
    }
    // The weights are scattered into per-unit tables so the row loop below can look them up by
    // unit.
    for (std::size_t index = 0; index < means.controls.size(); ++index) {
        unit_weight[means.controls[index]] = means.unit_weights[index];
        weighted[means.controls[index]] = 1;
    }

    // Uniform time weights, normalised the same way; they are reported only.
    means.time_weights.assign(means.pre_times.size(), 1.0 / static_cast<double>(means.pre_times.size()));
    double time_sum = 0.0;
    for (const double weight : means.time_weights) time_sum += weight;
    if (time_sum > 0.0) {
        for (double& weight : means.time_weights) weight /= time_sum;
    }

    std::vector<double>& synthetic_pre = scratch.synthetic_pre;
    std::vector<double>& synthetic_pre_weights = scratch.synthetic_pre_weights;
    std::vector<double>& synthetic_post = scratch.synthetic_post;
    std::vector<double>& synthetic_post_weights = scratch.synthetic_post_weights;
    for (auto* list : {&synthetic_pre, &synthetic_pre_weights, &synthetic_post, &synthetic_post_weights}) list->clear();
    // Every row of a weighted control carries its unit's weight. A control with more rows in a
    // period therefore counts more in that period's weighted mean.
    for (std::size_t row = 0; row < layout.row_count(); ++row) {
        const std::size_t unit = layout.row_unit[row];
        if (!weighted[unit]) continue;
        if (layout.row_time[row] < first_post) {
            synthetic_pre.push_back(layout.outcomes[row]);
            synthetic_pre_weights.push_back(unit_weight[unit]);
        } else {
            synthetic_post.push_back(layout.outcomes[row]);
            synthetic_post_weights.push_back(unit_weight[unit]);
        }
    }
    means.pre_synthetic_mean = weighted_mean(backends, synthetic_pre, synthetic_pre_weights, layout);
    means.treated_post_mean = plain_mean(backends, treated_post, layout);
    means.synthetic_post_mean = weighted_mean(backends, synthetic_post, synthetic_post_weights, layout);
    return means;
}

// Each pool unit is keyed by its id and the seed, and the k smallest keys are taken. The same seed
// and pool always give the same draw. The stable sort keeps pool order among equal keys.
std::vector<std::size_t> draw_placebo_positions(const PanelLayout& layout,
                                                std::span<const std::size_t> pool,
                                                std::size_t k,
                                                std::uint64_t seed) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(pool.size());
    for (const std::size_t unit : pool) keyed.emplace_back(placebo_key(layout.unit_ids[unit], seed), unit);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t take = std::min(k, keyed.size());
    std::vector<std::size_t> drawn(take);
    for (std::size_t index = 0; index < take; ++index) drawn[index] = keyed[index].second;
    return drawn;
}

// Placebo i uses seed + i, so its group does not depend on how the work is scheduled. Effects are
// returned in placebo index order.
std::vector<double> placebo_effects(const PanelView& view,
                                    std::string_view intervention_time,
                                    std::span<const std::size_t> pool,
                                    std::size_t k,
                                    std::uint64_t seed,
                                    std::uint64_t count,
                                    const MeanBackends& backends,
                                    bool parallel) {
    const auto effect = [&](std::size_t index, EstimateScratch& scratch) {
        // Interruption is checked before each placebo, so a long run can stop between placebos.
        base::check_interrupt();
        // Seeds wrap modulo 2^64.
        const std::uint64_t placebo_seed = seed + static_cast<std::uint64_t>(index);
        const std::vector<std::size_t> drawn = draw_placebo_positions(*view.layout, pool, k, placebo_seed);
        return estimate_means(view, intervention_time, drawn, drawn.size(), backends, scratch).effect();
    };
    // Room is reserved first, so a count too large to hold fails before any placebo runs.
    std::vector<double> effects = reserved_placebo_list(count);
    const auto n = static_cast<std::size_t>(count);
    if (!parallel) {
        EstimateScratch scratch;
        for (std::size_t index = 0; index < n; ++index) effects.push_back(effect(index, scratch));
        return effects;
    }
    // Waves of placebos, each spread over the pool and appended in placebo order: the list grows
    // only with the placebos done. Every placebo is computed on its own, so the chunking decides
    // only how often the working lists are allocated, never a value.
    for (std::size_t first = 0; first < n; first += kPlaceboWave) {
        // For example, n = 100000 runs in two waves, of 65536 and 34464 placebos. Their grains are
        // 1024 and (34464 + 63)/64 = 539.
        const std::size_t size = std::min(kPlaceboWave, n - first);
        const std::size_t offset = effects.size();
        // Growing the list before the parallel loop gives each index its own slot, so chunks write
        // disjoint entries without locking.
        effects.resize(offset + size);
        const std::size_t grain = (size + kPlaceboChunks - 1) / kPlaceboChunks;
        base::parallel_for(size, grain, [&](std::size_t begin, std::size_t end) {
            // Each chunk uses its own scratch, because one EstimateScratch would be overwritten by
            // concurrent estimate_means calls.
            EstimateScratch scratch;
            for (std::size_t index = begin; index < end; ++index) {
                effects[offset + index] = effect(first + index, scratch);
            }
        });
    }
    return effects;
}

// Returns true when any time label in the view has a different length from intervention_time.
bool time_labels_differ_in_length(const PanelView& view, std::string_view intervention_time) {
    const std::vector<std::string>& labels = view.layout->time_labels;
    for (const std::size_t time : view.times) {
        if (labels[time].size() != intervention_time.size()) return true;
    }
    return false;
}

// The adjacency warning comes first, then the label-length warning. Callers that sort the list do
// not depend on this order.
std::vector<std::string> estimate_warnings(const PanelView& view,
                                           std::string_view intervention_time,
                                           std::span<const std::size_t> treated,
                                           std::span<const std::size_t> controls) {
    const PanelLayout& layout = *view.layout;
    std::vector<std::string> warnings;
    if (treated_control_adjacent(layout, unit_mask(layout, treated), unit_mask(layout, controls))) {
        warnings.emplace_back(kAdjacencyWarning);
    }
    if (time_labels_differ_in_length(view, intervention_time)) warnings.emplace_back(kTimeLabelLengthWarning);
    return warnings;
}

}  // namespace ferrolinde::geo_causal
