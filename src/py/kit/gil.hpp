#pragma once

// Compute sections: heavy work runs with the interpreter lock released, so other Python threads go
// on and calls on different objects compute at the same time. The entry converts and validates
// every argument and borrows its objects first, with the lock held; the section then works only
// on native values (and on the read-only array views taken before it) and never touches a Python
// object. The lock is taken back when the section ends by any path, a library error or an internal
// fault included, before the exception continues to the entry's guard; the entry's borrows and
// owned temporaries outlive the section and are given back after it.

#include <utility>

#include "py/kit/ref.hpp"

namespace ferrolinde::py::kit {

class ReleasedLock {
public:
    ReleasedLock() noexcept : saved_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(saved_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* saved_;
};

// Runs `section` with the interpreter lock released and returns its outcome with the lock held.
// Exceptions thrown by the section (library errors, PyException, faults, also from worker threads
// of the pools) reach the caller after the lock is back.
template <class Section>
decltype(auto) without_gil(Section&& section) {
    ReleasedLock released;
    return std::forward<Section>(section)();
}

}  // namespace ferrolinde::py::kit
