// Single-thread micro-benchmark of the prebinning of one dense feature (edges and per-row codes),
// to size proposals for the tree builder. Self-contained copies of the two loop shapes:
//
//   current  : strided read of the feature from the row-major matrix, a sort of 16-byte
//              (total-order key, row) pairs with a tie-break comparator, edges from the sorted
//              values, then codes by walking the sorted pairs (column-major codes).
//   proposed : the same strided read into a plain key array, a sort of the 8-byte keys only
//              (equal keys are interchangeable for edges), the same edges, then codes by the
//              branch-free binary search over the edges, written straight into the row-major
//              code table (no column-major copy kept).
//
// Both give the same edges and codes (checked below). Build:
//   g++ -std=c++20 -O2 bench/cpp/prebin_layouts.cpp -o build/bench/prebin_layouts
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kFeatures = 20;
constexpr std::uint64_t kBins = 512;

std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double from_key(std::int64_t key) {
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

// Quantile midpoints as the builder takes them for many distinct values.
std::vector<double> edges_from_sorted(const std::vector<double>& values) {
    const std::uint64_t n = values.size();
    std::vector<double> edges;
    for (std::uint64_t q = 1; q < kBins; ++q) {
        std::uint64_t position = q * n < kBins ? 1 : q * n / kBins;
        position = std::min(position, n - 1);
        while (position < n && values[position - 1] == values[position]) ++position;
        if (position >= n) break;
        const double edge = (values[position - 1] + values[position]) * 0.5;
        if (edges.empty() || edge > edges.back()) edges.push_back(edge);
    }
    return edges;
}

std::uint16_t count_below(const std::vector<double>& thresholds, double value) {
    const double* base = thresholds.data();
    std::size_t length = thresholds.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half - 1] < value ? base + half : base;
        length -= half;
    }
    return static_cast<std::uint16_t>(static_cast<std::size_t>(base - thresholds.data()) +
                                      (length == 1 && *base < value ? 1 : 0));
}

// LSD radix sort of total-order keys (as unsigned, sign bit flipped), 8 bits per pass; passes in
// which every key has the same byte are skipped.
void radix_sort_keys(std::vector<std::int64_t>& keys) {
    std::vector<std::uint64_t> a(keys.size());
    for (std::size_t index = 0; index < keys.size(); ++index) {
        a[index] = static_cast<std::uint64_t>(keys[index]) ^ (std::uint64_t{1} << 63);
    }
    std::vector<std::uint64_t> b(keys.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        std::size_t counts[256] = {};
        for (const std::uint64_t key : a) ++counts[(key >> shift) & 0xFF];
        if (counts[(a[0] >> shift) & 0xFF] == a.size()) continue;
        std::size_t offset = 0;
        for (std::size_t& count : counts) {
            const std::size_t here = count;
            count = offset;
            offset += here;
        }
        for (const std::uint64_t key : a) b[counts[(key >> shift) & 0xFF]++] = key;
        a.swap(b);
    }
    for (std::size_t index = 0; index < keys.size(); ++index) {
        keys[index] = static_cast<std::int64_t>(a[index] ^ (std::uint64_t{1} << 63));
    }
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::mt19937_64 engine(3);
    std::normal_distribution<double> normal;
    std::vector<double> matrix(rows * kFeatures);
    for (auto& value : matrix) value = normal(engine);
    const std::size_t feature = 3;

    // current
    auto start = std::chrono::steady_clock::now();
    struct KeyedRow {
        std::int64_t key;
        std::uint32_t row;
    };
    std::vector<KeyedRow> keyed;
    keyed.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        keyed.push_back({total_order_key(matrix[row * kFeatures + feature]), static_cast<std::uint32_t>(row)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const KeyedRow& a, const KeyedRow& b) {
        return a.key != b.key ? a.key < b.key : a.row < b.row;
    });
    std::vector<double> sorted(rows);
    for (std::size_t index = 0; index < rows; ++index) sorted[index] = matrix[keyed[index].row * kFeatures + feature];
    const std::vector<double> edges_current = edges_from_sorted(sorted);
    std::vector<std::uint16_t> codes_current(rows);
    std::size_t below = 0;
    for (std::size_t index = 0; index < rows; ++index) {
        while (below < edges_current.size() && edges_current[below] < sorted[index]) ++below;
        codes_current[keyed[index].row] = static_cast<std::uint16_t>(below);
    }
    std::vector<std::uint16_t> row_codes(rows * kFeatures);
    for (std::size_t row = 0; row < rows; ++row) row_codes[row * kFeatures + feature] = codes_current[row];
    const double t_current = seconds(start);
    const std::size_t bytes_current = rows * (sizeof(KeyedRow) + sizeof(double) + sizeof(std::uint16_t));

    // proposed
    start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> keys(rows);
    for (std::size_t row = 0; row < rows; ++row) keys[row] = total_order_key(matrix[row * kFeatures + feature]);
    std::sort(keys.begin(), keys.end());
    std::vector<double> values(rows);
    for (std::size_t index = 0; index < rows; ++index) values[index] = from_key(keys[index]);
    std::vector<std::int64_t>().swap(keys);
    const std::vector<double> edges_proposed = edges_from_sorted(values);
    std::vector<double>().swap(values);
    std::vector<std::uint16_t> row_codes_proposed(rows * kFeatures);
    for (std::size_t row = 0; row < rows; ++row) {
        row_codes_proposed[row * kFeatures + feature] = count_below(edges_proposed, matrix[row * kFeatures + feature]);
    }
    const double t_proposed = seconds(start);
    const std::size_t bytes_proposed = rows * sizeof(std::int64_t);

    // proposed, with a radix sort of the keys
    start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> radix_keys(rows);
    for (std::size_t row = 0; row < rows; ++row) radix_keys[row] = total_order_key(matrix[row * kFeatures + feature]);
    radix_sort_keys(radix_keys);
    std::vector<double> radix_values(rows);
    for (std::size_t index = 0; index < rows; ++index) radix_values[index] = from_key(radix_keys[index]);
    std::vector<std::int64_t>().swap(radix_keys);
    const std::vector<double> edges_radix = edges_from_sorted(radix_values);
    std::vector<double>().swap(radix_values);
    std::vector<std::uint16_t> row_codes_radix(rows * kFeatures);
    for (std::size_t row = 0; row < rows; ++row) {
        row_codes_radix[row * kFeatures + feature] = count_below(edges_radix, matrix[row * kFeatures + feature]);
    }
    const double t_radix = seconds(start);

    bool same = edges_current == edges_proposed && edges_current == edges_radix &&
                row_codes_radix == row_codes_proposed;
    for (std::size_t row = 0; row < rows && same; ++row) {
        same = row_codes[row * kFeatures + feature] == row_codes_proposed[row * kFeatures + feature];
    }
    std::printf("rows=%zu edges=%zu same_result=%s\n", rows, edges_current.size(), same ? "yes" : "NO");
    std::printf("current   %.4f s per feature, transient %.0f MB per feature in flight\n", t_current,
                bytes_current / 1e6);
    std::printf("proposed  %.4f s per feature, transient %.0f MB per feature in flight (%.2fx faster)\n", t_proposed,
                bytes_proposed / 1e6, t_current / t_proposed);
    std::printf("radix     %.4f s per feature, transient %.0f MB per feature in flight (%.2fx faster)\n", t_radix,
                2.0 * bytes_proposed / 1e6, t_current / t_radix);
    return same ? 0 : 1;
}
