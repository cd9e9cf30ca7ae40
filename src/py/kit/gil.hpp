#pragma once

// Compute sections: heavy work runs with the interpreter lock released, so other Python threads go
// on and calls on different objects compute at the same time. The entry converts and validates
// every argument and borrows its objects first, with the lock held; the section then works only
// on native values (and on the read-only array views taken before it) and never touches a Python
// object. The lock is taken back when the section ends by any path, a library error or an internal
// fault included, before the exception continues to the entry's guard; the entry's borrows and
// owned temporaries outlive the section and are given back after it.
//
// Ctrl-C. The interpreter runs its signal handlers only on its main thread and only when asked,
// which code running without the lock never does, so a long computation would run to its end
// before KeyboardInterrupt appeared. Every section therefore opens an interrupt scope
// (base/interrupt.hpp): the library loops' checks take the lock briefly at most every 50 ms on the
// section's thread and run the pending handlers; when one raises (KeyboardInterrupt for SIGINT)
// the section unwinds by base::Interrupted with that exception set, and the guard reports it. A
// section that completes looks once more, with the lock back, before handing its result over, so a
// signal that came during its last stretch stops the call before the caller installs anything.

#include <type_traits>
#include <utility>

#include "base/interrupt.hpp"
#include "py/kit/ref.hpp"

namespace ferrolinde::py::kit {

// Runs the pending signal handlers with the lock taken for the moment; true when one raised (the
// exception is then set on this thread). Call without the lock, or holding it on this thread.
bool poll_signals();

// With the lock held: runs the pending signal handlers and throws ErrorAlreadySet when one raised.
void raise_pending_signal();

class ReleasedLock {
public:
    ReleasedLock() noexcept : saved_(PyEval_SaveThread()) {}
    ~ReleasedLock() { reacquire(); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    void reacquire() noexcept {
        if (saved_ == nullptr) return;
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
    }

private:
    PyThreadState* saved_;
};

// Runs `section` with the interpreter lock released and returns its outcome with the lock held.
// Exceptions thrown by the section (library errors, PyException, faults, also from worker threads
// of the pools) reach the caller after the lock is back; so does base::Interrupted, with the
// handler's exception set.
template <class Section>
decltype(auto) without_gil(Section&& section) {
    using Result = std::invoke_result_t<Section&&>;
    ReleasedLock released;
    const base::InterruptScope interrupts(&poll_signals);
    if constexpr (std::is_void_v<Result>) {
        std::forward<Section>(section)();
        released.reacquire();
        raise_pending_signal();
    } else if constexpr (std::is_reference_v<Result>) {
        Result result = std::forward<Section>(section)();
        released.reacquire();
        raise_pending_signal();
        return static_cast<Result>(result);
    } else {
        Result result = std::forward<Section>(section)();
        released.reacquire();
        raise_pending_signal();
        return result;
    }
}

// Runs `section` with the lock kept, for the few calls that keep it for their whole run, under an
// interrupt scope all the same: the library's checks run the pending signal handlers (the lock is
// already this thread's), so a long run of such a call still stops at Ctrl-C.
template <class Section>
decltype(auto) with_lock_interruptible(Section&& section) {
    const base::InterruptScope interrupts(&poll_signals);
    return std::forward<Section>(section)();
}

// Fitting without the interpreter lock, installing with it. A section may finish its work and still
// end by KeyboardInterrupt (a signal that came during its last stretch is seen when the lock is
// back), so a fit must not change the Python object inside the section: it fits a copy there, and
// the copy is moved in only once `without_gil` has returned normally. An interrupted or failed fit
// leaves the object exactly as it was.
template <class Model, class Fit>
void fit_then_install(Model& self, Fit&& fit) {
    Model fitted = without_gil([&] {
        Model next = self;
        fit(next);
        return next;
    });
    self = std::move(fitted);
}

// The same for a fit that also returns a value: the value is returned once the copy is installed.
template <class Model, class Fit>
auto fit_then_install_returning(Model& self, Fit&& fit) {
    auto [fitted, result] = without_gil([&] {
        Model next = self;
        auto value = fit(next);
        return std::pair(std::move(next), std::move(value));
    });
    self = std::move(fitted);
    return std::move(result);
}

}  // namespace ferrolinde::py::kit
