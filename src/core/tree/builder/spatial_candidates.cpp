/*
 * Searches two-feature splits for a tree node: straight cuts along three fixed directions of the
 * (x, y) plane, and circles around up to three data-driven centres. For each pair of features,
 * every row is reduced to one scalar key, sorted, and cut midway between neighbouring distinct
 * keys. The key is a weighted sum of the two values for a line, or a distance from a centre for a
 * circle. The two search_ entry points build the pair list and pass it to run_pair_family. That
 * helper either scores every boundary through evaluate_split, or, when closed_form_gate allows,
 * scores boundaries with running squared-error sums and builds only the single winner. Results
 * reach the caller's best through offer_candidate.
 */
#include "core/tree/builder/spatial_candidates.hpp"

#include <array>
#include <cmath>
#include <functional>

#include "base/parallel.hpp"
#include "core/tree/builder/leaf_constraints.hpp"

namespace ferrolinde::core {

namespace {

// A later boundary displaces the kept one only when its gain is larger by more than this. On ties
// the earlier boundary, the one with the lower key, stays.
constexpr double kGainTolerance = 1e-12;

// Coefficients of a line's normal: a row's key is normal_x * x + normal_y * y. For example, (1,
// -1) at x = 3, y = 4 gives -1.
struct Direction {
    double normal_x;
    double normal_y;
};
// Directions 1 and 2 describe the same lines with the sides exchanged.
constexpr std::array<Direction, 3> kDirections{{{1.0, 1.0}, {1.0, -1.0}, {-1.0, 1.0}}};

// Without a schema, or for an index the schema does not cover, the feature is accepted. Otherwise
// only numeric and spatial kinds qualify.
bool usable_pair_feature(const FeatureMatrix& matrix, std::uint64_t feature) {
    const auto& schema = matrix.feature_schema();
    if (!schema || feature >= schema->kinds.size()) return true;
    const FeatureKind& kind = schema->kinds[feature];
    return kind.is(FeatureKind::Tag::Numeric) || kind.is(FeatureKind::Tag::Spatial);
}

// Both the interaction constraints for the node's path and the kinds of both features must allow
// the pair.
bool pair_eligible(const NodeSearch& search, std::uint64_t x_feature, std::uint64_t y_feature) {
    const std::array<std::uint64_t, 2> keys{x_feature, y_feature};
    return interaction_allows(search.config, search.path, keys) && usable_pair_feature(search.matrix, x_feature) &&
           usable_pair_feature(search.matrix, y_feature);
}

// One pass with running sums over a sorted list; the right side by subtraction from the totals.
std::optional<PairScanResult> closed_form_scan(const NodeSearch& search, const std::vector<ValuePair>& pairs,
                                               const std::function<Split(double, double)>& make_split) {
    // Expects pairs already sorted by key. make_split turns the two keys around the winning
    // boundary into the Split to record.
    const std::uint64_t n = pairs.size();
    const std::uint64_t min_leaf = search.config.min_samples_leaf;
    // Fewer than 2 * min_leaf rows cannot fill both sides, so no scan is attempted.
    if (n == 0 || n < 2 * min_leaf) return std::nullopt;
    BinStats totals;
    for (const ValuePair& pair : pairs) totals.add(search.weights[pair.row], search.targets[pair.row]);
    // A parent_loss of exactly 0.0 is treated as unset and replaced by the node's own squared
    // error.
    const double parent = search.parent_loss == 0.0 ? sse(totals) : search.parent_loss;
    std::optional<PairScanResult> kept;
    BinStats left;
    for (std::uint64_t position = 1; position < n; ++position) {
        const ValuePair& previous = pairs[position - 1];
        // The row is added before the tie test, so a run of equal keys is accumulated as a whole
        // before any boundary after it is scored.
        left.add(search.weights[previous.row], search.targets[previous.row]);
        // Rows with equal keys must stay on the same side, so a boundary exists only between
        // distinct keys.
        if (previous.key == pairs[position].key) continue;
        // Example: with n = 10 and min_leaf = 3, only positions 3 to 7 leave at least 3 rows on
        // each side.
        if (position < min_leaf || n - position < min_leaf) continue;
        const BinStats right = totals - left;
        // The gain is the drop in squared error: the parent's error minus the errors of both
        // children.
        const double gain = parent - sse(left) - sse(right);
        if (kept && !(gain > kept->gain + kGainTolerance)) continue;
        // Records the boundary as the neighbouring positions position - 1 and position, and the
        // right-side count n - position. The left side holds position rows.
        kept = PairScanResult{make_split(previous.key, pairs[position].key), gain, position - 1, position,
                              n - position, left, right};
    }
    return kept;
}

// Unlike the circle keys, these keys are not screened for finiteness before sort_value_pairs
// orders them.
std::vector<ValuePair> projections(const NodeSearch& search, std::uint64_t x_feature, std::uint64_t y_feature,
                                   const Direction& direction) {
    std::vector<ValuePair> pairs;
    pairs.reserve(search.rows.size());
    for (const RowIndex row : search.rows) {
        const double x = search.matrix.value(row, x_feature);
        const double y = search.matrix.value(row, y_feature);
        pairs.push_back({direction.normal_y * y + direction.normal_x * x, row});
    }
    sort_value_pairs(pairs);
    return pairs;
}

// direction indexes kDirections. Items built without directions carry 0.
struct PairItem {
    std::uint64_t x_feature;
    std::uint64_t y_feature;
    int direction;
};

// Each unordered feature pair appears once, with the lower index as x. For example, 3 usable
// features give 3 pairs, which become 9 items with directions.
std::vector<PairItem> pair_items(const FeatureMatrix& matrix, bool with_directions) {
    std::vector<PairItem> items;
    if (matrix.cols() < 2) return items;
    const std::vector<std::uint64_t> features = pair_features(matrix);
    if (features.size() < 2) return items;
    for (const std::uint64_t a : features) {
        for (const std::uint64_t c : features) {
            if (c <= a) continue;
            if (!with_directions) {
                items.push_back({a, c, 0});
                continue;
            }
            for (int direction = 0; direction < 3; ++direction) items.push_back({a, c, direction});
        }
    }
    return items;
}

// General scores one item fully; ClosedForm returns a scan result that is materialised only if it
// wins.
template <class General, class ClosedForm>
void run_pair_family(const NodeSearch& search, const std::vector<PairItem>& items, General general,
                     ClosedForm closed_form, std::optional<SplitCandidate>& best) {
    // Items are listed in (x, y, direction) order, and parallel_map keeps that order.
    if (!closed_form_gate(search.config)) {
        // Each item's best is offered in item order. offer_candidate keeps the incumbent on a tie,
        // so the earlier item wins.
        auto results = base::parallel_map<std::optional<SplitCandidate>>(
            items.size(), 1, [&](std::size_t index) { return general(items[index]); });
        for (auto& result : results) offer_candidate(best, std::move(result));
        return;
    }
    // keep_better_pair_result picks the winning scan across all items first.
    // materialize_pair_result then builds one full SplitCandidate, which alone is offered.
    auto results = base::parallel_map<std::optional<PairResult>>(
        items.size(), 1, [&](std::size_t index) { return closed_form(items[index]); });
    std::optional<PairResult> kept;
    for (auto& result : results) keep_better_pair_result(kept, std::move(result));
    if (kept) offer_candidate(best, materialize_pair_result(std::move(*kept)));
}

}  // namespace

// Returns nothing when rows is empty or the weights do not sum to a positive number.
std::optional<Center> weighted_centroid(const FeatureMatrix& matrix, std::uint64_t x_feature,
                                        std::uint64_t y_feature, std::span<const double> weights,
                                        std::span<const RowIndex> rows) {
    // For an empty row list the sum stays -0.0, which fails the positive test below.
    double weight_sum = -0.0;
    for (const RowIndex row : rows) {
        // Every row is checked against the weights before the empty and zero-weight tests.
        FL_ENSURE(row < weights.size(), "row index beyond the weights");
        weight_sum += weights[row];
    }
    // A zero, negative or NaN total weight yields no centre, instead of dividing by it.
    if (rows.empty() || !(weight_sum > 0.0)) return std::nullopt;
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const RowIndex row : rows) {
        sum_x += matrix.value(row, x_feature) * weights[row];
        sum_y += matrix.value(row, y_feature) * weights[row];
    }
    return Center{sum_x / weight_sum, sum_y / weight_sum};
}

// Returns between zero and three centres. Only finite centres are kept, and near-duplicates are
// dropped.
std::vector<Center> gaussian_centers(const FeatureMatrix& matrix, std::uint64_t x_feature,
                                     std::uint64_t y_feature, std::span<const double> targets,
                                     std::span<const double> weights, std::span<const RowIndex> rows,
                                     std::uint64_t min_samples_leaf) {
    std::vector<Center> centers;
    const auto finite = [](const Center& c) { return std::isfinite(c.x) && std::isfinite(c.y); };
    // The overall centroid is always tried first, so when it is valid it leads the list.
    if (auto overall = weighted_centroid(matrix, x_feature, y_feature, weights, rows); overall && finite(*overall)) {
        centers.push_back(*overall);
    }
    double weighted_targets = 0.0;
    double weight_sum = 0.0;
    for (const RowIndex row : rows) {
        weighted_targets += targets[row] * weights[row];
        weight_sum += weights[row];
    }
    // With no positive total weight the mean falls back to 0.
    const double mean = weight_sum > 0.0 ? weighted_targets / weight_sum : 0.0;
    std::vector<RowIndex> high;
    std::vector<RowIndex> low;
    for (const RowIndex row : rows) {
        // A NaN target satisfies neither comparison, so its row joins neither group.
        if (targets[row] >= mean) {
            high.push_back(row);
        } else if (targets[row] < mean) {
            low.push_back(row);
        }
    }
    // The high group is tried before the low group, and a group needs at least min_samples_leaf
    // rows.
    for (const std::vector<RowIndex>* group : {&high, &low}) {
        if (group->size() < min_samples_leaf) continue;
        const auto center = weighted_centroid(matrix, x_feature, y_feature, weights, *group);
        if (!center || !finite(*center)) continue;
        // A centre within 1e-12 of a known one in both coordinates is skipped. This happens, for
        // example, when a group's centroid matches the overall one.
        const bool repeated = std::any_of(centers.begin(), centers.end(), [&](const Center& known) {
            return std::fabs(known.x - center->x) <= 1e-12 && std::fabs(known.y - center->y) <= 1e-12;
        });
        if (!repeated) centers.push_back(*center);
    }
    return centers;
}

// Every boundary is scored in full by evaluate_split. For example, neighbouring keys 2 and 5 give
// the threshold 3.5.
std::optional<SplitCandidate> best_diagonal_split(const NodeSearch& search, std::uint64_t x_feature,
                                                  std::uint64_t y_feature, int direction) {
    if (!pair_eligible(search, x_feature, y_feature)) return std::nullopt;
    const Direction normal = kDirections[direction];
    const std::vector<ValuePair> pairs = projections(search, x_feature, y_feature, normal);
    if (pairs.size() < 2) return std::nullopt;
    std::optional<SplitCandidate> item_best;
    for (std::size_t position = 1; position < pairs.size(); ++position) {
        const double below = pairs[position - 1].key;
        const double above = pairs[position].key;
        if (below == above) continue;
        const Split split = Split::Diagonal2D{x_feature, y_feature, normal.normal_x, normal.normal_y,
                                              (below + above) * 0.5, true};
        offer_candidate(item_best, evaluate_split(search, split));
    }
    return item_best;
}

// The sorted pairs move into the result with the scan, so a winner can later be materialised
// without projecting again.
std::optional<PairResult> best_diagonal_split_l2(const NodeSearch& search, std::uint64_t x_feature,
                                                 std::uint64_t y_feature, int direction) {
    if (!pair_eligible(search, x_feature, y_feature)) return std::nullopt;
    const Direction normal = kDirections[direction];
    std::vector<ValuePair> pairs = projections(search, x_feature, y_feature, normal);
    auto scan = closed_form_scan(search, pairs, [&](double below, double above) -> Split {
        return Split::Diagonal2D{x_feature, y_feature, normal.normal_x, normal.normal_y, (below + above) * 0.5,
                                 true};
    });
    if (!scan) return std::nullopt;
    return PairResult{std::move(*scan), std::move(pairs)};
}

// Each centre gets its own sorted list of Euclidean distances. A row with a non-finite distance
// gets no key for that centre.
std::optional<SplitCandidate> best_gaussian_split(const NodeSearch& search, std::uint64_t x_feature,
                                                  std::uint64_t y_feature) {
    if (!pair_eligible(search, x_feature, y_feature)) return std::nullopt;
    const std::vector<Center> centers = gaussian_centers(search.matrix, x_feature, y_feature, search.targets,
                                                         search.weights, search.rows,
                                                         search.config.min_samples_leaf);
    std::optional<SplitCandidate> pair_best;
    for (const Center& center : centers) {
        std::vector<ValuePair> pairs;
        pairs.reserve(search.rows.size());
        for (const RowIndex row : search.rows) {
            const double dx = search.matrix.value(row, x_feature) - center.x;
            const double dy = search.matrix.value(row, y_feature) - center.y;
            const double distance = std::sqrt(dx * dx + dy * dy);
            if (std::isfinite(distance)) pairs.push_back({distance, row});
        }
        sort_value_pairs(pairs);
        for (std::size_t position = 1; position < pairs.size(); ++position) {
            const double below = pairs[position - 1].key;
            const double above = pairs[position].key;
            if (below == above) continue;
            const Split split = Split::Gaussian2D{x_feature, y_feature, center.x, center.y, (below + above) * 0.5,
                                                  true};
            offer_candidate(pair_best, evaluate_split(search, split));
        }
    }
    return pair_best;
}

// Squared distances sort in the same order as distances, so the scan can skip one square root per
// row.
std::optional<PairResult> best_gaussian_split_l2(const NodeSearch& search, std::uint64_t x_feature,
                                                 std::uint64_t y_feature) {
    if (!pair_eligible(search, x_feature, y_feature)) return std::nullopt;
    const std::vector<Center> centers = gaussian_centers(search.matrix, x_feature, y_feature, search.targets,
                                                         search.weights, search.rows,
                                                         search.config.min_samples_leaf);
    std::optional<PairResult> pair_best;
    for (const Center& center : centers) {
        std::vector<ValuePair> pairs;
        pairs.reserve(search.rows.size());
        for (const RowIndex row : search.rows) {
            const double dx = search.matrix.value(row, x_feature) - center.x;
            const double dy = search.matrix.value(row, y_feature) - center.y;
            const double squared = dy * dy + dx * dx;
            if (std::isfinite(squared)) pairs.push_back({squared, row});
        }
        sort_value_pairs(pairs);
        // The radius lies halfway between the squared distances: one square root per boundary.
        auto scan = closed_form_scan(search, pairs, [&](double below, double above) -> Split {
            // For example, squared keys 4 and 16 give a radius of sqrt(10), about 3.16. In
            // best_gaussian_split the midpoint of the distances 2 and 4 is 3.
            return Split::Gaussian2D{x_feature, y_feature, center.x, center.y,
                                     std::sqrt(std::max((below + above) * 0.5, 0.0)), true};
        });
        // Keeps the better scan across the centres, each paired with the sorted list it came from.
        if (scan) keep_better_pair_result(pair_best, PairResult{std::move(*scan), std::move(pairs)});
    }
    return pair_best;
}

// Builds three items per feature pair, one for each direction in kDirections.
void search_diagonal_splits(const NodeSearch& search, std::optional<SplitCandidate>& best) {
    const std::vector<PairItem> items = pair_items(search.matrix, true);
    run_pair_family(
        search, items,
        [&](const PairItem& item) { return best_diagonal_split(search, item.x_feature, item.y_feature, item.direction); },
        [&](const PairItem& item) {
            return best_diagonal_split_l2(search, item.x_feature, item.y_feature, item.direction);
        },
        best);
}

// An empty node has no centres to try, so it returns before building the item list.
void search_gaussian_splits(const NodeSearch& search, std::optional<SplitCandidate>& best) {
    if (search.rows.empty()) return;
    const std::vector<PairItem> items = pair_items(search.matrix, false);
    run_pair_family(
        search, items,
        [&](const PairItem& item) { return best_gaussian_split(search, item.x_feature, item.y_feature); },
        [&](const PairItem& item) { return best_gaussian_split_l2(search, item.x_feature, item.y_feature); }, best);
}

}  // namespace ferrolinde::core
