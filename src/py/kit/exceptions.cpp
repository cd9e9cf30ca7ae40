#include "py/kit/exceptions.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "py/kit/error_mappers.hpp"

namespace ferrolinde::py::kit {

namespace {

constexpr const char* kFaultTypeName = "ferrolinde_runtime.InternalFault";
constexpr const char* kFaultTypeDoc =
    "An internal invariant of ferrolinde failed. This is a bug, not a problem with the input; it "
    "derives from BaseException so that ordinary exception handlers do not hide it.";
constexpr std::string_view kFaultWithoutMessage = "internal fault in the ferrolinde extension";
constexpr const char* kOutOfMemory = "out of memory";

// MemoryError with a text that says what ran out and where: "out of memory in Class.method()", or
// "out of memory" when the entry is not known. The interpreter's own bare MemoryError is the
// fallback when even that text cannot be made.
void set_out_of_memory(std::string_view entry) noexcept {
    PyObject* text = entry.empty() ? PyUnicode_FromString(kOutOfMemory)
                                   : PyUnicode_FromFormat("%s in %.*s", kOutOfMemory, static_cast<int>(entry.size()),
                                                          entry.data());
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_NoMemory();
        return;
    }
    PyErr_SetObject(PyExc_MemoryError, text);
    Py_DECREF(text);
}

// The interpreter's own MemoryError (raised while building a result, for example) carries no text;
// it gets the same text as ours. One that has a text keeps it.
void name_pending_memory_error(std::string_view entry) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* args = PyException_GetArgs(raised);
    const bool bare = Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)) && args != nullptr &&
                      PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
    Py_XDECREF(args);
    if (!bare) {
        PyErr_SetRaisedException(raised);
        return;
    }
    Py_DECREF(raised);
    set_out_of_memory(entry);
}

// A failure while turning a failure into an exception leaves no sound way back to Python.
[[noreturn]] void stop_process() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

}  // namespace

void PyException::restore() const noexcept { PyErr_SetString(type_, message_.c_str()); }

void throw_value_error(std::string message) { throw PyException(PyExc_ValueError, std::move(message)); }
void throw_type_error(std::string message) { throw PyException(PyExc_TypeError, std::move(message)); }
void throw_runtime_error(std::string message) {
    throw PyException(PyExc_RuntimeError, std::move(message));
}
void throw_os_error(std::string message) { throw PyException(PyExc_OSError, std::move(message)); }

PyObject* fault_exception_type() {
    // Kept for the life of the process, like the built-in exception classes.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(kFaultTypeName, kFaultTypeDoc, PyExc_BaseException, nullptr);
    }
    return type;
}

void set_fault(std::string_view message) noexcept {
    if (message.empty()) message = kFaultWithoutMessage;
    PyObject* type = fault_exception_type();
    if (type == nullptr) return;  // creating the class failed; its error is the one set
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) {
        // A message that is not valid UTF-8 still must not hide the fault.
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
        if (text == nullptr) return;
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void translate_current_exception(std::string_view entry) noexcept {
    try {
        // An exception the interpreter already holds is the call's outcome, whatever C++ exception
        // carried it here (a bare MemoryError only gains its text).
        if (PyErr_Occurred() != nullptr) {
            name_pending_memory_error(entry);
            return;
        }
        try {
            throw;
        } catch (const ErrorAlreadySet&) {
            set_fault("an exception was reported but none was set");
        } catch (const base::Interrupted&) {
            // A worker saw the stop after the handler's exception was taken elsewhere.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (const std::bad_alloc&) {
            set_out_of_memory(entry);
        } catch (const std::length_error&) {
            // A container asked for more elements than it can ever hold: a request too large to
            // allocate, like std::bad_alloc, never a broken invariant. The libraries refuse such
            // sizes before allocating; this keeps one that slips through out of the fault path.
            set_out_of_memory(entry);
        } catch (const PyException& error) {
            error.restore();
        } catch (const base::Error& error) {
            map_library_error(error).restore();
        } catch (const base::Fault& fault) {
            set_fault(fault.message());
        } catch (const std::exception& stray) {
            // Libraries let nothing but their error, Fault and bad_alloc escape; anything else is
            // a broken invariant of its own.
            set_fault(stray.what());
        } catch (...) {
            set_fault({});
        }
    } catch (...) {
        stop_process();
    }
}

}  // namespace ferrolinde::py::kit
