/*
 * Builds the leaves of stopped nodes, scores one proposed split at a time, and applies the
 * interaction and monotone rules that limit which splits a node may take. evaluate_split routes
 * the node's rows, either hard or fuzzy. It then rejects splits with too-small children or a
 * broken monotone order, and scores the rest as parent_loss minus both children's losses, minus an
 * optional graph penalty. Once a split is chosen, child_bounds narrows the monotone bounds passed
 * to each child. make_leaf later clamps its value into those bounds, so leaf values along a
 * monotone path keep their order. side_value is shared by both, so the direction check, the bound
 * midpoint and the penalty all use the same constants the leaves would take. split_feature_keys
 * and interaction_allows together require that the keys used on the path, plus the candidate's
 * keys, all fit in one group.
 */
#include "core/tree/builder/leaf_constraints.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/profile.hpp"

namespace ferrolinde::core {

namespace {

// Leaves each key once, in ascending order, so each wanted key is looked up once per group.
void sort_unique(std::vector<std::uint64_t>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Callers run check_bounds first, so lower <= upper holds here. With the default infinite bounds,
// any finite value passes unchanged.
double clamp_to(double value, const MonotoneBounds& bounds) noexcept {
    // A NaN value stays NaN: both comparisons are false.
    if (value < bounds.lower) return bounds.lower;
    if (value > bounds.upper) return bounds.upper;
    return value;
}

// The monotone direction of an Axis split, 0 when the feature is unconstrained.
int monotone_direction(const BoosterConfig& config, const Split& split) noexcept {
    const auto* axis = split.get_if<Split::Axis>();
    // Any split kind other than Axis, and any feature index past the end of the constraint list,
    // counts as unconstrained.
    if (axis == nullptr || axis->feature >= config.monotonic_constraints.size()) return 0;
    return config.monotonic_constraints[axis->feature];
}

// The constant a side of a split would predict: the leaf it would become, so under quantile
// leaves the residuals' quantile (the monotone rules and the graph penalty compare these values
// with the leaves they bound).
double side_value(const BoosterConfig& config, const SampleView& side, const QuantileLeaves* quantile_leaves) {
    // Under quantile leaves the side's constant is the residuals' quantile; otherwise it is the
    // ordinary constant leaf value, computed without a precomputed summary.
    if (quantile_leaves != nullptr) return quantile_leaf_value(*quantile_leaves, side);
    return constant_leaf_value(config, side, nullptr);
}

}  // namespace

void check_bounds(const MonotoneBounds& bounds) {
    // The test is written as a negation so that NaN in either bound also fails, since every
    // comparison with NaN is false. For example, {1, NaN} gives 1 <= NaN, which is false, so the
    // fit stops.
    if (!(bounds.lower <= bounds.upper)) {
        base::raise_fault(fmt::format("min > max, or either was NaN. min = {}, max = {}", bounds.lower,
                                      bounds.upper),
                          __FILE__, __LINE__);
    }
}

bool interaction_allows(const BoosterConfig& config, std::span<const std::uint64_t> path,
                        std::span<const std::uint64_t> keys) {
    // With no groups configured, nothing is restricted.
    if (config.interaction_constraints.empty()) return true;
    std::vector<std::uint64_t> wanted(path.begin(), path.end());
    wanted.insert(wanted.end(), keys.begin(), keys.end());
    sort_unique(wanted);
    // Empty only when both path and keys are empty, and then there is nothing to restrict.
    if (wanted.empty()) return true;
    // The first group holding every wanted key suffices. For example, with groups {0,1,2} and
    // {3,4}, path {1} and key 3 give wanted {1,3}; neither group holds both, so the result is
    // false.
    for (const auto& group : config.interaction_constraints) {
        if (group.empty()) continue;
        const bool holds_all = std::all_of(wanted.begin(), wanted.end(), [&](std::uint64_t key) {
            // binary_search requires each group to be sorted ascending.
            return std::binary_search(group.begin(), group.end(), key);
        });
        if (holds_all) return true;
    }
    return false;
}

bool interaction_allows(const BoosterConfig& config, std::span<const std::uint64_t> path,
                        std::uint64_t key) {
    // The one-element span points at the by-value parameter, which lives for the whole call.
    return interaction_allows(config, path, std::span<const std::uint64_t>(&key, 1));
}

std::optional<BinStats> histogram_summary(const SplitCaches& caches, const NodeHistogram* histogram) {
    // Any missing input falls back to nullopt, and make_leaf then computes the stats another way.
    if (histogram == nullptr || !caches.histogram_enabled || caches.histogram_feature_indices.empty()) {
        return std::nullopt;
    }
    // Sums only the block of the first listed feature. The histogram holds consecutive blocks of
    // `bins` entries, one per feature index.
    const std::uint64_t feature = caches.histogram_feature_indices.front();
    const std::uint64_t bins = caches.bins;
    // The block [feature*bins, (feature+1)*bins) must fit inside the histogram. For example,
    // feature 2 with 16 bins needs at least 48 entries.
    if (histogram->size() < (feature + 1) * bins) return std::nullopt;
    BinStats total;
    for (std::uint64_t bin = 0; bin < bins; ++bin) total += (*histogram)[feature * bins + bin];
    return total;
}

Node make_leaf(const BoosterConfig& config, const FeatureMatrix& matrix, const SampleView& sample,
               const std::optional<BinStats>& summary, const NodeHistogram* histogram,
               const SplitCaches& caches, const MonotoneBounds& bounds,
               std::vector<double>* leaf_values, const QuantileLeaves* quantile_leaves) {
    return profile_phase(ProfilePhase::Leaf, [&]() -> Node {
        // Stats come from the first available source: the caller's summary, then the histogram
        // block, then a direct scan of the sample rows.
        BinStats stats;
        if (summary) {
            stats = *summary;
        } else if (auto from_histogram = histogram_summary(caches, histogram)) {
            stats = *from_histogram;
        } else {
            stats = sample_stats(sample);
        }
        const double computed = quantile_leaves != nullptr ? quantile_leaf_value(*quantile_leaves, sample)
                                                           : constant_leaf_value(config, sample, &stats);
        // Checking before clamping makes inverted or NaN bounds stop the fit instead of producing
        // a meaningless clamp.
        check_bounds(bounds);
        const double value = clamp_to(computed, bounds);
        // leaf_values is indexed by training row, so it must cover every row in sample.rows.
        if (leaf_values != nullptr) {
            for (const RowIndex row : sample.rows) (*leaf_values)[row] = value;
        }
        double training_loss = 0.0;
        if (quantile_leaves != nullptr) {
            training_loss = loss_around(LossConfig(QuantileLossConfig{quantile_leaves->alpha}),
                                        residual_view(*quantile_leaves, sample), value);
        } else if (is_squared_error_loss(config.loss) && value == computed) {
            training_loss = sse(stats);
        } else {
            training_loss = loss_around(config.loss, sample, value);
        }
        // The constant leaf is built first so the linear case can fall back to it.
        const Node::Leaf constant{value, stats.sum_w, training_loss};
        if (config.leaf_predictor != LeafPredictorKind::Linear) return constant;
        FL_ENSURE(quantile_leaves == nullptr, "quantile leaves are constant");

        // An empty feature list means every dense column, 0 to cols()-1.
        std::vector<std::uint64_t> features = config.linear_leaf_features;
        if (features.empty()) {
            features.resize(matrix.cols());
            for (std::size_t feature = 0; feature < matrix.cols(); ++feature) features[feature] = feature;
        }
        // Each entry is a span over that row's matrix values, in sample order, matching targets
        // and weights position by position.
        std::vector<std::span<const double>> row_values(sample.size());
        std::vector<double> targets(sample.size());
        std::vector<double> weights(sample.size());
        for (std::size_t position = 0; position < sample.size(); ++position) {
            row_values[position] = matrix.row(sample.rows[position]);
            targets[position] = sample.target(position);
            weights[position] = sample.weight(position);
        }
        // Any base::Error thrown by the fit is caught below, and the node keeps its constant leaf.
        try {
            auto model = LinearLeafModel::fit(row_values, targets, weights, config.linear_lambda_l2,
                                              std::move(features));
            return Node::LinearLeaf{std::move(model), stats.sum_w, training_loss};
        } catch (const base::Error&) {
            // A singular or otherwise unfit node keeps the constant it would have had.
            return constant;
        }
    });
}

std::optional<SplitCandidate> evaluate_split(const NodeSearch& search, Split split) {
    const BoosterConfig& config = search.config;
    const bool fuzzy = fuzzy_in_force(config);
    // Under fuzzy routing, the proposed split is wrapped before routing, so the candidate stores
    // the wrapped split and uses its soft branch weights.
    if (fuzzy) {
        split = Split::Fuzzy{Box<Split>(std::move(split)), config.fuzzy_bandwidth, config.fuzzy_kernel};
    }

    std::vector<RowIndex> left_rows;
    std::vector<RowIndex> right_rows;
    std::vector<double> left_weights;
    std::vector<double> right_weights;
    for (const RowIndex row : search.rows) {
        // Hard routing sends each row to exactly one side.
        if (!fuzzy) {
            (split.goes_left(search.matrix, row) ? left_rows : right_rows).push_back(row);
            continue;
        }
        // Fuzzy routing may place a row on both sides, with its weight scaled by each share; a
        // zero share leaves the row out of that side. For example, weight 2 with shares 0.3 and
        // 0.7 gives 0.6 on the left and 1.4 on the right.
        const BranchWeights shares = split.branch_weights(search.matrix, row);
        const double weight = search.weights[row];
        if (shares.left > 0.0) {
            left_rows.push_back(row);
            left_weights.push_back(shares.left * weight);
        }
        if (shares.right > 0.0) {
            right_rows.push_back(row);
            right_weights.push_back(shares.right * weight);
        }
    }
    // The minimum counts rows, not weight, so under fuzzy routing a row present on both sides
    // counts once for each.
    if (left_rows.size() < config.min_samples_leaf || right_rows.size() < config.min_samples_leaf) {
        return std::nullopt;
    }

    // The fuzzy views carry weights stored per position, parallel to the row lists, whereas
    // search.weights is indexed by training row.
    const SampleView left = fuzzy ? SampleView{search.targets, left_weights, left_rows, true}
                                  : SampleView{search.targets, search.weights, left_rows, false};
    const SampleView right = fuzzy ? SampleView{search.targets, right_weights, right_rows, true}
                                   : SampleView{search.targets, search.weights, right_rows, false};

    const int direction = monotone_direction(config, split);
    std::optional<std::pair<double, double>> side_values;
    // Computes both side values at most once, on first use. They are shared by the monotone check
    // and the graph penalty.
    const auto values = [&]() {
        if (!side_values) {
            side_values.emplace(side_value(config, left, search.quantile_leaves),
                                side_value(config, right, search.quantile_leaves));
        }
        return *side_values;
    };
    if (direction != 0) {
        const auto [left_value, right_value] = values();
        // The 1e-12 slack lets nearly equal values pass. For example, with direction +1, left 0.5
        // and right 0.4999999999999 still count as ordered.
        const bool ordered = direction > 0 ? left_value <= right_value + 1e-12
                                           : right_value <= left_value + 1e-12;
        if (!ordered) return std::nullopt;
    }

    double gain = search.parent_loss - node_loss(config, left) - node_loss(config, right);

    if (config.graph_split_regularization && config.graph_split_regularization->lambda != 0.0) {
        // A non-finite gain is dropped before the penalty is computed.
        if (!std::isfinite(gain)) return std::nullopt;
        const auto [left_value, right_value] = values();
        // The penalty reads every training row, so the values span them all (0 off the node).
        std::vector<double> per_row(search.matrix.rows(), 0.0);
        for (const RowIndex row : left_rows) per_row[row] = left_value;
        for (const RowIndex row : right_rows) per_row[row] = right_value;
        std::optional<double> penalty;
        // If the penalty computation raises an error, only this split is dropped; the search goes
        // on.
        try {
            penalty = graph_split_penalty(*config.graph_split_regularization, per_row);
        } catch (const base::Error&) {
            penalty.reset();
        }
        if (!penalty) return std::nullopt;
        gain -= *penalty;
    }

    // The row lists move into the candidate. Weight lists are stored only under fuzzy routing,
    // where they differ from search.weights.
    SplitCandidate candidate(std::move(split), gain);
    candidate.left_rows = std::move(left_rows);
    candidate.right_rows = std::move(right_rows);
    if (fuzzy) {
        candidate.left_weights = std::move(left_weights);
        candidate.right_weights = std::move(right_weights);
    }
    return candidate;
}

std::pair<MonotoneBounds, MonotoneBounds> child_bounds(const BoosterConfig& config,
                                                       const Split& split,
                                                       const SampleView& left,
                                                       const SampleView& right,
                                                       const MonotoneBounds& bounds,
                                                       const QuantileLeaves* quantile_leaves) {
    const int direction = monotone_direction(config, split);
    // Without a monotone direction, both children inherit the parent's bounds unchanged.
    if (direction == 0) return {bounds, bounds};
    const double left_value = side_value(config, left, quantile_leaves);
    const double right_value = side_value(config, right, quantile_leaves);
    check_bounds(bounds);
    // For example, with bounds [-inf, 1] and side values 0.4 and 2.0, the midpoint 1.2 is clamped
    // to 1. An increasing split then gives the left child [-inf, 1] and the right child [1, 1].
    const double mid = clamp_to(0.5 * (left_value + right_value), bounds);
    // For an increasing feature, the left child is capped at mid and the right child is floored at
    // it; a decreasing feature swaps the roles.
    if (direction > 0) return {{bounds.lower, mid}, {mid, bounds.upper}};
    return {{mid, bounds.upper}, {bounds.lower, mid}};
}

std::vector<std::uint64_t> split_feature_keys(const Split& split, std::uint64_t dense_cols) {
    const Split* inner = &split;
    while (const auto* fuzzy = inner->get_if<Split::Fuzzy>()) inner = fuzzy->base.get();
    return std::visit(
        [&](const auto& s) -> std::vector<std::uint64_t> {
            using S = std::decay_t<decltype(s)>;
            // Two-feature splits report both of their features.
            if constexpr (std::is_same_v<S, Split::Diagonal2D> || std::is_same_v<S, Split::Gaussian2D>) {
                return {s.x_feature, s.y_feature};
            } else if constexpr (std::is_same_v<S, Split::SparseListContainsAny>) {
                // Sparse-set columns are keyed after the dense ones. For example, with 10 dense
                // columns, sparse column 2 has key 12.
                return {dense_cols + s.sparse_feature};
            } else if constexpr (std::is_same_v<S, Split::Fuzzy>) {
                // Cannot be reached after the unwrapping loop, but the generic lambda still needs
                // a branch for this type to compile.
                return {};
            } else {
                // Every remaining split kind carries a single `feature` member.
                return {s.feature};
            }
        },
        inner->kind);
}

}  // namespace ferrolinde::core
