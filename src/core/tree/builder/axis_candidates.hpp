#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/builder/node_search.hpp"

// Single-feature threshold splits: the exact scans of the Axis family and the histogram scans of
// the AxisHistogram family.
namespace ferrolinde::core {

// Result of the closed-form exact scan: positions and counts instead of row lists, so only the
// winning feature is ever partitioned.
struct ExactAxisCandidate {
    Split split;
    double gain = 0.0;
    std::uint64_t feature = 0;
    std::uint64_t last_left_position = 0;
    std::uint64_t left_count = 0;
    std::uint64_t right_count = 0;
};

// Whether the schema marks a dense column as a sparse set (then no threshold scan uses it).
bool dense_feature_marked_sparse_set(const FeatureMatrix& matrix, std::size_t feature) noexcept;

// One byte per training row, 1 for the node's rows.
std::vector<std::uint8_t> node_row_mask(std::size_t training_rows, std::span<const RowIndex> rows);

std::optional<ExactAxisCandidate> exact_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                       std::span<const std::uint8_t> mask);

struct RobustScanNode;

// The general evaluated scan, or with `robust` its O(n log n) equivalent where it serves.
std::optional<SplitCandidate> evaluated_axis_candidate(const NodeSearch& search, std::size_t feature,
                                                       std::span<const std::uint8_t> mask,
                                                       const RobustScanNode* robust = nullptr);

// Scans bins 0 .. bins_to_scan - 2 of one feature as the last bin of the left side. `totals` are
// the node totals; a parent loss of exactly 0.0 is replaced by their squared error.
std::optional<HistogramCandidate> scan_histogram_bins(const BoosterConfig& config, std::size_t feature,
                                                      std::span<const BinStats> feature_bins,
                                                      std::uint64_t bins_to_scan,
                                                      std::span<const double> thresholds,
                                                      const BinStats& totals, double parent_loss);

std::optional<HistogramCandidate> histogram_axis_candidate(const BoosterConfig& config, std::size_t feature,
                                                           std::uint64_t bins, const SplitCaches& caches,
                                                           const NodeHistogram& histogram, double parent_loss,
                                                           const BinStats* shared_totals);

std::optional<HistogramCandidate> histogram_candidate_from_bins(std::span<const BinStats> feature_bins,
                                                                std::uint64_t bin_count,
                                                                std::span<const double> thresholds,
                                                                std::size_t feature,
                                                                const BoosterConfig& config,
                                                                double parent_loss);

// Scores every binned feature of the node histogram and keeps the best candidate that beats both
// the node best and the current best histogram candidate.
void score_histogram_all_features(const SplitCaches& caches, std::uint64_t bins,
                                  const NodeHistogram& histogram, const BoosterConfig& config,
                                  double parent_loss, std::span<const std::uint64_t> path,
                                  const std::optional<SplitCandidate>& node_best,
                                  std::optional<HistogramCandidate>& best_histogram);

std::optional<SplitCandidate> threshold_axis_candidate(const NodeSearch& search, std::uint64_t bins,
                                                       std::size_t feature, const RobustScanNode* robust = nullptr);

// The Axis family at one node.
void search_axis_splits(const NodeSearch& search, std::optional<SplitCandidate>& best);

// The AxisHistogram family at one node: `handed_down` is the histogram the parent's split built
// for this node (laid out with the caches' bins), `leaf_values` the output of the leaf-value path
// when the search hands it over.
void search_histogram_splits(const NodeSearch& search, std::uint64_t splitter_bins,
                             const NodeHistogram* handed_down, bool children_may_split,
                             std::vector<double>* leaf_values, std::optional<SplitCandidate>& best);

// A splitter's bin count clamped to [2, 1024].
std::uint64_t clamp_bins(std::uint64_t bins) noexcept;

}  // namespace ferrolinde::core
