#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

// Records the split families hand to each other while a tree grows, and the one comparison
// (`offer_candidate`) that decides between two candidates.
namespace ferrolinde::core {

// Row index into the training matrix. Node row lists are the builder's largest working set, so
// they are kept at 32 bits; `prepare_split_caches` refuses a matrix that would not fit.
using RowIndex = std::uint32_t;

// Squared-error statistics of a set of rows: count, sum of w, of w*y and of w*y*y.
struct alignas(32) BinStats {
    std::uint64_t count = 0;
    double sum_w = 0.0;
    double sum_wy = 0.0;
    double sum_wy2 = 0.0;

    // w*y is formed once and multiplied by y, on every path, so equal rows give equal sums.
    void add(double weight, double target) noexcept {
        const double wy = weight * target;
        count += 1;
        sum_w += weight;
        sum_wy += wy;
        sum_wy2 += wy * target;
    }
    BinStats& operator+=(const BinStats& other) noexcept {
        count += other.count;
        sum_w += other.sum_w;
        sum_wy += other.sum_wy;
        sum_wy2 += other.sum_wy2;
        return *this;
    }
    BinStats& operator-=(const BinStats& other) noexcept {
        count -= other.count;
        sum_w -= other.sum_w;
        sum_wy -= other.sum_wy;
        sum_wy2 -= other.sum_wy2;
        return *this;
    }
    friend BinStats operator-(BinStats a, const BinStats& b) noexcept { return a -= b; }
    friend BinStats operator+(BinStats a, const BinStats& b) noexcept { return a += b; }
    friend bool operator==(const BinStats&, const BinStats&) = default;
};

// One row's (w, w*y, w*y*y), formed once per tree so that histogram accumulation reads one
// record per row instead of a target and a weight from two arrays.
// Left uninitialised on purpose (see GradientPacks).
struct GradientPack {
    double weight;
    double weighted_target;
    double weighted_square;
};

// Default-initialises instead of zeroing: a per-row buffer that is filled in parallel right after
// its allocation is then first touched by the threads that fill it, not zeroed by one thread.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Every training row's GradientPack.
using GradientPacks = std::vector<GradientPack, UninitializedAllocator<GradientPack>>;

// Where histogram accumulation reads each row's (w, w*y, w*y*y) under the fit's weights: packed
// records, or, when every weight is exactly 1, the target alone (w*y is then y and w*y*y is y*y,
// bit for bit), which reads a third of the bytes and needs no per-tree table. Neither: the
// targets and weights are read separately.
struct RowStatistics {
    std::span<const GradientPack> packed;
    bool unit_weights = false;
};

// Closed-form squared error around the weighted mean; 0 for a non-positive or NaN weight sum.
inline double sse(const BinStats& stats) noexcept {
    if (!(stats.sum_w > 0.0)) return 0.0;
    return stats.sum_wy2 - stats.sum_wy * stats.sum_wy / stats.sum_w;
}

// Code of a row without a bin (feature not binned, or value not finite).
inline constexpr std::uint16_t kNoBin = 0xFFFF;
// The one-byte row codes: bins 0..254, and 255 for no bin.
inline constexpr std::uint8_t kNoNarrowBin = 0xFF;
inline constexpr std::uint64_t kMaxNarrowBins = kNoNarrowBin;

// Bin edges of one feature and the bin code of every training row: the number of edges strictly
// below the value, so a split at thresholds[b] sends exactly the codes <= b left.
struct FeatureBins {
    std::vector<double> thresholds;
    std::vector<std::uint16_t> codes;
    std::uint64_t bin_count = 0;
};

// Read-only per-fit caches shared by every tree and node of one fit.
struct SplitCaches {
    bool histogram_enabled = false;
    std::uint64_t bins = 0;
    // Per dense feature: rows with a finite value, ascending by value (total order), ties by row.
    std::vector<std::optional<std::vector<RowIndex>>> presorted_orders;
    // Per presorted order, bit i (of word i / 64) set when the value at position i differs from
    // the one before (as `!=` sees it, so -0.0 and 0.0 are equal); empty when not built.
    std::vector<std::vector<std::uint64_t>> presorted_changes;
    std::vector<std::optional<FeatureBins>> feature_bins;
    std::vector<std::uint64_t> histogram_feature_indices;
    // rows x n_features codes, row-major, so one pass over a node's rows updates every feature.
    // One byte per code when every binned feature has at most kMaxNarrowBins bins (then
    // `row_codes_narrow` holds them, kNoNarrowBin for no bin), two bytes otherwise (`row_codes`):
    // exactly one of the two is filled when codes are prepared.
    std::vector<std::uint16_t> row_codes;
    std::vector<std::uint8_t> row_codes_narrow;
    bool row_codes_prepared() const noexcept { return !row_codes.empty() || !row_codes_narrow.empty(); }
    // The prepared code of a row and feature in the two-byte form (kNoBin for no bin).
    std::uint16_t row_code(std::size_t row, std::size_t feature) const noexcept {
        const std::size_t at = row * n_features + feature;
        if (row_codes_narrow.empty()) return row_codes[at];
        const std::uint8_t code = row_codes_narrow[at];
        return code == kNoNarrowBin ? kNoBin : code;
    }
    std::uint64_t n_features = 0;
    bool all_features_binned = false;
    // Every feature is binned and every row has a code for each (no non-finite value), so the
    // row-code table holds no "no bin" entry and accumulation need not test for one.
    bool every_row_code_set = false;
    // Every evaluated scan runs the general per-boundary evaluation, never its faster equivalent
    // (tests compare the two).
    bool general_scans_only = false;
    // From this many node rows the robust-loss histogram scan sums (bin, rank bucket) cells instead
    // of inserting rows one by one; tests lower it to compare the two.
    std::size_t bucketed_scan_rows = std::size_t{1} << 17;
};

// Storage of node histograms. Every tree allocates and frees them by the dozen, on whichever worker
// grows the node; the C library keeps a freed block in the arena of the thread that allocated it,
// where only that thread reuses it, so with several workers each arena grows to its own thread's
// peak and the fit's memory with the thread count. These blocks are kept in one list that every
// thread draws from instead (up to a bounded total; see split_records.cpp).
void* take_histogram_block(std::size_t bytes);
void give_back_histogram_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct HistogramAllocator {
    using value_type = T;
    static_assert(alignof(T) <= 64, "histogram blocks are aligned to 64 bytes");
    HistogramAllocator() noexcept = default;
    template <class U>
    HistogramAllocator(const HistogramAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take_histogram_block(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { give_back_histogram_block(block, count * sizeof(T)); }
    template <class U>
    friend bool operator==(const HistogramAllocator&, const HistogramAllocator<U>&) noexcept {
        return true;
    }
};

// Node histogram, feature-major: record (feature k, bin b) at k * bins + b.
using NodeHistogram = std::vector<BinStats, HistogramAllocator<BinStats>>;

// Best boundary of a histogram scan.
struct HistogramCandidate {
    Split split;
    double gain = 0.0;
    std::uint64_t bin = 0;
    std::uint64_t left_count = 0;
    std::uint64_t right_count = 0;
    BinStats left;
    BinStats right;
};

// What a node under a robust loss hands a child, so that the child's scans start from orders
// instead of sorting: the child's rows in target-rank order (ties by row-list position) and, per
// dense feature, the child's target ranks in the order of the feature's value (ties by row), each
// with kValueChangeBit set where the value differs from the previous entry's, and the feature's
// prepared bin code of every rank, in the child's rank order. A feature's list is empty when the
// node kept none for it.
struct RobustOrders {
    std::vector<RowIndex> ranked_rows;
    std::vector<std::vector<std::uint32_t>> feature_ranks;
    std::vector<std::vector<std::uint16_t>> feature_codes;
    // Two-valued nodes: per feature, the rows counted by prepared bin code, [code] for the rows at
    // the parent's lower target value and [bins + code] for the others.
    std::vector<std::vector<std::uint32_t>> feature_counts;
    // Two-valued nodes: their two values and the loss sums of k repeated terms (see the robust scan
    // node), which a child at the same two values reuses.
    double lower_value = 0.0;
    double upper_value = 0.0;
    std::shared_ptr<const std::vector<double>> repeated_upper_terms;
    std::shared_ptr<const std::vector<double>> repeated_lower_terms;
};
inline constexpr std::uint32_t kValueChangeBit = 0x80000000u;

// What a family offers and what the search hands the node builder: the split, its gain and
// everything needed to build the children without touching the rows again.
struct SplitCandidate {
    std::optional<BinStats> left_summary;
    std::optional<BinStats> right_summary;
    std::vector<RowIndex> left_rows;
    std::vector<RowIndex> right_rows;
    // Child weights, parallel to left_rows / right_rows (entry i belongs to row left_rows[i]).
    // Only fuzzy splits carry them: a hard split gives each child the node's own weights on its
    // rows, so the node's weight slice serves the child unchanged.
    std::optional<std::vector<double>> left_weights;
    std::optional<std::vector<double>> right_weights;
    std::optional<NodeHistogram> left_histogram;
    std::optional<NodeHistogram> right_histogram;
    Split split;
    std::optional<Node> left_leaf;
    std::optional<Node> right_leaf;
    // Orders for the children's robust-loss scans (only when the children may split).
    std::unique_ptr<RobustOrders> left_orders;
    std::unique_ptr<RobustOrders> right_orders;
    double gain = 0.0;

    SplitCandidate(Split chosen, double split_gain) : split(std::move(chosen)), gain(split_gain) {}
};

// Interval length of a periodic split on its circle: fmod(end - start, period) taken into
// [0, |period|).
double periodic_interval_length(const Split::PeriodicInterval& interval) noexcept;

// Whether a candidate (split, gain) displaces the incumbent (split, gain): more than 1e-12 more
// gain; a shorter periodic interval on a tie; a two-dimensional split needs a 10 % margin over a
// one-dimensional incumbent.
bool candidate_beats(const Split& candidate, double candidate_gain, const Split& incumbent,
                     double incumbent_gain) noexcept;

// The offer rule: the candidate replaces the best when it beats it; the loser is dropped.
void offer_candidate(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> candidate);

// Order-preserving integer key of the IEEE 754 total order (-0.0 before +0.0, NaNs at the ends).
inline std::int64_t total_order_key(double value) noexcept {
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace ferrolinde::core
