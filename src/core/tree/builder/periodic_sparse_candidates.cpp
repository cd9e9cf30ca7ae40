/*
 * Searches three split families for one node: intervals on cyclic features, sparse-set columns
 * containing one id, and dense numeric features read as integer ids. Each family has a general
 * path that scores every candidate through evaluate_split. Each also has an _l2 path, used when
 * statistics_gate holds, that scores candidates from summed BinStats and routes rows only for the
 * winner. The two search_* entry points run one search per column through parallel_map, then offer
 * the results to `best` in ascending column order. The order candidates reach offer_candidate
 * therefore does not depend on threading. Interval searches try every pair of boundaries over a
 * capped number of phase groups, and when groups were merged they refine the winner over the exact
 * phases.
 */
#include "core/tree/builder/periodic_sparse_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/parallel.hpp"
#include "core/profile.hpp"
#include "core/tree/builder/leaf_constraints.hpp"
#include "core/tree/builder/periodic_phases.hpp"

namespace ferrolinde::core {

namespace {

constexpr double kPhaseTolerance = 1e-12;
constexpr double kGainTolerance = 1e-12;

using FeatureResult = std::optional<std::pair<std::size_t, SplitCandidate>>;

// Statistics paths: squared error without fuzzy routing or graph penalty.
bool statistics_gate(const BoosterConfig& config) noexcept {
    // The statistics paths score from BinStats sums, which model squared error with each row on
    // exactly one side and no per-row penalty.
    return is_squared_error_loss(config.loss) && !fuzzy_in_force(config) && !config.graph_split_regularization;
}

bool inside_interval(double phase, double start, double end) noexcept {
    // Both ends are inclusive. When start > end the interval wraps through zero; for example,
    // start 22 and end 2 with period 24 include phase 23 and exclude phase 12.
    return start <= end ? (start <= phase && phase <= end) : (phase >= start || phase <= end);
}

Split periodic_split(std::size_t feature, double period, double start, double end) {
    return Split::PeriodicInterval{static_cast<std::uint64_t>(feature), period, start, end, true};
}

FeatureResult tagged(std::size_t feature, std::optional<SplitCandidate> candidate) {
    if (!candidate) return std::nullopt;
    return std::make_pair(feature, std::move(*candidate));
}

template <class Search>
void offer_in_feature_order(std::size_t count, Search search, std::optional<SplitCandidate>& best) {
    auto results = base::parallel_map<FeatureResult>(count, 1, search);
    // parallel_map returns results in index order, which is ascending feature key.
    for (auto& result : results) {
        if (result) offer_candidate(best, std::move(result->second));
    }
}

bool sparse_column_eligible(const NodeSearch& search, std::size_t column) {
    // Uses the same key layout as split_feature_keys, so interaction groups see sparse columns
    // after the dense ones.
    const std::uint64_t key = search.matrix.cols() + column;
    if (!interaction_allows(search.config, search.path, key)) return false;
    const auto& schema = search.matrix.feature_schema();
    // Without a schema, every column passing the interaction check is eligible.
    if (!schema) return true;
    return key < schema->kinds.size() && schema->kinds[key].is(FeatureKind::Tag::SparseSet);
}

bool dense_id_eligible(const NodeSearch& search, std::size_t feature) {
    if (!interaction_allows(search.config, search.path, feature)) return false;
    const auto& schema = search.matrix.feature_schema();
    if (!schema) return true;
    // With a schema, a dense feature is searched as ids only when the matrix has no sparse-set
    // columns and the feature is numeric.
    if (search.matrix.sparse_set_count() != 0) return false;
    return feature < schema->kinds.size() && schema->kinds[feature].is(FeatureKind::Tag::Numeric);
}

// Per-id statistics of (id, position) pairs, summed in row-list order per id.
struct IdStats {
    std::uint64_t id;
    BinStats stats;
};

std::vector<IdStats> id_statistics(const NodeSearch& search, std::vector<std::pair<std::uint64_t, std::size_t>> hits) {
    // Sorting by id, then by position, keeps each id's hits together and sums them in row-list
    // order, so the floating-point totals come out the same on every run.
    std::sort(hits.begin(), hits.end());
    std::vector<IdStats> per_id;
    for (const auto& [id, position] : hits) {
        if (per_id.empty() || per_id.back().id != id) per_id.push_back({id, BinStats{}});
        const RowIndex row = search.rows[position];
        per_id.back().stats.add(search.weights[row], search.targets[row]);
    }
    return per_id;
}

template <class MakeSplit, class GoesLeft>
std::optional<SplitCandidate> best_id_from_statistics(const NodeSearch& search, const std::vector<IdStats>& per_id,
                                                      const BinStats& totals, MakeSplit make_split,
                                                      GoesLeft goes_left) {
    std::optional<SplitCandidate> kept;
    std::uint64_t kept_id = 0;
    for (const IdStats& entry : per_id) {
        auto candidate = candidate_from_l2_stats(search.config, entry.stats, totals, make_split(entry.id));
        if (!candidate) continue;
        // Because per_id is ascending by id, a later id replaces the kept one only by more than
        // 1e-12, so near ties keep the smaller id.
        if (!kept || candidate->gain > kept->gain + kGainTolerance) {
            kept = std::move(candidate);
            kept_id = entry.id;
        }
    }
    if (!kept) return std::nullopt;
    // Only the winning id routes the node's rows, through the caller's predicate.
    for (const RowIndex row : search.rows) {
        (goes_left(row, kept_id) ? kept->left_rows : kept->right_rows).push_back(row);
    }
    return kept;
}

}  // namespace

std::optional<double> periodic_feature_period(const NodeSearch& search, std::size_t feature,
                                              double splitter_period) {
    if (!interaction_allows(search.config, search.path, feature)) return std::nullopt;
    const auto& schema = search.matrix.feature_schema();
    if (schema) {
        // With a schema, only features tagged Periodic qualify, using the schema's period;
        // splitter_period is ignored.
        if (feature >= schema->kinds.size() || !schema->kinds[feature].is(FeatureKind::Tag::Periodic)) {
            return std::nullopt;
        }
        return static_cast<double>(schema->kinds[feature].period);
    }
    // Without a schema, a feature qualifies only when every value lies in [0, period] and the
    // values reach both the lowest and highest quarter. For example, with period 24, values from 8
    // to 20 fail because 8 > 6.
    const double period = splitter_period;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (const RowIndex row : search.rows) {
        const double value = search.matrix.value(row, feature);
        // The negated test also rejects NaN values.
        if (!(value >= 0.0 && value <= period)) return std::nullopt;
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // An empty node is rejected; it would otherwise leave lowest and highest at their infinite
    // starting values.
    if (search.rows.empty() || !(lowest <= 0.25 * period) || !(highest >= 0.75 * period)) return std::nullopt;
    return period;
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_periodic_interval_split(
    const NodeSearch& search, std::size_t feature, double splitter_period) {
    const std::optional<double> period = periodic_feature_period(search, feature, splitter_period);
    if (!period) return std::nullopt;
    std::vector<double> phases;
    phases.reserve(search.rows.size());
    for (const RowIndex row : search.rows) phases.push_back(periodic_phase(search.matrix.value(row, feature), *period));
    std::sort(phases.begin(), phases.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    const auto exact = exact_phase_groups(phases);
    // With a single distinct phase, no interval can separate any rows.
    if (exact.size() < 2) return std::nullopt;
    const bool merged = exact.size() > kMaxPhaseGroupsGeneral;
    const auto groups = merge_phase_groups(exact, kMaxPhaseGroupsGeneral);
    const PhaseBoundaries boundaries = phase_boundaries(phases, groups, *period, merged);
    std::optional<SplitCandidate> feature_best;
    const auto offer = [&](double start, double end) {
        offer_candidate(feature_best, evaluate_split(search, periodic_split(feature, *period, start, end)));
    };
    // Tries all (2m)² pairs of starts and ends, and each call to evaluate_split re-routes every
    // node row.
    for (std::size_t start = 0; start < boundaries.starts.size(); ++start) {
        for (std::size_t end = 0; end < boundaries.ends.size(); ++end) {
            // The same index is the same boundary, except that a merged group's first and last
            // phases bound the interval of that group alone.
            if (start == end && (!merged || start >= boundaries.groups)) continue;
            offer(boundaries.starts[start], boundaries.ends[end]);
        }
    }
    if (merged && feature_best) {
        const PhaseBoundaries fine = phase_boundaries(phases, exact, *period, false);
        refine_periodic_interval(
            fine, *period, kMaxPhaseGroupsGeneral,
            [&](double start, double end) {
                // Refinement candidates that are the same boundary are dropped.
                if (std::fabs(start - end) >= kPhaseTolerance) offer(start, end);
            },
            [&] {
                // evaluate_split may have wrapped the interval in Fuzzy splits, so they are
                // unwrapped to read the kept start and end.
                const Split* split = &feature_best->split;
                while (const auto* fuzzy = split->get_if<Split::Fuzzy>()) split = fuzzy->base.get();
                const auto& interval = *split->get_if<Split::PeriodicInterval>();
                return std::make_pair(interval.start, interval.end);
            });
    }
    return tagged(feature, std::move(feature_best));
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_periodic_interval_split_l2(
    const NodeSearch& search, std::size_t feature, double splitter_period) {
    const std::optional<double> period = periodic_feature_period(search, feature, splitter_period);
    if (!period) return std::nullopt;
    const double p = *period;
    struct PhaseRow {
        double phase;
        RowIndex row;
    };
    std::vector<PhaseRow> pairs;
    pairs.reserve(search.rows.size());
    for (const RowIndex row : search.rows) pairs.push_back({periodic_phase(search.matrix.value(row, feature), p), row});
    // Ties in phase are broken by row index, so each position maps to a fixed row.
    std::sort(pairs.begin(), pairs.end(), [](const PhaseRow& a, const PhaseRow& b) {
        const auto key_a = total_order_key(a.phase);
        const auto key_b = total_order_key(b.phase);
        return key_a != key_b ? key_a < key_b : a.row < b.row;
    });
    std::vector<double> phases(pairs.size());
    for (std::size_t position = 0; position < pairs.size(); ++position) phases[position] = pairs[position].phase;
    const auto exact = exact_phase_groups(phases);
    if (exact.size() < 2) return std::nullopt;
    // This path never re-routes rows per interval, which allows the larger group cap.
    const bool merged = exact.size() > kMaxPhaseGroupsStatistics;
    const auto groups = merge_phase_groups(exact, kMaxPhaseGroupsStatistics);
    const std::size_t m = groups.size();

    std::vector<BinStats> group_stats(m);
    std::vector<double> group_phase(m);
    BinStats totals;
    for (std::size_t group = 0; group < m; ++group) {
        // The first phase of each group, in ascending order, for the binary searches below.
        group_phase[group] = phases[groups[group].first];
        for (std::size_t position = groups[group].first; position < groups[group].second; ++position) {
            const RowIndex row = pairs[position].row;
            group_stats[group].add(search.weights[row], search.targets[row]);
        }
    }
    for (const BinStats& stats : group_stats) totals += stats;
    // A parent_loss of zero is replaced by the sse of the node totals.
    const double parent = search.parent_loss == 0.0 ? sse(totals) : search.parent_loss;
    const PhaseBoundaries boundaries = phase_boundaries(phases, groups, p, merged);
    const std::uint64_t min_leaf = search.config.min_samples_leaf;

    struct Kept {
        double start;
        double end;
        double gain;
        double length;
        BinStats left;
    };
    std::optional<Kept> kept;
    const auto consider = [&](double start, double end, const BinStats& left) {
        // The minimum applies to counts, not weight, on both sides.
        if (left.count < min_leaf || totals.count - left.count < min_leaf) return;
        const double gain = parent - sse(left) - sse(totals - left);
        const double length =
            periodic_interval_length(Split::PeriodicInterval{feature, p, start, end, true});
        // Gains within 1e-12 of each other prefer the shorter interval.
        const bool better = !kept || gain > kept->gain + kGainTolerance ||
                            (std::fabs(gain - kept->gain) <= kGainTolerance && length < kept->length - kGainTolerance);
        if (better) kept = Kept{start, end, gain, length, left};
    };
    // Running sums around the circle from the first group of each start: every interval with
    // that start is a prefix of this walk, so each costs one lookup.
    std::vector<BinStats> running(m + 1);
    for (std::size_t start = 0; start < boundaries.starts.size(); ++start) {
        const double start_phase = periodic_phase(boundaries.starts[start], p);
        // first is the first group whose first phase is at or after the start. It may equal m, and
        // the modulo below wraps that to group 0.
        const std::size_t first =
            std::lower_bound(group_phase.begin(), group_phase.end(), start_phase) - group_phase.begin();
        running[0] = BinStats{};
        for (std::size_t step = 0; step < m; ++step) {
            running[step + 1] = running[step] + group_stats[(first + step) % m];
        }
        for (std::size_t end = 0; end < boundaries.ends.size(); ++end) {
            // Skips pairs whose start and end are the same boundary value.
            if (std::fabs(boundaries.starts[start] - boundaries.ends[end]) < kPhaseTolerance) continue;
            const double end_phase = periodic_phase(boundaries.ends[end], p);
            const auto last_plus_one = static_cast<std::size_t>(
                std::upper_bound(group_phase.begin(), group_phase.end(), end_phase) - group_phase.begin());
            std::size_t length = 0;
            // A non-wrapping interval covers groups first to last_plus_one-1. A wrapping one runs
            // to the end of the circle, then from 0 up to last_plus_one-1, capped at m. For
            // example, m 5, first 3 and last_plus_one 2 give 4 groups: 3, 4, 0 and 1.
            if (start_phase <= end_phase) {
                length = last_plus_one > first ? last_plus_one - first : 0;
            } else {
                length = std::min(m, (m - first) + last_plus_one);
            }
            // running[length] is the sum of exactly those groups in walk order.
            consider(boundaries.starts[start], boundaries.ends[end], running[length]);
        }
    }
    if (!kept) return std::nullopt;

    if (merged) {
        // Interval sums over the distinct phases from prefix sums, for the refinement.
        const std::size_t n = exact.size();
        std::vector<double> exact_phase(n);
        // Prefix sums over the exact groups, so any interval's sum is a difference of two entries.
        std::vector<BinStats> prefix(n + 1);
        for (std::size_t group = 0; group < n; ++group) {
            exact_phase[group] = phases[exact[group].first];
            BinStats stats;
            for (std::size_t position = exact[group].first; position < exact[group].second; ++position) {
                const RowIndex row = pairs[position].row;
                stats.add(search.weights[row], search.targets[row]);
            }
            prefix[group + 1] = prefix[group] + stats;
        }
        const PhaseBoundaries fine = phase_boundaries(phases, exact, p, false);
        refine_periodic_interval(
            fine, p, kMaxPhaseGroupsGeneral,
            [&](double start, double end) {
                if (std::fabs(start - end) < kPhaseTolerance) return;
                const double start_phase = periodic_phase(start, p);
                const double end_phase = periodic_phase(end, p);
                const std::size_t first =
                    std::lower_bound(exact_phase.begin(), exact_phase.end(), start_phase) - exact_phase.begin();
                const std::size_t last_plus_one =
                    std::upper_bound(exact_phase.begin(), exact_phase.end(), end_phase) - exact_phase.begin();
                BinStats left;
                if (start_phase <= end_phase) {
                    if (last_plus_one > first) left = prefix[last_plus_one] - prefix[first];
                } else if (last_plus_one >= first) {
                    left = prefix[n];
                } else {
                    // A wrapping interval sums the tail from first to the end, plus the head up to
                    // last_plus_one.
                    left = (prefix[n] - prefix[first]) + prefix[last_plus_one];
                }
                consider(start, end, left);
            },
            [&] { return std::make_pair(kept->start, kept->end); });
    }

    // Rows are routed by the same inclusive test the interval uses. The summaries come from the
    // kept stats rather than being recomputed.
    const double start_phase = periodic_phase(kept->start, p);
    const double end_phase = periodic_phase(kept->end, p);
    SplitCandidate chosen(periodic_split(feature, p, kept->start, kept->end), kept->gain);
    chosen.left_rows.reserve(kept->left.count);
    chosen.right_rows.reserve(totals.count - kept->left.count);
    for (const RowIndex row : search.rows) {
        const double phase = periodic_phase(search.matrix.value(row, feature), p);
        (inside_interval(phase, start_phase, end_phase) ? chosen.left_rows : chosen.right_rows).push_back(row);
    }
    chosen.left_summary = kept->left;
    chosen.right_summary = totals - kept->left;
    return std::make_pair(feature, std::move(chosen));
}

std::optional<std::uint64_t> dense_value_id(double value) noexcept {
    // Negative, NaN and infinite values have no id.
    if (!std::isfinite(value) || value < 0.0) return std::nullopt;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // The guard avoids converting an out-of-range double to uint64. The round-trip check then
    // rejects fractional values; for example, 3.5 becomes 3, and 3.0 differs from 3.5.
    const std::uint64_t id = value >= kTwoTo64 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(value);
    if (static_cast<double>(id) != value) return std::nullopt;
    return id;
}

std::optional<SplitCandidate> candidate_from_l2_stats(const BoosterConfig& config, const BinStats& left,
                                                      const BinStats& totals, Split split) {
    BinStats right = totals - left;
    // The right count is set directly from the two counts.
    right.count = totals.count - left.count;
    if (left.count < config.min_samples_leaf || right.count < config.min_samples_leaf) return std::nullopt;
    // The gain uses sse of the totals, not search.parent_loss.
    SplitCandidate candidate(std::move(split), sse(totals) - sse(left) - sse(right));
    candidate.left_summary = left;
    candidate.right_summary = right;
    // Only capacity is reserved here; the caller fills the row lists for the winner.
    candidate.left_rows.reserve(left.count);
    candidate.right_rows.reserve(right.count);
    return candidate;
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_sparse_list_split(const NodeSearch& search,
                                                                              std::size_t column) {
    if (!sparse_column_eligible(search, column)) return std::nullopt;
    const SparseSetColumn& ids_by_row = search.matrix.sparse_sets()[column];
    std::vector<std::uint64_t> ids;
    // Collects every id present in the node's rows; each distinct id then becomes one single-id
    // candidate.
    for (const RowIndex row : search.rows) {
        const auto row_ids = ids_by_row.row(row);
        ids.insert(ids.end(), row_ids.begin(), row_ids.end());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::optional<SplitCandidate> column_best;
    for (const std::uint64_t id : ids) {
        offer_candidate(column_best, evaluate_split(search, Split::SparseListContainsAny{column, {id}, false}));
    }
    return tagged(column, std::move(column_best));
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_sparse_list_split_l2(const NodeSearch& search,
                                                                                 std::size_t column,
                                                                                 const BinStats& totals) {
    if (!sparse_column_eligible(search, column)) return std::nullopt;
    const SparseSetColumn& ids_by_row = search.matrix.sparse_sets()[column];
    std::vector<std::pair<std::uint64_t, std::size_t>> hits;
    for (std::size_t position = 0; position < search.rows.size(); ++position) {
        // Each hit records the row's position in search.rows, which id_statistics maps back to its
        // training row.
        for (const std::uint64_t id : ids_by_row.row(search.rows[position])) hits.emplace_back(id, position);
    }
    const std::vector<IdStats> per_id = id_statistics(search, std::move(hits));
    auto chosen = best_id_from_statistics(
        search, per_id, totals,
        [&](std::uint64_t id) -> Split { return Split::SparseListContainsAny{column, {id}, false}; },
        [&](RowIndex row, std::uint64_t id) {
            // A row goes left when its id list contains the chosen id.
            const std::uint64_t query[1] = {id};
            return ids_by_row.contains_any(row, query);
        });
    return tagged(column, std::move(chosen));
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_dense_id_split(const NodeSearch& search,
                                                                          std::size_t feature) {
    if (!dense_id_eligible(search, feature)) return std::nullopt;
    std::vector<std::uint64_t> ids;
    for (const RowIndex row : search.rows) {
        // Values without an id, such as fractional, negative or NaN values, produce no candidate.
        if (auto id = dense_value_id(search.matrix.value(row, feature))) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::optional<SplitCandidate> feature_best;
    for (const std::uint64_t id : ids) {
        offer_candidate(feature_best, evaluate_split(search, Split::SparseSetContainsAny{feature, {id}, false}));
    }
    return tagged(feature, std::move(feature_best));
}

std::optional<std::pair<std::size_t, SplitCandidate>> best_dense_id_split_l2(const NodeSearch& search,
                                                                             std::size_t feature,
                                                                             const BinStats& totals) {
    if (!dense_id_eligible(search, feature)) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::size_t>> hits;
    for (std::size_t position = 0; position < search.rows.size(); ++position) {
        if (auto id = dense_value_id(search.matrix.value(search.rows[position], feature))) {
            hits.emplace_back(*id, position);
        }
    }
    const std::vector<IdStats> per_id = id_statistics(search, std::move(hits));
    auto chosen = best_id_from_statistics(
        search, per_id, totals,
        [&](std::uint64_t id) -> Split { return Split::SparseSetContainsAny{feature, {id}, false}; },
        [&](RowIndex row, std::uint64_t id) { return dense_value_id(search.matrix.value(row, feature)) == id; });
    return tagged(feature, std::move(chosen));
}

void search_periodic_splits(const NodeSearch& search, double period, std::optional<SplitCandidate>& best) {
    // A non-finite or non-positive period skips the whole family; the negated test also rejects
    // NaN.
    if (!(std::isfinite(period) && period > 0.0)) return;
    const bool statistics = statistics_gate(search.config);
    offer_in_feature_order(
        search.matrix.cols(),
        [&](std::size_t feature) {
            return statistics ? best_periodic_interval_split_l2(search, feature, period)
                              : best_periodic_interval_split(search, feature, period);
        },
        best);
}

void search_sparse_set_splits(const NodeSearch& search, std::optional<SplitCandidate>& best) {
    const bool statistics = statistics_gate(search.config);
    BinStats totals;
    // The node totals are computed once and shared by every column's search.
    if (statistics) totals = sample_stats(search.sample());
    offer_in_feature_order(
        search.matrix.sparse_set_count(),
        [&](std::size_t column) {
            return statistics ? best_sparse_list_split_l2(search, column, totals)
                              : best_sparse_list_split(search, column);
        },
        best);
    // Dense id features are offered after every sparse-set column.
    offer_in_feature_order(
        search.matrix.cols(),
        [&](std::size_t feature) {
            return statistics ? best_dense_id_split_l2(search, feature, totals) : best_dense_id_split(search, feature);
        },
        best);
}

}  // namespace ferrolinde::core
