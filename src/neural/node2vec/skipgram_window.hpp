#pragma once

// The schedule of the CPU route. The pairs of an epoch are trained in windows of consecutive pairs.
// Within a window every pair gets a level: one more than the highest level of the window's earlier
// pairs that share an input or context row with it. Pairs of one level share no row; a level's
// pairs, in pair order, are cut into groups of kSkipGramLanes that a lane kernel trains side by
// side. A group may run once the groups holding the last earlier toucher of each of its rows have
// run, so every row sees its updates in pair order: the tables are those of the one-after-another
// definition, whatever runs where and when.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace ferrolinde::neural {

inline constexpr std::uint32_t kNoPair = std::numeric_limits<std::uint32_t>::max();

// What one pair does: its centre row, its updates (the positive one, then the negatives other than
// the context node) and its rate.
struct PairPlan {
    std::uint32_t centre = 0;
    std::uint32_t count = 0;
    float rate = 0.0f;
};

// Per node, the last pair of the current window that touched its input row and its context row,
// with that pair's level. Kept across windows (a window number tells stale marks apart).
class RowMarks {
public:
    explicit RowMarks(std::uint64_t node_count) : input_(node_count), context_(node_count) {}

private:
    friend class SkipGramWindow;
    struct Mark {
        std::uint64_t window = std::numeric_limits<std::uint64_t>::max();
        std::uint32_t level = 0;
        std::uint32_t last = kNoPair;
    };
    std::vector<Mark> input_;
    std::vector<Mark> context_;
    std::uint64_t window_ = 0;
};

class SkipGramWindow {
public:
    // Room for `capacity` pairs of at most `stride` updates each.
    SkipGramWindow(std::size_t capacity, std::size_t stride);

    std::size_t stride() const noexcept { return stride_; }
    std::size_t count() const noexcept { return count_; }
    void set_count(std::size_t count) noexcept { count_ = count; }
    PairPlan& plan(std::size_t pair) noexcept { return plans_[pair]; }
    const PairPlan& plan(std::size_t pair) const noexcept { return plans_[pair]; }
    // The context row of each of the pair's updates (stride() slots).
    std::uint32_t* targets(std::size_t pair) noexcept { return targets_.data() + pair * stride_; }
    const std::uint32_t* targets(std::size_t pair) const noexcept { return targets_.data() + pair * stride_; }

    // Levels, the previous toucher of every row of every pair, and the groups in level order, from
    // the plans and targets of the first count() pairs. One window after another: the marks carry
    // nothing from one window to the next but are kept to avoid clearing them.
    void schedule(RowMarks& marks);

    std::size_t group_count() const noexcept { return group_begin_.size() - 1; }
    // The group's pairs (window positions), in pair order.
    std::span<const std::uint32_t> group(std::size_t index) const noexcept {
        return {order_.data() + group_begin_[index], order_.data() + group_begin_[index + 1]};
    }

    // train(g) for every group, on up to `workers` threads of the pool, each group after the groups
    // it depends on. With one worker, or too few groups per level for several to help, in level
    // order on the calling thread. Checks for an interrupt between groups.
    void run(std::size_t workers, const std::function<void(std::size_t)>& train);

private:
    bool wait_for_dependencies(std::size_t group);
    bool wait_for_group(std::size_t group);
    void work(const std::function<void(std::size_t)>& train);

    std::size_t stride_;
    std::size_t count_ = 0;
    std::vector<PairPlan> plans_;
    std::vector<std::uint32_t> targets_;
    std::vector<std::uint32_t> previous_input_;
    std::vector<std::uint32_t> previous_context_;  // stride_ per pair
    std::vector<std::uint32_t> levels_;
    std::vector<std::size_t> level_offsets_;
    std::vector<std::size_t> next_;
    std::size_t level_count_ = 0;
    std::vector<std::uint32_t> order_;        // pairs by level, in pair order within one
    std::vector<std::uint32_t> group_begin_;  // into order_, and one past the last group
    std::vector<std::uint32_t> group_of_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> done_;
    std::atomic<std::size_t> next_group_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace ferrolinde::neural
