#include "core/tree/builder/robust_axis_scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "core/tree/builder/leaf_constraints.hpp"
#include "core/tree/builder/robust_scan_node.hpp"
#include "core/tree/builder/robust_sweep_state.hpp"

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

struct Interval {
    double low = 0.0;
    double high = 0.0;
};

// The general scan's loss of k copies of one term, summed from -0.0; index 0 is never read.
std::vector<double> repeated_sums(double term, std::size_t count) {
    std::vector<double> sums(count + 1);
    double total = -0.0;
    sums[0] = total;
    for (std::size_t k = 1; k <= count; ++k) {
        total += term;
        sums[k] = total;
    }
    return sums;
}

double residual_term(const RobustScanNode& node, double residual) {
    return node.loss == LossKind::L1 ? 1.0 * std::fabs(residual) : 1.0 * pinball_loss(residual, node.alpha);
}

bool setup_two_valued(RobustScanNode& node) {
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
    if (lower_count < node.size) {
        const double upper_term = residual_term(node, upper - lower);
        const double lower_term = residual_term(node, lower - upper);
        // A zero term would make the sum's sign of zero depend on the row order.
        if (upper_term == 0.0 || lower_term == 0.0 || !std::isfinite(upper_term) || !std::isfinite(lower_term)) {
            return false;
        }
        node.repeated_upper_terms = repeated_sums(upper_term, node.size);
        node.repeated_lower_terms = repeated_sums(lower_term, node.size);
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
    ExactGain(const NodeSearch& search, const RobustScanNode& node, std::span<const RowIndex> sorted_rows)
        : search_(search), node_(node), sorted_position_(node.size) {
        for (std::size_t position = 0; position < sorted_rows.size(); ++position) {
            sorted_position_[node.rank_of_row[sorted_rows[position]]] = static_cast<std::uint32_t>(position);
        }
    }

    bool goes_left(RowIndex row, std::size_t left_count) const noexcept {
        return sorted_position_[node_.rank_of_row[row]] < left_count;
    }

    double operator()(std::size_t left_count, double left_constant, double right_constant) const {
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

struct Cut {
    double threshold = 0.0;
    std::size_t left_count = 0;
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

// Index into `scored` of the cut the general scan keeps. The keep rule is run on the intervals
// with the set of cuts that may be kept at each step: an undecided comparison keeps both
// possibilities. Most undecided comparisons are settled by a later cut that clearly beats both;
// only when more than one cut may be kept at the end are the cuts involved scored exactly and
// the rule run again. The set always holds the cut the exact rule keeps, so a single survivor is
// that cut.
std::size_t keep_rule_winner(std::vector<ScoredCut>& scored, const std::function<void(ScoredCut&)>& score_exactly) {
    std::vector<std::size_t> possible;
    std::vector<std::size_t> next;
    std::vector<std::uint8_t> undecided(scored.size());
    for (int round = 0;; ++round) {
        std::fill(undecided.begin(), undecided.end(), 0);
        possible.clear();
        bool overflow = false;
        for (std::size_t index = 0; index < scored.size() && !overflow; ++index) {
            if (possible.empty()) {
                possible.push_back(index);
                continue;
            }
            next.clear();
            bool challenger_added = false;
            for (const std::size_t kept : possible) {
                const Displaces outcome = displaces(scored[index].gain, scored[kept].gain);
                if (outcome != Displaces::Yes) next.push_back(kept);
                if (outcome != Displaces::No) challenger_added = true;
                if (outcome == Displaces::Unknown) undecided[kept] = undecided[index] = 1;
            }
            if (challenger_added) next.push_back(index);
            possible.swap(next);
            overflow = possible.size() > kMaxPossibleKept;
        }
        if (!overflow && possible.size() == 1) return possible.front();
        // First the survivors alone (usually the cuts tied at the top), then everything that was
        // left undecided.
        bool scored_any = false;
        if (round == 0 && !overflow) {
            for (const std::size_t index : possible) {
                if (!is_exact(scored[index].gain)) {
                    score_exactly(scored[index]);
                    scored_any = true;
                }
            }
        }
        if (!scored_any) {
            for (std::size_t index = 0; index < scored.size(); ++index) {
                if (undecided[index] && !is_exact(scored[index].gain)) {
                    score_exactly(scored[index]);
                    scored_any = true;
                }
            }
        }
        // With every compared pair exact no comparison is undecided, so this is unreachable.
        FL_ENSURE(scored_any, "robust axis scan failed to settle its keep rule");
    }
}

// Runs the keep rule of the general scan over the cuts (ascending, left counts non-decreasing);
// `sorted_rows` are the node rows in ascending feature value.
std::optional<SplitCandidate> sweep_cuts(const NodeSearch& search, const RobustScanNode& node, std::size_t feature,
                                         std::span<const RowIndex> sorted_rows, std::span<const Cut> cuts,
                                         bool blocked) {
    const std::uint64_t min_leaf = search.config.min_samples_leaf;
    SweepState state(node, blocked);
    std::vector<ScoredCut> scored;
    std::size_t previous_count = std::numeric_limits<std::size_t>::max();
    for (std::size_t index = 0; index < cuts.size(); ++index) {
        const std::size_t left_count = cuts[index].left_count;
        // The same partition as the cut before has the same gain, which can never displace.
        if (left_count == previous_count) continue;
        previous_count = left_count;
        while (state.count() < left_count) {
            const RowIndex row = sorted_rows[state.count()];
            state.insert(row, search.weights[row], search.targets[row]);
        }
        if (left_count < min_leaf || node.size - left_count < min_leaf) continue;
        const SideEstimate left = state.side(false);
        const SideEstimate right = state.side(true);
        scored.push_back({index, gain_interval(search.parent_loss, left, right), left.constant, right.constant});
    }
    if (scored.empty()) return std::nullopt;
    std::optional<ExactGain> exact;
    const auto score_exactly = [&](ScoredCut& entry) {
        if (!exact) exact.emplace(search, node, sorted_rows);
        const double gain = (*exact)(cuts[entry.cut].left_count, entry.left_constant, entry.right_constant);
        entry.gain = Interval{gain, gain};
    };
    ScoredCut& winner = scored[keep_rule_winner(scored, score_exactly)];
    if (!is_exact(winner.gain)) score_exactly(winner);
    if (!exact) exact.emplace(search, node, sorted_rows);
    const std::size_t left_count = cuts[winner.cut].left_count;
    SplitCandidate candidate(axis_split(feature, cuts[winner.cut].threshold), winner.gain.low);
    candidate.left_rows.reserve(left_count);
    candidate.right_rows.reserve(node.size - left_count);
    for (const RowIndex row : search.rows) {
        (exact->goes_left(row, left_count) ? candidate.left_rows : candidate.right_rows).push_back(row);
    }
    return candidate;
}

// Left counts of ascending thresholds over ascending values (a running upper bound).
void count_cuts(std::span<const double> sorted_values, std::vector<Cut>& cuts) {
    std::size_t position = 0;
    for (Cut& cut : cuts) {
        while (position < sorted_values.size() && sorted_values[position] <= cut.threshold) ++position;
        cut.left_count = position;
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

    bool unit_weights = true;
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(size);
    for (std::size_t position = 0; position < size; ++position) {
        const RowIndex row = search.rows[position];
        const double weight = search.weights[row];
        const double target = search.targets[row];
        // Integer weights keep every weight sum, and so every quantile walk, exact.
        if (!(weight >= 0.0) || weight > kExactWeightLimit || weight != std::floor(weight)) return nullptr;
        if (!std::isfinite(target)) return nullptr;
        unit_weights = unit_weights && weight == 1.0;
        node->weight_total += weight;
        keyed[position] = {total_order_key(target), static_cast<std::uint32_t>(position)};
    }
    if (node->weight_total > kExactWeightLimit) return nullptr;
    // Targets of at most two values (every Quantile round's) are ordered by one stable pass
    // instead of a sort: the same order, as ties keep their row-list order either way.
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
        ordered.reserve(size);
        for (const auto& entry : keyed) {
            if (entry.first == lower_key) ordered.push_back(entry);
        }
        for (const auto& entry : keyed) {
            if (entry.first != lower_key) ordered.push_back(entry);
        }
        keyed.swap(ordered);
    } else {
        std::sort(keyed.begin(), keyed.end());
    }
    node->rank_of_row.reset(new std::uint32_t[node->training_rows]);
    node->ranked_targets.resize(size);
    node->ranked_weights.resize(size);
    for (std::size_t rank = 0; rank < size; ++rank) {
        const RowIndex row = search.rows[keyed[rank].second];
        node->rank_of_row[row] = static_cast<std::uint32_t>(rank);
        node->ranked_targets[rank] = search.targets[row];
        node->ranked_weights[rank] = search.weights[row];
    }
    for (std::size_t rank = 0; rank < size; ++rank) {
        const double weight = node->ranked_weights[rank];
        const double target = node->ranked_targets[rank];
        const double weighted = weight * target;
        node->target_total += static_cast<Wide>(weight) * target;
        node->square_total += static_cast<Wide>(weight) * target * target;
        node->absolute_total += std::fabs(weighted);
        node->square_magnitude += std::fabs(weighted * target);
        node->largest_target = std::max(node->largest_target, std::fabs(target));
    }
    // The magnitudes only scale error bounds: a margin covers their own rounding.
    node->absolute_total *= 1.0 + 1e-6;
    node->square_magnitude *= 1.0 + 1e-6;
    node->sum_rounding =
        static_cast<double>((static_cast<Wide>(size) + 2.0L * std::bit_width(size) + 16.0L) * kWideUnit);

    if (node->loss != LossKind::Huber && unit_weights && setup_two_valued(*node)) {
        node->mode = NodeMode::TwoValued;
        return node;
    }
    node->mode = node->loss != LossKind::Huber && on_exact_grid(*node) ? NodeMode::Exact : NodeMode::Bounded;
    node->totals.emplace(size, node->loss == LossKind::Huber);
    node->totals->build(node->ranked_weights, node->ranked_targets);
    node->block_size = std::max<std::size_t>(16, static_cast<std::size_t>(std::sqrt(static_cast<double>(size))));
    node->block_totals.assign((size + node->block_size - 1) / node->block_size, RankSums{});
    for (std::size_t rank = 0; rank < size; ++rank) {
        RankSums& block = node->block_totals[rank / node->block_size];
        const Wide weighted = static_cast<Wide>(node->ranked_weights[rank]) * node->ranked_targets[rank];
        block.weight += node->ranked_weights[rank];
        block.target += weighted;
        block.square += weighted * node->ranked_targets[rank];
    }
    return node;
}

RobustScanResult robust_exact_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                             std::size_t feature, std::span<const std::uint8_t> mask) {
    const std::vector<RowIndex>& order = *search.caches.presorted_orders[feature];
    std::vector<RowIndex> sorted_rows;
    std::vector<double> sorted_values;
    sorted_rows.reserve(node.size);
    sorted_values.reserve(node.size);
    for (const RowIndex row : order) {
        if (!mask[row]) continue;
        sorted_rows.push_back(row);
        sorted_values.push_back(search.matrix.value(row, feature));
    }
    // A node row without a finite value would be routed by the missing rule: general scan.
    if (sorted_rows.size() != node.size) return std::nullopt;
    std::vector<Cut> cuts;
    for (std::size_t index = 1; index < sorted_values.size(); ++index) {
        const double below = sorted_values[index - 1];
        const double above = sorted_values[index];
        if (below == above) continue;
        cuts.push_back({(below + above) * 0.5, 0});
    }
    count_cuts(sorted_values, cuts);
    return sweep_cuts(search, node, feature, sorted_rows, cuts, false);
}

RobustScanResult robust_threshold_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                                 std::size_t feature, std::span<const double> thresholds,
                                                 std::span<const std::uint16_t> codes) {
    if (!std::is_sorted(thresholds.begin(), thresholds.end())) return std::nullopt;
    std::vector<RowIndex> sorted_rows;
    std::vector<Cut> cuts(thresholds.size());
    for (std::size_t index = 0; index < thresholds.size(); ++index) cuts[index].threshold = thresholds[index];
    if (!codes.empty()) {
        // Prepared edges: a row goes left of edge b exactly when its code is at most b, so a
        // counting sort by code orders the rows and its running counts are the left counts.
        std::vector<std::size_t> starts(thresholds.size() + 2, 0);
        for (const RowIndex row : search.rows) {
            const std::uint16_t code = codes[row];
            if (code > thresholds.size()) return std::nullopt;
            ++starts[code + 1];
        }
        for (std::size_t bin = 1; bin < starts.size(); ++bin) starts[bin] += starts[bin - 1];
        for (std::size_t index = 0; index < cuts.size(); ++index) cuts[index].left_count = starts[index + 1];
        sorted_rows.resize(node.size);
        for (const RowIndex row : search.rows) sorted_rows[starts[codes[row]]++] = row;
    } else {
        std::vector<std::pair<std::int64_t, RowIndex>> keyed;
        keyed.reserve(node.size);
        for (const RowIndex row : search.rows) {
            const double value = search.matrix.value(row, feature);
            if (!std::isfinite(value)) return std::nullopt;
            keyed.emplace_back(total_order_key(value), row);
        }
        std::sort(keyed.begin(), keyed.end());
        sorted_rows.resize(node.size);
        std::vector<double> sorted_values(node.size);
        for (std::size_t position = 0; position < node.size; ++position) {
            sorted_rows[position] = keyed[position].second;
            sorted_values[position] = search.matrix.value(keyed[position].second, feature);
        }
        count_cuts(sorted_values, cuts);
    }
    return sweep_cuts(search, node, feature, sorted_rows, cuts, true);
}

}  // namespace ferrolinde::core
