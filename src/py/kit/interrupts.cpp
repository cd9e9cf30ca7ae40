/*
 * Builds a per-section interrupt check. The closure captures one shared state created on the
 * calling thread. Only that owner thread polls the signal handlers, taking the lock briefly. Once
 * a handler raises, the shared flag makes every copy of the check throw on any thread.
 */
#include "py/kit/interrupts.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "py/kit/ref.hpp"

namespace ferrolinde::py::kit {

namespace {

struct InterruptState {
    std::thread::id owner = std::this_thread::get_id();
    // The first poll comes no sooner than one interval after creation, so a section shorter than
    // that never takes the lock.
    std::chrono::steady_clock::time_point next_check = std::chrono::steady_clock::now() + interrupt_check_interval;
    std::atomic<bool> raised{false};
};

}  // namespace

std::function<void()> interrupt_check() {
    auto state = std::make_shared<InterruptState>();
    return [state] {
        if (state->raised.load(std::memory_order_acquire)) throw ErrorAlreadySet();
        // `next_check` is read and written by the owner thread only.
        if (std::this_thread::get_id() != state->owner) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < state->next_check) return;
        state->next_check = now + interrupt_check_interval;
        const PyGILState_STATE gil = PyGILState_Ensure();
        const int failed = PyErr_CheckSignals();
        PyGILState_Release(gil);
        if (failed != 0) {
            state->raised.store(true, std::memory_order_release);
            throw ErrorAlreadySet();
        }
    };
}

}  // namespace ferrolinde::py::kit
