// Single-thread micro-benchmark of node-histogram accumulation layouts, to size proposals for
// the tree builder with numbers instead of guesses. Not linked with the library: each variant
// is a self-contained copy of the loop shape it stands for.
//
//   current : 32-byte bin {u64 count, sum_w, sum_wy, sum_wy2}, 24-byte per-row pack gathered by
//             row index, a kNoBin test per feature (the builder's loop today).
//   no_wy2  : 24-byte bin {u64 count, sum_w, sum_wy}: the split gain needs no sum_wy2, since
//             parent - sse(L) - sse(R) = wy_L^2/w_L + wy_R^2/w_R - wy^2/w.
//   unit16  : 16-byte bin {count as double, sum_y} for fits without sample weights (sum_w ==
//             count), 8-byte per-row target.
//   ordered : as unit16, but the node's targets are first gathered into a contiguous buffer in
//             node order ("ordered gradients"), so the hot loop reads them sequentially.
//
// Build: g++ -std=c++20 -O2 bench/cpp/histogram_layouts.cpp -o build/bench/histogram_layouts
// Run:   build/bench/histogram_layouts [rows] [node_fraction]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kFeatures = 20;
constexpr std::size_t kBins = 512;
constexpr std::uint16_t kNoBin = 0xFFFF;
constexpr std::size_t kPrefetch = 16;

struct Bin32 {
    std::uint64_t count;
    double sum_w, sum_wy, sum_wy2;
};
struct Pack24 {
    double w, wy, wy2;
};
struct Bin24 {
    std::uint64_t count;
    double sum_w, sum_wy;
};
struct Bin16 {
    double count, sum_y;
};

template <class F>
double best_of(int repeats, F body) {
    double best = 1e300;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const double fraction = argc > 2 ? std::atof(argv[2]) : 0.25;
    std::mt19937_64 engine(7);
    std::uniform_int_distribution<int> code(0, 510);
    std::normal_distribution<double> normal;
    std::vector<std::uint16_t> codes(rows * kFeatures);
    for (auto& value : codes) value = static_cast<std::uint16_t>(code(engine));
    std::vector<double> y(rows);
    for (auto& value : y) value = normal(engine);
    std::vector<Pack24> packed(rows);
    for (std::size_t row = 0; row < rows; ++row) packed[row] = {1.0, y[row], y[row] * y[row]};
    // A node deep in the tree: a sorted random subset of the rows.
    std::vector<std::uint32_t> node;
    std::bernoulli_distribution keep(fraction);
    for (std::size_t row = 0; row < rows; ++row) {
        if (keep(engine)) node.push_back(static_cast<std::uint32_t>(row));
    }
    const std::size_t count = node.size();
    double checksum = 0.0;

    std::vector<Bin32> h32(kFeatures * kBins);
    const double t_current = best_of(5, [&] {
        std::fill(h32.begin(), h32.end(), Bin32{});
        for (std::size_t position = 0; position < count; ++position) {
            if (position + kPrefetch < count) {
                const std::uint32_t ahead = node[position + kPrefetch];
                __builtin_prefetch(codes.data() + ahead * kFeatures);
                __builtin_prefetch(packed.data() + ahead);
            }
            const std::uint32_t row = node[position];
            const Pack24 stats = packed[row];
            const std::uint16_t* row_codes = codes.data() + row * kFeatures;
            Bin32* block = h32.data();
            for (std::size_t feature = 0; feature < kFeatures; ++feature, block += kBins) {
                const std::uint16_t c = row_codes[feature];
                if (c == kNoBin) continue;
                Bin32& record = block[c];
                record.count += 1;
                record.sum_w += stats.w;
                record.sum_wy += stats.wy;
                record.sum_wy2 += stats.wy2;
            }
        }
    });
    checksum += h32[5].sum_wy;

    std::vector<Bin24> h24(kFeatures * kBins);
    const double t_no_wy2 = best_of(5, [&] {
        std::fill(h24.begin(), h24.end(), Bin24{});
        for (std::size_t position = 0; position < count; ++position) {
            if (position + kPrefetch < count) {
                const std::uint32_t ahead = node[position + kPrefetch];
                __builtin_prefetch(codes.data() + ahead * kFeatures);
                __builtin_prefetch(packed.data() + ahead);
            }
            const std::uint32_t row = node[position];
            const double w = packed[row].w;
            const double wy = packed[row].wy;
            const std::uint16_t* row_codes = codes.data() + row * kFeatures;
            Bin24* block = h24.data();
            for (std::size_t feature = 0; feature < kFeatures; ++feature, block += kBins) {
                const std::uint16_t c = row_codes[feature];
                if (c == kNoBin) continue;
                Bin24& record = block[c];
                record.count += 1;
                record.sum_w += w;
                record.sum_wy += wy;
            }
        }
    });
    checksum += h24[5].sum_wy;

    // Missing values get their own record at index kBins - 1 of a (kBins)-wide block here, so the
    // loop has no test; a real layout would reserve one extra record per feature.
    std::vector<Bin16> h16(kFeatures * kBins);
    const double t_unit16 = best_of(5, [&] {
        std::fill(h16.begin(), h16.end(), Bin16{});
        for (std::size_t position = 0; position < count; ++position) {
            if (position + kPrefetch < count) {
                const std::uint32_t ahead = node[position + kPrefetch];
                __builtin_prefetch(codes.data() + ahead * kFeatures);
                __builtin_prefetch(y.data() + ahead);
            }
            const std::uint32_t row = node[position];
            const double target = y[row];
            const std::uint16_t* row_codes = codes.data() + row * kFeatures;
            Bin16* block = h16.data();
            for (std::size_t feature = 0; feature < kFeatures; ++feature, block += kBins) {
                Bin16& record = block[row_codes[feature]];
                record.count += 1.0;
                record.sum_y += target;
            }
        }
    });
    checksum += h16[5].sum_y;

    std::vector<double> ordered(count);
    const double t_ordered = best_of(5, [&] {
        for (std::size_t position = 0; position < count; ++position) ordered[position] = y[node[position]];
        std::fill(h16.begin(), h16.end(), Bin16{});
        for (std::size_t position = 0; position < count; ++position) {
            if (position + kPrefetch < count) __builtin_prefetch(codes.data() + node[position + kPrefetch] * kFeatures);
            const double target = ordered[position];
            const std::uint16_t* row_codes = codes.data() + node[position] * kFeatures;
            Bin16* block = h16.data();
            for (std::size_t feature = 0; feature < kFeatures; ++feature, block += kBins) {
                Bin16& record = block[row_codes[feature]];
                record.count += 1.0;
                record.sum_y += target;
            }
        }
    });
    checksum += h16[5].sum_y;

    const double updates = static_cast<double>(count) * kFeatures;
    std::printf("rows=%zu node_rows=%zu (checksum %.3f)\n", rows, count, checksum);
    std::printf("current  %.4f s  %.2f ns/update\n", t_current, t_current / updates * 1e9);
    std::printf("no_wy2   %.4f s  %.2f ns/update  (%.2fx)\n", t_no_wy2, t_no_wy2 / updates * 1e9, t_current / t_no_wy2);
    std::printf("unit16   %.4f s  %.2f ns/update  (%.2fx)\n", t_unit16, t_unit16 / updates * 1e9, t_current / t_unit16);
    std::printf("ordered  %.4f s  %.2f ns/update  (%.2fx, gather included)\n", t_ordered, t_ordered / updates * 1e9,
                t_current / t_ordered);
    return 0;
}
