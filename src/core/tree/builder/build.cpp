/*
 * Grows one regression tree over a feature matrix from split caches built once per matrix.
 * prepare_split_caches presorts features for exact scans and bins them for histogram scans,
 * filling a row-major code table; fit_tree and fit_tree_with_leaf_values check inputs, derive
 * per-fit row statistics, wrap everything in a read-only TreeGrowth and call build_node on a root
 * holding every row. build_node searches the best split, turns the candidate into two child
 * NodeInputs (rows, weights, bounds, path, handed-down histograms, summaries, orders) and
 * recurses, in parallel unless leaf-value writes could overlap. tree_row_values then predicts each
 * matrix row through the finished tree.
 */
#include "core/tree/builder/build.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "core/tree/builder/axis_candidates.hpp"
#include "core/tree/builder/builder.hpp"
#include "core/tree/builder/histogram.hpp"
#include "core/tree/builder/split_search.hpp"

namespace ferrolinde::core {

namespace {

// Rows per task when row codes are filled and predictions updated.
constexpr std::size_t kRowGrain = 4096;
// From this many rows the features are binned one after another, sharing their sort buffers;
// below it each worker bins whole features, as their buffers are small.
constexpr std::size_t kSharedBinningRows = std::size_t{1} << 18;

// Takes the cheapest source first: the node summary, then a summary derived from its histogram,
// and only then a sum over the rows. Weights are indexed by training row, not by position, so rows
// {2, 5} with weights[2] = 0.5 and weights[5] = 1.5 give 2.0.
double node_weight_sum(const TreeGrowth& growth, const NodeInputs& node) {
    if (node.summary) return node.summary->sum_w;
    const NodeHistogram* histogram = node.histogram ? &*node.histogram : nullptr;
    if (auto from_histogram = histogram_summary(growth.caches, histogram)) return from_histogram->sum_w;
    double total = 0.0;
    for (const RowIndex row : node.rows) total += node.weights[row];
    return total;
}

// A child's weights: the parent's slice for a hard split, the fuzzy shares spread over all
// training rows otherwise.
void assign_child_weights(NodeInputs& child, const NodeInputs& parent, std::optional<std::vector<double>>& shares,
                          std::size_t training_rows) {
    // Hard split: the child views the parent's weights, which stay alive because children are
    // built inside the parent's build_node call.
    if (!shares) {
        child.weights = parent.weights;
        return;
    }
    // Full training length keeps weights indexed by training row; rows outside the child keep
    // weight 0, while `shares` is indexed by position in child.rows.
    child.own_weights = std::make_unique<std::vector<double>>(training_rows, 0.0);
    for (std::size_t position = 0; position < child.rows.size(); ++position) {
        (*child.own_weights)[child.rows[position]] = (*shares)[position];
    }
    child.weights = *child.own_weights;
    // Drops the shares from the candidate once copied, so they are not held through the recursion.
    shares.reset();
}

// Merges the parent's path with the split's feature keys, sorted and deduplicated: path {1, 4}
// with keys {4, 2} gives {1, 2, 4}.
std::vector<std::uint64_t> child_path(const NodeInputs& node, const Split& split, std::uint64_t cols) {
    std::vector<std::uint64_t> path = node.path;
    const std::vector<std::uint64_t> keys = split_feature_keys(split, cols);
    path.insert(path.end(), keys.begin(), keys.end());
    std::sort(path.begin(), path.end());
    path.erase(std::unique(path.begin(), path.end()), path.end());
    return path;
}

Node leaf_of(const TreeGrowth& growth, const NodeInputs& node) {
    const SampleView sample{growth.targets, node.weights, node.rows, false};
    return make_leaf(growth.config, growth.matrix, sample, node.summary, node.histogram ? &*node.histogram : nullptr,
                     growth.caches, node.bounds, growth.leaf_values, growth.quantile_leaves);
}

// Rows with non-finite values are left out. Pairs sort by key and then by row index, so rows with
// equal values stay in ascending row order; a column with no finite value yields an empty order.
std::vector<RowIndex> presorted_rows(const FeatureMatrix& matrix, std::size_t feature) {
    std::vector<std::pair<std::int64_t, RowIndex>> keyed;
    keyed.reserve(matrix.rows());
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
        const double value = matrix.value(row, feature);
        if (std::isfinite(value)) keyed.emplace_back(total_order_key(value), static_cast<RowIndex>(row));
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<RowIndex> order(keyed.size());
    for (std::size_t position = 0; position < keyed.size(); ++position) order[position] = keyed[position].second;
    return order;
}

// Bit i set where the value at position i of the order differs from the one before.
std::vector<std::uint64_t> value_changes(const FeatureMatrix& matrix, std::size_t feature,
                                         const std::optional<std::vector<RowIndex>>& order) {
    if (!order) return {};
    // Bit 0 is never set, as position 0 has no predecessor; values 1, 1, 3 in order set only bit
    // 2. The comparison is by value, so -0.0 and 0.0 count as equal here.
    std::vector<std::uint64_t> bits((order->size() + 63) / 64, 0);
    for (std::size_t position = 1; position < order->size(); ++position) {
        if (!(matrix.value((*order)[position - 1], feature) == matrix.value((*order)[position], feature))) {
            bits[position >> 6] |= std::uint64_t{1} << (position & 63);
        }
    }
    return bits;
}

// The root takes every row 0 .. rows-1 and the fit weights; depth, path, bounds and caches keep
// their defaults.
NodeInputs root_inputs(const FeatureMatrix& matrix, std::span<const double> weights) {
    NodeInputs root;
    root.rows.resize(matrix.rows());
    for (std::size_t row = 0; row < matrix.rows(); ++row) root.rows[row] = static_cast<RowIndex>(row);
    root.weights = weights;
    return root;
}

void check_fit_inputs(const FeatureMatrix& matrix, std::span<const double> targets, std::span<const double> weights,
                      const QuantileLeaves* quantile_leaves) {
    // Longer target and weight spans are allowed; only the first matrix.rows() entries are read.
    FL_ENSURE(targets.size() >= matrix.rows() && weights.size() >= matrix.rows(),
              "tree fit needs one target and one weight per matrix row");
    FL_ENSURE(quantile_leaves == nullptr || quantile_leaves->residuals.size() >= matrix.rows(),
              "quantile leaves need one residual per matrix row");
    // Every row index must fit in RowIndex, which the row lists store.
    FL_ENSURE(matrix.rows() <= std::numeric_limits<RowIndex>::max(), "too many training rows for the tree builder");
}

// Only the histogram accumulation reads these; with unit weights it reads the targets alone and
// no table is built.
struct FitRowStatistics {
    GradientPacks packed;
    bool unit_weights = false;
    RowStatistics view() const noexcept { return RowStatistics{packed, unit_weights}; }
};

// Without prepared row codes no histogram accumulation runs, so empty statistics are returned.
// All-unit weights set only the flag; otherwise targets and weights are packed together for the
// first `rows` entries.
FitRowStatistics row_statistics_for(const SplitCaches& caches, std::span<const double> targets,
                                    std::span<const double> weights, std::size_t rows) {
    if (!caches.row_codes_prepared()) return {};
    if (all_unit_weights(weights.first(rows))) return FitRowStatistics{{}, true};
    return FitRowStatistics{pack_gradients(targets.first(rows), weights.first(rows)), false};
}

}  // namespace

// Stops at the depth cap or when the node cannot give both sides min_samples_leaf rows; with
// min_samples_leaf 5, a node of 9 rows becomes a leaf.
Node build_node(const TreeGrowth& growth, NodeInputs node) {
    const BoosterConfig& config = growth.config;
    if (node.depth >= config.max_depth || node.rows.size() < 2 * config.min_samples_leaf) {
        return leaf_of(growth, node);
    }
    // Children may split only if they stay below max_depth. Packed row statistics are built from
    // the fit weights, so they are passed only when this node still views those exact weights;
    // children with fuzzy own weights get empty statistics.
    const SplitSearchInputs search{config,
                                   growth.matrix,
                                   growth.targets,
                                   node.weights,
                                   node.rows,
                                   growth.caches,
                                   node.histogram ? &*node.histogram : nullptr,
                                   node.depth + 1 < config.max_depth,
                                   growth.leaf_values,
                                   node.path,
                                   node.weights.data() == growth.fit_weights.data() ? growth.row_statistics
                                                                                    : RowStatistics{},
                                   node.orders.get(),
                                   growth.quantile_leaves};
    std::optional<SplitCandidate> candidate = find_best_split(search);
    // The presorted orders are only read by the search, so they are freed before the recursion.
    node.orders.reset();
    // A NaN gain is not below min_gain and splits.
    if (!candidate || candidate->gain < config.min_gain) return leaf_of(growth, node);

    // Computed before the histogram is reset, because the sum may be read from that histogram.
    const double weight_sum = node_weight_sum(growth, node);
    node.histogram.reset();

    // A fuzzy split may send a row to both sides; with a leaf-value output the right subtree then
    // writes last, as in a left-first build.
    const bool shares_rows = candidate->left_weights.has_value() || candidate->right_weights.has_value();
    NodeInputs left;
    NodeInputs right;
    left.rows = std::move(candidate->left_rows);
    right.rows = std::move(candidate->right_rows);
    // Own weight vectors are sized by the target count, which may exceed the matrix rows.
    assign_child_weights(left, node, candidate->left_weights, growth.targets.size());
    assign_child_weights(right, node, candidate->right_weights, growth.targets.size());
    const auto [left_bounds, right_bounds] =
        child_bounds(config, candidate->split, SampleView{growth.targets, left.weights, left.rows, false},
                     SampleView{growth.targets, right.weights, right.rows, false}, node.bounds,
                     growth.quantile_leaves);
    left.bounds = left_bounds;
    right.bounds = right_bounds;
    // Paths are tracked only under interaction constraints; both children get the same path, as
    // the split's keys are the same for each side.
    if (!config.interaction_constraints.empty()) {
        left.path = child_path(node, candidate->split, growth.matrix.cols());
        right.path = left.path;
    }

    // The search already built both leaves, so no child inputs need finishing and no recursion
    // happens.
    if (candidate->left_leaf && candidate->right_leaf) {
        return Node::Branch{std::move(candidate->split), Box<Node>(std::move(*candidate->left_leaf)),
                            Box<Node>(std::move(*candidate->right_leaf)), candidate->gain, weight_sum};
    }

    left.depth = node.depth + 1;
    right.depth = node.depth + 1;
    left.histogram = std::move(candidate->left_histogram);
    right.histogram = std::move(candidate->right_histogram);
    left.summary = candidate->left_summary;
    right.summary = candidate->right_summary;
    left.orders = std::move(candidate->left_orders);
    right.orders = std::move(candidate->right_orders);
    // Swapping with an empty vector releases the parent's row storage before the subtrees grow;
    // clear would keep the capacity.
    std::vector<RowIndex>().swap(node.rows);

    // Otherwise leaves write disjoint rows of the leaf-value output, so the subtrees may grow at
    // once on either entry point; the tree is the same as a left-first sequential build.
    std::optional<Node> left_node;
    std::optional<Node> right_node;
    const auto build_left = [&] { left_node.emplace(build_node(growth, std::move(left))); };
    const auto build_right = [&] { right_node.emplace(build_node(growth, std::move(right))); };
    // Fuzzy splits with a leaf-value output must run left then right so the right subtree's writes
    // to shared rows come last.
    if (shares_rows && growth.leaf_values != nullptr) {
        build_left();
        build_right();
    } else {
        base::parallel_invoke(build_left, build_right);
    }
    // Both optionals are set by then, as each build lambda has run on either path.
    return Node::Branch{std::move(candidate->split), Box<Node>(std::move(*left_node)),
                        Box<Node>(std::move(*right_node)), candidate->gain, weight_sum};
}

namespace {

// The row-major code table from the per-feature codes; `none` marks features without bins.
template <class Code>
void fill_row_codes(const SplitCaches& caches, std::size_t rows, Code none, std::vector<Code>& table) {
    // Features without bins keep `none` in every row. Row ranges are split across tasks and each
    // task writes only its own rows, so writes never overlap; the cast to Code is taken only when
    // every bin count fits, as chosen by the caller.
    const std::size_t cols = caches.n_features;
    table.assign(rows * cols, none);
    base::parallel_for(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (const std::uint64_t feature : caches.histogram_feature_indices) {
            const std::vector<std::uint16_t>& codes = caches.feature_bins[feature]->codes;
            for (std::size_t row = begin; row < end; ++row) table[row * cols + feature] = static_cast<Code>(codes[row]);
        }
    });
}

}  // namespace

// Presorting is needed only if some splitter is Auto or Axis. The bin count comes from the first
// AxisHistogram splitter alone, clamped, so a request of 5000 bins becomes 1024; with no histogram
// splitter bins stays 0.
SplitCaches prepare_split_caches(const FeatureMatrix& matrix, std::span<const SplitterKind> splitters) {
    using Tag = SplitterKind::Tag;
    FL_ENSURE(matrix.rows() <= std::numeric_limits<RowIndex>::max(), "too many training rows for the tree builder");
    SplitCaches caches;
    const std::size_t cols = matrix.cols();
    caches.n_features = cols;
    const bool presort = std::any_of(splitters.begin(), splitters.end(), [](const SplitterKind& kind) {
        return kind.is(Tag::Auto) || kind.is(Tag::Axis);
    });
    const auto first_histogram = std::find_if(splitters.begin(), splitters.end(),
                                              [](const SplitterKind& kind) { return kind.is(Tag::AxisHistogram); });
    caches.histogram_enabled = first_histogram != splitters.end();
    caches.bins = caches.histogram_enabled ? clamp_bins(first_histogram->bins) : 0;

    if (presort) {
        auto orders = base::parallel_map<std::vector<RowIndex>>(
            cols, 1, [&](std::size_t feature) { return presorted_rows(matrix, feature); });
        caches.presorted_orders.resize(cols);
        for (std::size_t feature = 0; feature < cols; ++feature) {
            // Features with no finite value keep an unset order, and value_changes then gives them
            // an empty bit set.
            if (!orders[feature].empty()) caches.presorted_orders[feature] = std::move(orders[feature]);
        }
        caches.presorted_changes = base::parallel_map<std::vector<std::uint64_t>>(cols, 1, [&](std::size_t feature) {
            return value_changes(matrix, feature, caches.presorted_orders[feature]);
        });
    }
    if (caches.histogram_enabled) {
        if (matrix.rows() < kSharedBinningRows) {
            caches.feature_bins = base::parallel_map<std::optional<FeatureBins>>(
                cols, 1, [&](std::size_t feature) { return prebin_feature(matrix, feature, caches.bins); });
        } else {
            // One feature at a time, each binned in parallel: one set of sort buffers serves every
            // column, instead of one set per worker that the allocator keeps after the fit.
            caches.feature_bins.reserve(cols);
            PrebinBuffers buffers;
            for (std::size_t feature = 0; feature < cols; ++feature) {
                caches.feature_bins.push_back(prebin_feature(matrix, feature, caches.bins, buffers));
            }
        }
        // Features for which prebin_feature returned nothing are left out of the index list and
        // keep `none` codes.
        for (std::size_t feature = 0; feature < cols; ++feature) {
            if (caches.feature_bins[feature]) caches.histogram_feature_indices.push_back(feature);
        }
        // Guards the rows * cols size of the code table against size_t overflow before it is
        // allocated.
        FL_ENSURE(cols == 0 || matrix.rows() <= std::numeric_limits<std::size_t>::max() / cols,
                  "row code table size overflows");
        // The narrow table is used only when every binned feature's bin count is within
        // kMaxNarrowBins; one wide feature makes the whole table wide.
        const bool narrow = std::all_of(
            caches.histogram_feature_indices.begin(), caches.histogram_feature_indices.end(),
            [&](std::uint64_t feature) { return caches.feature_bins[feature]->bin_count <= kMaxNarrowBins; });
        if (narrow) {
            fill_row_codes(caches, matrix.rows(), kNoNarrowBin, caches.row_codes_narrow);
        } else {
            fill_row_codes(caches, matrix.rows(), kNoBin, caches.row_codes);
        }
        caches.all_features_binned = caches.histogram_feature_indices.size() == cols;
        // A feature matrix holds finite values only, so every row of a binned feature has a code.
        caches.every_row_code_set = caches.all_features_binned;
    }
    return caches;
}

// Builds with no leaf-value output, so build_node may grow every pair of subtrees in parallel.
Tree fit_tree(const BoosterConfig& config, const FeatureMatrix& matrix, std::span<const double> targets,
              std::span<const double> weights, const SplitCaches& caches, const QuantileLeaves* quantile_leaves) {
    check_fit_inputs(matrix, targets, weights, quantile_leaves);
    const FitRowStatistics statistics = row_statistics_for(caches, targets, weights, matrix.rows());
    const TreeGrowth growth{config, matrix, targets, weights, caches, nullptr, statistics.view(), quantile_leaves};
    return Tree{build_node(growth, root_inputs(matrix, weights))};
}

TreeWithLeafValues fit_tree_with_leaf_values(const BoosterConfig& config, const FeatureMatrix& matrix,
                                             std::span<const double> targets, std::span<const double> weights,
                                             const SplitCaches& caches, const QuantileLeaves* quantile_leaves) {
    check_fit_inputs(matrix, targets, weights, quantile_leaves);
    // One output slot per matrix row, starting at 0, written by the leaves during the build.
    std::vector<double> leaf_values(matrix.rows(), 0.0);
    const FitRowStatistics statistics = row_statistics_for(caches, targets, weights, matrix.rows());
    const TreeGrowth growth{config,  matrix,        targets,           weights,
                            caches,  &leaf_values,  statistics.view(), quantile_leaves};
    Tree tree{build_node(growth, root_inputs(matrix, weights))};
    return TreeWithLeafValues{std::move(tree), std::move(leaf_values)};
}

std::vector<double> tree_row_values(const FeatureMatrix& matrix, const Tree& tree) {
    std::vector<double> values(matrix.rows());
    // Predicts independent rows in parallel chunks of kRowGrain, each row written once.
    base::parallel_for(matrix.rows(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) values[row] = tree.root.predict_matrix_row(matrix, row);
    });
    return values;
}

}  // namespace ferrolinde::core
