#include "core/tree/builder/robust_axis_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "core/tree/builder/leaf_constraints.hpp"
#include "core/tree/builder/robust_scan_node.hpp"
#include "core/tree/builder/robust_sweep_state.hpp"
#include "core/tree/builder/robust_bucket_scan.hpp"

namespace ferrolinde::core {

using namespace robust_detail;

void RobustScanNodeDeleter::operator()(RobustScanNode* node) const noexcept { delete node; }

namespace {

// Exponent of the lowest set bit of a finite non-zero value: the value is a multiple of 2^result.
int lowest_bit_exponent(double value) noexcept {
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(value), &exponent);
    const auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    return exponent - 53 + std::countr_zero(significand);
}

constexpr const char* kSquaredErrorNodes = "squared-error quantile scan needs unit weights and a two-valued gradient";

struct Interval {
    double low = 0.0;
    double high = 0.0;
};

// The general scan's loss of k copies of one term, summed from -0.0; index 0 is never read.
std::shared_ptr<const std::vector<double>> repeated_sums(double term, std::size_t count) {
    auto sums_owner = std::make_shared<std::vector<double>>(count + 1);
    std::vector<double>& sums = *sums_owner;
    double total = -0.0;
    sums[0] = total;
    for (std::size_t k = 1; k <= count; ++k) {
        total += term;
        sums[k] = total;
    }
    return sums_owner;
}

double residual_term(const RobustScanNode& node, double residual) {
    return node.loss == LossKind::L1 ? 1.0 * std::fabs(residual) : 1.0 * pinball_loss(residual, node.alpha);
}

// `handed`: the parent's orders, whose repeated sums serve a node at the same two values.
bool setup_two_valued(RobustScanNode& node, const RobustOrders* handed) {
    const double lower = node.ranked_targets.front();
    const double upper = node.ranked_targets.back();
    std::size_t lower_count = 0;
    for (const double target : node.ranked_targets) {
        const bool is_lower = total_order_key(target) == total_order_key(lower);
        if (!is_lower && total_order_key(target) != total_order_key(upper)) return false;
        lower_count += is_lower ? 1 : 0;
    }
    if (lower_count < node.size && !(lower < upper)) return false;
    node.lower_value = lower;
    node.upper_value = upper;
    node.lower_count = lower_count;
    if (node.squared_error_gain) {
        const double spread = upper - lower;
        node.spread_squared = lower_count < node.size ? spread * spread : 0.0;
        node.inverse_counts.resize(node.size + 1);
        node.inverse_counts[0] = 0.0;
        for (std::size_t count = 1; count <= node.size; ++count) {
            node.inverse_counts[count] = 1.0 / static_cast<double>(count);
        }
        return std::isfinite(node.spread_squared);
    }
    if (lower_count < node.size) {
        const double upper_term = residual_term(node, upper - lower);
        const double lower_term = residual_term(node, lower - upper);
        // A zero term would make the sum's sign of zero depend on the row order.
        if (upper_term == 0.0 || lower_term == 0.0 || !std::isfinite(upper_term) || !std::isfinite(lower_term)) {
            return false;
        }
        if (handed != nullptr && handed->repeated_upper_terms && handed->repeated_lower_terms &&
            total_order_key(handed->lower_value) == total_order_key(lower) &&
            total_order_key(handed->upper_value) == total_order_key(upper) &&
            handed->repeated_upper_terms->size() > node.size && handed->repeated_lower_terms->size() > node.size) {
            node.repeated_upper_terms = handed->repeated_upper_terms;
            node.repeated_lower_terms = handed->repeated_lower_terms;
        } else {
            node.repeated_upper_terms = repeated_sums(upper_term, node.size);
            node.repeated_lower_terms = repeated_sums(lower_term, node.size);
        }
    }
    return true;
}

// Whether every sum of both scans is exact: targets are multiples of 2^e, the Quantile alpha is
// dyadic, and every partial sum stays below 2^53 units of the grid.
bool on_exact_grid(const RobustScanNode& node) {
    int grid = std::numeric_limits<int>::max();
    for (const double target : node.ranked_targets) {
        if (target != 0.0) grid = std::min(grid, lowest_bit_exponent(target));
    }
    if (grid == std::numeric_limits<int>::max()) return true;
    double scale = 1.0;
    if (node.loss == LossKind::Quantile) {
        const double complement = node.alpha - 1.0;
        if (complement + 1.0 != node.alpha || node.alpha == 0.0 || complement == 0.0) return false;
        grid += std::min(lowest_bit_exponent(node.alpha), lowest_bit_exponent(complement));
        scale = std::max({1.0, std::fabs(node.alpha), std::fabs(complement)});
    }
    if (grid < -900 || grid > 900) return false;
    return 2.0 * node.weight_total * node.largest_target * scale < std::ldexp(1.0, 52 + grid);
}


Interval gain_interval(double parent_loss, const SideEstimate& left, const SideEstimate& right) {
    // The general scan computes (parent - left) - right; with exact side losses so does this.
    const double gain = parent_loss - left.loss - right.loss;
    if (left.error == 0.0 && right.error == 0.0) return {gain, gain};
    const double spread = (left.error + right.error) * 1.05 +
                          4.0 * kUnit *
                              (std::fabs(parent_loss) + std::fabs(left.loss) + std::fabs(right.loss) + left.error +
                               right.error) +
                          8.0 * kUnit * std::fabs(gain) + 1e-300;
    return {gain - spread, gain + spread};
}

// The general scan's gain of one cut, computed as `evaluate_split` does (side losses summed in
// row-list order around each side's constant) but without gathering or sorting: a side's
// quantile is already known exactly from the rank tree, and membership comes from the sorted
// position of each row.
class ExactGain {
public:
    // `rank_mask` takes the rank out of each entry of `sorted_ranks`.
    ExactGain(const NodeSearch& search, const RobustScanNode& node, std::span<const std::uint32_t> sorted_ranks,
              std::uint32_t rank_mask)
        : search_(search), node_(node), sorted_position_(node.size) {
        for (std::size_t position = 0; position < sorted_ranks.size(); ++position) {
            sorted_position_[sorted_ranks[position] & rank_mask] = static_cast<std::uint32_t>(position);
        }
    }

    bool goes_left(RowIndex row, std::size_t left_count) const noexcept {
        return sorted_position_[node_.rank_of_row[row]] < left_count;
    }

    double operator()(std::size_t left_count, double left_constant, double right_constant) const {
        // Its gains are exact from the counts, so no comparison ever needs this rescoring.
        FL_ENSURE(!node_.squared_error_gain, "robust axis scan rescored a squared-error two-valued node");
        double left = -0.0;
        double right = -0.0;
        if (node_.loss == LossKind::Huber) {
            double left_targets = 0.0;
            double left_weights = 0.0;
            double right_targets = 0.0;
            double right_weights = 0.0;
            for (const RowIndex row : search_.rows) {
                const double weight = search_.weights[row];
                const double weighted = weight * search_.targets[row];
                if (goes_left(row, left_count)) {
                    left_targets += weighted;
                    left_weights += weight;
                } else {
                    right_targets += weighted;
                    right_weights += weight;
                }
            }
            left_constant = left_weights > 0.0 ? left_targets / (node_.lambda + left_weights) : 0.0;
            right_constant = right_weights > 0.0 ? right_targets / (node_.lambda + right_weights) : 0.0;
            for (const RowIndex row : search_.rows) {
                const double target = search_.targets[row];
                if (goes_left(row, left_count)) {
                    left += search_.weights[row] * huber_loss(target - left_constant, node_.delta);
                } else {
                    right += search_.weights[row] * huber_loss(target - right_constant, node_.delta);
                }
            }
        } else {
            const bool l1 = node_.loss == LossKind::L1;
            for (const RowIndex row : search_.rows) {
                const double target = search_.targets[row];
                const bool left_side = goes_left(row, left_count);
                const double residual = target - (left_side ? left_constant : right_constant);
                const double term =
                    search_.weights[row] * (l1 ? std::fabs(residual) : pinball_loss(residual, node_.alpha));
                (left_side ? left : right) += term;
            }
        }
        // A side without rows has loss 0.0, not the -0.0 the sums start from.
        if (left_count == 0) left = 0.0;
        if (left_count == node_.size) right = 0.0;
        return search_.parent_loss - left - right;
    }

private:
    const NodeSearch& search_;
    const RobustScanNode& node_;
    std::vector<std::uint32_t> sorted_position_;
};

Split axis_split(std::size_t feature, double threshold) {
    return Split::Axis{static_cast<std::uint64_t>(feature), threshold, true};
}

// A cut that passed the minimum leaf size, with its estimated gain and side constants.
struct ScoredCut {
    std::size_t cut = 0;
    Interval gain;
    double left_constant = 0.0;
    double right_constant = 0.0;
};

enum class Displaces { Yes, No, Unknown };

// The general scan's comparison `challenger > kept + 1e-12`, when the intervals decide it.
Displaces displaces(const Interval& challenger, const Interval& kept) noexcept {
    if (challenger.low > kept.high + kGainTolerance) return Displaces::Yes;
    if (challenger.high <= kept.low + kGainTolerance) return Displaces::No;
    return Displaces::Unknown;
}

bool is_exact(const Interval& gain) noexcept { return gain.low == gain.high; }

// Beyond this many possible kept cuts the run stops and scores the cuts it could not compare.
constexpr std::size_t kMaxPossibleKept = 64;

// Index of the entry the general scan keeps among `entries` (each with an interval `gain`), in
// order. The keep rule is run on the intervals with the set of entries that may be kept at each
// step: an undecided comparison keeps both possibilities. Most undecided comparisons are settled
// by a later entry that clearly beats both; only when more than one entry may be kept at the end
// are the entries involved scored exactly (`score_exactly(index)` makes that entry's interval
// its exact gain) and the rule run again. The set always holds the entry the exact rule keeps, so
// a single survivor is that entry.
template <class Entries, class Score>
std::size_t keep_rule_winner(Entries& entries, Score&& score_exactly) {
    std::vector<std::size_t> possible;
    std::vector<std::size_t> next;
    std::vector<std::uint8_t> undecided(entries.size());
    for (int round = 0;; ++round) {
        std::fill(undecided.begin(), undecided.end(), 0);
        possible.clear();
        bool overflow = false;
        for (std::size_t index = 0; index < entries.size() && !overflow; ++index) {
            if (possible.empty()) {
                possible.push_back(index);
                continue;
            }
            next.clear();
            bool challenger_added = false;
            for (const std::size_t kept : possible) {
                const Displaces outcome = displaces(entries[index].gain, entries[kept].gain);
                if (outcome != Displaces::Yes) next.push_back(kept);
                if (outcome != Displaces::No) challenger_added = true;
                if (outcome == Displaces::Unknown) undecided[kept] = undecided[index] = 1;
            }
            if (challenger_added) next.push_back(index);
            possible.swap(next);
            overflow = possible.size() > kMaxPossibleKept;
        }
        if (!overflow && possible.size() == 1) return possible.front();
        // First the survivors alone (usually the entries tied at the top), then everything that
        // was left undecided.
        bool scored_any = false;
        if (round == 0 && !overflow) {
            for (const std::size_t index : possible) {
                if (!is_exact(entries[index].gain)) {
                    score_exactly(index);
                    scored_any = true;
                }
            }
        }
        if (!scored_any) {
            for (std::size_t index = 0; index < entries.size(); ++index) {
                if (undecided[index] && !is_exact(entries[index].gain)) {
                    score_exactly(index);
                    scored_any = true;
                }
            }
        }
        // With every compared pair exact no comparison is undecided, so this is unreachable.
        FL_ENSURE(scored_any, "robust axis scan failed to settle its keep rule");
    }
}

// The node's ranks grouped by bin code (ascending codes, ascending ranks within a code).
std::vector<std::uint32_t> ranks_by_code(std::span<const std::uint16_t> ranked_codes, std::size_t bins) {
    std::vector<std::size_t> next(bins + 1, 0);
    for (const std::uint16_t code : ranked_codes) ++next[code + 1];
    for (std::size_t bin = 1; bin <= bins; ++bin) next[bin] += next[bin - 1];
    std::vector<std::uint32_t> order(ranked_codes.size());
    for (std::size_t rank = 0; rank < ranked_codes.size(); ++rank) {
        order[next[ranked_codes[rank]]++] = static_cast<std::uint32_t>(rank);
    }
    return order;
}

// The cut's order, grouped from its codes the first time it is needed.
std::span<const std::uint32_t> cut_order(const RobustScanNode& node, RobustCut& cut) {
    if (!cut.order.empty()) return cut.order;
    if (!cut.ranked_codes.empty()) {
        cut.owned = ranks_by_code(cut.ranked_codes, cut.bins);
    } else if (!cut.row_codes.empty()) {
        std::vector<std::uint16_t> ranked(node.size);
        for (std::size_t rank = 0; rank < node.size; ++rank) ranked[rank] = cut.row_codes[node.row_of_rank[rank]];
        cut.owned = ranks_by_code(ranked, cut.bins);
    }
    cut.order = cut.owned;
    return cut.order;
}

// The general scan's gain of a feature's kept cut.
double exact_gain(const NodeSearch& search, const RobustScanNode& node, RobustCut& cut) {
    return ExactGain(search, node, cut_order(node, cut), cut.rank_mask)(cut.left_count, cut.left_constant,
                                                                  cut.right_constant);
}

// The admissible cuts among ascending left counts: a new partition (the same partition as the
// cut before has the same gain, which can never displace) with enough rows on both sides.
std::vector<std::size_t> admissible_cuts(std::span<const std::size_t> left_counts, std::size_t size,
                                         std::uint64_t min_leaf) {
    // The counts never decrease, so the cuts with enough rows on both sides are one run of them,
    // found by two searches; within it a count equal to the one before repeats its partition.
    const auto first = std::lower_bound(left_counts.begin(), left_counts.end(), min_leaf);
    const auto last = size < min_leaf ? first : std::upper_bound(first, left_counts.end(), size - min_leaf);
    std::vector<std::size_t> admissible;
    admissible.reserve(static_cast<std::size_t>(last - first));
    for (auto count = first; count != last; ++count) {
        if (count == first || *count != *(count - 1)) {
            admissible.push_back(static_cast<std::size_t>(count - left_counts.begin()));
        }
    }
    return admissible;
}

// The cut the keep rule keeps among the scored ones (in cut order). `cut` is the kept cut's index
// into `left_counts` (the caller replaces it by its left count and sets the threshold); its gain
// is an interval unless deciding the rule needed it exactly. `order` gives the ranks in the
// feature's order for exact scoring, computed only when needed.
std::optional<RobustCut> kept_cut(const NodeSearch& search, const RobustScanNode& node, std::size_t feature,
                                  std::vector<ScoredCut>& scored, std::span<const std::size_t> left_counts,
                                  RobustCut shell) {
    if (scored.empty()) return std::nullopt;
    std::optional<ExactGain> exact;
    const auto score_exactly = [&](std::size_t at) {
        ScoredCut& entry = scored[at];
        if (!exact) exact.emplace(search, node, cut_order(node, shell), shell.rank_mask);
        const double gain = (*exact)(left_counts[entry.cut], entry.left_constant, entry.right_constant);
        entry.gain = Interval{gain, gain};
    };
    const ScoredCut& winner = scored[keep_rule_winner(scored, score_exactly)];
    shell.feature = feature;
    shell.left_count = winner.cut;
    shell.gain_low = winner.gain.low;
    shell.gain_high = winner.gain.high;
    shell.left_constant = winner.left_constant;
    shell.right_constant = winner.right_constant;
    return shell;
}

// Cuts per block of the pruned sweep: one is scored ahead of the rest, which are scored only when
// the block might hold a gain near the best.
constexpr std::size_t kBlockCuts = 32;

// Raises the node's gain floor to `low` (a lower bound of some cut's gain).
void raise_floor(const RobustScanNode& node, double low) noexcept {
    double floor = node.gain_floor.load(std::memory_order_relaxed);
    while (low > floor && !node.gain_floor.compare_exchange_weak(floor, low, std::memory_order_relaxed)) {
    }
}

std::optional<RobustCut> sweep_cuts(const NodeSearch& search, const RobustScanNode& node, std::size_t feature,
                                    std::span<const std::uint32_t> order, std::uint32_t rank_mask,
                                    std::span<const std::size_t> left_counts, bool ranks_ascend) {
    const std::vector<std::size_t> admissible =
        admissible_cuts(left_counts, node.size, search.config.min_samples_leaf);
    if (admissible.empty()) return std::nullopt;
    SweepState state(node, ranks_ascend);
    const auto move_to = [&](std::size_t left_count) {
        while (state.count() < left_count) {
            const std::size_t rank = order[state.count()] & rank_mask;
            state.insert(rank, node.ranked_targets[rank]);
        }
        while (state.count() > left_count) {
            const std::size_t rank = order[state.count() - 1] & rank_mask;
            state.remove(rank, node.ranked_targets[rank]);
        }
    };
    struct Sides {
        SideEstimate left;
        SideEstimate right;
    };
    const auto score = [&](std::size_t index) {
        move_to(left_counts[index]);
        return Sides{state.side(false), state.side(true)};
    };
    std::vector<ScoredCut> scored;
    scored.reserve(admissible.size());
    const auto keep = [&](std::size_t index, const Sides& sides) {
        scored.push_back({index, gain_interval(search.parent_loss, sides.left, sides.right), sides.left.constant,
                          sides.right.constant});
    };
    // Under L1 and Quantile a side's loss (around its own best constant, a sum of non-negative
    // terms) can only grow when rows join it. So for every cut between two scored ones the left
    // loss is at least that of the first and the right loss at least that of the second, which
    // bounds the gain of the whole block from above. A block whose bound stays below the best
    // lower bound seen by a margin larger than the keep rule's tolerance times the number of cuts
    // cannot change which cut the keep rule keeps (nor which feature), so it is not scored.
    // Revisiting a block moves its rows out and back in, which only pays where scoring a cut costs
    // more than moving its rows: a few rows per cut, as in the exact scan.
    const bool prunable = node.loss != LossKind::Huber && admissible.size() >= 4 * kBlockCuts &&
                          node.size <= 4 * admissible.size();
    if (!prunable) {
        for (const std::size_t index : admissible) keep(index, score(index));
    } else {
        const double parent = search.parent_loss;
        // How far the general scan's gain of any cut can lie from its exact value: each side's
        // loss is at most the node's and is summed over at most all rows.
        const double rounding = 4.0 * (static_cast<double>(node.size) + 16.0) * kUnit * std::fabs(parent);
        const double margin = 4.0 * (static_cast<double>(left_counts.size()) +
                                     static_cast<double>(search.matrix.cols()) + 4.0) *
                                  kGainTolerance +
                              rounding;
        std::size_t first = 0;
        Sides first_sides = score(admissible[0]);
        keep(admissible[0], first_sides);
        raise_floor(node, scored.back().gain.low);
        while (first + 1 < admissible.size()) {
            const std::size_t last = std::min(first + kBlockCuts, admissible.size() - 1);
            const Sides last_sides = score(admissible[last]);
            const ScoredCut last_cut{admissible[last], gain_interval(parent, last_sides.left, last_sides.right),
                                     last_sides.left.constant, last_sides.right.constant};
            raise_floor(node, last_cut.gain.low);
            const double bound = parent - (first_sides.left.loss - first_sides.left.error) -
                                 (last_sides.right.loss - last_sides.right.error) + rounding;
            if (last > first + 1 && !(bound < node.gain_floor.load(std::memory_order_relaxed) - margin)) {
                for (std::size_t at = first + 1; at < last; ++at) {
                    keep(admissible[at], score(admissible[at]));
                    raise_floor(node, scored.back().gain.low);
                }
            }
            scored.push_back(last_cut);
            first = last;
            first_sides = last_sides;
        }
    }
    RobustCut shell;
    shell.order = order;
    shell.rank_mask = rank_mask;
    return kept_cut(search, node, feature, scored, left_counts, std::move(shell));
}

// The histogram scan of a two-valued node:
// a side's loss is a function of its row count and how many of its rows hold the lower value, so
// one count per bin replaces every per-row step.
// `lower` counts, per code, the lower target value's rows (the ranks below lower_count).
std::optional<RobustCut> two_valued_histogram_cut(const NodeSearch& search, const RobustScanNode& node,
                                                  std::size_t feature, std::span<const std::uint16_t> row_codes,
                                                  std::size_t bins, std::span<const std::size_t> left_counts,
                                                  std::span<const std::size_t> lower) {
    const std::vector<std::size_t> admissible =
        admissible_cuts(left_counts, node.size, search.config.min_samples_leaf);
    if (admissible.empty()) return std::nullopt;
    std::vector<ScoredCut> scored;
    scored.reserve(admissible.size());
    std::size_t left_lower = 0;
    std::size_t next_bin = 0;
    for (const std::size_t index : admissible) {
        for (; next_bin <= index; ++next_bin) left_lower += lower[next_bin];
        const std::size_t left_count = left_counts[index];
        const SideEstimate left = two_valued_estimate(node, left_lower, left_count);
        const SideEstimate right = two_valued_estimate(node, node.lower_count - left_lower, node.size - left_count);
        scored.push_back({index, gain_interval(search.parent_loss, left, right), left.constant, right.constant});
    }
    RobustCut shell;
    shell.row_codes = row_codes;
    shell.bins = bins;
    return kept_cut(search, node, feature, scored, left_counts, std::move(shell));
}

// The exact scan of a two-valued node: a side's loss depends only on its row count and its rows
// at the lower value, and every gain is exact, so one pass over the feature's order (ranks with
// value-change bits) keeps a cut just as the keep rule does. The cut's `left_count` is its count.
std::optional<RobustCut> two_valued_order_cut(const NodeSearch& search, const RobustScanNode& node,
                                              std::size_t feature, std::span<const std::uint32_t> order) {
    const std::uint64_t min_leaf = search.config.min_samples_leaf;
    const TwoValuedLosses loss(node);
    // The first admissible cut is kept; a later one wins with more than the tolerance more gain
    // (the side losses are exact, so this is the point gain_interval would give).
    bool any = false;
    std::size_t kept_count = 0;
    double kept_gain = 0.0;
    // What a later cut must exceed. Replacements are rare after the first cuts, so a branch the
    // predictor gets right keeps the comparison off the loop's dependency chain.
    double bar = 0.0;
    std::size_t left_lower = 0;
    for (std::size_t position = 1; position < order.size(); ++position) {
        left_lower += (order[position - 1] & ~kValueChangeBit) < node.lower_count ? 1 : 0;
        if ((order[position] & kValueChangeBit) == 0 || position < min_leaf || node.size - position < min_leaf) {
            continue;
        }
        const double gain = search.parent_loss - loss(left_lower, position) -
                            loss(node.lower_count - left_lower, node.size - position);
        if (!any || gain > bar) [[unlikely]] {
            any = true;
            kept_count = position;
            kept_gain = gain;
            bar = gain + kGainTolerance;
        }
    }
    if (!any) return std::nullopt;
    raise_floor(node, kept_gain);
    RobustCut cut;
    cut.feature = feature;
    cut.left_count = kept_count;
    cut.gain_low = kept_gain;
    cut.gain_high = kept_gain;
    return cut;
}

// The feature's entry of one of the parent's handed-down lists (`lists` names which), when it
// has `size` entries; null otherwise.
template <class List>
const List* handed_down(const NodeSearch& search, std::vector<List> RobustOrders::*lists, std::size_t feature,
                        std::size_t size) {
    if (search.orders == nullptr) return nullptr;
    const std::vector<List>& handed = search.orders->*lists;
    return feature < handed.size() && handed[feature].size() == size ? &handed[feature] : nullptr;
}

// Rows counted by code, [code] for a row whose `upper` flag is 0 and [bins + code] for the others;
// empty when a row's code lies outside the bins.
std::vector<std::uint32_t> count_codes(std::span<const RowIndex> rows, std::span<const std::uint8_t> upper,
                                       std::span<const std::uint16_t> codes, std::size_t bins) {
    std::vector<std::uint32_t> table(2 * bins, 0);
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const std::size_t code = codes[rows[position]];
        if (code >= bins) return {};
        ++table[code + upper[position] * bins];
    }
    return table;
}

// Per position of `rows`, 1 for a row whose target is not `lower` (by total order).
std::vector<std::uint8_t> upper_flags(std::span<const RowIndex> rows, std::span<const double> targets, double lower) {
    const std::int64_t lower_key = total_order_key(lower);
    std::vector<std::uint8_t> upper(rows.size());
    for (std::size_t position = 0; position < rows.size(); ++position) {
        upper[position] = total_order_key(targets[rows[position]]) != lower_key ? 1 : 0;
    }
    return upper;
}

// A two-valued node's rows of one feature counted by code (as RobustOrders::feature_counts, the
// lower value being this node's): the counts the parent handed down, else counted here. Null when
// a node row's code lies outside the bins.
const std::vector<std::uint32_t>* two_valued_counts(const NodeSearch& search, const RobustScanNode& node,
                                                    std::size_t feature, std::span<const std::uint16_t> codes,
                                                    std::size_t bins) {
    std::vector<std::uint32_t>& table = node.feature_counts[feature];
    if (const auto* handed = handed_down(search, &RobustOrders::feature_counts, feature, 2 * bins)) {
        table = *handed;
        // A node at one value may hold only its parent's upper value: its rows are all at its own
        // lower value, which is what its children's counts are taken against.
        if (node.lower_count == node.size) {
            for (std::size_t code = 0; code < bins; ++code) {
                table[code] += table[bins + code];
                table[bins + code] = 0;
            }
        }
    } else if (node.upper_at_position.size() == node.size) {
        table = count_codes(search.rows, node.upper_at_position, codes, bins);
    } else {
        table = count_codes(search.rows, upper_flags(search.rows, search.targets, node.lower_value), codes, bins);
    }
    if (table.empty()) return nullptr;
    node.feature_row_codes[feature] = codes;
    return &table;
}

std::optional<RobustCut> bucketed_cut(const NodeSearch& search, const RobustScanNode& node, std::size_t feature,
                                      std::span<const std::uint16_t> ranked_codes, std::size_t bins,
                                      std::span<const std::size_t> left_counts) {
    const std::vector<std::size_t> admissible =
        admissible_cuts(left_counts, node.size, search.config.min_samples_leaf);
    if (admissible.empty()) return std::nullopt;
    BucketedScan scan(node, ranked_codes, bins, left_counts);
    std::vector<ScoredCut> scored;
    scored.reserve(admissible.size());
    for (const std::size_t index : admissible) {
        scan.advance_to(index);
        const SideEstimate left = scan.side(false);
        const SideEstimate right = scan.side(true);
        scored.push_back({index, gain_interval(search.parent_loss, left, right), left.constant, right.constant});
    }
    RobustCut shell;
    shell.ranked_codes = ranked_codes;
    shell.bins = bins;
    return kept_cut(search, node, feature, scored, left_counts, std::move(shell));
}

// Sorts (target key, row-list position) pairs: the quantile walk's stable order. Targets of at
// most two values (a Quantile tree on its gradient) are ordered by one stable pass instead of a sort: the
// same order, as ties keep their row-list order either way.
void order_by_target(std::vector<std::pair<std::int64_t, std::uint32_t>>& keyed) {
    if (keyed.empty()) return;
    const std::int64_t first_key = keyed.front().first;
    std::int64_t other_key = first_key;
    bool two_keys = true;
    for (const auto& [key, position] : keyed) {
        if (key == first_key) continue;
        if (other_key == first_key) other_key = key;
        if (key != other_key) {
            two_keys = false;
            break;
        }
    }
    if (two_keys) {
        const std::int64_t lower_key = std::min(first_key, other_key);
        std::vector<std::pair<std::int64_t, std::uint32_t>> ordered;
        ordered.reserve(keyed.size());
        for (const auto& entry : keyed) {
            if (entry.first == lower_key) ordered.push_back(entry);
        }
        for (const auto& entry : keyed) {
            if (entry.first != lower_key) ordered.push_back(entry);
        }
        keyed.swap(ordered);
    } else {
        // Each pair holds its own position, so the pairs are distinct. A root of a million rows
        // no longer sorts on one worker while the others wait.
        base::parallel_sort_distinct(keyed);
    }
}

}  // namespace

bool robust_scan_applies(const BoosterConfig& config, const SplitCaches& caches) noexcept {
    if (caches.general_scans_only) return false;
    const LossConfig& loss = config.loss;
    const auto* quantile = loss.get_if<LossConfig::Quantile>();
    // A negative alpha would give -0.0 terms, whose sums depend on the row order.
    const bool robust_loss = loss.is<LossConfig::L1>() || loss.is<LossConfig::Huber>() ||
                             (quantile != nullptr && quantile->alpha >= 0.0 && quantile->alpha <= 1.0);
    const bool graph_penalty = config.graph_split_regularization && config.graph_split_regularization->lambda != 0.0;
    return robust_loss && config.monotonic_constraints.empty() && !graph_penalty && !fuzzy_in_force(config);
}

bool quantile_gradient_scan_serves(const BoosterConfig& config, std::span<const double> weights,
                                   const SplitCaches& caches, std::size_t rows) noexcept {
    if (!config.loss.is<LossConfig::Quantile>() || !robust_scan_applies(config, caches)) return false;
    if (config.graph_split_regularization || config.fuzzy || rows >= kValueChangeBit || weights.size() < rows ||
        config.leaf_predictor != LeafPredictorKind::Constant || config.splitters.empty()) {
        return false;
    }
    const bool exact_only = std::all_of(config.splitters.begin(), config.splitters.end(),
                                        [](const SplitterKind& kind) { return kind.is(SplitterKind::Tag::Axis); });
    const bool unit_weights =
        std::all_of(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(rows),
                    [](double weight) { return weight == 1.0; });
    // A presorted order holds the rows with a finite value; a shorter one means a row the missing
    // rule routes, which only the general scans handle.
    const bool finite = std::all_of(caches.presorted_orders.begin(), caches.presorted_orders.end(),
                                    [rows](const auto& order) { return !order || order->size() == rows; });
    return exact_only && unit_weights && finite;
}

RobustScanNodePtr prepare_robust_scan(const NodeSearch& search) {
    const std::size_t size = search.rows.size();
    if (size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    RobustScanNodePtr node(new RobustScanNode);
    const LossConfig& loss = search.config.loss;
    if (loss.is<LossConfig::L1>()) {
        node->loss = LossKind::L1;
        node->level = 0.5;
    } else if (const auto* quantile = loss.get_if<LossConfig::Quantile>()) {
        node->loss = LossKind::Quantile;
        node->alpha = quantile->alpha;
        node->level = quantile->alpha;
        node->squared_error_gain = search.quantile_leaves != nullptr;
    } else if (const auto* robust = loss.get_if<LossConfig::Huber>()) {
        node->loss = LossKind::Huber;
        node->delta = robust->delta;
        const double lambda = search.config.constant_lambda_l2;
        node->lambda = lambda > 0.0 ? lambda : 0.0;
        if (!std::isfinite(node->delta) || !(node->delta > 0.0) || !std::isfinite(node->lambda)) return nullptr;
    } else {
        return nullptr;
    }
    node->size = size;
    node->training_rows = search.targets.size();

    // A parent's rank order, filtered to this node's rows, is this node's: the row list keeps the
    // parent's order, so ties stay broken by row-list position.
    const bool inherited = search.orders != nullptr && search.orders->ranked_rows.size() == size;
    bool unit_weights = true;
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(inherited ? 0 : size);
    for (std::size_t position = 0; position < size; ++position) {
        const RowIndex row = search.rows[position];
        const double weight = search.weights[row];
        const double target = search.targets[row];
        // Integer weights keep every weight sum, and so every quantile walk, exact.
        if (!(weight >= 0.0) || weight > kExactWeightLimit || weight != std::floor(weight) ||
            !std::isfinite(target)) {
            FL_ENSURE(!node->squared_error_gain, kSquaredErrorNodes);
            return nullptr;
        }
        unit_weights = unit_weights && weight == 1.0;
        node->weight_total += weight;
        if (!inherited) keyed[position] = {total_order_key(target), static_cast<std::uint32_t>(position)};
    }
    if (node->weight_total > kExactWeightLimit) return nullptr;
    node->feature_ranks.resize(search.matrix.cols());
    node->feature_codes.resize(search.matrix.cols());
    node->feature_counts.resize(search.matrix.cols());
    node->feature_row_codes.resize(search.matrix.cols());
    std::vector<RowIndex> ranked_rows;
    if (!inherited) {
        order_by_target(keyed);
        ranked_rows.resize(size);
        for (std::size_t rank = 0; rank < size; ++rank) ranked_rows[rank] = search.rows[keyed[rank].second];
    }
    const std::span<const RowIndex> order = inherited ? std::span<const RowIndex>(search.orders->ranked_rows)
                                                      : std::span<const RowIndex>(ranked_rows);
    node->rank_of_row.reset(new std::uint32_t[node->training_rows]);
    node->row_of_rank.resize(size);
    node->ranked_targets.resize(size);
    node->ranked_weights.resize(size);
    node->unit_weights = unit_weights;
    for (std::size_t rank = 0; rank < size; ++rank) {
        const RowIndex row = order[rank];
        const double weight = search.weights[row];
        const double target = search.targets[row];
        node->rank_of_row[row] = static_cast<std::uint32_t>(rank);
        node->row_of_rank[rank] = static_cast<std::uint32_t>(row);
        node->ranked_targets[rank] = target;
        node->ranked_weights[rank] = weight;
    }
    const bool two_valued = node->loss != LossKind::Huber && unit_weights && setup_two_valued(*node, search.orders);
    // No other scan here scores by the squared error: the booster routes only fits whose every
    // node is two-valued with unit weights (quantile_gradient_scan_serves).
    FL_ENSURE(two_valued || !node->squared_error_gain, kSquaredErrorNodes);
    if (two_valued) {
        // Its scans need neither the sums nor the magnitudes below.
        node->mode = NodeMode::TwoValued;
        if (search.orders == nullptr || search.orders->feature_counts.empty()) {
            node->upper_at_position = upper_flags(search.rows, search.targets, node->lower_value);
        }
        return node;
    }
    for (std::size_t rank = 0; rank < size; ++rank) {
        const double weight = node->ranked_weights[rank];
        const double target = node->ranked_targets[rank];
        const double weighted = weight * target;
        node->target_total += weighted;
        node->square_total += weighted * target;
        node->absolute_total += std::fabs(weight * target);
        node->square_magnitude += std::fabs(weight * target * target);
        node->largest_target = std::max(node->largest_target, std::fabs(target));
    }
    // The magnitudes only scale error bounds: a margin covers their own rounding.
    node->absolute_total *= 1.0 + 1e-6;
    node->square_magnitude *= 1.0 + 1e-6;

    node->mode = node->loss != LossKind::Huber && on_exact_grid(*node) ? NodeMode::Exact : NodeMode::Bounded;
    return node;
}

std::optional<double> robust_node_loss(const NodeSearch& search, const RobustScanNode& node) {
    if (node.loss == LossKind::Huber) return std::nullopt;
    if (node.mode == NodeMode::TwoValued) {
        // The general sum adds +0.0 for each row at the node's quantile and one repeated term for
        // each other row, in row order from -0.0: the repeated sum, or +0.0 without other rows.
        // Its quantile is the one the scan's sides take.
        return two_valued_estimate(node, node.lower_count, node.size).loss;
    }
    // weighted_quantile: rows of positive weight in sorted order, the first whose running weight
    // reaches clamp(level) times the total; 0 without such rows. The weights are integers, so the
    // running sums and the total are exact in any order.
    double constant = 0.0;
    if (node.weight_total > 0.0) {
        const double target = std::min(std::max(node.level, 0.0), 1.0) * node.weight_total;
        double running = 0.0;
        std::size_t rank = 0;
        for (; rank < node.size; ++rank) {
            const double weight = node.ranked_weights[rank];
            if (!(weight > 0.0)) continue;
            running += weight;
            if (running >= target) break;
        }
        FL_ENSURE(rank < node.size, "robust node quantile walk ran past the node");
        constant = node.ranked_targets[rank];
    }
    return loss_around(search.config.loss, search.sample(), constant);
}

RobustScanResult robust_exact_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                             std::size_t feature, std::span<const std::uint8_t> mask) {
    // Ranks carry a value-change bit, so they must stay below it.
    if (node.size >= kValueChangeBit) {
        FL_ENSURE(!node.squared_error_gain, "squared-error quantile scan met a node beyond its rank range");
        return std::nullopt;
    }
    std::span<const std::uint32_t> order;
    if (const auto* handed = handed_down(search, &RobustOrders::feature_ranks, feature, node.size)) {
        order = *handed;
    } else {
        std::vector<std::uint32_t>& built = node.feature_ranks[feature];
        built.clear();
        built.reserve(node.size);
        const std::vector<RowIndex>& presorted = *search.caches.presorted_orders[feature];
        const std::vector<std::uint64_t>* changes =
            feature < search.caches.presorted_changes.size() &&
                    search.caches.presorted_changes[feature].size() == (presorted.size() + 63) / 64
                ? &search.caches.presorted_changes[feature]
                : nullptr;
        // Two node rows' values differ when some position of the full order between them (the
        // later included) starts a new value. An unordered comparison counts as a change, as in
        // the general scan.
        bool changed = false;
        double previous = 0.0;
        for (std::size_t position = 0; position < presorted.size(); ++position) {
            const RowIndex row = presorted[position];
            if (changes != nullptr) {
                changed = changed || (((*changes)[position >> 6] >> (position & 63)) & 1) != 0;
                if (!mask[row]) continue;
            } else {
                if (!mask[row]) continue;
                const double value = search.matrix.value(row, feature);
                changed = !(previous == value);
                previous = value;
            }
            built.push_back(node.rank_of_row[row] | (changed && !built.empty() ? kValueChangeBit : 0u));
            changed = false;
        }
        // A node row without a finite value would be routed by the missing rule: general scan.
        if (built.size() != node.size) {
            FL_ENSURE(!node.squared_error_gain, "squared-error quantile scan met a row without a finite value");
            built.clear();
            return std::nullopt;
        }
        order = built;
    }
    std::optional<RobustCut> cut;
    if (node.mode == NodeMode::TwoValued) {
        cut = two_valued_order_cut(search, node, feature, order);
    } else {
        std::vector<std::size_t> left_counts;
        left_counts.reserve(order.size());
        for (std::size_t position = 1; position < order.size(); ++position) {
            if ((order[position] & kValueChangeBit) != 0) left_counts.push_back(position);
        }
        cut = sweep_cuts(search, node, feature, order, ~kValueChangeBit, left_counts, false);
        if (cut) cut->left_count = left_counts[cut->left_count];
    }
    if (!cut) return std::optional<RobustCut>{};
    const auto value_at = [&](std::size_t position) {
        return search.matrix.value(node.row_of_rank[order[position] & ~kValueChangeBit], feature);
    };
    cut->threshold = (value_at(cut->left_count - 1) + value_at(cut->left_count)) * 0.5;
    cut->order = order;
    cut->rank_mask = ~kValueChangeBit;
    return cut;
}

RobustScanResult robust_threshold_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                                 std::size_t feature, std::span<const double> thresholds,
                                                 std::span<const std::uint16_t> codes) {
    // The booster routes only exact-scan fits here (quantile_gradient_scan_serves).
    FL_ENSURE(!node.squared_error_gain, "squared-error quantile scan serves the exact scan only");
    if (!std::is_sorted(thresholds.begin(), thresholds.end()) || node.size >= kValueChangeBit) return std::nullopt;
    std::vector<std::uint32_t> sorted_ranks;
    std::vector<std::size_t> left_counts(thresholds.size());
    if (!codes.empty()) {
        const std::size_t bins = thresholds.size() + 1;
        std::optional<RobustCut> cut;
        if (node.mode == NodeMode::TwoValued) {
            // A side's loss depends only on its row count and its rows at the lower value, so the
            // rows counted by code are all the scan needs.
            const std::vector<std::uint32_t>* table = two_valued_counts(search, node, feature, codes, bins);
            if (table == nullptr) return std::nullopt;
            std::vector<std::size_t> lower(bins);
            std::size_t running = 0;
            for (std::size_t bin = 0; bin < bins; ++bin) {
                const std::size_t at_lower = (*table)[bin];
                lower[bin] = at_lower;
                running += at_lower + (*table)[bins + bin];
                if (bin < left_counts.size()) left_counts[bin] = running;
            }
            FL_ENSURE(running == node.size, "robust axis scan code counts disagree with the node");
            cut = two_valued_histogram_cut(search, node, feature, codes, bins, left_counts, lower);
        } else {
            // The codes in rank order: handed down by the parent (a filter in sequence), or
            // gathered here and kept for this node's children.
            std::span<const std::uint16_t> ranked_codes;
            if (const auto* handed = handed_down(search, &RobustOrders::feature_codes, feature, node.size)) {
                ranked_codes = *handed;
            } else {
                std::vector<std::uint16_t>& gathered = node.feature_codes[feature];
                gathered.resize(node.size);
                for (std::size_t rank = 0; rank < node.size; ++rank) gathered[rank] = codes[node.row_of_rank[rank]];
                ranked_codes = gathered;
            }
            // Prepared edges: a row goes left of edge b exactly when its code is at most b, so
            // the running counts of the codes are the left counts.
            std::vector<std::size_t> starts(bins + 1, 0);
            for (const std::uint16_t code : ranked_codes) {
                if (code >= bins) {
                    node.feature_codes[feature].clear();
                    return std::nullopt;
                }
                ++starts[code + 1];
            }
            for (std::size_t bin = 1; bin < starts.size(); ++bin) starts[bin] += starts[bin - 1];
            for (std::size_t index = 0; index < left_counts.size(); ++index) left_counts[index] = starts[index + 1];
            if (node.size >= search.caches.bucketed_scan_rows) {
                // One pass in rank order instead of rows inserted one by one (BucketedScan).
                cut = bucketed_cut(search, node, feature, ranked_codes, bins, left_counts);
            } else {
                // A counting sort in rank order: each code's ranks ascend.
                sorted_ranks.resize(node.size);
                for (std::size_t rank = 0; rank < node.size; ++rank) {
                    sorted_ranks[starts[ranked_codes[rank]]++] = static_cast<std::uint32_t>(rank);
                }
                cut = sweep_cuts(search, node, feature, sorted_ranks, ~std::uint32_t{0}, left_counts, true);
                if (cut) {
                    cut->owned = std::move(sorted_ranks);
                    cut->order = cut->owned;
                }
            }
        }
        if (!cut) return std::optional<RobustCut>{};
        const std::size_t index = cut->left_count;
        cut->threshold = thresholds[index];
        cut->left_count = left_counts[index];
        cut->row_codes = codes;
        cut->last_left_code = index;
        return cut;
    } else {
        std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
        keyed.reserve(node.size);
        for (std::size_t rank = 0; rank < node.size; ++rank) {
            const double value = search.matrix.value(node.row_of_rank[rank], feature);
            if (!std::isfinite(value)) return std::nullopt;
            keyed.emplace_back(total_order_key(value), static_cast<std::uint32_t>(rank));
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<double> sorted_values(node.size);
        sorted_ranks.resize(node.size);
        for (std::size_t position = 0; position < node.size; ++position) {
            sorted_ranks[position] = keyed[position].second;
            sorted_values[position] = search.matrix.value(node.row_of_rank[keyed[position].second], feature);
        }
        // Left counts of ascending thresholds over ascending values (a running upper bound).
        std::size_t position = 0;
        for (std::size_t index = 0; index < thresholds.size(); ++index) {
            while (position < sorted_values.size() && sorted_values[position] <= thresholds[index]) ++position;
            left_counts[index] = position;
        }
    }
    std::optional<RobustCut> cut = sweep_cuts(search, node, feature, sorted_ranks, ~std::uint32_t{0}, left_counts, false);
    if (!cut) return std::optional<RobustCut>{};
    cut->threshold = thresholds[cut->left_count];
    cut->left_count = left_counts[cut->left_count];
    cut->owned = std::move(sorted_ranks);
    cut->order = cut->owned;
    return cut;
}

namespace {

// A two-valued node's children's code counts: the smaller child's rows are counted, the larger
// child's counts are the node's minus those.
void hand_down_code_counts(const NodeSearch& search, const RobustScanNode& node, const SplitCandidate& best,
                           const std::array<std::unique_ptr<RobustOrders>, 2>& orders) {
    if (node.mode != NodeMode::TwoValued) return;
    std::vector<std::size_t> counted;
    for (std::size_t feature = 0; feature < node.feature_counts.size(); ++feature) {
        if (!node.feature_counts[feature].empty()) counted.push_back(feature);
    }
    if (counted.empty()) return;
    for (const auto& child : orders) {
        if (child) child->feature_counts.resize(node.feature_counts.size());
    }
    const std::size_t smaller = best.left_rows.size() <= best.right_rows.size() ? 0 : 1;
    const std::vector<RowIndex>& rows = smaller == 0 ? best.left_rows : best.right_rows;
    // Relative to this node's lower value, as the children read them.
    const std::vector<std::uint8_t> upper = upper_flags(rows, search.targets, node.lower_value);
    base::parallel_for(counted.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            const std::size_t feature = counted[index];
            const std::vector<std::uint32_t>& parent = node.feature_counts[feature];
            std::vector<std::uint32_t> table =
                count_codes(rows, upper, node.feature_row_codes[feature], parent.size() / 2);
            // The node's own rows passed the same bound.
            FL_ENSURE(table.size() == parent.size(), "robust axis scan child codes outside the node's bins");
            if (orders[1 - smaller]) {
                std::vector<std::uint32_t> other(parent.size());
                for (std::size_t at = 0; at < parent.size(); ++at) other[at] = parent[at] - table[at];
                orders[1 - smaller]->feature_counts[feature] = std::move(other);
            }
            if (orders[smaller]) orders[smaller]->feature_counts[feature] = std::move(table);
        }
    });
}

}  // namespace

void hand_down_robust_orders(const NodeSearch& search, const RobustScanNode& node, SplitCandidate& best,
                             bool left_may_split, bool right_may_split) {
    if (!left_may_split && !right_may_split) return;
    // Only a hard split sends every node row to exactly one side.
    if (best.left_weights || best.right_weights || best.left_rows.size() + best.right_rows.size() != node.size ||
        node.size >= kValueChangeBit) {
        return;
    }
    // Per rank of this node: the child's rank, with kValueChangeBit standing for the right side.
    constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint32_t kRight = kValueChangeBit;
    std::vector<std::uint32_t> child_rank(node.size, kUnset);
    for (const RowIndex row : best.left_rows) child_rank[node.rank_of_row[row]] = 0;
    for (const RowIndex row : best.right_rows) child_rank[node.rank_of_row[row]] = kRight;
    std::array<std::unique_ptr<RobustOrders>, 2> orders;
    const std::array<bool, 2> wanted = {left_may_split, right_may_split};
    for (std::size_t child = 0; child < 2; ++child) {
        if (!wanted[child]) continue;
        orders[child] = std::make_unique<RobustOrders>();
        orders[child]->ranked_rows.reserve(child == 0 ? best.left_rows.size() : best.right_rows.size());
        if (node.mode == NodeMode::TwoValued) {
            orders[child]->lower_value = node.lower_value;
            orders[child]->upper_value = node.upper_value;
            orders[child]->repeated_upper_terms = node.repeated_upper_terms;
            orders[child]->repeated_lower_terms = node.repeated_lower_terms;
        }
    }
    // A child's ranks are its rows' positions in the node's rank order restricted to the child.
    std::array<std::uint32_t, 2> counts = {0, 0};
    for (std::size_t rank = 0; rank < node.size; ++rank) {
        if (child_rank[rank] == kUnset) return;
        const std::size_t child = child_rank[rank] == kRight ? 1 : 0;
        child_rank[rank] |= counts[child]++;
        if (orders[child]) orders[child]->ranked_rows.push_back(node.row_of_rank[rank]);
    }
    const std::size_t cols = node.feature_ranks.size();
    std::vector<const std::vector<std::uint32_t>*> lists(cols, nullptr);
    bool any = false;
    for (std::size_t feature = 0; feature < cols; ++feature) {
        if (node.feature_ranks[feature].size() == node.size) {
            lists[feature] = &node.feature_ranks[feature];
        } else {
            lists[feature] = handed_down(search, &RobustOrders::feature_ranks, feature, node.size);
        }
        any = any || lists[feature] != nullptr;
    }
    std::vector<const std::vector<std::uint16_t>*> code_lists(cols, nullptr);
    for (std::size_t feature = 0; feature < cols; ++feature) {
        if (node.feature_codes[feature].size() == node.size) {
            code_lists[feature] = &node.feature_codes[feature];
        } else {
            code_lists[feature] = handed_down(search, &RobustOrders::feature_codes, feature, node.size);
        }
    }
    if (std::any_of(code_lists.begin(), code_lists.end(), [](const auto* list) { return list != nullptr; })) {
        for (auto& child : orders) {
            if (child) child->feature_codes.resize(cols);
        }
        // Rank order restricted to a side is the child's rank order: one pass in sequence.
        base::parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t feature = begin; feature < end; ++feature) {
                if (code_lists[feature] == nullptr) continue;
                // Every entry is written to both outputs and only its own side's advances: no
                // branch on a side that is as good as random. Each output has one spare slot for
                // the last write, and a child that takes no orders writes into scratch.
                std::array<std::vector<std::uint16_t>, 2> scratch;
                std::array<std::uint16_t*, 2> out = {nullptr, nullptr};
                for (std::size_t child = 0; child < 2; ++child) {
                    std::vector<std::uint16_t>& list =
                        orders[child] ? orders[child]->feature_codes[feature] : scratch[child];
                    list.resize(counts[child] + 1);
                    out[child] = list.data();
                }
                const std::vector<std::uint16_t>& codes = *code_lists[feature];
                for (std::size_t rank = 0; rank < node.size; ++rank) {
                    const std::size_t right = child_rank[rank] >> 31;
                    *out[0] = codes[rank];
                    *out[1] = codes[rank];
                    out[0] += 1 - right;
                    out[1] += right;
                }
                for (std::size_t child = 0; child < 2; ++child) {
                    if (orders[child]) orders[child]->feature_codes[feature].pop_back();
                }
            }
        });
    }
    hand_down_code_counts(search, node, best, orders);
    if (any) {
        for (auto& child : orders) {
            if (child) child->feature_ranks.resize(cols);
        }
        // A stable split of each list; an entry's value differs from the previous one of its own
        // side when some entry in between (itself included) changed value.
        base::parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t feature = begin; feature < end; ++feature) {
                if (lists[feature] == nullptr) continue;
                // Written without a branch on the side, as the codes above.
                std::array<std::vector<std::uint32_t>, 2> scratch;
                std::array<std::uint32_t*, 2> out = {nullptr, nullptr};
                for (std::size_t child = 0; child < 2; ++child) {
                    std::vector<std::uint32_t>& list =
                        orders[child] ? orders[child]->feature_ranks[feature] : scratch[child];
                    list.resize(counts[child] + 1);
                    out[child] = list.data();
                }
                // Per side, kValueChangeBit when some entry since the side's last one changed
                // value; kept in registers and cleared by masks, not through an indexed array.
                std::uint32_t pending_left = 0;
                std::uint32_t pending_right = 0;
                std::uint32_t* out_left = out[0];
                std::uint32_t* out_right = out[1];
                for (const std::uint32_t entry : *lists[feature]) {
                    const std::uint32_t changed = entry & kValueChangeBit;
                    pending_left |= changed;
                    pending_right |= changed;
                    const std::uint32_t target = child_rank[entry & ~kValueChangeBit];
                    const std::uint32_t right = target >> 31;
                    const std::uint32_t rank = target & ~kRight;
                    *out_left = rank | pending_left;
                    *out_right = rank | pending_right;
                    out_left += 1 - right;
                    out_right += right;
                    // The side just written starts afresh: all ones keeps, zero clears.
                    pending_left &= 0u - right;
                    pending_right &= right - 1u;
                }
                for (std::size_t child = 0; child < 2; ++child) {
                    if (orders[child]) orders[child]->feature_ranks[feature].pop_back();
                }
            }
        });
    }
    best.left_orders = std::move(orders[0]);
    best.right_orders = std::move(orders[1]);
}

void offer_robust_outcomes(const NodeSearch& search, const RobustScanNode& node,
                           std::vector<RobustFeatureOutcome>& outcomes, std::optional<SplitCandidate>& best) {
    // The incumbent first, then every feature's result in feature order: the sequence the general
    // scans offer to the node best, one comparison at a time.
    struct Entry {
        Interval gain;
        RobustFeatureOutcome* outcome = nullptr;  // null: the incumbent
    };
    std::vector<Entry> entries;
    entries.reserve(outcomes.size() + 1);
    if (best) entries.push_back({{best->gain, best->gain}, nullptr});
    for (RobustFeatureOutcome& outcome : outcomes) {
        if (outcome.general) {
            entries.push_back({{outcome.general->gain, outcome.general->gain}, &outcome});
        } else if (outcome.robust) {
            entries.push_back({{outcome.robust->gain_low, outcome.robust->gain_high}, &outcome});
        }
    }
    if (entries.empty()) return;
    const auto score_exactly = [&](std::size_t at) {
        RobustCut& cut = *entries[at].outcome->robust;
        cut.gain_low = cut.gain_high = exact_gain(search, node, cut);
        entries[at].gain = {cut.gain_low, cut.gain_low};
    };
    const Entry& winner = entries[keep_rule_winner(entries, score_exactly)];
    if (winner.outcome == nullptr) return;
    if (winner.outcome->general) {
        best = std::move(winner.outcome->general);
        return;
    }
    RobustCut& cut = *winner.outcome->robust;
    if (cut.gain_low != cut.gain_high) cut.gain_low = cut.gain_high = exact_gain(search, node, cut);
    SplitCandidate candidate(axis_split(cut.feature, cut.threshold), cut.gain_low);
    candidate.left_rows.reserve(cut.left_count);
    candidate.right_rows.reserve(node.size - cut.left_count);
    if (!cut.row_codes.empty()) {
        // The threshold's own rule on the codes: no order needed.
        for (const RowIndex row : search.rows) {
            (cut.row_codes[row] <= cut.last_left_code ? candidate.left_rows : candidate.right_rows).push_back(row);
        }
    } else {
        const ExactGain partition(search, node, cut_order(node, cut), cut.rank_mask);
        for (const RowIndex row : search.rows) {
            (partition.goes_left(row, cut.left_count) ? candidate.left_rows : candidate.right_rows).push_back(row);
        }
    }
    FL_ENSURE(candidate.left_rows.size() == cut.left_count, "robust axis scan partition disagrees with its cut");
    best = std::move(candidate);
}

}  // namespace ferrolinde::core
