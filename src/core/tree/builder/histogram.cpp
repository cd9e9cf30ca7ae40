#include "core/tree/builder/histogram.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include <immintrin.h>

#include "base/parallel.hpp"
#include "base/prefetch.hpp"
#include "core/profile.hpp"

namespace ferrolinde::core {

namespace {

// Nodes from this size on are accumulated and partitioned in parallel.
constexpr std::size_t kParallelRows = 32768;
// Row chunks are at least this long, and a node is cut into at most kMaxChunks of them. The
// chunking depends only on the node's row count, never on the pool, so every pool size adds
// the same partial sums in the same order and grows the same tree.
constexpr std::size_t kMinChunkRows = 16384;
constexpr std::size_t kMaxChunks = 16;
// Rows ahead of the current one whose data is prefetched during accumulation. Deep nodes are
// sparse in the training set, so each row is a fresh miss and the distance has to cover memory
// latency, not just a cache level.
constexpr std::size_t kPrefetchDistance = 32;
// Records per task when partial histograms are combined.
constexpr std::size_t kCombineGrain = 2048;
// Rows per task of a parallel partition; nodes of twice as many rows are partitioned in parallel.
constexpr std::size_t kPartitionChunkRows = 4096;

// Partial histograms of one accumulation stay within this many bytes in all.
constexpr std::size_t kPartialHistogramBudget = std::size_t{64} << 20;

// Rows per chunk from the node's row count and the histogram's size alone.
std::size_t chunk_rows(std::size_t rows, std::size_t records) {
    const std::size_t bytes = std::max<std::size_t>(records * sizeof(BinStats), 1);
    const std::size_t max_chunks = std::clamp<std::size_t>(kPartialHistogramBudget / bytes, 2, kMaxChunks);
    return std::max(kMinChunkRows, (rows + max_chunks - 1) / max_chunks);
}

// Sorts under the IEEE 754 total order by sorting the order-preserving integer keys.
void sort_total_order(std::vector<double>& values) {
    std::vector<std::int64_t> keys(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) keys[index] = total_order_key(values[index]);
    std::sort(keys.begin(), keys.end());
    for (std::size_t index = 0; index < values.size(); ++index) {
        const std::int64_t key = keys[index];
        values[index] = std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
    }
}

// Number of thresholds strictly below the value; branch-free, as it runs once per row and feature.
std::uint16_t count_below(std::span<const double> thresholds, double value) noexcept {
    const double* base = thresholds.data();
    std::size_t length = thresholds.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half - 1] < value ? base + half : base;
        length -= half;
    }
    const std::size_t below = static_cast<std::size_t>(base - thresholds.data()) + (length == 1 && *base < value ? 1 : 0);
    return static_cast<std::uint16_t>(below);
}

// Values searched in lock step by count_below_lanes.
constexpr std::size_t kSearchLanes = 8;

// count_below for several values at once. Every search takes the same steps, as the steps depend
// only on the edge count, so the lanes advance together and their dependent loads overlap instead
// of waiting one search at a time.
void count_below_lanes(std::span<const double> thresholds, const std::array<double, kSearchLanes>& values,
                       std::array<std::uint16_t, kSearchLanes>& below) noexcept {
    std::array<const double*, kSearchLanes> bases;
    bases.fill(thresholds.data());
    std::size_t length = thresholds.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        for (std::size_t lane = 0; lane < kSearchLanes; ++lane) {
            bases[lane] = bases[lane][half - 1] < values[lane] ? bases[lane] + half : bases[lane];
        }
        length -= half;
    }
    for (std::size_t lane = 0; lane < kSearchLanes; ++lane) {
        const std::size_t count = static_cast<std::size_t>(bases[lane] - thresholds.data()) +
                                  (length == 1 && *bases[lane] < values[lane] ? 1 : 0);
        below[lane] = static_cast<std::uint16_t>(count);
    }
}

// Keys whose unsigned order is the IEEE 754 total order of the values.
std::uint64_t unsigned_order_key(double value) noexcept {
    return static_cast<std::uint64_t>(total_order_key(value)) ^ (std::uint64_t{1} << 63);
}

double from_unsigned_order_key(std::uint64_t key) noexcept {
    const auto signed_key = static_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63));
    return std::bit_cast<double>(signed_key ^
                                 static_cast<std::int64_t>(static_cast<std::uint64_t>(signed_key >> 63) >> 1));
}

// Rows per task while a column is binned; fixed, so the work is cut the same for every pool.
constexpr std::size_t kBinningGrain = std::size_t{1} << 16;

// Least-significant-digit radix sort on 11-bit digits, in fixed chunks. Each pass counts its
// digit per chunk and scatters every chunk to offsets ordered by digit, then by chunk, so the sort
// is stable and the same for any pool. A digit the same for every key (found from one count of
// all digits up front) is skipped.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    constexpr unsigned kDigitBits = 11;
    constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    using Buckets = std::array<std::size_t, kBuckets>;
    const std::size_t count = keys.size();
    if (count < 2) return;
    const std::size_t chunks = base::chunk_count(count, kBinningGrain);
    std::vector<std::uint64_t> varying(chunks, 0);
    base::parallel_for(count, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        std::uint64_t differs = 0;
        for (std::size_t index = begin; index < end; ++index) differs |= keys[index] ^ keys.front();
        varying[begin / kBinningGrain] = differs;
    });
    std::uint64_t differs = 0;
    for (const std::uint64_t chunk_differs : varying) differs |= chunk_differs;
    std::vector<Buckets> offsets(chunks);
    for (unsigned digit = 0; digit < kDigits; ++digit) {
        const unsigned shift = digit * kDigitBits;
        if (((differs >> shift) & (kBuckets - 1)) == 0) continue;
        base::parallel_for(count, kBinningGrain, [&](std::size_t begin, std::size_t end) {
            Buckets& local = offsets[begin / kBinningGrain];
            local.fill(0);
            for (std::size_t index = begin; index < end; ++index) ++local[(keys[index] >> shift) & (kBuckets - 1)];
        });
        std::size_t offset = 0;
        for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
            for (Buckets& local : offsets) {
                const std::size_t here = local[bucket];
                local[bucket] = offset;
                offset += here;
            }
        }
        scratch.resize(count);
        base::parallel_for(count, kBinningGrain, [&](std::size_t begin, std::size_t end) {
            Buckets& local = offsets[begin / kBinningGrain];
            for (std::size_t index = begin; index < end; ++index) {
                const std::uint64_t key = keys[index];
                scratch[local[(key >> shift) & (kBuckets - 1)]++] = key;
            }
        });
        keys.swap(scratch);
    }
}

// Features [begin, end) of the all-features layout. Every bin sums its rows in node order whatever
// range it is accumulated in, so the features may be split among tasks without changing a bit.
struct FeatureRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Below the root a node's rows are scattered over the training set; fetching a later row's codes
// (both cache lines they may straddle) and statistics ahead hides most of the cache misses.
template <class Code, class RowStats>
inline void prefetch_ahead(const Code* codes, std::size_t n_features, FeatureRange features,
                           std::span<const RowIndex> rows, std::size_t position, const RowStats& row_stats) noexcept {
    if (position + kPrefetchDistance >= rows.size()) return;
    const RowIndex ahead = rows[position + kPrefetchDistance];
    const Code* ahead_codes = codes + static_cast<std::size_t>(ahead) * n_features;
    base::prefetch(ahead_codes + features.begin);
    base::prefetch(ahead_codes + (features.end > 0 ? features.end - 1 : 0));
    row_stats.prefetch(ahead);
}

// The hot loop of tree growing. Codes are row-major, so the codes of one row for all features
// share a cache line, and each row's statistics are read once for every feature.
template <class Code, class RowStats>
void accumulate_rows_with(const SplitCaches& caches, const Code* codes, Code none, std::uint64_t bins,
                          std::span<const RowIndex> rows, RowStats row_stats, BinStats* histogram,
                          FeatureRange features) {
    const std::size_t n_features = caches.n_features;
    const std::size_t count = rows.size();
    for (std::size_t position = 0; position < count; ++position) {
        prefetch_ahead(codes, n_features, features, rows, position, row_stats);
        const RowIndex row = rows[position];
        const GradientPack stats = row_stats(row);
        const Code* row_codes = codes + static_cast<std::size_t>(row) * n_features;
        BinStats* block = histogram + features.begin * bins;
        for (std::size_t feature = features.begin; feature < features.end; ++feature, block += bins) {
            const Code code = row_codes[feature];
            if (code == none) continue;
            BinStats& record = block[code];
            record.count += 1;
            record.sum_w += stats.weight;
            record.sum_wy += stats.weighted_target;
            record.sum_wy2 += stats.weighted_square;
        }
    }
}

// The same loop with each record updated by one 32-byte vector add: the three sums are the same
// IEEE additions as the scalar loop's, so the same bits. The count is carried as a double in its
// lane while the rows are added (every count stays far below 2^53, so adding ones is exact) and
// turned back into an integer once at the end, so a record update is one load-add-store. The
// records of the range must start zeroed (zero has the same bits as integer and as double), which
// every caller's fresh histogram is. Records must be 32-byte aligned (BinStats is).
static_assert(sizeof(BinStats) == 32 && alignof(BinStats) == 32 && offsetof(BinStats, count) == 0 &&
              offsetof(BinStats, sum_w) == 8 && offsetof(BinStats, sum_wy) == 16 && offsetof(BinStats, sum_wy2) == 24);
template <bool kMayLackCode, class Code, class RowStats>
__attribute__((target("avx2"))) void accumulate_rows_avx2(const SplitCaches& caches, const Code* codes, Code none,
                                                          std::uint64_t bins, std::span<const RowIndex> rows,
                                                          RowStats row_stats, BinStats* histogram,
                                                          FeatureRange features) {
    const std::size_t n_features = caches.n_features;
    const std::size_t count = rows.size();
    for (std::size_t position = 0; position < count; ++position) {
        prefetch_ahead(codes, n_features, features, rows, position, row_stats);
        const RowIndex row = rows[position];
        const GradientPack stats = row_stats(row);
        const __m256d sums = _mm256_set_pd(stats.weighted_square, stats.weighted_target, stats.weight, 1.0);
        const Code* row_codes = codes + static_cast<std::size_t>(row) * n_features;
        BinStats* block = histogram + features.begin * bins;
        for (std::size_t feature = features.begin; feature < features.end; ++feature, block += bins) {
            const Code code = row_codes[feature];
            if (kMayLackCode && code == none) continue;
            double* record = reinterpret_cast<double*>(block + code);
            _mm256_store_pd(record, _mm256_add_pd(_mm256_load_pd(record), sums));
        }
    }
    BinStats* const end = histogram + features.end * bins;
    for (BinStats* record = histogram + features.begin * bins; record != end; ++record) {
        record->count = static_cast<std::uint64_t>(std::bit_cast<double>(record->count));
    }
}

bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

struct PackedStats {
    const GradientPack* packed;
    void prefetch(RowIndex row) const noexcept { base::prefetch(packed + row); }
    GradientPack operator()(RowIndex row) const noexcept { return packed[row]; }
};

struct SeparateStats {
    const double* targets;
    const double* weights;
    void prefetch(RowIndex row) const noexcept {
        base::prefetch(weights + row);
        base::prefetch(targets + row);
    }
    GradientPack operator()(RowIndex row) const noexcept {
        const double weight = weights[row];
        const double wy = weight * targets[row];
        return {weight, wy, wy * targets[row]};
    }
};

// Every weight exactly 1: the same expressions as SeparateStats, with 1 * y written as y.
struct UnitWeightStats {
    const double* targets;
    void prefetch(RowIndex row) const noexcept { base::prefetch(targets + row); }
    GradientPack operator()(RowIndex row) const noexcept {
        const double target = targets[row];
        return {1.0, target, target * target};
    }
};

void accumulate_rows(const SplitCaches& caches, std::uint64_t bins, std::span<const RowIndex> rows,
                     std::span<const double> targets, std::span<const double> weights,
                     const RowStatistics& row_statistics, BinStats* histogram, FeatureRange features) {
    const auto with_stats = [&](auto row_stats) {
        const bool avx2 = cpu_has_avx2();
        if (!caches.row_codes_narrow.empty()) {
            const std::uint8_t* codes = caches.row_codes_narrow.data();
            if (avx2) {
                if (caches.every_row_code_set) {
                    accumulate_rows_avx2<false>(caches, codes, kNoNarrowBin, bins, rows, row_stats, histogram, features);
                } else {
                    accumulate_rows_avx2<true>(caches, codes, kNoNarrowBin, bins, rows, row_stats, histogram, features);
                }
            } else {
                accumulate_rows_with(caches, codes, kNoNarrowBin, bins, rows, row_stats, histogram, features);
            }
        } else {
            const std::uint16_t* codes = caches.row_codes.data();
            if (avx2) {
                if (caches.every_row_code_set) {
                    accumulate_rows_avx2<false>(caches, codes, kNoBin, bins, rows, row_stats, histogram, features);
                } else {
                    accumulate_rows_avx2<true>(caches, codes, kNoBin, bins, rows, row_stats, histogram, features);
                }
            } else {
                accumulate_rows_with(caches, codes, kNoBin, bins, rows, row_stats, histogram, features);
            }
        }
    };
    if (row_statistics.unit_weights) {
        with_stats(UnitWeightStats{targets.data()});
    } else if (!row_statistics.packed.empty()) {
        with_stats(PackedStats{row_statistics.packed.data()});
    } else {
        with_stats(SeparateStats{targets.data(), weights.data()});
    }
}

// Nodes from this size on may have their features accumulated by several tasks.
constexpr std::size_t kFeatureSplitRows = 2048;
// Each such task takes at least this many features: every task reads all of the node's rows.
constexpr std::size_t kMinBlockFeatures = 4;

// Feature blocks for one node: the nodes of a level run side by side, about one per share of the
// training rows, so a node may use its share of the workers; what its row chunks leave of that
// goes to splitting the features. Never more than one block without spare workers, as every extra
// block reads the rows again.
std::size_t feature_blocks(std::size_t n_features, std::size_t node_rows, std::size_t training_rows,
                           std::size_t row_tasks) {
    const std::size_t workers = base::current_parallelism();
    if (workers < 2 || training_rows == 0 || n_features < 2 * kMinBlockFeatures) return 1;
    const std::size_t node_workers = workers * node_rows / training_rows;
    return std::clamp<std::size_t>(node_workers / std::max<std::size_t>(row_tasks, 1), 1,
                                   n_features / kMinBlockFeatures);
}

}  // namespace

std::vector<double> midpoint_thresholds(std::span<const double> distinct_ascending) {
    std::vector<double> edges;
    if (distinct_ascending.size() < 2) return edges;
    edges.reserve(distinct_ascending.size() - 1);
    for (std::size_t index = 1; index < distinct_ascending.size(); ++index) {
        const double midpoint = (distinct_ascending[index - 1] + distinct_ascending[index]) * 0.5;
        if (std::isfinite(midpoint)) edges.push_back(midpoint);
    }
    return edges;
}

std::vector<double> equal_width_thresholds(double lowest, double highest, std::uint64_t bins) {
    std::vector<double> edges;
    if (!std::isfinite(lowest) || !(lowest < highest) || bins < 2) return edges;
    const double scale = static_cast<double>(bins) / (highest - lowest);
    edges.reserve(bins - 1);
    for (std::uint64_t index = 1; index < bins; ++index) {
        const double edge = static_cast<double>(index) / scale + lowest;
        if (edge < highest) edges.push_back(edge);
    }
    return edges;
}

std::vector<double> thresholds_from_values(std::vector<double> values, std::uint64_t bins) {
    if (values.size() < 2 || bins < 2) return {};
    sort_total_order(values);
    return thresholds_from_sorted(values, bins);
}

std::vector<double> thresholds_from_sorted(std::span<const double> values, std::uint64_t bins) {
    if (values.size() < 2 || bins < 2) return {};
    // One pass counts the distinct values and tests them for integers; the distinct values are
    // gathered only when few enough to be the edges' source.
    std::uint64_t k = 0;
    bool integral = true;
    double last = 0.0;
    for (const double value : values) {
        if (k == 0 || value != last) {
            ++k;
            integral = integral && std::fabs(value - std::trunc(value)) < 1e-12;
            last = value;
        }
    }
    const std::uint64_t n = values.size();
    if (k <= bins) {
        std::vector<double> distinct;
        distinct.reserve(k);
        for (const double value : values) {
            if (distinct.empty() || value != distinct.back()) distinct.push_back(value);
        }
        return midpoint_thresholds(distinct);
    }
    if (10 * k <= n || integral) return equal_width_thresholds(values.front(), values.back(), bins);

    std::vector<double> edges;
    for (std::uint64_t q = 1; q < bins; ++q) {
        std::uint64_t position = q * n < bins ? 1 : q * n / bins;
        position = std::min(position, n - 1);
        while (position < n && values[position - 1] == values[position]) ++position;
        if (position >= n) break;
        const double edge = (values[position - 1] + values[position]) * 0.5;
        if (edges.empty() || edge > edges.back()) edges.push_back(edge);
    }
    return edges;
}

namespace {

// Codes of values read at `values[row * stride]`: the matrix column itself (stride = columns) or
// a contiguous copy of it (stride 1).
std::vector<std::uint16_t> bin_codes_strided(const double* values, std::size_t stride, std::size_t rows,
                                             std::span<const double> thresholds) {
    std::vector<std::uint16_t> codes(rows, kNoBin);
    base::parallel_for(rows, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        std::size_t row = begin;
        for (; row + kSearchLanes <= end; row += kSearchLanes) {
            std::array<double, kSearchLanes> lane_values;
            for (std::size_t lane = 0; lane < kSearchLanes; ++lane) lane_values[lane] = values[(row + lane) * stride];
            std::array<std::uint16_t, kSearchLanes> lane_codes;
            count_below_lanes(thresholds, lane_values, lane_codes);
            for (std::size_t lane = 0; lane < kSearchLanes; ++lane) {
                if (std::isfinite(lane_values[lane])) codes[row + lane] = lane_codes[lane];
            }
        }
        for (; row < end; ++row) {
            const double value = values[row * stride];
            if (!std::isfinite(value)) continue;
            codes[row] = count_below(thresholds, value);
        }
    });
    return codes;
}

}  // namespace

std::vector<std::uint16_t> bin_codes_for_feature(const FeatureMatrix& matrix, std::size_t feature,
                                                 std::span<const double> thresholds) {
    FL_ENSURE(feature < matrix.cols(), "feature index beyond the matrix");
    return bin_codes_strided(matrix.values().data() + feature, matrix.cols(), matrix.rows(), thresholds);
}

std::optional<FeatureBins> prebin_feature(const FeatureMatrix& matrix, std::size_t feature,
                                          std::uint64_t bins) {
    PrebinBuffers buffers;
    return prebin_feature(matrix, feature, bins, buffers);
}

std::optional<FeatureBins> prebin_feature(const FeatureMatrix& matrix, std::size_t feature, std::uint64_t bins,
                                          PrebinBuffers& buffers) {
    const auto& schema = matrix.feature_schema();
    if (schema && feature < schema->kinds.size() && schema->kinds[feature].is(FeatureKind::Tag::SparseSet)) {
        return std::nullopt;
    }
    FL_ENSURE(feature < matrix.cols(), "feature index beyond the matrix");
    const std::span<const double> all_values = matrix.values();
    const std::size_t cols = matrix.cols();
    const std::size_t rows = matrix.rows();
    const std::size_t chunks = base::chunk_count(rows, kBinningGrain);
    // The column is read out of the row-major matrix once, into a contiguous copy that the key
    // and code passes then read: each strided read costs a cache line per row.
    std::vector<double>& column = buffers.column;
    column.resize(rows);
    std::vector<std::size_t> finite_offsets(chunks + 1, 0);
    base::parallel_for(rows, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        std::size_t finite = 0;
        for (std::size_t row = begin; row < end; ++row) {
            const double value = all_values[row * cols + feature];
            column[row] = value;
            finite += std::isfinite(value) ? 1 : 0;
        }
        finite_offsets[begin / kBinningGrain + 1] = finite;
    });
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) finite_offsets[chunk + 1] += finite_offsets[chunk];
    std::vector<std::uint64_t>& keys = buffers.keys;
    keys.resize(finite_offsets[chunks]);
    base::parallel_for(rows, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        std::size_t at = finite_offsets[begin / kBinningGrain];
        for (std::size_t row = begin; row < end; ++row) {
            const double value = column[row];
            if (std::isfinite(value)) keys[at++] = unsigned_order_key(value);
        }
    });
    // The edges need only the sorted values; each row's code is then the count of edges below its
    // value, which is what a walk of the sorted values alongside the edges would give, without
    // keeping a (value, row) pair per row alive.
    radix_sort(keys, buffers.scratch);
    std::vector<double>& sorted = buffers.sorted;
    sorted.resize(keys.size());
    base::parallel_for(keys.size(), kBinningGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) sorted[index] = from_unsigned_order_key(keys[index]);
    });
    std::vector<double> thresholds = thresholds_from_sorted(sorted, bins);
    if (thresholds.empty()) return std::nullopt;
    FL_ENSURE(thresholds.size() < kNoBin, "too many bin edges for 16-bit codes");
    FeatureBins result;
    result.codes = bin_codes_strided(column.data(), 1, rows, thresholds);
    result.bin_count = thresholds.size() + 1;
    result.thresholds = std::move(thresholds);
    return result;
}

NodeHistogram zeroed_histogram(const SplitCaches& caches, std::uint64_t bins) {
    FL_ENSURE(bins == 0 || caches.n_features <= std::numeric_limits<std::size_t>::max() / sizeof(BinStats) / bins,
              "node histogram size overflows");
    return NodeHistogram(caches.n_features * bins);
}

void accumulate_node_histogram(const SplitCaches& caches, std::uint64_t bins,
                               std::span<const RowIndex> rows, std::span<const double> targets,
                               std::span<const double> weights, NodeHistogram& histogram,
                               RowStatistics row_statistics) {
    FL_ENSURE(histogram.size() == caches.n_features * bins, "node histogram has the wrong size");
    const std::size_t n_features = caches.n_features;
    // Accumulates the rows into `target`, the features split among tasks when the node may use
    // more workers than it has row chunks.
    const auto accumulate = [&](std::span<const RowIndex> part, BinStats* target, std::size_t row_tasks) {
        const std::size_t blocks =
            rows.size() < kFeatureSplitRows ? 1 : feature_blocks(n_features, rows.size(), targets.size(), row_tasks);
        if (blocks < 2) {
            accumulate_rows(caches, bins, part, targets, weights, row_statistics, target, FeatureRange{0, n_features});
            return;
        }
        base::parallel_for(n_features, (n_features + blocks - 1) / blocks, [&](std::size_t begin, std::size_t end) {
            accumulate_rows(caches, bins, part, targets, weights, row_statistics, target, FeatureRange{begin, end});
        });
    };
    if (!caches.all_features_binned || rows.size() < kParallelRows) {
        accumulate(rows, histogram.data(), 1);
        return;
    }
    const std::size_t chunk = chunk_rows(rows.size(), histogram.size());
    std::vector<NodeHistogram> partials(base::chunk_count(rows.size(), chunk));
    base::parallel_for(rows.size(), chunk, [&](std::size_t begin, std::size_t end) {
        NodeHistogram& partial = partials[begin / chunk];
        partial.assign(histogram.size(), BinStats{});
        accumulate(rows.subspan(begin, end - begin), partial.data(), partials.size());
    });
    base::parallel_for(histogram.size(), kCombineGrain, [&](std::size_t begin, std::size_t end) {
        for (const NodeHistogram& partial : partials) {
            for (std::size_t record = begin; record < end; ++record) histogram[record] += partial[record];
        }
    });
}

void partition_rows_by_bin(const SplitCaches& caches, std::span<const RowIndex> rows,
                           std::uint64_t feature, std::uint64_t bin, std::vector<RowIndex>& left,
                           std::vector<RowIndex>& right) {
    FL_ENSURE(feature < caches.feature_bins.size() && caches.feature_bins[feature],
              "histogram_feature_indices contains prebinned features");
    const std::vector<std::uint16_t>& codes = caches.feature_bins[feature]->codes;
    const auto goes_left = [&](RowIndex row) { return static_cast<std::uint64_t>(codes[row]) <= bin; };
    FL_ENSURE(left.empty() && right.empty(), "partition into non-empty row lists");
    if (!caches.all_features_binned || rows.size() < 2 * kPartitionChunkRows) {
        // Branch-free: half the rows of a typical split go either way, so a branch per row would
        // be mispredicted half the time. Every row is written to both lists and only the side it
        // belongs to advances; the one spare slot per list takes the last write past its end.
        std::size_t left_count = 0;
        for (const RowIndex row : rows) left_count += goes_left(row) ? 1 : 0;
        left.resize(left_count + 1);
        right.resize(rows.size() - left_count + 1);
        RowIndex* const left_out = left.data();
        RowIndex* const right_out = right.data();
        std::size_t left_at = 0;
        std::size_t right_at = 0;
        for (const RowIndex row : rows) {
            // As integers, so the compiler keeps the arithmetic instead of turning it into a branch.
            const auto to_left = static_cast<std::size_t>(goes_left(row));
            left_out[left_at] = row;
            right_out[right_at] = row;
            left_at += to_left;
            right_at += to_left ^ 1;
        }
        left.pop_back();
        right.pop_back();
        return;
    }
    // Count per chunk, then write each chunk's rows at its offsets: node order is kept, so the
    // lists do not depend on the chunking.
    const std::size_t chunks = base::chunk_count(rows.size(), kPartitionChunkRows);
    std::vector<std::size_t> left_counts(chunks, 0);
    base::parallel_for(rows.size(), kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
        std::size_t count = 0;
        for (std::size_t position = begin; position < end; ++position) count += goes_left(rows[position]) ? 1 : 0;
        left_counts[begin / kPartitionChunkRows] = count;
    });
    std::vector<std::size_t> left_offsets(chunks, 0);
    std::size_t total_left = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        left_offsets[chunk] = total_left;
        total_left += left_counts[chunk];
    }
    left.resize(total_left);
    right.resize(rows.size() - total_left);
    base::parallel_for(rows.size(), kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
        const std::size_t chunk = begin / kPartitionChunkRows;
        // Branch-free into chunk-local lists first (the spare slots of the shared lists belong to
        // the neighbouring chunks), then copied to the chunk's offsets.
        // Kept per thread: nothing runs in parallel inside this loop, and a fresh zeroed list per
        // chunk would cost a third of the partition.
        thread_local std::vector<RowIndex> local;
        if (local.size() < 2 * (end - begin) + 2) local.resize(2 * (end - begin) + 2);
        RowIndex* const local_left = local.data();
        RowIndex* const local_right = local.data() + (end - begin) + 1;
        std::size_t left_at = 0;
        std::size_t right_at = 0;
        for (std::size_t position = begin; position < end; ++position) {
            const RowIndex row = rows[position];
            const auto to_left = static_cast<std::size_t>(goes_left(row));
            local_left[left_at] = row;
            local_right[right_at] = row;
            left_at += to_left;
            right_at += to_left ^ 1;
        }
        std::copy(local_left, local_left + left_at, left.begin() + static_cast<std::ptrdiff_t>(left_offsets[chunk]));
        std::copy(local_right, local_right + right_at,
                  right.begin() + static_cast<std::ptrdiff_t>(begin - left_offsets[chunk]));
    });
}

bool all_unit_weights(std::span<const double> weights) {
    const std::size_t chunks = base::chunk_count(weights.size(), kMinChunkRows);
    std::vector<std::uint8_t> unit(chunks, 1);
    base::parallel_for(weights.size(), kMinChunkRows, [&](std::size_t begin, std::size_t end) {
        bool all = true;
        for (std::size_t row = begin; row < end; ++row) all = all && weights[row] == 1.0;
        unit[begin / kMinChunkRows] = all ? 1 : 0;
    });
    return std::all_of(unit.begin(), unit.end(), [](std::uint8_t chunk) { return chunk != 0; });
}

GradientPacks pack_gradients(std::span<const double> targets, std::span<const double> weights) {
    const std::size_t rows = std::min(targets.size(), weights.size());
    GradientPacks packed(rows);
    base::parallel_for(rows, kMinChunkRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const double wy = weights[row] * targets[row];
            packed[row] = {weights[row], wy, wy * targets[row]};
        }
    });
    return packed;
}

Node::Leaf leaf_from_stats(const BinStats& stats, double constant_lambda_l2) noexcept {
    const double lambda = constant_lambda_l2 > 0.0 ? constant_lambda_l2 : 0.0;
    const double value = stats.sum_w > 0.0 ? stats.sum_wy / (stats.sum_w + lambda) : 0.0;
    return Node::Leaf{value, stats.sum_w, sse(stats)};
}

void materialize_histogram_split(std::optional<HistogramCandidate>& best_histogram,
                                 const HistogramMaterializeInputs& inputs,
                                 std::optional<SplitCandidate>& node_best) {
    std::optional<HistogramCandidate> candidate = std::move(best_histogram);
    best_histogram.reset();
    if (!candidate) return;
    profile_phase(ProfilePhase::Materialize, [&] {
        const SplitCaches& caches = inputs.caches;
        const auto* axis = candidate->split.get_if<Split::Axis>();
        if (axis == nullptr || axis->feature >= caches.feature_bins.size() ||
            !caches.feature_bins[axis->feature]) {
            return;
        }
        if (node_best && !(candidate->gain > node_best->gain + 1e-12)) return;
        const std::uint64_t feature = axis->feature;
        const std::uint64_t bin = candidate->bin;

        if (inputs.leaf_values != nullptr && caches.all_features_binned) {
            const Node::Leaf left_leaf = leaf_from_stats(candidate->left, inputs.constant_lambda_l2);
            const Node::Leaf right_leaf = leaf_from_stats(candidate->right, inputs.constant_lambda_l2);
            profile_phase(ProfilePhase::MaterializePartition, [&] {
                const std::vector<std::uint16_t>& codes = caches.feature_bins[feature]->codes;
                std::vector<double>& output = *inputs.leaf_values;
                base::parallel_for(inputs.rows.size(), kMinChunkRows, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t position = begin; position < end; ++position) {
                        if (position + kPrefetchDistance < end) {
                            const RowIndex ahead = inputs.rows[position + kPrefetchDistance];
                            base::prefetch(codes.data() + ahead);
                            base::prefetch_for_write(output.data() + ahead);
                        }
                        const RowIndex row = inputs.rows[position];
                        output[row] = codes[row] > bin ? right_leaf.value : left_leaf.value;
                    }
                });
            });
            SplitCandidate chosen(std::move(candidate->split), candidate->gain);
            chosen.left_summary = candidate->left;
            chosen.right_summary = candidate->right;
            chosen.left_leaf = Node(left_leaf);
            chosen.right_leaf = Node(right_leaf);
            node_best = std::move(chosen);
            return;
        }

        SplitCandidate chosen(std::move(candidate->split), candidate->gain);
        chosen.left_summary = candidate->left;
        chosen.right_summary = candidate->right;
        const std::uint64_t twice_min = 2 * inputs.min_samples_leaf;
        const bool want_child_histograms = candidate->left_count >= twice_min &&
                                           candidate->right_count >= twice_min &&
                                           inputs.histogram != nullptr && inputs.children_may_split &&
                                           caches.all_features_binned;
        const bool left_is_smaller = candidate->left_count <= candidate->right_count;
        std::optional<NodeHistogram> smaller;
        if (want_child_histograms) {
            smaller = profile_phase(ProfilePhase::HistPrepare, [&] { return zeroed_histogram(caches, inputs.bins); });
        }
        profile_phase(ProfilePhase::MaterializePartition, [&] {
            partition_rows_by_bin(caches, inputs.rows, feature, bin, chosen.left_rows, chosen.right_rows);
        });
        if (want_child_histograms) {
            profile_phase(ProfilePhase::MaterializeChildHist, [&] {
                FL_ENSURE(smaller.has_value(), "stats allocated for smaller child");
                const std::vector<RowIndex>& smaller_rows = left_is_smaller ? chosen.left_rows : chosen.right_rows;
                accumulate_node_histogram(caches, inputs.bins, smaller_rows, inputs.targets, inputs.weights,
                                          *smaller, inputs.row_statistics);
                const NodeHistogram& parent = *inputs.histogram;
                NodeHistogram larger(parent.size());
                const std::size_t common = std::min(parent.size(), smaller->size());
                for (std::size_t record = 0; record < common; ++record) {
                    larger[record] = parent[record] - (*smaller)[record];
                }
                if (left_is_smaller) {
                    chosen.left_histogram = std::move(smaller);
                    chosen.right_histogram = std::move(larger);
                } else {
                    chosen.left_histogram = std::move(larger);
                    chosen.right_histogram = std::move(smaller);
                }
            });
        }
        chosen.gain = candidate->gain;
        node_best = std::move(chosen);
    });
}

}  // namespace ferrolinde::core
