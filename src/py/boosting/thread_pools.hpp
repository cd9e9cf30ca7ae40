#pragma once

// The boosting estimators run every fit, prediction, contribution and metric job inside a worker
// pool sized by the estimator's `n_threads` (except an array prediction of a few rows, which is one
// chunk of work and runs on the calling thread). Pools are kept for the process in one cache keyed
// by the worker count (an absent count is FERROLINDE_NUM_THREADS when that is set, else the number
// of online processors at the first request, or 1 when that is unknown), shared by every estimator
// and every Python thread, and never evicted. The cache lock covers look-up, build and insertion
// only; the job runs after it is released. Call with the interpreter lock released: a pool
// start-up and the job itself may take a while.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/parallel.hpp"

namespace ferrolinde::py::boosting {

// The cache key for an estimator's count.
std::uint64_t thread_pool_key(const std::optional<std::uint64_t>& n_threads);

// The cached pool for the count, built on first request. Throws CoreError::InvalidInput "thread-pool
// cache poisoned" once an internal fault has escaped while the cache lock was held, and the pool
// facility's own text when a pool cannot be built (nothing is cached then).
std::shared_ptr<base::WorkerPool> cached_thread_pool(const std::optional<std::uint64_t>& n_threads);

// Number of pools in the cache (for tests and diagnostics).
std::size_t cached_thread_pool_count();

// Runs `job` inside the cached pool for `n_threads` and returns its result; the job's exceptions
// reach the caller unchanged once it has ended.
template <class Job>
auto run_in_thread_pool(const std::optional<std::uint64_t>& n_threads, Job&& job) -> std::invoke_result_t<Job&> {
    using Result = std::invoke_result_t<Job&>;
    std::shared_ptr<base::WorkerPool> pool = cached_thread_pool(n_threads);
    if constexpr (std::is_void_v<Result>) {
        pool->run([&] { job(); });
    } else {
        std::optional<Result> result;
        pool->run([&] { result.emplace(job()); });
        return std::move(*result);
    }
}

}  // namespace ferrolinde::py::boosting
