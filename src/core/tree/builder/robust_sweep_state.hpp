#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/tree/builder/robust_scan_node.hpp"
#include "core/tree/builder/split_records.hpp"

// The side estimates of the robust axis scan: the loss of the rows left of a cut and of those
// right of it, each with a rigorous bound on how far the general evaluation's floating-point
// loss can lie from it (zero where the estimate is that loss exactly).
namespace ferrolinde::core::robust_detail {

struct SideEstimate {
    double loss = 0.0;
    double error = 0.0;
    // The side's quantile (L1, Quantile), which the exact evaluation sums around.
    double constant = 0.0;
};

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

}  // namespace ferrolinde::core::robust_detail
