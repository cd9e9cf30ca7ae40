/*
 * Combines spatial blocks with one global time cut. spatial_block_cv supplies each fold's block as
 * its test rows. time_windows marks the earliest min_train_time rows as training and the next
 * horizon rows as testing. A fold then trains on training-window rows outside its block and tests
 * on test-window rows inside it. Rows beyond min_train_time + horizon in time order belong to no
 * fold.
 */
#include <algorithm>
#include <tuple>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

namespace {

enum class Window : std::uint8_t { None, Train, Test };

// The global time cut: rows sorted by instant (equal instants in row order), the first
// min_train_time of them training, the next horizon testing.
std::vector<Window> time_windows(const TimeIndex& time, std::uint64_t min_train_time, std::uint64_t horizon) {
    const auto& instants = time.instants();
    std::vector<std::uint64_t> order(instants.size());
    for (std::size_t row = 0; row < order.size(); ++row) order[row] = row;
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return std::tie(instants[a], a) < std::tie(instants[b], b);
    });
    std::vector<Window> windows(instants.size(), Window::None);
    // The caller's size check ensures min_train_time + horizon is at most n, so the sum does not
    // wrap and order[position] stays in range.
    for (std::uint64_t position = 0; position < min_train_time + horizon; ++position) {
        windows[order[position]] = position < min_train_time ? Window::Train : Window::Test;
    }
    return windows;
}

}  // namespace

SplitManifest spatial_temporal_blocked_split(const CoordinateMatrix& coordinates, const TimeIndex& time,
                                             std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                             std::uint64_t horizon, SplitMetadata metadata, std::string split_id) {
    const std::uint64_t n = coordinates.size();
    if (n != time.size() || n != metadata.row_count() || n < min_train_time || n - min_train_time < horizon) {
        throw_invalid_input("coordinate, time, and temporal split sizes are inconsistent");
    }
    // spatial_block_cv also validates n_spatial_folds. Its manifest is built only to read the
    // folds, whose test indices are the spatial blocks.
    std::vector<SplitFold> folds = spatial_block_cv(coordinates, n_spatial_folds, metadata, split_id).fields().folds;
    const std::vector<Window> windows = time_windows(time, min_train_time, horizon);
    // One flag per row is set for the current fold's block and cleared afterwards, so a single
    // vector serves every fold.
    std::vector<std::uint8_t> in_block(n, 0);
    for (SplitFold& fold : folds) {
        for (const std::uint64_t row : fold.test_indices) in_block[row] = 1;
        std::vector<std::uint64_t> train;
        std::vector<std::uint64_t> test;
        for (std::uint64_t row = 0; row < n; ++row) {
            if (windows[row] == Window::Train && in_block[row] == 0) train.push_back(row);
            if (windows[row] == Window::Test && in_block[row] != 0) test.push_back(row);
        }
        for (const std::uint64_t row : fold.test_indices) in_block[row] = 0;
        fold.train_indices = std::move(train);
        fold.test_indices = std::move(test);
    }
    return SplitManifest::from_folds(std::move(split_id), std::string(kSpatialTemporalBlockedSplit), n,
                                     std::move(folds), metadata);
}

}  // namespace ferrolinde::geo_core
