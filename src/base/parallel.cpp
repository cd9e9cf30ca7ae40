#include "base/parallel.hpp"

#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace ferrolinde::base {

namespace {

void throw_if_cancelled() {
    if (tbb::is_current_task_group_canceling()) throw Cancelled();
}

}  // namespace

void parallel_for(std::size_t n, std::size_t grain, const ChunkBody& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = chunk_count(n, grain);
    if (chunks == 1) {
        body(0, n);
        return;
    }
    // Iterate over chunk numbers with a simple partitioner and grain 1: every task gets whole
    // chunks, so the chunk boundaries stay those fixed by `grain`.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, chunks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t chunk = range.begin(); chunk < range.end(); ++chunk) {
                const std::size_t begin = chunk * grain;
                const std::size_t end = begin + grain < n ? begin + grain : n;
                body(begin, end);
            }
        },
        tbb::simple_partitioner());
    throw_if_cancelled();
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
    tbb::parallel_invoke(a, b);
    throw_if_cancelled();
}

std::size_t default_parallelism() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

std::size_t current_parallelism() {
    const int workers = tbb::this_task_arena::max_concurrency();
    return workers < 1 ? 1 : static_cast<std::size_t>(workers);
}

struct WorkerPool::Impl {
    explicit Impl(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

WorkerPool::WorkerPool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), impl_(std::make_unique<Impl>(static_cast<int>(threads_))) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::run(const std::function<void()>& work) { impl_->arena.execute(work); }

}  // namespace ferrolinde::base
