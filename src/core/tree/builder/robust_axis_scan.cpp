#include "core/tree/builder/robust_axis_scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <functional>
#include <numeric>

#include "base/error.hpp"
#include "core/tree/builder/leaf_constraints.hpp"

namespace ferrolinde::core {

namespace {

constexpr double kGainTolerance = 1e-12;
// Unit roundoff of f64: every correctly rounded operation errs by at most this, relatively.
constexpr double kUnit = 0x1p-53;
// Unit roundoff of the extended format the estimates are summed in (x86 long double, 64-bit
// significand): it shrinks this scan's own share of the error bound 2048-fold, so that nearly
// all of an interval's width is the general scan's rounding, and fewer cuts need exact scoring.
constexpr long double kWideUnit = 0x1p-64L;
using Wide = long double;
// Weight sums stay integers below this, so every weight sum and quantile walk is exact.
constexpr double kExactWeightLimit = 0x1p52;

enum class LossKind { L1, Quantile, Huber };

// Bounded: estimates with an error bound. Exact: targets and weights on a dyadic grid on which
// every sum of both scans is exact. TwoValued: unit weights and at most two target values.
enum class NodeMode { Bounded, Exact, TwoValued };

// Prefix sums over target ranks (Fenwick layout): w, w*y and, under Huber, w*y*y.
struct RankSums {
    double weight = 0.0;
    Wide target = 0.0;
    Wide square = 0.0;
};

// One tree node: w and w*y side by side, so a walk touches one cache line per level.
struct RankCell {
    Wide target = 0.0;
    double weight = 0.0;
};

class RankTree {
public:
    RankTree(std::size_t size, bool squares) : size_(size), cells_(size + 1), square_(squares ? size + 1 : 0, 0.0) {}

    std::size_t size() const noexcept { return size_; }

    void add(std::size_t rank, double weight, Wide weighted_target, Wide weighted_square) noexcept {
        const bool squares = !square_.empty();
        for (std::size_t index = rank + 1; index <= size_; index += index & (~index + 1)) {
            cells_[index].weight += weight;
            cells_[index].target += weighted_target;
            if (squares) square_[index] += weighted_square;
        }
    }

    // Linear-time build from per-rank values.
    void build(std::span<const double> weights, std::span<const double> targets) {
        const bool squares = !square_.empty();
        for (std::size_t rank = 0; rank < size_; ++rank) {
            const Wide weighted = static_cast<Wide>(weights[rank]) * targets[rank];
            RankCell& cell = cells_[rank + 1];
            cell.weight += weights[rank];
            cell.target += weighted;
            if (squares) square_[rank + 1] += weighted * targets[rank];
            const std::size_t parent = (rank + 1) + ((rank + 1) & (~(rank + 1) + 1));
            if (parent <= size_) {
                cells_[parent].weight += cell.weight;
                cells_[parent].target += cell.target;
                if (squares) square_[parent] += square_[rank + 1];
            }
        }
    }

    // Sums over ranks [0, end).
    RankSums prefix(std::size_t end) const noexcept {
        RankSums sums;
        const bool squares = !square_.empty();
        for (std::size_t index = end; index > 0; index &= index - 1) {
            sums.weight += cells_[index].weight;
            sums.target += cells_[index].target;
            if (squares) sums.square += square_[index];
        }
        return sums;
    }

    const RankCell& cell(std::size_t index) const noexcept { return cells_[index]; }

private:
    std::size_t size_;
    std::vector<RankCell> cells_;
    std::vector<Wide> square_;
};

// Exponent of the lowest set bit of a finite non-zero value: the value is a multiple of 2^result.
int lowest_bit_exponent(double value) noexcept {
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(value), &exponent);
    const auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    return exponent - 53 + std::countr_zero(significand);
}

}  // namespace

struct RobustScanNode {
    LossKind loss = LossKind::L1;
    NodeMode mode = NodeMode::Bounded;
    double level = 0.5;    // quantile level (L1: 0.5)
    double alpha = 0.5;    // Quantile alpha
    double delta = 1.0;    // Huber delta
    double lambda = 0.0;   // Huber leaf shrinkage
    std::size_t size = 0;  // node rows
    std::size_t training_rows = 0;
    // Rank of each node row's target under the IEEE total order, ties by row-list position: the
    // order of the quantile walk's stable sort. Indexed by training row; only node rows are set.
    std::unique_ptr<std::uint32_t[]> rank_of_row;
    std::vector<double> ranked_targets;
    std::vector<double> ranked_weights;
    std::optional<RankTree> totals;
    // The same sums per block of `block_size` consecutive ranks, for the blocked sweep.
    std::size_t block_size = 1;
    std::vector<RankSums> block_totals;
    double weight_total = 0.0;
    Wide target_total = 0.0;
    Wide square_total = 0.0;
    // Magnitudes that bound the rounding of every estimate: sum w|y|, sum w*y*y, max |y|.
    double absolute_total = 0.0;
    double square_magnitude = 0.0;
    double largest_target = 0.0;
    // Per-sum rounding factor of the rank trees and running sums, (n + 2 log2 n + 16) times the
    // extended unit roundoff.
    double sum_rounding = 0.0;
    // TwoValued: the two targets (the lower first), the count of the lower in the node, and the
    // general scan's loss of k repeated terms, for a node constant at the lower / upper value.
    double lower_value = 0.0;
    double upper_value = 0.0;
    std::size_t lower_count = 0;
    std::vector<double> repeated_upper_terms;  // constant = lower value, k rows at the upper value
    std::vector<double> repeated_lower_terms;  // constant = upper value, k rows at the lower value
};

void RobustScanNodeDeleter::operator()(RobustScanNode* node) const noexcept { delete node; }

namespace {

struct Interval {
    double low = 0.0;
    double high = 0.0;
};

struct SideEstimate {
    double loss = 0.0;
    double error = 0.0;
    // The side's quantile (L1, Quantile), which the exact evaluation sums around.
    double constant = 0.0;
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

// The left side grows row by row; the right side is the node minus the left.
class SweepState {
public:
    // `blocked`: the left side's sums are kept per block of ranks, with one membership flag per
    // rank, instead of in a rank tree. An insertion is O(1) and a query O(sqrt n), against
    // O(log n) cache misses for both in the tree: the better trade for a few hundred thresholds
    // over many rows; the tree is the better one for a cut at every distinct value.
    SweepState(const RobustScanNode& node, bool blocked)
        : node_(node),
          blocked_(blocked && node.mode != NodeMode::TwoValued),
          left_(node.mode == NodeMode::TwoValued || blocked_ ? 0 : node.size, node.loss == LossKind::Huber) {
        if (blocked_) {
            left_blocks_.assign(node.block_totals.size(), RankSums{});
            in_left_.assign(node.size, 0);
        }
    }

    void insert(RowIndex row, double weight, double target) {
        const std::size_t rank = node_.rank_of_row[row];
        ++count_;
        if (node_.mode == NodeMode::TwoValued) {
            lower_count_ += rank < node_.lower_count ? 1 : 0;
            return;
        }
        const Wide weighted = static_cast<Wide>(weight) * target;
        const Wide square = weighted * target;
        if (blocked_) {
            RankSums& block = left_blocks_[rank / node_.block_size];
            block.weight += weight;
            block.target += weighted;
            block.square += square;
            in_left_[rank] = 1;
        } else {
            left_.add(rank, weight, weighted, square);
        }
        weight_ += weight;
        target_ += weighted;
        square_ += square;
    }

    std::size_t count() const noexcept { return count_; }

    SideEstimate side(bool right) const {
        const std::size_t count = right ? node_.size - count_ : count_;
        if (count == 0) return {0.0, 0.0};
        if (node_.mode == NodeMode::TwoValued) return two_valued_side(right, count);
        const double weight = right ? node_.weight_total - weight_ : weight_;
        // No usable row: the constant is 0 and every term is 0 * finite.
        if (weight == 0.0) return {0.0, 0.0};
        if (node_.loss == LossKind::Huber) return huber_side(right, count, weight);
        return quantile_side(right, count, weight);
    }

private:
    RankSums block_sums(bool right, std::size_t block) const noexcept {
        const RankSums& left = left_blocks_[block];
        if (!right) return left;
        const RankSums& all = node_.block_totals[block];
        return {all.weight - left.weight, all.target - left.target, all.square - left.square};
    }

    bool on_side(bool right, std::size_t rank) const noexcept { return (in_left_[rank] != 0) != right; }

    RankSums side_prefix(bool right, std::size_t end) const noexcept {
        if (blocked_) {
            RankSums sums;
            const std::size_t full = end / node_.block_size;
            for (std::size_t block = 0; block < full; ++block) {
                const RankSums part = block_sums(right, block);
                sums.weight += part.weight;
                sums.target += part.target;
                sums.square += part.square;
            }
            const bool squares = node_.loss == LossKind::Huber;
            for (std::size_t rank = full * node_.block_size; rank < end; ++rank) {
                if (!on_side(right, rank)) continue;
                const double weight = node_.ranked_weights[rank];
                const Wide weighted = static_cast<Wide>(weight) * node_.ranked_targets[rank];
                sums.weight += weight;
                sums.target += weighted;
                if (squares) sums.square += weighted * node_.ranked_targets[rank];
            }
            return sums;
        }
        const RankSums left = left_.prefix(end);
        if (!right) return left;
        const RankSums all = node_.totals->prefix(end);
        return {all.weight - left.weight, all.target - left.target, all.square - left.square};
    }

    struct QuantileWalk {
        std::size_t rank = 0;
        // Sums over the side's rows of rank up to and including `rank`.
        double weight = 0.0;
        Wide target = 0.0;
    };

    // The weighted quantile's walk over the side's rows in rank order: the first row whose
    // running weight reaches `target` (weights are integers, so the sums are exact), found by one
    // descent of the tree that also collects the sums below it.
    QuantileWalk quantile_walk(bool right, double target) const noexcept {
        if (blocked_) return blocked_quantile_walk(right, target);
        double remaining = std::max(target, 1.0);
        QuantileWalk walk;
        std::size_t position = 0;
        for (std::size_t step = std::bit_floor(node_.size); step > 0; step >>= 1) {
            const std::size_t next = position + step;
            if (next > node_.size) continue;
            const RankCell& left = left_.cell(next);
            double weight = left.weight;
            Wide weighted = left.target;
            if (right) {
                const RankCell& all = node_.totals->cell(next);
                weight = all.weight - weight;
                weighted = all.target - weighted;
            }
            if (weight < remaining) {
                position = next;
                remaining -= weight;
                walk.weight += weight;
                walk.target += weighted;
            }
        }
        // The row found belongs to the side (its weight is what reaches the target).
        walk.rank = std::min(position, node_.size - 1);
        const double weight = node_.ranked_weights[walk.rank];
        walk.weight += weight;
        walk.target += static_cast<Wide>(weight) * node_.ranked_targets[walk.rank];
        return walk;
    }

    // The same walk over whole blocks, then row by row inside the block where it ends.
    QuantileWalk blocked_quantile_walk(bool right, double target) const noexcept {
        double remaining = std::max(target, 1.0);
        QuantileWalk walk;
        std::size_t block = 0;
        for (; block < left_blocks_.size(); ++block) {
            const RankSums part = block_sums(right, block);
            if (!(part.weight < remaining)) break;
            remaining -= part.weight;
            walk.weight += part.weight;
            walk.target += part.target;
        }
        const std::size_t end = std::min(node_.size, (block + 1) * node_.block_size);
        for (std::size_t rank = block * node_.block_size; rank < end; ++rank) {
            if (!on_side(right, rank)) continue;
            const double weight = node_.ranked_weights[rank];
            walk.weight += weight;
            walk.target += static_cast<Wide>(weight) * node_.ranked_targets[rank];
            if (!(weight < remaining)) {
                walk.rank = rank;
                return walk;
            }
            remaining -= weight;
        }
        walk.rank = node_.size - 1;
        return walk;
    }

    SideEstimate two_valued_side(bool right, std::size_t count) const {
        const std::size_t lower = right ? node_.lower_count - lower_count_ : lower_count_;
        const std::size_t upper = count - lower;
        const double target = std::min(std::max(node_.level, 0.0), 1.0) * static_cast<double>(count);
        const bool constant_is_lower = lower >= 1 && static_cast<double>(lower) >= target;
        const std::size_t others = constant_is_lower ? upper : lower;
        if (others == 0) return {0.0, 0.0};
        return {(constant_is_lower ? node_.repeated_upper_terms : node_.repeated_lower_terms)[others], 0.0};
    }

    SideEstimate quantile_side(bool right, std::size_t count, double weight) const {
        const Wide target_sum = right ? node_.target_total - target_ : target_;
        const double level_target = std::min(std::max(node_.level, 0.0), 1.0) * weight;
        const QuantileWalk below = quantile_walk(right, level_target);
        const double constant = node_.ranked_targets[below.rank];
        const Wide under = static_cast<Wide>(constant) * below.weight - below.target;
        const Wide over = (target_sum - below.target) - static_cast<Wide>(constant) * (weight - below.weight);
        const Wide alpha = node_.alpha;
        const Wide wide_loss = node_.loss == LossKind::L1 ? under + over : alpha * over + (1.0L - alpha) * under;
        // On the exact grid every step above is exact, and so is the rounding to f64.
        const double loss = static_cast<double>(wide_loss) + 0.0;
        if (node_.mode == NodeMode::Exact) return {loss, 0.0, constant};
        const double scale = node_.loss == LossKind::L1 ? 1.0 : std::max(1.0, std::fabs(node_.alpha - 1.0));
        const double mine =
            6.0 * node_.sum_rounding * (node_.absolute_total + std::fabs(constant) * node_.weight_total) * scale +
            kUnit * std::fabs(loss);
        const double general = (static_cast<double>(count) + 8.0) * kUnit * (std::fabs(loss) + mine) * 1.02;
        return {loss, mine + general, constant};
    }

    SideEstimate huber_side(bool right, std::size_t count, double weight) const {
        const Wide target_sum = right ? node_.target_total - target_ : target_;
        const Wide delta = node_.delta;
        const Wide constant = target_sum / (node_.lambda + weight);
        const auto begin = node_.ranked_targets.begin();
        const auto end = node_.ranked_targets.end();
        const auto low_end = static_cast<std::size_t>(std::lower_bound(begin, end, constant - delta) - begin);
        const auto middle_end = static_cast<std::size_t>(std::upper_bound(begin, end, constant + delta) - begin);
        const RankSums low = side_prefix(right, low_end);
        const RankSums through_middle = side_prefix(right, middle_end);
        const Wide middle_weight = through_middle.weight - low.weight;
        const Wide middle_target = through_middle.target - low.target;
        const Wide middle_square = through_middle.square - low.square;
        const Wide high_weight = weight - through_middle.weight;
        const Wide high_target = target_sum - through_middle.target;
        const Wide low_part = delta * ((constant * low.weight - low.target) - 0.5L * delta * low.weight);
        const Wide middle_part =
            0.5L * ((middle_square - 2.0L * constant * middle_target) + constant * constant * middle_weight);
        const Wide high_part = delta * ((high_target - constant * high_weight) - 0.5L * delta * high_weight);
        const double loss = static_cast<double>(low_part + middle_part + high_part) + 0.0;

        const double rounding = node_.sum_rounding;
        const double magnitude = std::fabs(static_cast<double>(constant));
        const double total_weight = node_.weight_total;
        // The general scan's constant differs from this one by its own sum's rounding and this
        // one's; the loss moves by at most delta * weight per unit of constant.
        const double width = node_.delta;
        const double constant_error =
            ((4.0 * rounding + (static_cast<double>(count) + 4.0) * kUnit) * node_.absolute_total) /
                (node_.lambda + weight) +
            4.0 * kUnit * magnitude;
        const double mine = 8.0 * rounding *
                                (node_.square_magnitude + 2.0 * magnitude * node_.absolute_total +
                                 magnitude * magnitude * total_weight +
                                 width * (node_.absolute_total + magnitude * total_weight + width * total_weight)) +
                            width * weight * constant_error + 4.0 * kUnit * width * width * total_weight +
                            kUnit * std::fabs(loss);
        const double general = (static_cast<double>(count) + 12.0) * kUnit * (std::fabs(loss) + mine) * 1.02;
        return {loss, mine + general};
    }

    const RobustScanNode& node_;
    bool blocked_ = false;
    RankTree left_;
    std::vector<RankSums> left_blocks_;
    std::vector<std::uint8_t> in_left_;
    std::size_t count_ = 0;
    std::size_t lower_count_ = 0;
    double weight_ = 0.0;
    Wide target_ = 0.0;
    Wide square_ = 0.0;
};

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
    std::sort(keyed.begin(), keyed.end());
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
