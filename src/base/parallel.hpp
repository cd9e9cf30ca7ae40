#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The one door to the work-stealing pool. Model code never names the pool library directly.
// Chunk boundaries depend only on the item count and the grain, never on the number of workers,
// so anything computed per chunk and combined in chunk order is identical for every pool size.
namespace ferrolinde::base {

using ChunkBody = std::function<void(std::size_t begin, std::size_t end)>;

// When a task of a parallel operation fails, the pool cancels the operation's other tasks, and a
// parallel operation nested inside one of them returns early with some of its chunks (or one of
// its pair) never run. So that no caller goes on with what those would have written (an empty
// result read as a full one), the nested operation then throws this instead of returning. It
// never reaches the caller of the outermost operation, which gets the first failure.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "parallel work cancelled after another task failed"; }
};

// Runs body(begin, end) over the chunks [k*grain, min(n, (k+1)*grain)) of [0, n), in parallel.
// A grain of 0 is taken as 1. The first exception thrown by a chunk is rethrown to the caller;
// Cancelled when the enclosing work is being cancelled.
void parallel_for(std::size_t n, std::size_t grain, const ChunkBody& body);

// Runs a and b as a fork-join pair and returns when both are done; Cancelled as parallel_for.
void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b);

// Number of chunks parallel_for makes for n items at this grain.
inline std::size_t chunk_count(std::size_t n, std::size_t grain) {
    if (grain == 0) grain = 1;
    return (n + grain - 1) / grain;
}

// f(i) for every i in [0, n), results in index order.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, std::size_t grain, F&& f) {
    std::vector<T> out(n);
    parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) out[index] = f(index);
    });
    return out;
}

// Reduces chunk results in chunk order: chunk_fn(begin, end) -> T per chunk, then
// combine(acc, chunk_result) from init over the chunks in ascending order.
template <class T, class ChunkFn, class Combine>
T parallel_reduce_ordered(std::size_t n, std::size_t grain, T init, ChunkFn&& chunk_fn, Combine&& combine) {
    if (grain == 0) grain = 1;
    std::vector<T> partial(chunk_count(n, grain), init);
    parallel_for(n, grain, [&](std::size_t begin, std::size_t end) { partial[begin / grain] = chunk_fn(begin, end); });
    T acc = init;
    for (auto& part : partial) acc = combine(acc, part);
    return acc;
}

// Sorts items that are all distinct under operator< (ties would be left in an order that depends
// on the chunking): fixed chunks are sorted in parallel, then merged pairwise, round by round.
// Distinct items have one sorted order, so the result is the same for every pool size.
template <class T>
void parallel_sort_distinct(std::vector<T>& items) {
    constexpr std::size_t kChunk = std::size_t{1} << 15;
    const std::size_t size = items.size();
    const auto at = [&](std::size_t index) { return static_cast<std::ptrdiff_t>(std::min(size, index)); };
    if (size <= 2 * kChunk) {
        std::sort(items.begin(), items.end());
        return;
    }
    parallel_for(size, kChunk, [&](std::size_t begin, std::size_t end) {
        std::sort(items.begin() + at(begin), items.begin() + at(end));
    });
    std::vector<T> merged(size);
    for (std::size_t width = kChunk; width < size; width *= 2) {
        parallel_for(chunk_count(size, 2 * width), 1, [&](std::size_t first, std::size_t last) {
            for (std::size_t run = first; run < last; ++run) {
                const std::size_t begin = run * 2 * width;
                const auto middle = items.begin() + at(begin + width);
                std::merge(items.begin() + at(begin), middle, middle, items.begin() + at(begin + 2 * width),
                           merged.begin() + at(begin));
            }
        });
        items.swap(merged);
    }
}

// Runs `work` so that, while its thread waits for parallel work started inside it, that thread
// takes only tasks of that work, never other pending tasks of an enclosing parallel operation. For
// parallel maps whose items are large jobs (model fits): without it a thread waiting inside one
// item may start another, and the working memory of many items is alive at once.
void isolated(const std::function<void()>& work);

// Workers of the machine: the processors this process may run on (its affinity mask), else the
// hardware concurrency, or 1 when neither can be determined.
std::size_t default_parallelism();

// The environment variable FERROLINDE_NUM_THREADS (read once, on first use): the size of the
// default pool, which runs the parallel work started outside any WorkerPool; empty when it is unset
// or empty (the machine's parallelism then). A value that is not a positive whole number throws
// base::Error with a message naming the variable, here and at every parallel operation that needs
// the default pool.
std::optional<std::size_t> pool_size_override();

// Workers available to the calling context (the enclosing pool's size, or the default pool's).
std::size_t current_parallelism();

// A pool of exactly `threads` workers (at least 1). Work started inside run() and everything it
// spawns stays on this pool.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threads() const noexcept { return threads_; }
    void run(const std::function<void()>& work);

private:
    struct Impl;
    std::size_t threads_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ferrolinde::base
