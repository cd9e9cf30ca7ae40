#pragma once

// Ownership rule of the binding layer:
//   * `Owned` holds exactly one strong reference. Constructing it from a raw pointer STEALS that
//     reference (use `Owned::steal` for a C-API "new reference" return, `Owned::incref` to take a
//     fresh reference to a borrowed pointer). Its destructor gives the reference back;
//     `release()` hands it to the caller, which is how an entry returns its result.
//   * `Borrowed` holds no reference: it is valid only while whoever lent it keeps the object
//     alive (an argument vector for the length of the call, a container that is not modified).
//   * A raw `PyObject*` appears only at the edges (entry stubs, C-API calls). A C-API NULL or -1
//     return becomes `ErrorAlreadySet` through `check`, so an error the interpreter has already
//     set travels as a C++ exception to the entry guard, which returns NULL for it.
// All of these are touched only with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace ferrolinde::py::kit {

// The interpreter's current exception is set; the guard only has to return NULL.
class ErrorAlreadySet : public std::exception {
public:
    const char* what() const noexcept override { return "a Python exception is set"; }
};

class Borrowed {
public:
    Borrowed() = default;
    Borrowed(PyObject* object) : object_(object) {}  // NOLINT: borrowing is the implicit case
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

class Owned {
public:
    Owned() = default;
    static Owned steal(PyObject* object) noexcept { return Owned(object); }
    static Owned incref(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }
    static Owned none() noexcept { return incref(Py_None); }

    Owned(const Owned& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    Borrowed borrow() const noexcept { return Borrowed(object_); }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A C-API call that returns a new reference or NULL with an exception set.
inline Owned check(PyObject* new_reference) {
    if (new_reference == nullptr) throw ErrorAlreadySet();
    return Owned::steal(new_reference);
}

// A C-API call that returns a borrowed reference or NULL with an exception set.
inline Borrowed check_borrowed(PyObject* borrowed_reference) {
    if (borrowed_reference == nullptr) throw ErrorAlreadySet();
    return Borrowed(borrowed_reference);
}

// A C-API call that returns -1 with an exception set on failure.
inline int check_status(int status) {
    if (status == -1 && PyErr_Occurred() != nullptr) throw ErrorAlreadySet();
    return status;
}

}  // namespace ferrolinde::py::kit
