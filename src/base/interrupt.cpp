/*
 * Keeps each thread's pointer to the active interrupt state and runs the rate-limited poll that
 * turns a stop request into an Interrupted exception. InterruptScope owns a state and makes it
 * current, and InterruptBinding lends an existing state to another thread. Both put the previous
 * pointer back when destroyed, so they must end in the reverse order of their opening.
 */
#include "base/interrupt.hpp"

#include <atomic>
#include <thread>

namespace ferrolinde::base {

struct InterruptState {
    bool (*poll)();
    std::chrono::nanoseconds interval;
    // This is captured at construction, so only the thread that built the scope ever calls poll.
    std::thread::id owner = std::this_thread::get_id();
    // Read and written by the owner thread only.
    std::chrono::steady_clock::time_point next_poll;
    // It is atomic because worker threads read it while the owner may be writing it.
    std::atomic<bool> raised{false};
};

namespace {

thread_local InterruptState* current_state = nullptr;

[[noreturn]] void raise(InterruptState& state) {
    state.raised.store(true, std::memory_order_release);
    throw Interrupted();
}

}  // namespace

InterruptScope::InterruptScope(bool (*poll)(), std::chrono::nanoseconds interval)
    : state_(std::make_unique<InterruptState>()), previous_(current_state) {
    state_->poll = poll;
    state_->interval = interval;
    state_->next_poll = std::chrono::steady_clock::now() + interval;
    current_state = state_.get();
}

InterruptScope::~InterruptScope() { current_state = previous_; }

bool InterruptScope::interrupted() const noexcept { return state_->raised.load(std::memory_order_acquire); }

void check_interrupt() {
    InterruptState* state = current_state;
    if (state == nullptr) return;
    // The flag is checked first, on every thread, so a worker stops at its next check once the
    // owner has seen the signal.
    if (state->raised.load(std::memory_order_acquire)) throw Interrupted();
    if (std::this_thread::get_id() != state->owner) return;
    const auto now = std::chrono::steady_clock::now();
    // With a 50 ms interval, a check 10 ms after opening returns here, while one at 60 ms polls
    // and moves the next poll to 110 ms.
    if (now < state->next_poll) return;
    state->next_poll = now + state->interval;
    // raise sets the flag before throwing, so other threads and interrupted() see the stop as
    // well.
    if (state->poll()) raise(*state);
}

InterruptState* current_interrupt_state() noexcept { return current_state; }

InterruptBinding::InterruptBinding(InterruptState* state) noexcept : previous_(current_state) { current_state = state; }

InterruptBinding::~InterruptBinding() { current_state = previous_; }

}  // namespace ferrolinde::base
