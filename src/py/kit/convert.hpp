#pragma once

// Small typed converters between Python objects and native values. Argument converters take a
// borrowed object and return the native value, raising TypeError (or the interpreter's own error)
// on a value of the wrong kind; `Call::get` names the argument. Result builders return new
// references.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::kit {

// The short name of an object's type ("list", "ndarray").
std::string type_name(PyObject* object);

// TypeError "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void throw_cannot_convert(PyObject* object, std::string_view target);

// --- Arguments ---------------------------------------------------------------

double to_f64(Borrowed object);          // any real number (int, float, objects with __float__)
std::int64_t to_i64(Borrowed object);    // integers and objects with __index__
std::uint64_t to_u64(Borrowed object);   // the same, refusing negative values
std::size_t to_usize(Borrowed object);
bool to_bool(Borrowed object);           // True, False and numpy booleans only
std::string to_str(Borrowed object);     // str only, as UTF-8
std::string to_path(Borrowed object);    // a str, or a path-like object whose path is a str

// OverflowError "out of range integral type conversion attempted".
[[noreturn]] void throw_integer_out_of_range();

// An integer narrowed to T, refused with OverflowError when it does not fit (unsigned T also refuses
// negative values, through to_u64).
template <class T>
T to_integer(Borrowed object) {
    static_assert(std::is_integral_v<T> && sizeof(T) < sizeof(std::uint64_t));
    if constexpr (std::is_signed_v<T>) {
        const std::int64_t value = to_i64(object);
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
            throw_integer_out_of_range();
        }
        return static_cast<T>(value);
    } else {
        const std::uint64_t value = to_u64(object);
        if (value > std::numeric_limits<T>::max()) throw_integer_out_of_range();
        return static_cast<T>(value);
    }
}

// None as nullopt, anything else through `convert`.
template <class Convert>
auto optional(Convert convert) {
    return [convert](Borrowed object) -> std::optional<std::invoke_result_t<Convert, Borrowed>> {
        if (object.get() == Py_None) return std::nullopt;
        return convert(object);
    };
}

// Any sequence but a str, element by element, in order.
template <class Convert>
auto list_of(Convert convert);

// The items of a sequence argument in positional order, as a tuple taken once: a list or tuple
// item by item, anything else by iterating it. Iteration is what reads a pandas Series (or any
// container whose `[i]` means a label rather than a position) by position, as numpy does;
// `obj[0]`, `obj[1]`, ... would look its labels up. Refuses a str ("Can't extract `str` to `Vec`")
// and an object without the sequence protocol, as before it is read.
Owned sequence_items(Borrowed object);

// Item `index` of a sequence, by the object's own `[index]`; for callers that need one item of a
// short fixed-shape sequence (a pair), never for sequence arguments of data.
Owned sequence_item(Borrowed sequence, Py_ssize_t index);

template <class Convert>
auto list_of(Convert convert) {
    return [convert](Borrowed object) {
        using Element = std::invoke_result_t<Convert, Borrowed>;
        // The tuple is a snapshot: converters may run Python code that changes the argument.
        const Owned items = sequence_items(object);
        const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
        std::vector<Element> values;
        values.reserve(static_cast<std::size_t>(length));
        for (Py_ssize_t index = 0; index < length; ++index) {
            values.push_back(convert(Borrowed(PyTuple_GET_ITEM(items.get(), index))));
        }
        return values;
    };
}

inline std::vector<double> to_f64_list(Borrowed object) { return list_of(to_f64)(object); }
// Rows of floats. A two-dimensional float64 ndarray with columns, in C or Fortran order, is read
// through its buffer (the same values as item by item, at memory speed); anything else as a
// sequence of sequences (defined in arrays.cpp).
std::vector<std::vector<double>> to_f64_rows(Borrowed object);
inline std::vector<std::string> to_str_list(Borrowed object) { return list_of(to_str)(object); }
inline std::optional<std::string> to_optional_str(Borrowed object) { return optional(to_str)(object); }

// A dict as a map ordered by its converted keys, values converted; anything but a dict is refused.
void require_dict(Borrowed object);

template <class ConvertKey, class ConvertValue>
auto dict_of(ConvertKey convert_key, ConvertValue convert_value) {
    return [convert_key, convert_value](Borrowed object) {
        using Key = std::invoke_result_t<ConvertKey, Borrowed>;
        using Value = std::invoke_result_t<ConvertValue, Borrowed>;
        require_dict(object);
        std::map<Key, Value> items;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(object.get(), &position, &key, &value)) {
            // Converters may run Python code; hold the pair while they do.
            Owned held_key = Owned::incref(key);
            Owned held_value = Owned::incref(value);
            Key converted = convert_key(held_key.borrow());
            items.insert_or_assign(std::move(converted), convert_value(held_value.borrow()));
        }
        return items;
    };
}

// --- Results -----------------------------------------------------------------

Owned to_py(double value);
Owned to_py(std::int64_t value);
Owned to_py(std::uint64_t value);
Owned to_py(bool value);
Owned to_py(std::string_view value);
inline Owned to_py(const std::string& value) { return to_py(std::string_view(value)); }
inline Owned to_py(const char* value) { return to_py(std::string_view(value)); }
inline Owned to_py(int value) { return to_py(static_cast<std::int64_t>(value)); }
inline Owned to_py(long long value) { return to_py(static_cast<std::int64_t>(value)); }
inline Owned to_py(unsigned long long value) { return to_py(static_cast<std::uint64_t>(value)); }
inline Owned to_py(unsigned value) { return to_py(static_cast<std::uint64_t>(value)); }
inline Owned to_py(Owned value) { return value; }
template <class T>
Owned to_py(const std::optional<T>& value);
template <class T>
Owned to_py(const std::vector<T>& values);

template <class T>
Owned to_py(const std::optional<T>& value) {
    return value ? to_py(*value) : Owned::none();
}

template <class T>
Owned to_py(const std::vector<T>& values) {
    Owned list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t index = 0; index < values.size(); ++index) {
        Owned item = to_py(static_cast<const T&>(values[index]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}

// A tuple of the converted items, in order.
template <class... Items>
Owned to_py_tuple(const Items&... items) {
    Owned converted[] = {to_py(items)...};
    Owned tuple = check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Items))));
    for (std::size_t index = 0; index < sizeof...(Items); ++index) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), converted[index].release());
    }
    return tuple;
}

}  // namespace ferrolinde::py::kit
