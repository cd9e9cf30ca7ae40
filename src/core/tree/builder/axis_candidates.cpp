/*
 * Finds the best axis-aligned split (value ≤ threshold) for a tree node and offers candidates into
 * a `best` shared with other split kinds. search_axis_splits tries midpoints between distinct
 * sorted values using per-feature presorted row orders; search_histogram_splits tries bin edges.
 * Each either scores squared-error gain in closed form from summed statistics, building row lists
 * only for the winner, or hands every candidate to evaluate_split or the robust scan helpers.
 * Features are scored in parallel, but results are offered in feature order, so ties resolve the
 * same way under any thread count. A feature is skipped when its schema marks it as a sparse set
 * or interaction constraints forbid it on the node's path.
 */
#include "core/tree/builder/axis_candidates.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "core/profile.hpp"
#include "core/tree/builder/histogram.hpp"
#include "core/tree/builder/leaf_constraints.hpp"
#include "core/tree/builder/robust_axis_scan.hpp"

namespace ferrolinde::core {

namespace {

// A gain must exceed the kept one by more than this to replace it, so near-equal gains keep the
// candidate met first (lower threshold).
constexpr double kGainTolerance = 1e-12;
// Below this many bins in all the per-feature scores are cheaper than a parallel loop; a task
// scores about kScoreTaskBins bins. Each feature is scored alone and the results are offered in
// feature order, so the split does not change the choice.
constexpr std::size_t kParallelScoreBins = 4096;
// Features per task is kScoreTaskBins / bins; for example, with 256 bins each task scores 8
// features.
constexpr std::size_t kScoreTaskBins = 2048;

bool feature_eligible(const NodeSearch& search, std::size_t feature) {
    return !dense_feature_marked_sparse_set(search.matrix, feature) &&
           interaction_allows(search.config, search.path, feature);
}

// Null when the caches hold no presorted order for the feature; every caller then skips that
// feature.
const std::vector<RowIndex>* presorted_order(const SplitCaches& caches, std::size_t feature) {
    if (feature >= caches.presorted_orders.size() || !caches.presorted_orders[feature]) return nullptr;
    return &*caches.presorted_orders[feature];
}

Split axis_split(std::size_t feature, double threshold) {
    return Split::Axis{static_cast<std::uint64_t>(feature), threshold, true};
}

// With no incumbent, any candidate wins.
bool beats(const Split& split, double gain, const std::optional<SplitCandidate>& incumbent) {
    return !incumbent || candidate_beats(split, gain, incumbent->split, incumbent->gain);
}

// Closed-form Axis path: the best exact result over the features, then its rows.
void combine_exact_results(const NodeSearch& search, std::vector<std::optional<ExactAxisCandidate>>& results,
                           std::span<const std::uint8_t> in_node, std::optional<SplitCandidate>& best) {
    // The winner must beat the node's current best and every other feature's result;
    // candidate_beats settles ties.
    std::optional<ExactAxisCandidate> winner;
    for (auto& result : results) {
        if (!result) continue;
        if (best && !candidate_beats(result->split, result->gain, best->split, best->gain)) continue;
        if (!winner || candidate_beats(result->split, result->gain, winner->split, winner->gain)) {
            winner = std::move(result);
        }
    }
    if (!winner) return;
    profile_phase(ProfilePhase::Materialize, [&] {
        if (best && !candidate_beats(winner->split, winner->gain, best->split, best->gain)) return;
        const std::vector<RowIndex>* order = presorted_order(search.caches, winner->feature);
        if (order == nullptr) return;
        SplitCandidate chosen(std::move(winner->split), winner->gain);
        chosen.left_rows.reserve(winner->left_count);
        chosen.right_rows.reserve(winner->right_count);
        // Counts in-node rows in the feature's sorted order. Rows at positions up to
        // last_left_position go left; for example, 2 sends the first three in-node rows left.
        std::uint64_t position = 0;
        for (const RowIndex row : *order) {
            if (!in_node[row]) continue;
            (position <= winner->last_left_position ? chosen.left_rows : chosen.right_rows).push_back(row);
            ++position;
        }
        best = std::move(chosen);
    });
}

// Node-local equal-width binning of one feature, used when no prepared codes fit the splitter.
void node_local_histogram_feature(const NodeSearch& search, std::size_t feature, std::uint64_t bins,
                                  std::optional<SplitCandidate>& best) {
    // The bounds come from finite values only; NaN and infinities are skipped here and again when
    // binning.
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (const RowIndex row : search.rows) {
        const double value = search.matrix.value(row, feature);
        if (!std::isfinite(value)) continue;
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // Gives no split when there is no finite value or all finite values are equal.
    if (!std::isfinite(lowest) || !(lowest < highest)) return;
    // Maps [lowest, highest] onto [0, bins]. For example, lowest 0, highest 10 and 4 bins give
    // scale 0.4; value 7 gives position 2.8 and bin 2, and value 10 gives position 4, clamped to
    // bin 3.
    const double scale = static_cast<double>(bins) / (highest - lowest);
    std::vector<BinStats> stats(bins);
    for (const RowIndex row : search.rows) {
        const double value = search.matrix.value(row, feature);
        if (!std::isfinite(value)) continue;
        const double position = (value - lowest) * scale;
        // Saturating conversion: negative positions land in bin 0.
        const std::uint64_t bin =
            position > 0.0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(position), bins - 1) : 0;
        stats[bin].add(search.weights[row], search.targets[row]);
    }
    BinStats totals;
    for (const BinStats& record : stats) totals += record;
    const std::uint64_t min_leaf = search.config.min_samples_leaf;
    // Too few rows to give both children min_samples_leaf rows.
    if (totals.count < 2 * min_leaf) return;
    double parent = search.parent_loss;
    // A parent_loss of zero is taken as not supplied, and the SSE of the node's totals is used
    // instead.
    if (parent == 0.0) parent = sse(totals);
    BinStats left;
    for (std::uint64_t bin = 0; bin + 1 < bins; ++bin) {
        left += stats[bin];
        if (left.count < min_leaf || totals.count - left.count < min_leaf) continue;
        // The threshold is the upper edge of `bin`; with the numbers above, bin 1 gives 0 + 2 /
        // 0.4 = 5.
        const double threshold = lowest + static_cast<double>(bin + 1) / scale;
        // A threshold at or above the highest value would send every finite row left.
        if (!(threshold < highest)) continue;
        const double gain = parent - sse(left) - sse(totals - left);
        // Every edge that beats the current best is materialised at once, so one feature may
        // rebuild its row lists several times as the gain improves.
        if (best && !(gain > best->gain + kGainTolerance)) continue;
        profile_phase(ProfilePhase::Materialize, [&] {
            SplitCandidate chosen(axis_split(feature, threshold), gain);
            // Rows are partitioned by comparing raw values. NaN and +inf compare false and go
            // right; -inf goes left.
            for (const RowIndex row : search.rows) {
                (search.matrix.value(row, feature) <= threshold ? chosen.left_rows : chosen.right_rows)
                    .push_back(row);
            }
            best = std::move(chosen);
        });
    }
}

// A histogram result is kept only if it beats both the node's best split so far and the best
// histogram candidate so far.
void offer_histogram_result(std::optional<HistogramCandidate> result,
                            const std::optional<SplitCandidate>& node_best,
                            std::optional<HistogramCandidate>& best_histogram) {
    if (!result) return;
    if (!beats(result->split, result->gain, node_best)) return;
    if (best_histogram && !candidate_beats(result->split, result->gain, best_histogram->split,
                                           best_histogram->gain)) {
        return;
    }
    best_histogram = std::move(result);
}

// The AxisHistogram path without prepared row codes for this bin count.
void per_feature_histogram_search(const NodeSearch& search, std::uint64_t bins,
                                  std::optional<SplitCandidate>& best) {
    const SplitCaches& caches = search.caches;
    std::optional<HistogramCandidate> best_histogram;
    profile_phase(ProfilePhase::Histogram, [&] {
        for (std::size_t feature = 0; feature < search.matrix.cols(); ++feature) {
            if (!feature_eligible(search, feature)) continue;
            // Prepared codes are used only when histograms are enabled, were prepared for this bin
            // count, and exist for this feature.
            const bool prepared = caches.histogram_enabled && caches.bins == bins &&
                                  feature < caches.feature_bins.size() && caches.feature_bins[feature];
            if (!prepared) {
                node_local_histogram_feature(search, feature, bins, best);
                continue;
            }
            const FeatureBins& feature_bins = *caches.feature_bins[feature];
            std::vector<BinStats> stats(bins);
            for (const RowIndex row : search.rows) {
                // Rows coded kNoBin add nothing to the bins.
                const std::uint16_t code = feature_bins.codes[row];
                if (code == kNoBin) continue;
                stats[code].add(search.weights[row], search.targets[row]);
            }
            auto result = profile_phase(ProfilePhase::HistScore, [&] {
                return histogram_candidate_from_bins(stats, feature_bins.bin_count, feature_bins.thresholds,
                                                     feature, search.config, search.parent_loss);
            });
            offer_histogram_result(std::move(result), best, best_histogram);
        }
    });
    // No node histogram, children flag or leaf-value sink is passed on.
    // materialize_histogram_split turns best_histogram into row lists in `best`.
    HistogramMaterializeInputs inputs{caches, bins, search.rows, search.targets, search.weights,
                                      search.config.constant_lambda_l2, nullptr,
                                      search.config.min_samples_leaf, false, nullptr};
    materialize_histogram_split(best_histogram, inputs, best);
}

}  // namespace

// For example, 1 becomes 2, 4096 becomes 1024, and 256 stays 256.
std::uint64_t clamp_bins(std::uint64_t bins) noexcept { return std::clamp<std::uint64_t>(bins, 2, 1024); }

// False when the matrix has no schema or its schema lists fewer kinds than `feature`.
bool dense_feature_marked_sparse_set(const FeatureMatrix& matrix, std::size_t feature) noexcept {
    const auto& schema = matrix.feature_schema();
    return schema && feature < schema->kinds.size() && schema->kinds[feature].is(FeatureKind::Tag::SparseSet);
}

// Indexed by training row, so every row in `rows` must be below training_rows.
std::vector<std::uint8_t> node_row_mask(std::size_t training_rows, std::span<const RowIndex> rows) {
    std::vector<std::uint8_t> mask(training_rows, 0);
    for (const RowIndex row : rows) mask[row] = 1;
    return mask;
}

std::optional<ExactAxisCandidate> exact_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                       std::span<const std::uint8_t> mask) {
    if (!feature_eligible(search, feature)) return std::nullopt;
    const std::vector<RowIndex>* order = presorted_order(search.caches, feature);
    if (order == nullptr) return std::nullopt;
    const std::uint64_t min_leaf = search.config.min_samples_leaf;

    BinStats totals;
    for (const RowIndex row : *order) {
        if (mask[row]) totals.add(search.weights[row], search.targets[row]);
    }
    if (totals.count < 2 * min_leaf) return std::nullopt;

    std::optional<ExactAxisCandidate> kept;
    BinStats left;
    bool has_previous = false;
    RowIndex previous = 0;
    double previous_value = 0.0;
    for (const RowIndex row : *order) {
        if (!mask[row]) continue;
        const double value = search.matrix.value(row, feature);
        if (has_previous) {
            left.add(search.weights[previous], search.targets[previous]);
            // Written as a negated equality so that a NaN on either side counts as distinct.
            const bool distinct = !(previous_value == value);
            if (distinct && left.count >= min_leaf && totals.count - left.count >= min_leaf) {
                // The gain is the parent loss minus the SSE of both sides; here parent_loss is
                // used as given.
                const double gain = search.parent_loss - sse(left) - sse(totals - left);
                if (!kept || gain > kept->gain + kGainTolerance) {
                    kept = ExactAxisCandidate{axis_split(feature, (previous_value + value) * 0.5), gain,
                                              feature, left.count - 1, left.count, totals.count - left.count};
                }
            }
        }
        has_previous = true;
        previous = row;
        previous_value = value;
    }
    return kept;
}

namespace {

// Collects the finite values of in-node rows in sorted order and evaluates a full split at the
// midpoint of each distinct adjacent pair. offer_candidate keeps the feature's best.
std::optional<SplitCandidate> general_evaluated_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                               std::span<const std::uint8_t> mask,
                                                               const std::vector<RowIndex>& order) {
    std::vector<double> values;
    for (const RowIndex row : order) {
        if (!mask[row]) continue;
        const double value = search.matrix.value(row, feature);
        if (std::isfinite(value)) values.push_back(value);
    }
    std::optional<SplitCandidate> feature_best;
    for (std::size_t index = 1; index < values.size(); ++index) {
        const double below = values[index - 1];
        const double above = values[index];
        if (below == above) continue;
        offer_candidate(feature_best, evaluate_split(search, axis_split(feature, (below + above) * 0.5)));
    }
    return feature_best;
}

// The robust scan is tried first, and its result fills the outcome's second slot. Otherwise the
// general scan fills the first slot.
RobustFeatureOutcome evaluated_axis_outcome(const NodeSearch& search, std::size_t feature,
                                            std::span<const std::uint8_t> mask, const RobustScanNode& robust) {
    if (!feature_eligible(search, feature)) return {};
    const std::vector<RowIndex>* order = presorted_order(search.caches, feature);
    if (order == nullptr) return {};
    if (auto result = robust_exact_axis_candidate(search, robust, feature, mask)) {
        return {std::nullopt, std::move(*result)};
    }
    return {general_evaluated_axis_candidate(search, feature, mask, *order), std::nullopt};
}

// One outcome resolved as offering it to an empty best would.
std::optional<SplitCandidate> resolve_outcome(const NodeSearch& search, const RobustScanNode& robust,
                                              RobustFeatureOutcome outcome) {
    std::vector<RobustFeatureOutcome> outcomes;
    outcomes.push_back(std::move(outcome));
    std::optional<SplitCandidate> best;
    offer_robust_outcomes(search, robust, outcomes, best);
    return best;
}

// The node's robust scan state: the one the search prepared, else one prepared here when the
// configuration is one the scan serves; null when it cannot serve the node.
const RobustScanNode* robust_node(const NodeSearch& search, RobustScanNodePtr& local) {
    // A robust state the search already prepared takes precedence; a locally prepared one is owned
    // by `local`, which must outlive its use.
    if (search.robust != nullptr) return search.robust;
    if (!robust_scan_applies(search.config, search.caches)) return nullptr;
    local = prepare_robust_scan(search);
    return local.get();
}

}  // namespace

// With a robust state, the single-feature outcome is resolved exactly as the batched path would
// resolve it; otherwise the general midpoint scan is run.
std::optional<SplitCandidate> evaluated_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                       std::span<const std::uint8_t> mask,
                                                       const RobustScanNode* robust) {
    if (robust != nullptr) return resolve_outcome(search, *robust, evaluated_axis_outcome(search, feature, mask, *robust));
    if (!feature_eligible(search, feature)) return std::nullopt;
    const std::vector<RowIndex>* order = presorted_order(search.caches, feature);
    if (order == nullptr) return std::nullopt;
    return general_evaluated_axis_candidate(search, feature, mask, *order);
}

// Accumulates bins from left to right; the boundary after `bin` uses thresholds[bin]. For example,
// with 10 rows and min_leaf 3, only edges where the left side holds 3 to 7 rows are scored.
std::optional<HistogramCandidate> scan_histogram_bins(const BoosterConfig& config, std::size_t feature,
                                                      std::span<const BinStats> feature_bins,
                                                      std::uint64_t bins_to_scan,
                                                      std::span<const double> thresholds,
                                                      const BinStats& totals, double parent_loss) {
    const std::uint64_t min_leaf = config.min_samples_leaf;
    if (totals.count < 2 * min_leaf) return std::nullopt;
    // A parent_loss of zero is taken as not supplied, as in the node-local path.
    const double parent = parent_loss == 0.0 ? sse(totals) : parent_loss;
    std::optional<HistogramCandidate> kept;
    BinStats left;
    // Bins at and beyond the feature's bin count are empty: once every row is on the left no
    // boundary is admissible, so the scan stops at the last edge.
    const std::uint64_t last = std::min<std::uint64_t>(bins_to_scan, feature_bins.size());
    for (std::uint64_t bin = 0; bin + 1 < last && bin < thresholds.size(); ++bin) {
        left += feature_bins[bin];
        // An empty bin leaves both sides as they were at the previous edge, whose equal gain was
        // already offered and cannot beat the kept one.
        if (feature_bins[bin].count == 0 && bin > 0) continue;
        // The left side only grows: once the right one is too small, it stays too small.
        if (totals.count - left.count < min_leaf) break;
        if (left.count < min_leaf) continue;
        const BinStats right = totals - left;
        const double gain = parent - sse(left) - sse(right);
        if (!kept || gain > kept->gain + kGainTolerance) {
            // Keeps the bin index, the counts and both sides' statistics so the split can be
            // materialised later without rescanning.
            kept = HistogramCandidate{axis_split(feature, thresholds[bin]), gain, bin, left.count, right.count,
                                      left, right};
        }
    }
    return kept;
}

std::optional<HistogramCandidate> histogram_axis_candidate(const BoosterConfig& config, std::size_t feature,
                                                           std::uint64_t bins, const SplitCaches& caches,
                                                           const NodeHistogram& histogram, double parent_loss,
                                                           const BinStats* shared_totals) {
    FL_ENSURE(feature < caches.feature_bins.size() && caches.feature_bins[feature],
              "histogram_feature_indices contains prebinned features");
    FL_ENSURE((feature + 1) * bins <= histogram.size(), "node histogram lacks a feature block");
    // The node histogram is feature-major with `bins` entries per feature; for example, with 256
    // bins, feature 2 occupies entries 512 to 767.
    const std::span<const BinStats> block(histogram.data() + feature * bins, bins);
    BinStats totals;
    // Totals shared by the caller save one sum over this feature's block.
    if (shared_totals != nullptr) {
        totals = *shared_totals;
    } else {
        for (const BinStats& record : block) totals += record;
    }
    return scan_histogram_bins(config, feature, block, bins, caches.feature_bins[feature]->thresholds, totals,
                               parent_loss);
}

std::optional<HistogramCandidate> histogram_candidate_from_bins(std::span<const BinStats> feature_bins,
                                                                std::uint64_t bin_count,
                                                                std::span<const double> thresholds,
                                                                std::size_t feature,
                                                                const BoosterConfig& config,
                                                                double parent_loss) {
    BinStats totals;
    for (const BinStats& record : feature_bins) totals += record;
    return scan_histogram_bins(config, feature, feature_bins, bin_count, thresholds, totals, parent_loss);
}

void score_histogram_all_features(const SplitCaches& caches, std::uint64_t bins,
                                  const NodeHistogram& histogram, const BoosterConfig& config,
                                  double parent_loss, std::span<const std::uint64_t> path,
                                  const std::optional<SplitCandidate>& node_best,
                                  std::optional<HistogramCandidate>& best_histogram) {
    profile_phase(ProfilePhase::HistScore, [&] {
        std::optional<BinStats> shared;
        // When every feature is binned, the first listed feature's block sum stands in as the
        // totals for all features.
        if (caches.all_features_binned) {
            FL_ENSURE(!caches.histogram_feature_indices.empty(),
                      "histogram_all_features requires at least one feature");
            const std::uint64_t first = caches.histogram_feature_indices.front();
            FL_ENSURE((first + 1) * bins <= histogram.size(), "node histogram lacks a feature block");
            BinStats totals;
            for (std::uint64_t bin = 0; bin < bins; ++bin) totals += histogram[first * bins + bin];
            shared = totals;
        }
        std::vector<std::uint64_t> features;
        features.reserve(caches.histogram_feature_indices.size());
        for (const std::uint64_t feature : caches.histogram_feature_indices) {
            // Features that interaction constraints forbid on this path are dropped before
            // scoring.
            if (interaction_allows(config, path, feature)) features.push_back(feature);
        }
        const auto score = [&](std::size_t index) {
            return histogram_axis_candidate(config, features[index], bins, caches, histogram, parent_loss,
                                            shared ? &*shared : nullptr);
        };
        std::vector<std::optional<HistogramCandidate>> results;
        // For example, 3 features × 256 bins = 768 is scored serially, while 20 × 256 = 5120 is
        // scored in parallel with 8 features per task.
        if (features.size() * bins < kParallelScoreBins) {
            results.reserve(features.size());
            for (std::size_t index = 0; index < features.size(); ++index) results.push_back(score(index));
        } else {
            const std::size_t grain = std::max<std::size_t>(1, kScoreTaskBins / std::max<std::uint64_t>(bins, 1));
            results = base::parallel_map<std::optional<HistogramCandidate>>(features.size(), grain, score);
        }
        // `features` ascends, so the results are already in feature order.
        for (auto& result : results) offer_histogram_result(std::move(result), node_best, best_histogram);
    });
}

namespace {

// The thresholds the threshold-list scan tries for a feature, and the feature's prepared codes
// when those thresholds are its prepared edges (else empty).
std::pair<std::vector<double>, std::span<const std::uint16_t>> scan_thresholds(const NodeSearch& search,
                                                                             std::uint64_t bins,
                                                                             std::size_t feature) {
    // The prepared edges and codes serve only the bin count they were built for; otherwise
    // thresholds are derived from the node's finite values.
    const SplitCaches& caches = search.caches;
    if (caches.histogram_enabled && caches.bins == bins && feature < caches.feature_bins.size() &&
        caches.feature_bins[feature]) {
        return {caches.feature_bins[feature]->thresholds, caches.feature_bins[feature]->codes};
    }
    std::vector<double> values;
    values.reserve(search.rows.size());
    for (const RowIndex row : search.rows) {
        const double value = search.matrix.value(row, feature);
        if (std::isfinite(value)) values.push_back(value);
    }
    // Empty codes tell the robust scan that the thresholds are not prepared edges.
    return {thresholds_from_values(std::move(values), bins), {}};
}

std::optional<SplitCandidate> general_threshold_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                               std::span<const double> thresholds) {
    std::optional<SplitCandidate> feature_best;
    for (const double threshold : thresholds) {
        offer_candidate(feature_best, evaluate_split(search, axis_split(feature, threshold)));
    }
    return feature_best;
}

RobustFeatureOutcome threshold_axis_outcome(const NodeSearch& search, std::uint64_t bins, std::size_t feature,
                                            const RobustScanNode& robust) {
    if (!feature_eligible(search, feature)) return {};
    const auto [thresholds, codes] = scan_thresholds(search, bins, feature);
    if (auto result = robust_threshold_axis_candidate(search, robust, feature, thresholds, codes)) {
        return {std::nullopt, std::move(*result)};
    }
    return {general_threshold_axis_candidate(search, feature, thresholds), std::nullopt};
}

}  // namespace

std::optional<SplitCandidate> threshold_axis_candidate(const NodeSearch& search, std::uint64_t bins,
                                                       std::size_t feature, const RobustScanNode* robust) {
    if (robust != nullptr) return resolve_outcome(search, *robust, threshold_axis_outcome(search, bins, feature, *robust));
    if (!feature_eligible(search, feature)) return std::nullopt;
    const auto [thresholds, codes] = scan_thresholds(search, bins, feature);
    return general_threshold_axis_candidate(search, feature, thresholds);
}

void search_axis_splits(const NodeSearch& search, std::optional<SplitCandidate>& best) {
    const BoosterConfig& config = search.config;
    // Built once and shared read-only by every per-feature task.
    const std::vector<std::uint8_t> mask = node_row_mask(search.targets.size(), search.rows);
    const std::size_t cols = search.matrix.cols();
    // Any of these settings forces the evaluated path, because the closed-form gain holds only for
    // plain squared error without these settings.
    const bool evaluated = !config.interaction_constraints.empty() || !is_squared_error_loss(config.loss) ||
                           !config.monotonic_constraints.empty() || config.graph_split_regularization.has_value() ||
                           fuzzy_in_force(config);
    if (evaluated) {
        RobustScanNodePtr local;
        if (const RobustScanNode* robust = robust_node(search, local)) {
            // A grain of 1 gives one feature per task.
            auto outcomes = base::parallel_map<RobustFeatureOutcome>(cols, 1, [&](std::size_t feature) {
                return evaluated_axis_outcome(search, feature, mask, *robust);
            });
            offer_robust_outcomes(search, *robust, outcomes, best);
            return;
        }
        auto results = base::parallel_map<std::optional<SplitCandidate>>(
            cols, 1, [&](std::size_t feature) { return evaluated_axis_candidate(search, feature, mask); });
        for (auto& result : results) offer_candidate(best, std::move(result));
        return;
    }
    // The closed-form path: each task returns at most one candidate, and row lists are built only
    // for the overall winner.
    auto results = base::parallel_map<std::optional<ExactAxisCandidate>>(
        cols, 1, [&](std::size_t feature) { return exact_axis_candidate(search, feature, mask); });
    combine_exact_results(search, results, mask, best);
}

void search_histogram_splits(const NodeSearch& search, std::uint64_t splitter_bins,
                             const NodeHistogram* handed_down, bool children_may_split,
                             std::vector<double>* leaf_values, std::optional<SplitCandidate>& best) {
    const BoosterConfig& config = search.config;
    const SplitCaches& caches = search.caches;
    // Bins are clamped to [2, 1024] before they are compared with the prepared bin count.
    const std::uint64_t bins = clamp_bins(splitter_bins);
    // Interaction constraints do not block the closed-form path here, because
    // score_histogram_all_features filters features by interaction_allows.
    const bool closed_form = is_squared_error_loss(config.loss) && !config.graph_split_regularization &&
                             config.monotonic_constraints.empty();
    if (!closed_form) {
        RobustScanNodePtr local;
        if (const RobustScanNode* robust = robust_node(search, local)) {
            auto outcomes = base::parallel_map<RobustFeatureOutcome>(search.matrix.cols(), 1, [&](std::size_t feature) {
                return threshold_axis_outcome(search, bins, feature, *robust);
            });
            offer_robust_outcomes(search, *robust, outcomes, best);
            return;
        }
        auto results = base::parallel_map<std::optional<SplitCandidate>>(
            search.matrix.cols(), 1, [&](std::size_t feature) { return threshold_axis_candidate(search, bins, feature); });
        for (auto& result : results) offer_candidate(best, std::move(result));
        return;
    }
    // Prepared codes serve only the bin count they were prepared for; another AxisHistogram entry
    // bins at the node instead.
    if (!caches.row_codes_prepared() || caches.bins != bins) {
        per_feature_histogram_search(search, bins, best);
        return;
    }
    std::optional<NodeHistogram> local;
    const NodeHistogram* histogram = handed_down;
    std::optional<HistogramCandidate> best_histogram;
    profile_phase(ProfilePhase::Histogram, [&] {
        // A handed-down histogram is reused only when its size is n_features × bins; otherwise one
        // is built from the node's rows.
        if (histogram == nullptr || histogram->size() != caches.n_features * bins) {
            local = profile_phase(ProfilePhase::HistPrepare, [&] { return zeroed_histogram(caches, bins); });
            profile_phase(ProfilePhase::HistAccumulate, [&] {
                accumulate_node_histogram(caches, bins, search.rows, search.targets, search.weights, *local,
                                          search.row_statistics);
            });
            histogram = &*local;
        }
        score_histogram_all_features(caches, bins, *histogram, config, search.parent_loss, search.path, best,
                                     best_histogram);
    });
    // Unlike the per-feature path, this passes on the histogram, the children flag, the leaf-value
    // sink and the row statistics.
    HistogramMaterializeInputs inputs{caches,
                                      bins,
                                      search.rows,
                                      search.targets,
                                      search.weights,
                                      config.constant_lambda_l2,
                                      histogram,
                                      config.min_samples_leaf,
                                      children_may_split,
                                      leaf_values,
                                      search.row_statistics};
    materialize_histogram_split(best_histogram, inputs, best);
}

}  // namespace ferrolinde::core
