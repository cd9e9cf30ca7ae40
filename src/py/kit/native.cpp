/*
 * Implements the borrow-flag transitions and thread checks behind the object wrappers. A shared
 * borrow counts up with a compare-and-swap loop, and an exclusive borrow needs the flag at exactly
 * zero. Both refuse at once rather than wait.
 */
#include "py/kit/native.hpp"

#include <fmt/format.h>

#include <pythread.h>

#include "base/error.hpp"

namespace ferrolinde::py::kit {

void acquire_shared(ObjectHeader& header) {
    std::uint64_t current = header.borrow_flag.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads current, so the exclusive-borrow test is repeated on
    // the fresh value; with two readers, current 2 becomes 3.
    do {
        if (current == kExclusiveBorrow) throw_runtime_error("Already mutably borrowed");
    } while (!header.borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed));
}

void release_shared(ObjectHeader& header) noexcept { header.borrow_flag.fetch_sub(1, std::memory_order_release); }

void acquire_exclusive(ObjectHeader& header) {
    std::uint64_t expected = 0;
    if (!header.borrow_flag.compare_exchange_strong(expected, kExclusiveBorrow, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
        throw_runtime_error("Already borrowed");
    }
}

void release_exclusive(ObjectHeader& header) noexcept { header.borrow_flag.store(0, std::memory_order_release); }

unsigned long current_thread_id() noexcept { return PyThread_get_thread_ident(); }

void check_owner_thread(const ClassInfo& info, const ObjectHeader& header) {
    // An empty unsendable_path marks a class with no thread binding, so every thread passes.
    if (info.unsendable_path.empty() || header.owner_thread == current_thread_id()) return;
    throw base::Fault(fmt::format("{} is unsendable, but sent to another thread", info.unsendable_path));
}

void report_foreign_drop(const ClassInfo& info) noexcept {
    // The pending exception is saved and restored, so reporting through the unraisable hook leaves
    // any error the caller is already handling in place.
    PyObject* pending = PyErr_GetRaisedException();
    const std::string message = fmt::format("{} is unsendable, but is being dropped on another thread", info.unsendable_path);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

}  // namespace ferrolinde::py::kit
