#include "py/boosting/thread_pools.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>

#include "base/error.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::py::boosting {

namespace {

// A pool never gets more slots than the machine has processors. The pool facility starts at most
// that many OS threads anyway, so a larger count adds nothing but per-slot memory and a warning on
// the standard error stream (and a count beyond the range of `int` would wrap in its constructor).
// Results do not depend on the slot count, so the clamp is invisible apart from the threads.
std::size_t pool_slots(std::uint64_t key) {
    const std::uint64_t machine = std::max<std::uint64_t>(base::default_parallelism(), 1);
    return static_cast<std::size_t>(std::min(key, machine));
}

struct ThreadPoolCache {
    std::mutex lock;
    bool poisoned = false;
    std::unordered_map<std::uint64_t, std::shared_ptr<base::WorkerPool>> pools;
};

ThreadPoolCache& cache() {
    static ThreadPoolCache instance;  // built once; concurrent first callers wait for it
    return instance;
}

}  // namespace

std::uint64_t thread_pool_key(const std::optional<std::uint64_t>& n_threads) {
    if (n_threads) return *n_threads;
    // FERROLINDE_NUM_THREADS, when set, sizes every default pool, this one included.
    if (const auto threads = base::pool_size_override()) return *threads;
    // Asked once: the C library reads a file under /sys for it, which at every call would cost
    // more than a small prediction.
    static const std::uint64_t online = [] {
        const long count = sysconf(_SC_NPROCESSORS_ONLN);
        return count > 0 ? static_cast<std::uint64_t>(count) : std::uint64_t{1};
    }();
    return online;
}

std::shared_ptr<base::WorkerPool> cached_thread_pool(const std::optional<std::uint64_t>& n_threads) {
    const std::uint64_t key = thread_pool_key(n_threads);
    ThreadPoolCache& state = cache();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.poisoned) throw core::CoreError::invalid_input("thread-pool cache poisoned");
    try {
        if (auto found = state.pools.find(key); found != state.pools.end()) return found->second;
        std::shared_ptr<base::WorkerPool> pool;
        try {
            pool = std::make_shared<base::WorkerPool>(pool_slots(key));
        } catch (const base::Fault&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            // Nothing is inserted, so the next request for this count tries again.
            throw core::CoreError::invalid_input(error.what());
        }
        state.pools.emplace(key, pool);
        return pool;
    } catch (const base::Fault&) {
        // An invariant broke while the map was being changed; it cannot be trusted any more.
        state.poisoned = true;
        throw;
    }
}

std::size_t cached_thread_pool_count() {
    ThreadPoolCache& state = cache();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.pools.size();
}

}  // namespace ferrolinde::py::boosting
