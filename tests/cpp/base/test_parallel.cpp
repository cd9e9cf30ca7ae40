#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::base {
namespace {

struct ChunkCase {
    std::size_t n;
    std::size_t grain;
};

class ParallelForChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ParallelForChunks, CoversEveryIndexOnceWithFixedBoundaries) {
    // Named copies rather than a structured binding: the lambda below captures them, which
    // clang 14 (the sanitizer and fuzz compiler) refuses for bindings.
    const std::size_t n = GetParam().n;
    const std::size_t grain = GetParam().grain;
    std::vector<std::atomic<int>> hits(n);
    std::vector<std::atomic<int>> chunk_starts(n + 1);
    parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
        const std::size_t step = grain == 0 ? 1 : grain;
        EXPECT_EQ(begin % step, 0u);
        EXPECT_EQ(end, std::min(n, begin + step));
        chunk_starts[begin]++;
        for (std::size_t index = begin; index < end; ++index) hits[index]++;
    });
    for (std::size_t index = 0; index < n; ++index) EXPECT_EQ(hits[index].load(), 1) << index;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForChunks,
                         ::testing::Values(ChunkCase{0, 4}, ChunkCase{1, 4}, ChunkCase{7, 0}, ChunkCase{8, 4},
                                           ChunkCase{9, 4}, ChunkCase{10000, 37}),
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.n) + "_grain" + std::to_string(info.param.grain);
                         });

TEST(ParallelReduce, OrderedSumIsIdenticalForEveryPoolSize) {
    // Values whose float sum depends on the order of addition.
    std::vector<double> values(100000);
    for (std::size_t index = 0; index < values.size(); ++index)
        values[index] = (index % 3 == 0 ? 1e16 : 1.0) * ((index % 2) ? -1.0 : 1.0) + 0.1 * index;
    auto sum_with = [&](std::size_t threads) {
        double result = 0.0;
        WorkerPool pool(threads);
        pool.run([&] {
            result = parallel_reduce_ordered(
                values.size(), 1000, 0.0,
                [&](std::size_t begin, std::size_t end) {
                    double partial = 0.0;
                    for (std::size_t index = begin; index < end; ++index) partial += values[index];
                    return partial;
                },
                [](double acc, double part) { return acc + part; });
        });
        return result;
    };
    const double one = sum_with(1);
    EXPECT_EQ(one, sum_with(2));
    EXPECT_EQ(one, sum_with(8));
}

// Beyond two chunks the sort runs in chunks and merge rounds, with an odd chunk left over at
// some rounds: the result must be std::sort's, on any pool.
TEST(ParallelSortDistinct, EqualsTheSequentialSortOnEveryPoolSize) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{200001}, std::size_t{300000}}) {
        std::vector<std::pair<std::int64_t, std::uint32_t>> items(size);
        std::uint64_t state = 88172645463325252ull;
        for (std::size_t index = 0; index < size; ++index) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Few distinct keys: the positions decide most comparisons, as for tied targets.
            items[index] = {static_cast<std::int64_t>(state % 1000) - 500, static_cast<std::uint32_t>(index)};
        }
        std::vector<std::pair<std::int64_t, std::uint32_t>> expected = items;
        std::sort(expected.begin(), expected.end());
        for (const std::size_t threads : {1u, 3u, 8u}) {
            std::vector<std::pair<std::int64_t, std::uint32_t>> sorted = items;
            WorkerPool pool(threads);
            pool.run([&] { parallel_sort_distinct(sorted); });
            EXPECT_EQ(sorted, expected) << size << " items, " << threads << " workers";
        }
    }
}

TEST(WorkerPool, RunsOnItsOwnNumberOfWorkers) {
    WorkerPool pool(3);
    std::size_t seen = 0;
    pool.run([&] { seen = current_parallelism(); });
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(WorkerPool(0).threads(), 1u);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    EXPECT_THROW(parallel_for(100, 1,
                              [](std::size_t begin, std::size_t) {
                                  if (begin == 50) throw std::runtime_error("boom");
                              }),
                 std::runtime_error);
    std::atomic<int> both{0};
    parallel_invoke([&] { both++; }, [&] { both++; });
    EXPECT_EQ(both.load(), 2);
}

// One task of an operation fails while another is inside a nested operation: the pool cancels the
// nested one, which must not return as if all of its work had run. The caller gets the failure.
TEST(Parallel, NestedWorkCancelledByAFailureDoesNotReturnIncomplete) {
    for (const bool pair : {false, true}) {
        std::atomic<bool> nested_started{false};
        std::atomic<bool> returned_incomplete{false};
        const auto nested = [&] {
            std::atomic<std::size_t> runs{0};
            const auto slow = [&] {
                nested_started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++runs;
            };
            if (pair) {
                // Each half is itself a long loop, so the cancellation finds the pair half done.
                const auto half = [&] { parallel_for(200, 1, [&](std::size_t, std::size_t) { slow(); }); };
                parallel_invoke(half, half);
                if (runs < 400) returned_incomplete = true;
            } else {
                parallel_for(400, 1, [&](std::size_t, std::size_t) { slow(); });
                if (runs < 400) returned_incomplete = true;
            }
        };
        WorkerPool pool(2);
        EXPECT_THROW(pool.run([&] {
            parallel_for(2, 1, [&](std::size_t begin, std::size_t) {
                if (begin == 1) return nested();
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!nested_started && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
                throw std::runtime_error("first failure");
            });
        }), std::runtime_error) << (pair ? "pair" : "loop");
        EXPECT_FALSE(returned_incomplete.load()) << (pair ? "pair" : "loop");
    }
}

TEST(Parallel, IsolatedItemsAreNeverMoreThanTheWorkers) {
    // Each outer item waits inside its own parallel loop of slow chunks. Isolated, a waiting worker
    // helps only with its own item's chunks, so no more items are in progress than there are workers;
    // without the isolation a waiting worker would start further outer items meanwhile.
    for (const std::size_t workers : {1u, 2u, 3u}) {
        std::atomic<std::size_t> in_progress{0};
        std::atomic<std::size_t> most{0};
        std::atomic<std::size_t> chunks{0};
        WorkerPool pool(workers);
        pool.run([&] {
            parallel_for(12, 1, [&](std::size_t, std::size_t) {
                isolated([&] {
                    const std::size_t now = ++in_progress;
                    std::size_t seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    parallel_for(30, 1, [&](std::size_t, std::size_t) {
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                        ++chunks;
                    });
                    --in_progress;
                });
            });
        });
        EXPECT_EQ(chunks.load(), 12u * 30u) << workers;
        EXPECT_GE(most.load(), 1u) << workers;
        EXPECT_LE(most.load(), workers) << workers;
    }
}

TEST(Fault, EnsureThrowsFaultWithPlace) {
    try {
        FL_ENSURE(1 + 1 == 3, "arithmetic broke");
        FAIL() << "no fault";
    } catch (const Fault& fault) {
        EXPECT_NE(std::string(fault.what()).find("internal fault: arithmetic broke ("), std::string::npos);
    }
}

}  // namespace
}  // namespace ferrolinde::base
