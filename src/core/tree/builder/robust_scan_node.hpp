#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The per-node data of the robust axis scan: target ranks, the rank sums (a Fenwick tree and
// per-block totals) and the magnitudes its error bounds are made of. Internal to the builder.
namespace ferrolinde::core {

namespace robust_detail {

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

}  // namespace robust_detail

struct RobustScanNode {
    using LossKind = robust_detail::LossKind;
    using NodeMode = robust_detail::NodeMode;
    using RankTree = robust_detail::RankTree;
    using RankSums = robust_detail::RankSums;
    using Wide = robust_detail::Wide;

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

}  // namespace ferrolinde::core
