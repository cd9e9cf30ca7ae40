#include "base/parallel.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"

namespace ferrolinde::base {

namespace {

void throw_if_cancelled() {
    if (tbb::is_current_task_group_canceling()) throw Cancelled();
}

// Whether the calling thread runs inside one of our pools: a WorkerPool's job, or a task of a
// parallel operation. Work started outside them goes to the default pool.
thread_local bool inside_pool = false;

// What a task inherits from the thread that started its parallel operation: the interrupt scope
// and the pool membership. Restored when the task ends, since pool threads run many tasks.
class TaskContext {
public:
    explicit TaskContext(InterruptState* scope) noexcept : binding_(scope), was_inside_(inside_pool) {
        inside_pool = true;
    }
    ~TaskContext() { inside_pool = was_inside_; }
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

private:
    InterruptBinding binding_;
    bool was_inside_;
};

// The default pool's size from FERROLINDE_NUM_THREADS, read once. Unset or empty: no override.
struct PoolSetting {
    std::optional<std::size_t> threads;
    std::string refusal;
};

const PoolSetting& pool_setting() {
    static const PoolSetting setting = [] {
        PoolSetting result;
        const char* text = std::getenv("FERROLINDE_NUM_THREADS");
        if (text == nullptr || *text == '\0') return result;
        const std::string value(text);
        char* end = nullptr;
        errno = 0;
        const unsigned long long parsed = std::strtoull(value.c_str(), &end, 10);
        const bool digits_only = value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits_only || errno == ERANGE || parsed == 0 || parsed > 1'000'000) {
            result.refusal =
                fmt::format("FERROLINDE_NUM_THREADS must be a positive whole number of threads (at most 1000000), got '{}'",
                            value);
        } else {
            result.threads = static_cast<std::size_t>(parsed);
        }
        return result;
    }();
    return setting;
}

// The pool that work started outside any pool runs in when FERROLINDE_NUM_THREADS is set; null
// when it is not (the pool library's own default pool, sized by the machine, is used then).
WorkerPool* override_pool() {
    const std::optional<std::size_t> threads = pool_size_override();
    if (!threads) return nullptr;
    // Never more slots than processors: the pool library starts no more threads than that anyway.
    static WorkerPool pool(std::min(*threads, default_parallelism()));
    return &pool;
}

template <class Work>
void run_in_default_pool(Work&& work) {
    if (!inside_pool) {
        if (WorkerPool* pool = override_pool()) {
            pool->run(work);
            return;
        }
    }
    work();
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
    run_in_default_pool([&] {
        InterruptState* scope = current_interrupt_state();
        // Iterate over chunk numbers with a simple partitioner and grain 1: every task gets whole
        // chunks, so the chunk boundaries stay those fixed by `grain`.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, chunks, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                const TaskContext context(scope);
                for (std::size_t chunk = range.begin(); chunk < range.end(); ++chunk) {
                    const std::size_t begin = chunk * grain;
                    const std::size_t end = begin + grain < n ? begin + grain : n;
                    body(begin, end);
                }
            },
            tbb::simple_partitioner());
        throw_if_cancelled();
    });
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
    run_in_default_pool([&] {
        InterruptState* scope = current_interrupt_state();
        tbb::parallel_invoke(
            [&] {
                const TaskContext context(scope);
                a();
            },
            [&] {
                const TaskContext context(scope);
                b();
            });
        throw_if_cancelled();
    });
}

void isolated(const std::function<void()>& work) { tbb::this_task_arena::isolate([&] { work(); }); }

std::size_t default_parallelism() {
    // The processors this process may run on (its affinity mask, as the pool library counts them),
    // not every processor of the machine: an arena with more slots than that makes the pool library
    // print a warning on the standard error stream when it asks for the missing workers.
    const int usable = tbb::info::default_concurrency();
    if (usable > 0) return static_cast<std::size_t>(usable);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

std::optional<std::size_t> pool_size_override() {
    const PoolSetting& setting = pool_setting();
    if (!setting.refusal.empty()) throw Error(setting.refusal);
    return setting.threads;
}

std::size_t current_parallelism() {
    if (!inside_pool) {
        if (WorkerPool* pool = override_pool()) return pool->threads();
    }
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

void WorkerPool::run(const std::function<void()>& work) {
    // The job may run on a worker of the arena when the calling thread cannot join it.
    InterruptState* scope = current_interrupt_state();
    impl_->arena.execute([&] {
        const TaskContext context(scope);
        work();
    });
}

}  // namespace ferrolinde::base
