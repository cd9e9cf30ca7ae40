/*
 * Tests the buffered training-row filter and the buffered spatial cross-validation split against a
 * brute-force reference that keeps a training row only when its plain Euclidean distance to every
 * test row exceeds the buffer. Noisy grid points far from the origin put many pairs at or near the
 * buffer, so the double-precision filter and the single-precision accelerated path, run on the CPU
 * backend, must both match the reference row for row. Other tests check fold contents on a small
 * line, the order in which bad arguments are reported, and that the split is identical for any
 * thread count and backend, including WebGPU when its probe finds it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "geo_core/buffer_filter.hpp"
#include "geo_core/splitters.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::metadata;
using Rows = std::vector<std::uint64_t>;

// The rule as written, pair by pair with the square root.
Rows reference_rows(const CoordinateMatrix& points, const Rows& train, const Rows& test, double buffer) {
    // Keeps the order of `train`; `far` starts true, so with an empty `test` every training row is
    // kept.
    Rows kept;
    for (const std::uint64_t row : train) {
        bool far = true;
        for (const std::uint64_t other : test) {
            const double dx = points.x()[row] - points.x()[other];
            const double dy = points.y()[row] - points.y()[other];
            // The comparison is strict, so a row exactly at the buffer distance is dropped, and
            // with buffer 0 only rows that coincide with a test row go.
            far = far && std::sqrt(dx * dx + dy * dy) > buffer;
        }
        if (far) kept.push_back(row);
    }
    return kept;
}

// Points on a 0.1 grid far from the origin with a little noise, so that many pairs lie within
// single-precision error of a buffer of 0.3 (and some exactly on it).
CoordinateMatrix crowded_points(std::size_t n, double offset, std::uint32_t seed) {
    std::mt19937_64 generator(seed);
    // Cells 0 to 40 give 41 positions per axis, so hundreds of points share cells and repeat
    // distances.
    std::uniform_int_distribution<int> cell(0, 40);
    std::uniform_real_distribution<double> noise(-1e-9, 1e-9);
    std::vector<double> x(n);
    std::vector<double> y(n);
    for (std::size_t row = 0; row < n; ++row) {
        // Every third row gets no noise; the rest move by at most 1e-9, which keeps them within
        // rounding of the grid distances.
        const bool exact = row % 3 == 0;
        x[row] = offset + cell(generator) * 0.1 + (exact ? 0.0 : noise(generator));
        y[row] = -offset + cell(generator) * 0.1 + (exact ? 0.0 : noise(generator));
    }
    return CoordinateMatrix::create(std::move(x), std::move(y));
}

bool webgpu_available_for_tests() {
    // The final 0 means an existing value of the variable is left unchanged; the probe then
    // reports whether "webgpu" is among the available backends.
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    return std::find(available.begin(), available.end(), "webgpu") != available.end();
}

TEST(BufferFilter, BothPathsKeepExactlyTheRowsOfTheRule) {
    // The accelerated filter takes a backend; forcing "cpu" runs its single-precision kernel on
    // any machine.
    const auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairwiseDistance);
    // At 1e7 and 3e12 the spacing of single-precision values is far coarser than the 0.1 grid, so
    // the accelerated path cannot decide by float distances alone.
    for (const double offset : {0.0, 1e7, -3e12}) {
        const auto points = crowded_points(900, offset, 7);
        // The unbuffered 3-fold block split only supplies realistic train and test index sets.
        const auto folds = spatial_block_cv(points, 3, metadata(900), "b").folds();
        const PlanarPoints planar{points.x(), points.y()};
        // The buffers cover zero, the grid step, the 0.3 of the grid comment, the diagonal of a
        // 1-by-2 cell step, a wide buffer and 1e300, which drops every training row.
        for (const double buffer : {0.0, 0.1, 0.3, std::sqrt(0.1 * 0.1 + 0.2 * 0.2), 1.7, 1e300}) {
            for (const SplitFold& fold : folds) {
                const Rows expected = reference_rows(points, fold.train_indices, fold.test_indices, buffer);
                EXPECT_EQ(buffered_training_rows(planar, fold.train_indices, fold.test_indices, buffer), expected)
                    << offset << " " << buffer;
                // The single-precision path run on the processor's kernel: the same rows.
                EXPECT_EQ(buffered_training_rows_accelerated(cpu, planar, fold.train_indices, fold.test_indices, buffer),
                          expected)
                    << offset << " " << buffer;
            }
        }
    }
}

TEST(BufferFilter, ExtremeCoordinatesStayExact) {
    const double big = std::numeric_limits<double>::max() / 2;
    // -big minus big is exactly -max, whose square overflows to infinity, so rows 0 and 1 are
    // always far apart; 1e-300 differences square to 0, so the reference sees rows 3, 4 and 5 as
    // coincident and drops them even at buffer 0.
    const auto points = CoordinateMatrix::create({-big, big, big, 1e-300, 2e-300, 0.0}, {0, 0, 1, 0, 0, 0});
    const auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairwiseDistance);
    const PlanarPoints planar{points.x(), points.y()};
    const Rows all = {0, 1, 2, 3, 4, 5};
    for (const double buffer : {0.0, 1e-300, 0.5, 1e300}) {
        // Each row in turn is the only test row, with the other five as training rows.
        for (std::uint64_t test_row = 0; test_row < 6; ++test_row) {
            Rows train;
            for (const std::uint64_t row : all) {
                if (row != test_row) train.push_back(row);
            }
            const Rows test = {test_row};
            const Rows expected = reference_rows(points, train, test, buffer);
            EXPECT_EQ(buffered_training_rows(planar, train, test, buffer), expected);
            EXPECT_EQ(buffered_training_rows_accelerated(cpu, planar, train, test, buffer), expected);
        }
    }
}

TEST(BufferedSpatialCv, FoldsFollowTheBlocks) {
    // A line of 8 points 1 apart: blocks of 4; with buffer 1 the neighbour of each block is dropped.
    std::vector<double> x = {7, 6, 5, 4, 3, 2, 1, 0};
    const auto line = CoordinateMatrix::create(x, std::vector<double>(8, 0.0));
    // Test rows 4 to 7 lie at x 3 to 0; train row 3 at x 4 is exactly 1 from row 4, and 1 > 1 is
    // false, so it is dropped; fold 1 likewise drops row 4.
    const auto split = buffered_spatial_cv(line, 2, 1.0, metadata(8, 3), "buf");
    EXPECT_EQ(split.split_kind(), "buffered_spatial_cv");
    EXPECT_EQ(split.split_id(), "buf");
    EXPECT_EQ(split.folds()[0].fold_id, "block_0");
    EXPECT_EQ(split.folds()[0].test_indices, (Rows{4, 5, 6, 7}));
    EXPECT_EQ(split.folds()[0].train_indices, (Rows{2, 1, 0}));  // spatial order, row 3 at distance 1 dropped
    EXPECT_EQ(split.folds()[1].train_indices, (Rows{7, 6, 5}));

    // Buffer 0 drops only rows that coincide with a test row; -0.0 is zero.
    const auto twins = CoordinateMatrix::create({0, 0, 1, 2, 3, 3}, {0, 0, 0, 0, 0, 0});
    // The twin rows at x 0 and x 3 fall on the same side of the split, so no training row
    // coincides with a test row and none is dropped.
    const auto zero = buffered_spatial_cv(twins, 2, -0.0, metadata(6), "b");
    EXPECT_EQ(zero.folds()[0].test_indices, (Rows{0, 1, 2}));
    EXPECT_EQ(zero.folds()[0].train_indices, (Rows{3, 4, 5}));
    const auto shared = CoordinateMatrix::create({0, 1, 1, 2}, {0, 0, 0, 0});
    // Row 2 shares x 1 with a test row, so only row 3 survives.
    EXPECT_EQ(buffered_spatial_cv(shared, 2, 0.0, metadata(4), "b").folds()[0].train_indices, (Rows{3}));
}

TEST(BufferedSpatialCv, Failures) {
    const auto points = CoordinateMatrix::create({0, 1, 2, 3}, {0, 0, 0, 0});
    const std::string buffer_message = "buffer_distance must be finite and non-negative";
    // A negative, NaN or infinite buffer each gives the same message.
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        expect_geo_error([&] { buffered_spatial_cv(points, 2, bad, metadata(4), "b"); }, buffer_message);
    }
    // The block split's failure comes before the backend's.
    expect_geo_error([&] { buffered_spatial_cv(points, 9, 0.5, metadata(4), "b", "nope"); },
                     "n_folds must be between 2 and row count");
    expect_geo_error([&] { buffered_spatial_cv(points, 2, 0.5, metadata(4), "b", "nope"); },
                     "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    // A buffer of 10 exceeds every distance among four points 1 apart, so no training row is left
    // and the fold itself is refused.
    expect_geo_error([&] { buffered_spatial_cv(points, 2, 10.0, metadata(4), "b"); }, "invalid split fold");
}

TEST(BufferedSpatialCv, SameFoldsForAnyThreadCountAndBackend) {
    // Opting in to the software adapter must come before the first availability probe.
    const bool webgpu = webgpu_available_for_tests();
    const auto points = crowded_points(3000, 5e5, 11);
    // Each call builds its own pool of `threads` workers and runs the split inside it, so the
    // thread count reaches the filter.
    const auto run = [&](std::size_t threads, std::optional<std::string_view> backend) {
        base::WorkerPool pool(threads);
        std::optional<SplitManifest> split;
        pool.run([&] { split = buffered_spatial_cv(points, 5, 0.3, metadata(3000), "b", backend); });
        return *split;
    };
    // The baseline uses one thread and no named backend; "cpu" and "auto" with other thread counts
    // must produce an equal manifest.
    const SplitManifest one = run(1, std::nullopt);
    EXPECT_EQ(run(4, "cpu"), one);
    EXPECT_EQ(run(3, "auto"), one);
    for (const SplitFold& fold : one.folds()) {
        // Finds the unbuffered fold with the same id, and the buffered training rows must equal
        // the reference applied to its training rows at buffer 0.3.
        const auto block = spatial_block_cv(points, 5, metadata(3000), "b").folds();
        const auto& unbuffered = *std::find_if(block.begin(), block.end(),
                                               [&](const SplitFold& other) { return other.fold_id == fold.fold_id; });
        EXPECT_EQ(fold.train_indices, reference_rows(points, unbuffered.train_indices, fold.test_indices, 0.3));
    }
    // WebGPU is compared only when the probe found it, so the test also passes without it.
    if (webgpu) {
        EXPECT_EQ(run(2, "webgpu"), one);
    }
}

}  // namespace
}  // namespace ferrolinde::geo_core
