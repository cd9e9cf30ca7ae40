#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "core/tree/builder/robust_scan_node.hpp"

// The side estimates of the robust axis scan: the loss of the rows left of a cut and of those
// right of it, each with a rigorous bound on how far the general evaluation's floating-point
// loss can lie from it (zero where the estimate is that loss exactly).
namespace ferrolinde::core::robust_detail {

// Included by the robust scan's translation unit alone: internal linkage lets the compiler inline
// the per-row steps and call the rest directly.
namespace {

struct SideEstimate {
    double loss = 0.0;
    double error = 0.0;
    // The side's quantile (L1, Quantile), which the exact evaluation sums around.
    double constant = 0.0;
};

// A side's loss under L1 or Quantile around its quantile `constant`, from its weight and w*y
// sums over the whole side and over its rows up to and including the constant's, with the bound
// on the general scan's deviation. `rounding` is the relative rounding of every sum given (the
// number of additions any of them went through times the unit roundoff of `Sum`'s format).
template <class Sum>
SideEstimate quantile_estimate(const RobustScanNode& node, std::size_t count, double weight, Sum target_sum,
                               double below_weight, Sum below_target, double constant, double rounding) {
    const Sum under = static_cast<Sum>(constant) * below_weight - below_target;
    const Sum over = (target_sum - below_target) - static_cast<Sum>(constant) * (weight - below_weight);
    const Sum alpha = node.alpha;
    const Sum sum_loss = node.loss == LossKind::L1 ? under + over : alpha * over + (Sum(1) - alpha) * under;
    // On the exact grid every step above is exact, and so is the rounding to f64.
    const double loss = static_cast<double>(sum_loss) + 0.0;
    if (node.mode == NodeMode::Exact) return {loss, 0.0, constant};
    const double scale = node.loss == LossKind::L1 ? 1.0 : std::max(1.0, std::fabs(node.alpha - 1.0));
    const double mine = 6.0 * rounding * (node.absolute_total + std::fabs(constant) * node.weight_total) * scale +
                        kUnit * std::fabs(loss);
    const double general = (static_cast<double>(count) + 8.0) * kUnit * (std::fabs(loss) + mine) * 1.02;
    return {loss, mine + general, constant};
}

// Sums of a side's rows whose targets lie below a rank.
template <class Sum>
struct PrefixSums {
    double weight = 0.0;
    Sum target = 0.0;
    Sum square = 0.0;
};

// A side's Huber loss around `constant` (its shrunk mean, from `target_sum`), from its sums below
// the band's lower edge (`low`) and below its upper edge (`through_middle`); the bound as above.
template <class Sum>
SideEstimate huber_estimate(const RobustScanNode& node, std::size_t count, double weight, Sum target_sum,
                            Sum constant, const PrefixSums<Sum>& low, const PrefixSums<Sum>& through_middle,
                            double rounding) {
    const Sum delta = node.delta;
    const Sum half = 0.5;
    const Sum middle_weight = static_cast<Sum>(through_middle.weight) - low.weight;
    const Sum middle_target = through_middle.target - low.target;
    const Sum middle_square = through_middle.square - low.square;
    const Sum high_weight = weight - through_middle.weight;
    const Sum high_target = target_sum - through_middle.target;
    const Sum low_part = delta * ((constant * low.weight - low.target) - half * delta * low.weight);
    const Sum middle_part =
        half * ((middle_square - Sum(2) * constant * middle_target) + constant * constant * middle_weight);
    const Sum high_part = delta * ((high_target - constant * high_weight) - half * delta * high_weight);
    const double loss = static_cast<double>(low_part + middle_part + high_part) + 0.0;

    const double magnitude = std::fabs(static_cast<double>(constant));
    const double total_weight = node.weight_total;
    // The general scan's constant differs from this one by its own sum's rounding and this
    // one's; the loss moves by at most delta * weight per unit of constant.
    const double width = node.delta;
    const double constant_error =
        ((4.0 * rounding + (static_cast<double>(count) + 4.0) * kUnit) * node.absolute_total) /
            (node.lambda + weight) +
        4.0 * kUnit * magnitude;
    const double mine = 8.0 * rounding *
                            (node.square_magnitude + 2.0 * magnitude * node.absolute_total +
                             magnitude * magnitude * total_weight +
                             width * (node.absolute_total + magnitude * total_weight + width * total_weight)) +
                        width * weight * constant_error + 4.0 * kUnit * width * width * total_weight +
                        kUnit * std::fabs(loss);
    const double general = (static_cast<double>(count) + 12.0) * kUnit * (std::fabs(loss) + mine) * 1.02;
    return {loss, mine + general};
}

// A two-valued side's loss: a count of one repeated term, which the node tabulated with the
// general scan's own summation, so exact. Holds what every call reads, for scans that ask once
// per cut.
class TwoValuedLosses {
public:
    explicit TwoValuedLosses(const RobustScanNode& node) noexcept
        : level_(std::min(std::max(node.level, 0.0), 1.0)),
          squared_error_(node.squared_error_gain),
          spread_squared_(node.spread_squared),
          inverse_counts_(node.inverse_counts.data()),
          upper_terms_(node.repeated_upper_terms ? node.repeated_upper_terms->data() : nullptr),
          lower_terms_(node.repeated_lower_terms ? node.repeated_lower_terms->data() : nullptr) {}

    // The loss of a side of `count` rows, `lower` of them at the lower value.
    double operator()(std::size_t lower, std::size_t count) const noexcept {
        if (squared_error_) {
            // The squared error around the side's mean, from the counts: the product is an exact
            // integer below 2^53 for sides under 2^26 rows, so the side's value carries three
            // roundings, where the running sums of the squared-error scan carry one per row. Cuts
            // whose sides hold the same counts get the same gain to the bit, where those running
            // sums may order them by their rounding; a side without rows, or at one value, is +0.0.
            const auto others = static_cast<double>(static_cast<std::int64_t>(count - lower));
            const auto at_lower = static_cast<double>(static_cast<std::int64_t>(lower));
            return at_lower * others * inverse_counts_[count] * spread_squared_;
        }
        // Counts stay far below 2^63: the signed conversions give the same values, without the
        // unsigned conversion's extra branch.
        const double target = level_ * static_cast<double>(static_cast<std::int64_t>(count));
        const bool constant_is_lower = lower >= 1 && static_cast<double>(static_cast<std::int64_t>(lower)) >= target;
        const std::size_t others = constant_is_lower ? count - lower : lower;
        if (others == 0) return 0.0;
        return (constant_is_lower ? upper_terms_ : lower_terms_)[others];
    }

private:
    double level_;
    bool squared_error_;
    double spread_squared_;
    const double* inverse_counts_;
    const double* upper_terms_;
    const double* lower_terms_;
};

inline SideEstimate two_valued_estimate(const RobustScanNode& node, std::size_t lower, std::size_t count) {
    return {TwoValuedLosses(node)(lower, count), 0.0};
}

// The left side grows row by row, in the order of the feature; the right side is the node minus
// the left. Each side is a set of target ranks, held as a bit per rank. What a side's loss needs
// (the rows at or below its quantile, or below and within its Huber band) are prefix sums over the
// side's ranks, kept by cursors: a cursor holds the sums of the side's ranks below its position.
// Between two cuts a side's quantile moves by at most the rows that changed sides, so its cursor
// steps over that many rows (and skips empty words of 64 ranks); an insertion updates a cursor
// only when it lands below it. A whole sweep therefore costs about one step per row and cut,
// where a search from the first rank at every cut would cost a pass over the node each time.
class SweepState {
public:
    // `ranks_ascend`: rows arrive in runs of ascending rank.
    SweepState(const RobustScanNode& node, bool ranks_ascend)
        : node_(node),
          huber_(node.loss == LossKind::Huber),
          ranks_ascend_(ranks_ascend),
          words_((node.size + 63) / 64) {
        if (node.mode == NodeMode::TwoValued) return;
        left_.assign(words_, 0);
        right_.assign(words_, ~std::uint64_t{0});
        if (node.size % 64 != 0) right_.back() = (std::uint64_t{1} << (node.size % 64)) - 1;
    }

    // Moves the row of this rank (whose target is `target`) from the right side to the left one.
    void insert(std::size_t rank, double target) noexcept {
        ++count_;
        if (node_.mode == NodeMode::TwoValued) {
            lower_count_ += rank < node_.lower_count ? 1 : 0;
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << (rank & 63);
        left_[rank >> 6] |= bit;
        right_[rank >> 6] &= ~bit;
        const Terms row = terms(rank, target);
        weight_ += row.weight;
        target_ += row.weighted;
        ++steps_;
        // Without branches: which cursors a row lands below is as good as random.
        if (huber_) {
            shift(left_low_, rank, row, 1.0);
            shift(left_high_, rank, row, 1.0);
            shift(right_low_, rank, row, -1.0);
            shift(right_high_, rank, row, -1.0);
        } else {
            shift(left_quantile_, rank, row, 1.0);
            shift(right_quantile_, rank, row, -1.0);
        }
    }

    // Moves the row of this rank (whose target is `target`) back from the left side to the right.
    void remove(std::size_t rank, double target) noexcept {
        --count_;
        if (node_.mode == NodeMode::TwoValued) {
            lower_count_ -= rank < node_.lower_count ? 1 : 0;
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << (rank & 63);
        left_[rank >> 6] &= ~bit;
        right_[rank >> 6] |= bit;
        const Terms row = terms(rank, target);
        weight_ -= row.weight;
        target_ -= row.weighted;
        ++steps_;
        if (huber_) {
            shift(left_low_, rank, row, -1.0);
            shift(left_high_, rank, row, -1.0);
            shift(right_low_, rank, row, 1.0);
            shift(right_high_, rank, row, 1.0);
        } else {
            shift(left_quantile_, rank, row, -1.0);
            shift(right_quantile_, rank, row, 1.0);
        }
    }

    std::size_t count() const noexcept { return count_; }

    SideEstimate side(bool right) {
        const std::size_t count = right ? node_.size - count_ : count_;
        if (count == 0) return {0.0, 0.0};
        if (node_.mode == NodeMode::TwoValued) return two_valued_side(right, count);
        const double weight = right ? node_.weight_total - weight_ : weight_;
        // No usable row: the constant is 0 and every term is 0 * finite.
        if (weight == 0.0) return {0.0, 0.0};
        if (huber_) return huber_side(right, count, weight);
        return quantile_side(right, count, weight);
    }

private:
    // Sums over the side's ranks below `end`.
    struct Cursor {
        std::size_t end = 0;
        double weight = 0.0;
        double target = 0.0;
        double square = 0.0;
    };

    // A row's w, w*y and (Huber) w*y*y; w*y is exact for a unit weight, and the other products'
    // rounding is within the bounds' per-row share.
    struct Terms {
        double weight;
        double weighted;
        double square;
    };

    Terms terms(std::size_t rank) const noexcept { return terms(rank, node_.ranked_targets[rank]); }
    Terms terms(std::size_t rank, double target) const noexcept {
        const double weight = node_.unit_weights ? 1.0 : node_.ranked_weights[rank];
        const double weighted = weight * target;
        return {weight, weighted, huber_ ? weighted * target : 0.0};
    }

    void add(Cursor& cursor, std::size_t rank) noexcept {
        const Terms row = terms(rank);
        cursor.weight += row.weight;
        cursor.target += row.weighted;
        if (huber_) cursor.square += row.square;
        ++steps_;
    }

    void subtract(Cursor& cursor, std::size_t rank) noexcept {
        const Terms row = terms(rank);
        cursor.weight -= row.weight;
        cursor.target -= row.weighted;
        if (huber_) cursor.square -= row.square;
        ++steps_;
    }

    // Adds (sign 1) or removes (sign -1) a row's terms to a cursor's sums when its rank lies below
    // the cursor. Rows that arrive in ascending rank (a bin's rows in the histogram scan) fall
    // below a cursor in one run, which a branch predicts; rows in random rank order (the exact
    // scan's) do not, and there adding a zero instead costs less than a mispredicted branch.
    // Six calls per inserted row: inlined, so the sign and the branches fold into each.
    [[gnu::always_inline]] void shift(Cursor& cursor, std::size_t rank, const Terms& row, double sign) noexcept {
        if (ranks_ascend_) {
            if (rank >= cursor.end) return;
            cursor.weight += sign * row.weight;
            cursor.target += sign * row.weighted;
            if (huber_) cursor.square += sign * row.square;
            return;
        }
        const double factor = rank < cursor.end ? sign : 0.0;
        cursor.weight += factor * row.weight;
        cursor.target += factor * row.weighted;
        if (huber_) cursor.square += factor * row.square;
    }

    const std::vector<std::uint64_t>& members(bool right) const noexcept { return right ? right_ : left_; }

    // Moves the cursor to `end`, adding or removing the side's ranks in between.
    void move(Cursor& cursor, std::size_t end, bool right) noexcept {
        const std::vector<std::uint64_t>& words = members(right);
        if (end > cursor.end) {
            for (std::size_t word = cursor.end >> 6; word <= (end - 1) >> 6; ++word) {
                std::uint64_t bits = words[word];
                if (word == cursor.end >> 6) bits &= ~std::uint64_t{0} << (cursor.end & 63);
                if (word == (end - 1) >> 6 && (end & 63) != 0) bits &= (std::uint64_t{1} << (end & 63)) - 1;
                for (; bits != 0; bits &= bits - 1) add(cursor, (word << 6) | std::countr_zero(bits));
            }
        } else if (end < cursor.end) {
            for (std::size_t word = end >> 6; word <= (cursor.end - 1) >> 6; ++word) {
                std::uint64_t bits = words[word];
                if (word == end >> 6) bits &= ~std::uint64_t{0} << (end & 63);
                if (word == (cursor.end - 1) >> 6 && (cursor.end & 63) != 0) {
                    bits &= (std::uint64_t{1} << (cursor.end & 63)) - 1;
                }
                for (; bits != 0; bits &= bits - 1) subtract(cursor, (word << 6) | std::countr_zero(bits));
            }
        }
        cursor.end = end;
    }

    // The weighted quantile's walk over the side's rows in rank order: the first row whose
    // running weight reaches `target` (at least 1; weights are integers, so the sums are exact).
    // Afterwards the cursor ends just past that row, so its sums include it.
    std::size_t seek_quantile(Cursor& cursor, double target, bool right) noexcept {
        const std::vector<std::uint64_t>& words = members(right);
        if (cursor.weight < target) {
            for (std::size_t word = cursor.end >> 6; word < words_; ++word) {
                std::uint64_t bits = words[word];
                if (word == cursor.end >> 6) bits &= ~std::uint64_t{0} << (cursor.end & 63);
                for (; bits != 0; bits &= bits - 1) {
                    const std::size_t rank = (word << 6) | std::countr_zero(bits);
                    add(cursor, rank);
                    if (!(cursor.weight < target)) {
                        cursor.end = rank + 1;
                        return rank;
                    }
                }
            }
        } else {
            // Drop rows from the top while the rest still reaches the target; the last row kept
            // is the one the walk stops at.
            for (std::size_t word = (cursor.end - 1) >> 6;; --word) {
                std::uint64_t bits = words[word];
                if (word == (cursor.end - 1) >> 6 && (cursor.end & 63) != 0) {
                    bits &= (std::uint64_t{1} << (cursor.end & 63)) - 1;
                }
                for (; bits != 0; bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)))) {
                    const std::size_t rank = (word << 6) | (63 - std::countl_zero(bits));
                    if (cursor.weight - terms(rank).weight < target) {
                        cursor.end = rank + 1;
                        return rank;
                    }
                    subtract(cursor, rank);
                }
                if (word == 0) break;
            }
        }
        // A side's weights are integers summing to at least the target, which is at most that sum.
        base::raise_fault("robust scan quantile walk ran past its side", __FILE__, __LINE__);
    }

    // The first rank whose target satisfies `above` (a predicate that is false, then true, along
    // the ascending targets), or the node size: a galloping search from `hint`, in about 2 log d
    // steps for an answer d ranks away, where a binary search over the node takes log n.
    template <class Above>
    std::size_t first_rank_where(std::size_t hint, Above above) const noexcept {
        const std::vector<double>& targets = node_.ranked_targets;
        const std::size_t size = targets.size();
        std::size_t low = 0;  // every rank below `low` is known not to satisfy it
        std::size_t high = size;  // `high` is known to satisfy it (or is the size)
        // A hint at the end says nothing about the last rank: search down from there.
        if (hint >= size || above(targets[hint])) {
            high = std::min(hint, size);
            for (std::size_t step = 1;; step *= 2) {
                if (step > high) break;
                if (!above(targets[high - step])) {
                    low = high - step + 1;
                    break;
                }
                high -= step;
            }
        } else {
            low = std::min(hint + 1, size);
            for (std::size_t step = 1;; step *= 2) {
                if (low + step - 1 >= size) break;
                if (above(targets[low + step - 1])) {
                    high = low + step - 1;
                    break;
                }
                low += step;
            }
        }
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (above(targets[middle])) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return low;
    }

    // Rounding factor of every sum this sweep keeps: each was formed by at most (rows + steps)
    // additions and subtractions (a step is one change of one running sum by one row), each
    // erring by at most the unit roundoff times a partial sum. The sums are in f64, as the general
    // scan's are: an extended format narrows the intervals but costs more per row than the few
    // extra exact scorings it saves.
    double sum_rounding() const noexcept {
        return (static_cast<double>(node_.size + steps_) + 2.0 * std::bit_width(node_.size) + 16.0) * kUnit;
    }

    SideEstimate two_valued_side(bool right, std::size_t count) const {
        return two_valued_estimate(node_, right ? node_.lower_count - lower_count_ : lower_count_, count);
    }

    SideEstimate quantile_side(bool right, std::size_t count, double weight) {
        const double target_sum = right ? node_.target_total - target_ : target_;
        const double level_target = std::min(std::max(node_.level, 0.0), 1.0) * weight;
        Cursor& cursor = right ? right_quantile_ : left_quantile_;
        const std::size_t rank = seek_quantile(cursor, std::max(level_target, 1.0), right);
        return quantile_estimate<double>(node_, count, weight, target_sum, cursor.weight, cursor.target,
                                         node_.ranked_targets[rank], sum_rounding());
    }

    SideEstimate huber_side(bool right, std::size_t count, double weight) {
        const double target_sum = right ? node_.target_total - target_ : target_;
        const double constant = target_sum / (node_.lambda + weight);
        Cursor& low = right ? right_low_ : left_low_;
        Cursor& through_middle = right ? right_high_ : left_high_;
        // The band moves little from one cut to the next: search from where the cursors stand.
        const double low_edge = constant - node_.delta;
        const double high_edge = constant + node_.delta;
        const std::size_t low_end = first_rank_where(low.end, [&](double y) { return !(y < low_edge); });
        const std::size_t middle_end = first_rank_where(through_middle.end, [&](double y) { return high_edge < y; });
        move(low, low_end, right);
        move(through_middle, middle_end, right);
        return huber_estimate<double>(node_, count, weight, target_sum, constant,
                                      {low.weight, low.target, low.square},
                                      {through_middle.weight, through_middle.target, through_middle.square},
                                      sum_rounding());
    }

    const RobustScanNode& node_;
    bool huber_ = false;
    bool ranks_ascend_ = false;
    std::size_t words_ = 0;
    // Bit per rank: the rank's row is on the left side / the right side.
    std::vector<std::uint64_t> left_;
    std::vector<std::uint64_t> right_;
    Cursor left_quantile_;
    Cursor right_quantile_;
    Cursor left_low_;
    Cursor left_high_;
    Cursor right_low_;
    Cursor right_high_;
    std::size_t count_ = 0;
    std::size_t lower_count_ = 0;
    std::size_t steps_ = 0;
    double weight_ = 0.0;
    double target_ = 0.0;
};

}  // namespace

}  // namespace ferrolinde::core::robust_detail
