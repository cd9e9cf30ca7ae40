#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "core/tree/builder/robust_scan_node.hpp"
#include "core/tree/builder/robust_sweep_state.hpp"

// The side estimates of the histogram scan on a large node. Inserting rows one by one in bin
// order, as SweepState does, reads each row's target at a random place in the node's rank order,
// which in a node of a million rows is a cache miss per row and feature. Here the node's ranks are
// cut into buckets of s consecutive ranks, and one pass in rank order (reading everything in
// sequence) sums every (bin, bucket) cell. The left side of a cut after bin b then has, per
// bucket, the sum of the cells of bins 0..b, kept as a running vector; a side's quantile lies in
// the bucket where its running weight reaches the level, and only that bucket's ranks are visited
// one by one. A cut costs about (buckets + s) steps, all in sequence.
//
// Every sum is in f64 and is formed by at most (2 s + bins + buckets + 16) additions, which sets
// the bound on its rounding; that is far below the general scan's own, which sums every row.
namespace ferrolinde::core::robust_detail {

namespace {

class BucketedScan {
public:
    // `codes`: the bin code of every rank (each at most `bins` - 1); `left_counts`: the node's rows
    // with codes up to each bin but the last (running counts of the codes).
    BucketedScan(const RobustScanNode& node, std::span<const std::uint16_t> codes, std::size_t bins,
                 std::span<const std::size_t> left_counts)
        : node_(node), codes_(codes), huber_(node.loss == LossKind::Huber), bins_(bins) {
        const std::size_t size = node.size;
        const std::size_t root = static_cast<std::size_t>(std::sqrt(static_cast<double>(size)));
        shift_ = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(root, 64) - 1));
        buckets_ = (size + (std::size_t{1} << shift_) - 1) >> shift_;
        const std::size_t cells = bins_ * buckets_;
        // Left unset: every cell is written once, by the copy below.
        cells_ = std::make_unique_for_overwrite<Cell[]>(cells);
        if (huber_) cell_square_ = std::make_unique_for_overwrite<double[]>(cells);
        total_weight_.assign(buckets_, 0.0);
        total_target_.assign(buckets_, 0.0);
        if (huber_) total_square_.assign(buckets_, 0.0);
        left_weight_.assign(buckets_, 0.0);
        left_target_.assign(buckets_, 0.0);
        if (huber_) left_square_.assign(buckets_, 0.0);
        bin_weight_.assign(bins_, 0.0);
        bin_count_.assign(bins_, 0);
        // The cells are filled a group of buckets at a time in a small block laid out bucket-major,
        // which stays in cache, and each bin's run of the group is then copied to its place in the
        // bin-major table: adding every row straight into that table (several MB on a large node)
        // would miss the cache at nearly every row. Each cell still sums its rows in rank order.
        const std::size_t group_buckets = std::min<std::size_t>(kGroupBuckets, buckets_);
        std::vector<Cell> block(group_buckets * bins_);
        std::vector<double> block_square(huber_ ? group_buckets * bins_ : 0);
        for (std::size_t first = 0; first < buckets_; first += group_buckets) {
            const std::size_t group = std::min(group_buckets, buckets_ - first);
            std::fill(block.begin(), block.end(), Cell{});
            if (huber_) std::fill(block_square.begin(), block_square.end(), 0.0);
            for (std::size_t member = 0; member < group; ++member) {
                const std::size_t bucket = first + member;
                Cell* cells = block.data() + member * bins_;
                double* squares = huber_ ? block_square.data() + member * bins_ : nullptr;
                // The bucket's totals are summed in locals: through memory, every row's addition
                // would wait for the previous row's store.
                double bucket_weight = 0.0;
                double bucket_target = 0.0;
                double bucket_square = 0.0;
                const std::size_t end = std::min(size, (bucket + 1) << shift_);
                for (std::size_t rank = bucket << shift_; rank < end; ++rank) {
                    const std::size_t code = codes[rank];
                    const double weight = row_weight(rank);
                    const double weighted = weight * node.ranked_targets[rank];
                    cells[code].weight += weight;
                    cells[code].target += weighted;
                    bucket_weight += weight;
                    bucket_target += weighted;
                    if (huber_) {
                        const double square = weighted * node.ranked_targets[rank];
                        squares[code] += square;
                        bucket_square += square;
                    }
                }
                total_weight_[bucket] = bucket_weight;
                total_target_[bucket] = bucket_target;
                if (huber_) total_square_[bucket] = bucket_square;
            }
            for (std::size_t code = 0; code < bins_; ++code) {
                Cell* out = cells_.get() + code * buckets_ + first;
                for (std::size_t member = 0; member < group; ++member) out[member] = block[member * bins_ + code];
                if (huber_) {
                    double* square_out = cell_square_.get() + code * buckets_ + first;
                    for (std::size_t member = 0; member < group; ++member) {
                        square_out[member] = block_square[member * bins_ + code];
                    }
                }
            }
        }
        // Each bin's count from the running counts, and its weight from its cells: integers, so
        // exact in any order. Kept out of the row loop, where they were two more updates per row.
        for (std::size_t code = 0; code < bins_; ++code) {
            const std::size_t below = code == 0 ? 0 : left_counts[code - 1];
            const std::size_t through = code < left_counts.size() ? left_counts[code] : size;
            bin_count_[code] = through - below;
            if (node.unit_weights) {
                bin_weight_[code] = static_cast<double>(bin_count_[code]);
            } else {
                const Cell* row = cells_.get() + code * buckets_;
                for (std::size_t bucket = 0; bucket < buckets_; ++bucket) bin_weight_[code] += row[bucket].weight;
            }
        }
        for (std::size_t bucket = 0; bucket < buckets_; ++bucket) target_total_ += total_target_[bucket];
        // A side's w*y total is a running sum over bins of each bin's cells (s + buckets + bins
        // additions deep), and the right side's is the node's total (s + buckets) minus it.
        const double depth = 2.0 * static_cast<double>(std::size_t{1} << shift_) + static_cast<double>(bins_) +
                             2.0 * static_cast<double>(buckets_) + 16.0;
        rounding_ = depth * kUnit;
    }

    // Moves the left side to the bins 0 .. bin.
    void advance_to(std::size_t bin) noexcept {
        for (; next_bin_ <= bin; ++next_bin_) {
            const Cell* row = cells_.get() + next_bin_ * buckets_;
            double bin_target = 0.0;
            for (std::size_t bucket = 0; bucket < buckets_; ++bucket) {
                left_weight_[bucket] += row[bucket].weight;
                left_target_[bucket] += row[bucket].target;
                bin_target += row[bucket].target;
            }
            left_target_total_ += bin_target;
            if (huber_) {
                for (std::size_t bucket = 0; bucket < buckets_; ++bucket) left_square_[bucket] += cell_square_[next_bin_ * buckets_ + bucket];
            }
            weight_ += bin_weight_[next_bin_];
            count_ += bin_count_[next_bin_];
        }
    }

    SideEstimate side(bool right) const {
        const std::size_t count = right ? node_.size - count_ : count_;
        if (count == 0) return {0.0, 0.0};
        // Weights are integers: their sums are exact in any order.
        const double weight = right ? node_.weight_total - weight_ : weight_;
        if (weight == 0.0) return {0.0, 0.0};
        return huber_ ? huber_side(right, count, weight) : quantile_side(right, count, weight);
    }

private:
    // Buckets filled together: a block of 4 x 512 bins x 16 bytes (32 KB) stays in the core's own
    // cache, and each bin's run of 4 cells is a whole cache line of the table.
    static constexpr std::size_t kGroupBuckets = 4;

    double row_weight(std::size_t rank) const noexcept { return node_.unit_weights ? 1.0 : node_.ranked_weights[rank]; }

    // Whether the row of this rank is on the side.
    bool on_side(std::size_t rank, bool right) const noexcept { return (codes_[rank] < next_bin_) != right; }

    double side_weight(std::size_t bucket, bool right) const noexcept {
        return right ? total_weight_[bucket] - left_weight_[bucket] : left_weight_[bucket];
    }
    double side_target(std::size_t bucket, bool right) const noexcept {
        return right ? total_target_[bucket] - left_target_[bucket] : left_target_[bucket];
    }
    double side_square(std::size_t bucket, bool right) const noexcept {
        return right ? total_square_[bucket] - left_square_[bucket] : left_square_[bucket];
    }

    // Kept as running totals: summing the buckets at every cut cost a pass over them per side.
    double side_target_sum(bool right) const noexcept {
        return right ? target_total_ - left_target_total_ : left_target_total_;
    }

    SideEstimate quantile_side(bool right, std::size_t count, double weight) const {
        const double target = std::max(std::min(std::max(node_.level, 0.0), 1.0) * weight, 1.0);
        // The bucket where the side's running weight reaches the target (weights are integers,
        // so the running sums are exact).
        double below_weight = 0.0;
        double below_target = 0.0;
        std::size_t bucket = 0;
        for (; bucket < buckets_; ++bucket) {
            const double here = side_weight(bucket, right);
            if (!(below_weight + here < target)) break;
            below_weight += here;
            below_target += side_target(bucket, right);
        }
        FL_ENSURE(bucket < buckets_, "bucketed quantile walk ran past its side");
        const std::size_t end = std::min(node_.size, (bucket + 1) << shift_);
        for (std::size_t rank = bucket << shift_; rank < end; ++rank) {
            if (!on_side(rank, right)) continue;
            const double this_weight = row_weight(rank);
            below_weight += this_weight;
            below_target += this_weight * node_.ranked_targets[rank];
            if (!(below_weight < target)) {
                return quantile_estimate<double>(node_, count, weight, side_target_sum(right), below_weight,
                                                 below_target, node_.ranked_targets[rank], rounding_);
            }
        }
        base::raise_fault("bucketed quantile walk ran past its bucket", __FILE__, __LINE__);
    }

    // The side's sums over the ranks below `end`.
    PrefixSums<double> prefix(std::size_t end, bool right) const noexcept {
        PrefixSums<double> sums;
        const std::size_t full = end >> shift_;
        for (std::size_t bucket = 0; bucket < full; ++bucket) {
            sums.weight += side_weight(bucket, right);
            sums.target += side_target(bucket, right);
            sums.square += side_square(bucket, right);
        }
        for (std::size_t rank = full << shift_; rank < end; ++rank) {
            if (!on_side(rank, right)) continue;
            const double this_weight = row_weight(rank);
            const double weighted = this_weight * node_.ranked_targets[rank];
            sums.weight += this_weight;
            sums.target += weighted;
            sums.square += weighted * node_.ranked_targets[rank];
        }
        return sums;
    }

    SideEstimate huber_side(bool right, std::size_t count, double weight) const {
        const double target_sum = side_target_sum(right);
        const double constant = target_sum / (node_.lambda + weight);
        const auto begin = node_.ranked_targets.begin();
        const auto end = node_.ranked_targets.end();
        const auto low_end = static_cast<std::size_t>(std::lower_bound(begin, end, constant - node_.delta) - begin);
        const auto middle_end =
            static_cast<std::size_t>(std::upper_bound(begin, end, constant + node_.delta) - begin);
        return huber_estimate<double>(node_, count, weight, target_sum, constant, prefix(low_end, right),
                                      prefix(middle_end, right), rounding_);
    }

    const RobustScanNode& node_;
    std::span<const std::uint16_t> codes_;
    bool huber_ = false;
    std::size_t bins_ = 0;
    unsigned shift_ = 0;
    std::size_t buckets_ = 0;
    double rounding_ = 0.0;
    // Per (bin, bucket), bin-major: the sums of the rows of that bin whose rank is in that bucket.
    struct Cell {
        double weight;
        double target;
    };
    std::unique_ptr<Cell[]> cells_;
    std::unique_ptr<double[]> cell_square_;
    // Per bucket: the node's sums, and the left side's.
    std::vector<double> total_weight_;
    std::vector<double> total_target_;
    std::vector<double> total_square_;
    std::vector<double> left_weight_;
    std::vector<double> left_target_;
    std::vector<double> left_square_;
    // Per bin: weight and row count.
    // The node's w*y total (over its buckets) and the left side's (over its bins).
    double target_total_ = 0.0;
    double left_target_total_ = 0.0;
    std::vector<double> bin_weight_;
    std::vector<std::size_t> bin_count_;
    // The left side holds the bins below next_bin_.
    std::size_t next_bin_ = 0;
    double weight_ = 0.0;
    std::size_t count_ = 0;
};

}  // namespace

}  // namespace ferrolinde::core::robust_detail
