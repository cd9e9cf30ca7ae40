#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/matrix.hpp"
#include "core/tree/builder/split_records.hpp"

// Prebinning, node histograms with smaller-child subtraction, and the materialisation of the
// chosen histogram split.
namespace ferrolinde::core {

// Bin edges for a list of finite values: midpoints of the distinct values when they fit in
// `bins`, equal-width edges for heavily repeated or integral values, quantile midpoints otherwise.
std::vector<double> thresholds_from_values(std::vector<double> values, std::uint64_t bins);
// The same for values already sorted ascending (total order).
std::vector<double> thresholds_from_sorted(std::span<const double> values, std::uint64_t bins);
std::vector<double> equal_width_thresholds(double lowest, double highest, std::uint64_t bins);
std::vector<double> midpoint_thresholds(std::span<const double> distinct_ascending);

// One code per training row: the number of thresholds strictly below the value, kNoBin when the
// value is not finite.
std::vector<std::uint16_t> bin_codes_for_feature(const FeatureMatrix& matrix, std::size_t feature,
                                                 std::span<const double> thresholds);

// Edges and codes of one dense feature over all training rows; none when the feature cannot be
// split (all values equal) or is marked as a sparse set.
std::optional<FeatureBins> prebin_feature(const FeatureMatrix& matrix, std::size_t feature,
                                          std::uint64_t bins);

// Sort buffers kept across the features of one fit, so each column reuses the memory (and the
// touched pages) of the one before.
struct PrebinBuffers {
    std::vector<double> column;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> scratch;
    std::vector<double> sorted;
};
std::optional<FeatureBins> prebin_feature(const FeatureMatrix& matrix, std::size_t feature, std::uint64_t bins,
                                          PrebinBuffers& buffers);

// Adds the statistics of `rows` into `histogram` (all-features layout, `bins` records per
// feature). Large nodes are cut into row chunks whose size depends only on the row count, and
// the partial histograms are added in chunk order, so the sums do not depend on the pool size.
// `row_statistics` says how each row's (w, w*y, w*y*y) under these weights is read.
void accumulate_node_histogram(const SplitCaches& caches, std::uint64_t bins,
                               std::span<const RowIndex> rows, std::span<const double> targets,
                               std::span<const double> weights, NodeHistogram& histogram,
                               RowStatistics row_statistics = {});

// True when every weight is exactly 1 (then a row's statistics are read from its target alone).
bool all_unit_weights(std::span<const double> weights);

// (w, w*y, w*y*y) of every training row, computed in parallel.
GradientPacks pack_gradients(std::span<const double> targets, std::span<const double> weights);

// A zeroed histogram of n_features x bins records (size checked for overflow).
NodeHistogram zeroed_histogram(const SplitCaches& caches, std::uint64_t bins);

// Partitions the node rows by the feature's code (code <= bin goes left), keeping node order.
void partition_rows_by_bin(const SplitCaches& caches, std::span<const RowIndex> rows,
                           std::uint64_t feature, std::uint64_t bin, std::vector<RowIndex>& left,
                           std::vector<RowIndex>& right);

// Inputs of materialize_histogram_split beyond the candidate.
struct HistogramMaterializeInputs {
    const SplitCaches& caches;
    std::uint64_t bins = 0;
    std::span<const RowIndex> rows;
    std::span<const double> targets;
    std::span<const double> weights;
    double constant_lambda_l2 = 0.0;
    const NodeHistogram* histogram = nullptr;
    std::uint64_t min_samples_leaf = 1;
    bool children_may_split = false;
    std::vector<double>* leaf_values = nullptr;
    RowStatistics row_statistics = {};
};

// Turns the best histogram candidate into the node best when it beats it: direct leaves on the
// leaf-value path, otherwise the two row lists and, when the children may split, their
// histograms (the smaller child accumulated, the larger one by subtraction from this node's).
void materialize_histogram_split(std::optional<HistogramCandidate>& best_histogram,
                                 const HistogramMaterializeInputs& inputs,
                                 std::optional<SplitCandidate>& node_best);

// Leaf of a side computed straight from its statistics.
Node::Leaf leaf_from_stats(const BinStats& stats, double constant_lambda_l2) noexcept;

}  // namespace ferrolinde::core
