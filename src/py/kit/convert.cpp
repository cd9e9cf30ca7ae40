/*
 * Converts between Python objects and native values, and reports every failure as a C++ exception.
 * ErrorAlreadySet is thrown when the interpreter already holds the error; PyException or a type
 * error carries a message built here. type_name supplies the type names used in those messages.
 */
#include "py/kit/convert.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ferrolinde::py::kit {

// Prefers PyType_GetName and falls back to tp_name. Each fallback clears the pending error, so
// building an error message never raises an error of its own.
std::string type_name(PyObject* object) {
    PyObject* name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    // The UTF-8 buffer belongs to the name object, so `owned` must outlive the read. The return
    // statement copies the text into a std::string before `owned` is released.
    Owned owned = Owned::steal(name);
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    return text;
}

void throw_integer_out_of_range() {
    throw PyException(PyExc_OverflowError, "out of range integral type conversion attempted");
}

void throw_cannot_convert(PyObject* object, std::string_view target) {
    throw_type_error(fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

double to_f64(Borrowed object) {
    const double value = PyFloat_AsDouble(object.get());
    // A genuine -1.0 is a valid result, so only the interpreter's error indicator separates
    // failure from that value.
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw ErrorAlreadySet();
    return value;
}

std::int64_t to_i64(Borrowed object) {
    // PyNumber_Index accepts ints and objects with __index__ but refuses floats. PyLong_AsLongLong
    // then raises OverflowError for values beyond 64 signed bits.
    Owned index = check(PyNumber_Index(object.get()));
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred() != nullptr) throw ErrorAlreadySet();
    return value;
}

std::uint64_t to_u64(Borrowed object) {
    Owned index = check(PyNumber_Index(object.get()));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // Negative inputs raise OverflowError here. The all-ones value is also a legitimate maximum,
    // hence the error check.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw ErrorAlreadySet();
    return value;
}

std::size_t to_usize(Borrowed object) { return static_cast<std::size_t>(to_u64(object)); }

bool to_bool(Borrowed object) {
    PyObject* value = object.get();
    // Only bool itself is accepted; ints such as 0 and 1 fall through to the refusal.
    if (PyBool_Check(value)) return value == Py_True;
    // numpy.bool_ is not a subclass of bool but is a boolean all the same.
    if (std::strcmp(Py_TYPE(value)->tp_name, "numpy.bool") == 0 ||
        std::strcmp(Py_TYPE(value)->tp_name, "numpy.bool_") == 0) {
        return check_status(PyObject_IsTrue(value)) == 1;
    }
    // throw_cannot_convert always throws, so control never reaches the end of this function.
    throw_cannot_convert(value, "bool");
}

std::string to_str(Borrowed object) {
    if (!PyUnicode_Check(object.get())) throw_cannot_convert(object.get(), "str");
    Py_ssize_t size = 0;
    // The explicit size keeps embedded NUL characters. The call fails for strings that cannot be
    // encoded as UTF-8.
    const char* data = PyUnicode_AsUTF8AndSize(object.get(), &size);
    if (data == nullptr) throw ErrorAlreadySet();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_path(Borrowed object) {
    if (PyUnicode_Check(object.get())) return to_str(object);
    // Looked up as the interpreter's os.fspath does, but refused with a message that names only
    // what is taken here (the interpreter's would offer bytes too).
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object.get()));
    // The lookup is on the type, not the instance, so an instance attribute named __fspath__ is
    // ignored.
    PyObject* method = PyObject_GetAttrString(type, "__fspath__");
    if (method == nullptr) {
        // Only a missing attribute turns into the refusal below; any other lookup error propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet();
        PyErr_Clear();
        throw_type_error(fmt::format("expected str or os.PathLike object, not {}", type_name(object.get())));
    }
    const Owned fspath = Owned::steal(method);
    const Owned path = check(PyObject_CallOneArg(fspath.get(), object.get()));
    // A bytes result from __fspath__ is refused, because only str paths are taken.
    if (!PyUnicode_Check(path.get())) {
        throw_type_error(fmt::format("expected {}.__fspath__() to return str, not {}", type_name(object.get()),
                                     type_name(path.get())));
    }
    return to_str(path.borrow());
}

Owned sequence_items(Borrowed object) {
    // A str is itself a sequence, so without this check it would be split into characters.
    if (PyUnicode_Check(object.get())) throw_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(object.get())) throw_cannot_convert(object.get(), "Sequence");
    // The tuple is a snapshot, so later changes to the source do not affect the caller's items.
    // Objects that fail PySequence_Check, such as generators, are already refused above.
    return check(PySequence_Tuple(object.get()));
}

void require_dict(Borrowed object) {
    // The refusal names the dictionary type as the other binding families' messages do ("PyTuple").
    if (!PyDict_Check(object.get())) throw_cannot_convert(object.get(), "PyDict");
}

Owned sequence_item(Borrowed sequence, Py_ssize_t index) { return check(PySequence_GetItem(sequence.get(), index)); }

Owned to_py(double value) { return check(PyFloat_FromDouble(value)); }
Owned to_py(std::int64_t value) { return check(PyLong_FromLongLong(value)); }
Owned to_py(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }
// True and False are shared singletons, so a new reference is taken to hand back an owned one.
Owned to_py(bool value) { return Owned::incref(value ? Py_True : Py_False); }
Owned to_py(std::string_view value) {
    return check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace ferrolinde::py::kit
