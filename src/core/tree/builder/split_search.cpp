#include "core/tree/builder/split_search.hpp"

#include <algorithm>
#include <cmath>

#include "core/profile.hpp"
#include "core/tree/builder/axis_candidates.hpp"
#include "core/tree/builder/periodic_sparse_candidates.hpp"
#include "core/tree/builder/robust_axis_scan.hpp"
#include "core/tree/builder/spatial_candidates.hpp"

namespace ferrolinde::core {

namespace {

using Tag = SplitterKind::Tag;

bool only_histogram_splitters(const std::vector<SplitterKind>& splitters) {
    return !splitters.empty() && std::all_of(splitters.begin(), splitters.end(),
                                             [](const SplitterKind& kind) { return kind.is(Tag::AxisHistogram); });
}

// Whether a family that scans single features by the general evaluation runs.
bool runs_threshold_scans(const std::vector<SplitterKind>& splitters) {
    return splitters.empty() || std::any_of(splitters.begin(), splitters.end(), [](const SplitterKind& kind) {
               return kind.is(Tag::Auto) || kind.is(Tag::Axis) || kind.is(Tag::AxisHistogram);
           });
}

}  // namespace

std::optional<SplitCandidate> find_best_split(const SplitSearchInputs& inputs) {
    const BoosterConfig& config = inputs.config;
    const bool histogram_only = only_histogram_splitters(config.splitters);
    const SampleView sample{inputs.targets, inputs.weights, inputs.rows, false};
    // With only histogram families scoring in closed form each scan takes the squared error of its
    // own totals, so the node loss is never needed. Under monotone constraints or a graph penalty
    // the histogram family scores through the general evaluation, which needs the real node loss
    // (with 0 every gain would be negative and no node would ever split).
    const bool histogram_closed_form = is_squared_error_loss(config.loss) && !config.graph_split_regularization &&
                                       config.monotonic_constraints.empty();
    // The histogram scan's prebuilt leaves are the targets' constants, not residual quantiles.
    const bool hand_over_leaf_values = histogram_only && !inputs.children_may_split &&
                                       inputs.quantile_leaves == nullptr &&
                                       config.leaf_predictor == LeafPredictorKind::Constant &&
                                       is_squared_error_loss(config.loss) && !config.graph_split_regularization &&
                                       config.monotonic_constraints.empty();
    std::vector<double>* leaf_values = hand_over_leaf_values ? inputs.leaf_values : nullptr;

    NodeSearch search{config,        inputs.matrix, inputs.targets, inputs.weights, inputs.rows,
                      inputs.caches, inputs.path,   0.0,            inputs.row_statistics};
    search.orders = inputs.orders;
    search.quantile_leaves = inputs.quantile_leaves;
    // Under a robust loss the single-feature scans share the node's target ranks, which also give
    // the node loss its quantile without a sort of its own.
    RobustScanNodePtr robust;
    if (runs_threshold_scans(config.splitters) && robust_scan_applies(config, inputs.caches)) {
        robust = prepare_robust_scan(search);
        search.robust = robust.get();
    }
    if (!(histogram_only && histogram_closed_form)) {
        search.parent_loss = profile_phase(ProfilePhase::ParentSse, [&] {
            if (robust) {
                if (const auto loss = robust_node_loss(search, *robust)) return *loss;
            }
            return node_loss(config, sample);
        });
    }
    const double parent_loss = search.parent_loss;
    std::optional<SplitCandidate> best;
    if (config.splitters.empty()) profile_phase(ProfilePhase::Axis, [&] { search_axis_splits(search, best); });
    const double reachable = std::isnan(parent_loss) ? 0.0 : std::max(parent_loss, 0.0);
    for (const SplitterKind& splitter : config.splitters) {
        switch (splitter.tag) {
            case Tag::Auto:
            case Tag::Axis:
                profile_phase(ProfilePhase::Axis, [&] { search_axis_splits(search, best); });
                break;
            case Tag::AxisHistogram:
                search_histogram_splits(search, splitter.bins, inputs.histogram, inputs.children_may_split,
                                        leaf_values, best);
                break;
            case Tag::Diagonal2D:
                profile_phase(ProfilePhase::Diagonal, [&] { search_diagonal_splits(search, best); });
                break;
            case Tag::Gaussian2D:
                profile_phase(ProfilePhase::Gaussian, [&] { search_gaussian_splits(search, best); });
                break;
            case Tag::Periodic:
                profile_phase(ProfilePhase::Periodic, [&] { search_periodic_splits(search, splitter.period, best); });
                break;
            case Tag::SparseSet:
                profile_phase(ProfilePhase::SparseSet, [&] { search_sparse_set_splits(search, best); });
                break;
        }
        // Nothing can remove more loss than the node has.
        if (best && best->gain >= reachable - 1e-12) break;
    }
    if (robust && best && inputs.children_may_split) {
        const std::uint64_t least = 2 * config.min_samples_leaf;
        hand_down_robust_orders(search, *robust, *best, best->left_rows.size() >= least,
                                best->right_rows.size() >= least);
    }
    return best;
}

}  // namespace ferrolinde::core
