/*
 * Splits rows into n_folds spatial blocks for cross-validation. Rows are ordered by x, then y,
 * then index. Fold k tests on the k-th contiguous slice of that order and trains on every other
 * row. The slice bounds are floor(k * n / n_folds), so block sizes differ by at most one.
 */
#include <algorithm>
#include <bit>
#include <tuple>

#include <fmt/format.h>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

namespace {

// A key whose unsigned order is the IEEE total order of the double (-0.0 before +0.0).
std::uint64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // A negative value has its bits flipped wholly, which reverses the order of negatives; a
    // non-negative value gets the sign bit set, placing it above every negative. Example: -0.0
    // maps to all ones below the top bit, just below +0.0, which maps to 1 << 63.
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The row indices sorted by x, then y, then index (which makes the sort stable).
std::vector<std::uint64_t> spatial_order(const CoordinateMatrix& coordinates) {
    struct Key {
        std::uint64_t x;
        std::uint64_t y;
        std::uint64_t row;
    };
    const std::size_t n = coordinates.size();
    std::vector<Key> keys(n);
    for (std::size_t row = 0; row < n; ++row) {
        keys[row] = Key{total_order_key(coordinates.x()[row]), total_order_key(coordinates.y()[row]), row};
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return std::tie(a.x, a.y, a.row) < std::tie(b.x, b.y, b.row); });
    std::vector<std::uint64_t> order(n);
    for (std::size_t position = 0; position < n; ++position) order[position] = keys[position].row;
    return order;
}

std::size_t block_start(std::uint64_t fold, std::uint64_t n, std::uint64_t n_folds) {
    // The 128-bit product keeps fold * n from overflowing. Example: n 10 and n_folds 3 give starts
    // 0, 3, 6, 10, so the blocks hold 3, 3 and 4 rows.
    return static_cast<std::size_t>(static_cast<unsigned __int128>(fold) * n / n_folds);
}

}  // namespace

SplitManifest spatial_block_cv(const CoordinateMatrix& coordinates, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id) {
    const std::uint64_t n = coordinates.size();
    if (n_folds < 2 || n_folds > n) throw_invalid_input("n_folds must be between 2 and row count");
    const std::vector<std::uint64_t> order = spatial_order(coordinates);
    std::vector<SplitFold> folds(n_folds);
    for (std::uint64_t fold = 0; fold < n_folds; ++fold) {
        const std::size_t start = block_start(fold, n, n_folds);
        const std::size_t end = block_start(fold + 1, n, n_folds);
        SplitFold& out = folds[fold];
        out.fold_id = fmt::format("{}_{}", "block", fold);
        out.test_indices.assign(order.begin() + start, order.begin() + end);
        // Test indices are sorted by row. Training indices stay in spatial order: the rows before
        // the block, then the rows after it.
        std::sort(out.test_indices.begin(), out.test_indices.end());
        out.train_indices.reserve(n - (end - start));
        out.train_indices.insert(out.train_indices.end(), order.begin(), order.begin() + start);
        out.train_indices.insert(out.train_indices.end(), order.begin() + end, order.end());
    }
    return SplitManifest::from_folds(std::move(split_id), std::string(kSpatialBlockCv), n, std::move(folds), metadata);
}

}  // namespace ferrolinde::geo_core
