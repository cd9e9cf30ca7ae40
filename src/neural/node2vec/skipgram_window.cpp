#include "neural/node2vec/skipgram_window.hpp"

#include <algorithm>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "neural/node2vec/skipgram_lanes.hpp"

namespace ferrolinde::neural {

namespace {

// Groups between two interrupt checks of a worker (a group takes microseconds).
constexpr std::size_t kGroupsPerCheck = 16;
// Groups per level that each worker of a window needs.
constexpr std::size_t kGroupsPerWorker = 64;
// Spins before a waiting worker starts giving its processor away.
constexpr std::uint64_t kSpins = 4096;

void pause() noexcept {
#if defined(__x86_64__)
    _mm_pause();
#endif
}

}  // namespace

SkipGramWindow::SkipGramWindow(std::size_t capacity, std::size_t stride)
    : stride_(stride),
      plans_(capacity),
      targets_(capacity * stride),
      previous_input_(capacity),
      previous_context_(capacity * stride),
      levels_(capacity),
      order_(capacity),
      group_of_(capacity),
      done_(std::make_unique<std::atomic<std::uint8_t>[]>(capacity)) {}

void SkipGramWindow::schedule(RowMarks& marks) {
    base::check_interrupt();
    const std::uint64_t window = ++marks.window_;
    std::uint32_t deepest = 0;
    for (std::size_t pair = 0; pair < count_; ++pair) {
        const PairPlan& plan = plans_[pair];
        const std::uint32_t* rows = targets(pair);
        std::uint32_t* previous = previous_context_.data() + pair * stride_;
        std::uint32_t level = 0;
        const RowMarks::Mark& input = marks.input_[plan.centre];
        const bool input_seen = input.window == window;
        previous_input_[pair] = input_seen ? input.last : kNoPair;
        if (input_seen) level = input.level;
        // All marks are read before any is written: a pair may draw the same negative twice.
        for (std::uint32_t update = 0; update < plan.count; ++update) {
            const RowMarks::Mark& context = marks.context_[rows[update]];
            const bool seen = context.window == window;
            previous[update] = seen ? context.last : kNoPair;
            if (seen) level = std::max(level, context.level);
        }
        ++level;
        const RowMarks::Mark mark{window, level, static_cast<std::uint32_t>(pair)};
        marks.input_[plan.centre] = mark;
        for (std::uint32_t update = 0; update < plan.count; ++update) marks.context_[rows[update]] = mark;
        levels_[pair] = level - 1;
        deepest = std::max(deepest, level);
    }
    level_count_ = deepest;
    level_offsets_.assign(static_cast<std::size_t>(deepest) + 1, 0);
    for (std::size_t pair = 0; pair < count_; ++pair) ++level_offsets_[levels_[pair] + 1];
    for (std::size_t level = 0; level < deepest; ++level) level_offsets_[level + 1] += level_offsets_[level];
    next_.assign(level_offsets_.begin(), level_offsets_.end() - 1);
    for (std::size_t pair = 0; pair < count_; ++pair) order_[next_[levels_[pair]]++] = static_cast<std::uint32_t>(pair);
    group_begin_.clear();
    for (std::size_t level = 0; level < deepest; ++level) {
        for (std::size_t slot = level_offsets_[level]; slot < level_offsets_[level + 1]; slot += kSkipGramLanes) {
            group_begin_.push_back(static_cast<std::uint32_t>(slot));
        }
    }
    group_begin_.push_back(static_cast<std::uint32_t>(count_));
    for (std::size_t group = 0; group + 1 < group_begin_.size(); ++group) {
        for (std::size_t slot = group_begin_[group]; slot < group_begin_[group + 1]; ++slot) {
            group_of_[order_[slot]] = static_cast<std::uint32_t>(group);
        }
    }
}

void SkipGramWindow::run(std::size_t workers, const std::function<void(std::size_t)>& train) {
    const std::size_t groups = group_count();
    // Nearly every group waits for groups of the level just before its own, so workers meet about
    // once per level. A worker needs many groups per level to cover those meetings: with a few
    // dozen, several workers train a window slower than one (a worker that loses its processor on
    // a busy machine holds up every other until it runs again).
    const std::size_t per_level = level_count_ == 0 ? 0 : (groups + level_count_ - 1) / level_count_;
    workers = std::min(workers, per_level / kGroupsPerWorker);
    if (workers <= 1) {
        // Level order is an order in which every group follows the groups it depends on.
        for (std::size_t group = 0; group < groups; ++group) {
            if (group % kGroupsPerCheck == 0) base::check_interrupt();
            train(group);
        }
        return;
    }
    for (std::size_t group = 0; group < groups; ++group) done_[group].store(0, std::memory_order_relaxed);
    next_group_.store(0, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    // One task per worker, each taking the next group in level order. A worker waits only for groups
    // taken before its own, each of which is held by a running worker that waits only for groups
    // taken before that, so the earliest unfinished group can always run. A worker never starts
    // other pool work while it holds a group (nothing here waits on the pool).
    base::parallel_for(workers, 1, [&](std::size_t, std::size_t) {
        try {
            work(train);
        } catch (...) {
            stop_.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

void SkipGramWindow::work(const std::function<void(std::size_t)>& train) {
    const std::size_t groups = group_count();
    for (std::size_t taken = 0;; ++taken) {
        if (taken % kGroupsPerCheck == 0) base::check_interrupt();
        const std::size_t group = next_group_.fetch_add(1, std::memory_order_relaxed);
        if (group >= groups) return;
        if (!wait_for_dependencies(group)) return;
        train(group);
        done_[group].store(1, std::memory_order_release);
    }
}

// False when another worker has failed (its group may never be done). A group's hundred or so row
// touches lead mostly to the same few groups of the levels just before its own: those are gathered
// into a mask first, so each is waited for once.
bool SkipGramWindow::wait_for_dependencies(std::size_t group) {
    std::uint64_t near = 0;  // bit k: group - 1 - k
    const auto note = [&](std::uint32_t pair) {
        if (pair == kNoPair) return true;
        const std::size_t distance = group - group_of_[pair];
        if (distance <= 64) {
            near |= std::uint64_t{1} << (distance - 1);
            return true;
        }
        return wait_for_group(group_of_[pair]);
    };
    for (const std::uint32_t pair : this->group(group)) {
        if (!note(previous_input_[pair])) return false;
        const std::uint32_t* previous = previous_context_.data() + std::size_t{pair} * stride_;
        for (std::uint32_t update = 0; update < plans_[pair].count; ++update) {
            if (!note(previous[update])) return false;
        }
    }
    for (; near != 0; near &= near - 1) {
        if (!wait_for_group(group - 1 - static_cast<std::size_t>(__builtin_ctzll(near)))) return false;
    }
    return true;
}

bool SkipGramWindow::wait_for_group(std::size_t group) {
    const std::atomic<std::uint8_t>& done = done_[group];
    for (std::uint64_t spin = 0; done.load(std::memory_order_acquire) == 0; ++spin) {
        if (stop_.load(std::memory_order_relaxed)) return false;
        if (spin < kSpins) {
            pause();
        } else {
            // On a busy machine the worker waited for may have lost its processor.
            if (spin % 1024 == 0) base::check_interrupt();
            std::this_thread::yield();
        }
    }
    return true;
}

}  // namespace ferrolinde::neural
