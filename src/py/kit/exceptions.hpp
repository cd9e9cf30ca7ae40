#pragma once

// Exceptions at the binding boundary. Binding code signals a Python exception by throwing
// `PyException`, a plain record of a built-in exception class and a message: it holds no
// interpreter object, so it may be built anywhere, also inside a section that runs without the
// interpreter lock, and it becomes a Python exception only in the entry guard, with the lock held.
// The guard (`guard` below) is the one place where C++ failures are turned into Python ones.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "py/kit/ref.hpp"

namespace ferrolinde::py::kit {

class PyException : public std::exception {
public:
    // `type` is one of the interpreter's built-in exception classes (PyExc_ValueError, ...),
    // which live for the process and are never reference-counted here.
    PyException(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}

    PyObject* type() const noexcept { return type_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Sets the interpreter's current exception: the class with the message as its one argument.
    void restore() const noexcept;

private:
    PyObject* type_;
    std::string message_;
};

[[noreturn]] void throw_value_error(std::string message);
[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_runtime_error(std::string message);
[[noreturn]] void throw_os_error(std::string message);

// The binding layer's exception for internal faults: a direct subclass of BaseException, so that
// `except Exception` does not swallow a bug. Created on first need; borrowed, lives for the process.
PyObject* fault_exception_type();

// Sets the fault exception with `message` (a fixed text when it is empty).
void set_fault(std::string_view message) noexcept;

// Turns the C++ exception being handled into the interpreter's current exception, in this order:
// an exception the interpreter already holds is kept (whatever the C++ exception; a MemoryError
// without text gets the text below); std::bad_alloc (std::bad_array_new_length included) and
// std::length_error become MemoryError "out of memory in {entry}" ("out of memory" when `entry`,
// the display name of the call, is empty); a PyException is raised as it is; a library error goes
// through its mapper; a fault (and any other stray exception) becomes the fault exception. Call
// only from inside a catch block, with the lock held.
void translate_current_exception(std::string_view entry = {}) noexcept;

// Runs an entry's body and hands its outcome back in the interpreter's convention: the new
// reference it returned, or NULL with exactly one exception set. `entry` names the call in a
// MemoryError.
template <class Body>
PyObject* guard(Body&& body, std::string_view entry = {}) noexcept {
    try {
        Owned result = body();
        if (!result && PyErr_Occurred() == nullptr) {
            set_fault("an entry returned no result and set no exception");
        }
        return result.release();
    } catch (...) {
        translate_current_exception(entry);
        return nullptr;
    }
}

// The same for the slots whose failure value is -1.
template <class Body>
int guard_status(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace ferrolinde::py::kit
