/*
 * Tests interrupt checks through one shared poll function that counts its calls, records the
 * calling thread and returns the `stop` flag. InterruptScope installs that poll with an interval,
 * check_interrupt on the owning thread polls when the interval has passed, and threads joined
 * through InterruptBinding only read the flag the owner sets. Once the owner has seen a request,
 * every later check of that scope throws Interrupted. The globals below carry over from test to
 * test, so each test calls reset first.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::base {
namespace {

// Shared by every test: the number of polls so far, the answer the next poll gives, and the thread
// that polled last.
std::atomic<int> polls{0};
std::atomic<bool> stop{false};
std::thread::id polled_on;

// Passed to every scope as its poll callback; counting and recording the thread let the tests
// prove when and where polling happened.
bool poll() {
    ++polls;
    polled_on = std::this_thread::get_id();
    return stop.load();
}

// Clears the count and sets the answer in one step, so each test starts from a known state.
void reset(bool stop_now) {
    polls = 0;
    stop = stop_now;
}

TEST(Interrupt, ChecksOutsideAScopeDoNothing) {
    // The request is already set, yet with no scope open a check neither polls nor throws.
    reset(true);
    EXPECT_NO_THROW(check_interrupt());
    EXPECT_EQ(polls.load(), 0);
}

TEST(Interrupt, PollsOnTheOwnerAtMostOncePerInterval) {
    reset(false);
    // With a one-hour interval none of the 1000 checks is due to poll.
    const InterruptScope scope(&poll, std::chrono::hours(1));
    for (int check = 0; check < 1000; ++check) check_interrupt();
    EXPECT_EQ(polls.load(), 0);  // the first poll is one interval after the scope opened
    // The nested zero-interval scope is now current and polls on every check: 10 checks give 10
    // polls, all on this thread.
    const InterruptScope eager(&poll, std::chrono::nanoseconds(0));
    for (int check = 0; check < 10; ++check) check_interrupt();
    EXPECT_EQ(polls.load(), 10);
    EXPECT_EQ(polled_on, std::this_thread::get_id());
}

// Once the owner has seen the request, every task of the scope's parallel work stops at its next
// check (workers only read the flag the owner sets) and the caller gets Interrupted.
TEST(Interrupt, ParallelTasksStopOnceTheOwnerHasSeenTheRequest) {
    // The request is set before the scope opens, so the owner's first check inside the loop
    // already sees it.
    reset(true);
    const InterruptScope scope(&poll, std::chrono::nanoseconds(0));
    std::atomic<int> stopped{0};
    // The deadline bounds the busy loop, so a missed interruption ends the test instead of hanging
    // it; the check after the loop shows it was never reached.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_THROW(parallel_for(64, 1,
                              [&](std::size_t, std::size_t) {
                                  try {
                                      while (std::chrono::steady_clock::now() < give_up) check_interrupt();
                                  } catch (const Interrupted&) {
                                      // Counts a task that saw the interruption and rethrows it so
                                      // that parallel_for reports Interrupted to the caller.
                                      ++stopped;
                                      throw;
                                  }
                              }),
                 Interrupted);
    EXPECT_TRUE(scope.interrupted());
    EXPECT_GE(stopped.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now(), give_up);
    // The scope stays interrupted: later checks throw, including those inside new parallel work.
    EXPECT_THROW(check_interrupt(), Interrupted);
    EXPECT_THROW(parallel_invoke([] { check_interrupt(); }, [] {}), Interrupted);
}

TEST(Interrupt, OtherThreadsOnlyReadTheFlag) {
    reset(true);
    const InterruptScope scope(&poll, std::chrono::nanoseconds(0));
    InterruptState* state = current_interrupt_state();
    std::thread other([&] {
        // The owner has not checked yet, so the flag is still clear and the bound thread returns
        // without throwing and without polling.
        const InterruptBinding binding(state);
        EXPECT_NO_THROW(check_interrupt());
    });
    other.join();
    EXPECT_EQ(polls.load(), 0);
    // This check is the owner's: it polls, sees the request, sets the flag and throws.
    EXPECT_THROW(check_interrupt(), Interrupted);
    std::thread after([&] {
        const InterruptBinding binding(state);
        // Now that the owner has set the flag, the bound thread throws on reading it.
        EXPECT_THROW(check_interrupt(), Interrupted);
    });
    after.join();
}

TEST(Interrupt, ScopesNestAndRestore) {
    reset(false);
    EXPECT_EQ(current_interrupt_state(), nullptr);
    {
        const InterruptScope outer(&poll, std::chrono::nanoseconds(0));
        InterruptState* outer_state = current_interrupt_state();
        {
            // The inner scope has its own state; closing it restores the outer one, and closing
            // the outer restores null.
            const InterruptScope inner(&poll, std::chrono::nanoseconds(0));
            EXPECT_NE(current_interrupt_state(), outer_state);
        }
        EXPECT_EQ(current_interrupt_state(), outer_state);
    }
    EXPECT_EQ(current_interrupt_state(), nullptr);
}

}  // namespace
}  // namespace ferrolinde::base
