#pragma once

#include <chrono>
#include <memory>

// Stopping long work early (Ctrl-C from Python). The caller that runs a long computation opens an
// `InterruptScope` with a poll function; from then on every long loop in the libraries calls
// `check_interrupt()` once per unit of work (a round, an epoch, a series, a walk, a candidate).
//
// The poll runs only on the thread that opened the scope, at most once per interval, because what
// it asks (whether the interpreter has a pending signal) can be answered only there and costs a
// lock. Every other thread that works for the scope (the pool's workers: `parallel_for`,
// `parallel_invoke` and `WorkerPool::run` carry the scope into their tasks) only reads the shared
// flag, so once the owner has seen the signal every part of the computation stops at its next
// check. A check outside any scope does nothing, so library code calls it unconditionally.
//
// A stopped computation unwinds by `Interrupted`. It derives from no standard exception on
// purpose: handlers that turn library failures into error values never catch it by accident.
namespace ferrolinde::base {

class Interrupted {};

inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

struct InterruptState;

class InterruptScope {
public:
    // `poll` returns true when the computation must stop. Open and close on the same thread.
    explicit InterruptScope(bool (*poll)(), std::chrono::nanoseconds interval = kInterruptPollInterval);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Whether a check under this scope has seen the stop request.
    bool interrupted() const noexcept;

private:
    std::unique_ptr<InterruptState> state_;
    InterruptState* previous_;
};

// Throws Interrupted when the enclosing scope's computation has to stop; nothing outside a scope.
void check_interrupt();

// The scope of the calling thread, null outside any. Tasks never outlive the scope that started
// them (a parallel operation returns only when all its tasks have), so a plain pointer is enough.
InterruptState* current_interrupt_state() noexcept;

// Makes `state` the calling thread's scope until destruction; for code that hands work to a thread
// of its own and waits for it (the pool carries scopes by itself).
class InterruptBinding {
public:
    explicit InterruptBinding(InterruptState* state) noexcept;
    ~InterruptBinding();
    InterruptBinding(const InterruptBinding&) = delete;
    InterruptBinding& operator=(const InterruptBinding&) = delete;

private:
    InterruptState* previous_;
};

}  // namespace ferrolinde::base
