#pragma once

// Argument matching for the fast-call convention (METH_FASTCALL | METH_KEYWORDS) and for
// constructors. Each entry owns one `Matcher`, built from its `Signature`; the keyword names are
// interned once, on the first call. A call fills one slot per parameter and builds no tuple or
// dictionary. Converters are plain functions `R convert(Borrowed)` that raise TypeError (or any
// other exception) on a value they refuse; `Call::get` names the argument in a TypeError.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/signature.hpp"

namespace ferrolinde::py::kit {

class Matcher {
public:
    // Parameter lists are short; the longest constructor has about fifty.
    static constexpr std::size_t kMaxParameters = 64;

    explicit Matcher(Signature signature);

    const Signature& signature() const noexcept { return signature_; }

    // The interned name of each parameter, made on first use (the interpreter lock is held).
    const std::vector<PyObject*>& interned_names() const;

    // The default of an optional parameter as a Python object, made on first use from its literal.
    Borrowed default_object(std::size_t index) const;

    // Fills `slots` (one per parameter, null when not given) from a fast call, or throws the
    // TypeError of the first mismatch.
    void match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const;

    // The same for a constructor's argument tuple and keyword dictionary (which may be null).
    void match(PyObject* args, PyObject* kwargs, PyObject** slots) const;

private:
    void place_keyword(PyObject* name, PyObject* value, Py_ssize_t nargs, PyObject** slots) const;
    void check_complete(PyObject** slots) const;

    Signature signature_;
    mutable std::vector<PyObject*> interned_;  // references kept for the process
    mutable std::vector<PyObject*> defaults_;  // references kept for the process
};

// Re-raises a TypeError (exactly TypeError, not a subclass) raised while converting argument
// `name` as TypeError "argument '{name}': {message}", keeping the first error's cause. Any other
// exception passes unchanged. Call from inside a catch block.
[[noreturn]] void rethrow_naming_argument(std::string_view name);

// The matched arguments of one call.
class Call {
public:
    Call(const Matcher& matcher, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : matcher_(matcher) {
        matcher.match(args, nargs, kwnames, slots_.data());
    }
    Call(const Matcher& matcher, PyObject* args, PyObject* kwargs) : matcher_(matcher) {
        matcher.match(args, kwargs, slots_.data());
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const Signature& signature() const noexcept { return matcher_.signature(); }

    // The object given for parameter `index`, null when it was left out.
    Borrowed given(std::size_t index) const noexcept { return Borrowed(slots_[index]); }

    // The argument, or the parameter's default when it was left out.
    Borrowed value(std::size_t index) const {
        FL_ENSURE(index < signature().params().size(), "argument index out of range");
        PyObject* object = slots_[index];
        return object != nullptr ? Borrowed(object) : matcher_.default_object(index);
    }

    std::size_t index(std::string_view name) const;

    // Converts parameter `index` (its default when left out) and names it in a TypeError.
    template <class Convert>
    auto get(std::size_t index, Convert&& convert) const -> std::invoke_result_t<Convert, Borrowed> {
        Borrowed object = value(index);
        try {
            return convert(object);
        } catch (...) {
            rethrow_naming_argument(signature().params()[index].name);
        }
    }

    template <class Convert>
    auto get(std::string_view name, Convert&& convert) const -> std::invoke_result_t<Convert, Borrowed> {
        return get(index(name), std::forward<Convert>(convert));
    }

private:
    const Matcher& matcher_;
    std::array<PyObject*, Matcher::kMaxParameters> slots_{};
};

}  // namespace ferrolinde::py::kit
