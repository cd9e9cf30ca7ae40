#pragma once

// Entry stubs and method records. An implementation is a plain function; its C++ signature says
// how it is called and what it borrows:
//
//   Owned f(Call&)             module function, static method or class method (fast call)
//   Owned f()                  module function without parameters (METH_NOARGS)
//   Owned f(const T&, Call&)   instance method, receiver borrowed shared
//   Owned f(T&, Call&)         instance method, receiver borrowed exclusively
//   Owned f(const T&)          instance method without parameters, or a getter (shared)
//   Owned f(T&)                instance method without parameters (exclusive)
//   Owned f(Shared<T>&, Call&) / Owned f(Exclusive<T>&, Call&)
//                              instance methods that also need the receiver object
//   T make(Call&)              constructor of T's class
//
// The stub instantiated for an implementation matches the arguments, borrows the receiver (after
// the match, before any argument is converted) and runs the implementation inside the guard, so
// every borrow and owned temporary is given back on every path and no C++ exception reaches the
// interpreter.

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "py/kit/call.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::kit {

enum class BorrowKind { None, Shared, Exclusive };

template <class F>
struct ImplTraits;

template <>
struct ImplTraits<Owned (*)(Call&)> {
    static constexpr BorrowKind borrow = BorrowKind::None;
    static constexpr bool takes_arguments = true;
    using Value = void;
};
template <>
struct ImplTraits<Owned (*)()> {
    static constexpr BorrowKind borrow = BorrowKind::None;
    static constexpr bool takes_arguments = false;
    using Value = void;
};
template <class T>
struct ImplTraits<Owned (*)(const T&, Call&)> {
    static constexpr BorrowKind borrow = BorrowKind::Shared;
    static constexpr bool takes_arguments = true;
    using Value = T;
};
template <class T>
struct ImplTraits<Owned (*)(T&, Call&)> {
    static constexpr BorrowKind borrow = BorrowKind::Exclusive;
    static constexpr bool takes_arguments = true;
    using Value = T;
};
// The same with the borrow guard itself, for methods that also need the receiver object
// (`guard.object()`), for example to return it.
template <class T>
struct ImplTraits<Owned (*)(Shared<T>&, Call&)> {
    static constexpr BorrowKind borrow = BorrowKind::Shared;
    static constexpr bool takes_arguments = true;
    static constexpr bool passes_guard = true;
    using Value = T;
};
template <class T>
struct ImplTraits<Owned (*)(Exclusive<T>&, Call&)> {
    static constexpr BorrowKind borrow = BorrowKind::Exclusive;
    static constexpr bool takes_arguments = true;
    static constexpr bool passes_guard = true;
    using Value = T;
};
template <class T>
struct ImplTraits<Owned (*)(const T&)> {
    static constexpr BorrowKind borrow = BorrowKind::Shared;
    static constexpr bool takes_arguments = false;
    using Value = T;
};
template <class T>
struct ImplTraits<Owned (*)(T&)> {
    static constexpr BorrowKind borrow = BorrowKind::Exclusive;
    static constexpr bool takes_arguments = false;
    using Value = T;
};

// The matcher of one implementation, made when its record is first built and kept for the process.
template <auto Impl>
struct EntrySlot {
    static inline const Matcher* matcher = nullptr;
};

template <auto Impl>
const Matcher& install_matcher(std::string class_name, std::string function_name, std::string_view parameters) {
    const Matcher* installed = EntrySlot<Impl>::matcher;
    if (installed == nullptr) {
        installed = new Matcher(Signature(std::move(class_name), std::move(function_name), parameters));
        EntrySlot<Impl>::matcher = installed;
    } else {
        // A later build of the module registers the same entry again; one implementation may not
        // serve two entries, as its messages name the entry.
        FL_ENSURE(installed->signature().class_name() == class_name &&
                      installed->signature().function_name() == function_name,
                  "one implementation is registered under two names");
    }
    return *installed;
}

template <class Traits>
constexpr bool passes_guard() {
    if constexpr (requires { Traits::passes_guard; }) {
        return Traits::passes_guard;
    } else {
        return false;
    }
}

template <auto Impl, class... Args>
Owned invoke_with_receiver(PyObject* receiver, Args&... args) {
    using Traits = ImplTraits<decltype(Impl)>;
    if constexpr (Traits::borrow == BorrowKind::None) {
        return Impl(args...);
    } else if constexpr (Traits::borrow == BorrowKind::Shared) {
        Shared<typename Traits::Value> self(downcast<typename Traits::Value>(receiver));
        if constexpr (passes_guard<Traits>()) {
            return Impl(self, args...);
        } else {
            return Impl(*self, args...);
        }
    } else {
        Exclusive<typename Traits::Value> self(downcast<typename Traits::Value>(receiver));
        if constexpr (passes_guard<Traits>()) {
            return Impl(self, args...);
        } else {
            return Impl(*self, args...);
        }
    }
}

template <auto Impl>
PyObject* fastcall_stub(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const Matcher& matcher = *EntrySlot<Impl>::matcher;
    return guard(
        [&]() -> Owned {
            Call call(matcher, args, nargs, kwnames);
            return invoke_with_receiver<Impl>(receiver, call);
        },
        matcher.signature().display_name());
}

// The display name of an entry without parameters, for its MemoryError text; empty when one
// implementation serves entries of several names.
template <auto Impl>
struct NoArgsName {
    static inline const std::string* name = nullptr;
};

template <auto Impl>
void install_noargs_name(const std::string& display_name) {
    static const std::string unknown;
    const std::string* installed = NoArgsName<Impl>::name;
    if (installed == nullptr) {
        NoArgsName<Impl>::name = new std::string(display_name);
    } else if (*installed != display_name) {
        NoArgsName<Impl>::name = &unknown;
    }
}

template <auto Impl>
PyObject* noargs_stub(PyObject* receiver, PyObject*) noexcept {
    const std::string* name = NoArgsName<Impl>::name;
    return guard([&]() -> Owned { return invoke_with_receiver<Impl>(receiver); },
                 name != nullptr ? std::string_view(*name) : std::string_view());
}

template <auto Make>
PyObject* constructor_stub(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    const Matcher& matcher = *EntrySlot<Make>::matcher;
    return guard(
        [&]() -> Owned {
            Call call(matcher, args, kwargs);
            auto value = Make(call);
            return wrap_into<decltype(value)>(type, std::move(value));
        },
        matcher.signature().display_name());
}

// The one getter entry; the attribute's closure is the getter body.
using GetterBody = Owned (*)(PyObject* self);
PyObject* getter_entry(PyObject* self, void* closure) noexcept;

template <auto Impl>
Owned getter_body(PyObject* self) {
    using Traits = ImplTraits<decltype(Impl)>;
    static_assert(Traits::borrow == BorrowKind::Shared && !Traits::takes_arguments,
                  "a getter takes its object shared and nothing else");
    return invoke_with_receiver<Impl>(self);
}

enum class MethodKind { Function, Instance, Class, Static };

// A method record for the interpreter. Records, their names and documentation live for the
// process: the interpreter keeps pointers to them.
PyMethodDef* new_method_record(std::string_view name, void* entry, int flags, std::string documentation);

template <auto Impl>
PyMethodDef* method_record(MethodKind kind, std::string class_name, std::string_view name,
                           std::string_view parameters, std::string_view body) {
    using Traits = ImplTraits<decltype(Impl)>;
    const bool bound_to_object = kind == MethodKind::Instance;
    FL_ENSURE(bound_to_object == (Traits::borrow != BorrowKind::None),
              "an instance method must borrow its object, and only an instance method may");
    const Receiver receiver = kind == MethodKind::Instance ? Receiver::Self
                              : kind == MethodKind::Class  ? Receiver::Class
                                                           : Receiver::None;
    if constexpr (Traits::takes_arguments) {
        const Matcher& matcher = install_matcher<Impl>(std::move(class_name), std::string(name), parameters);
        int flags = METH_FASTCALL | METH_KEYWORDS;
        if (kind == MethodKind::Class) flags |= METH_CLASS;
        if (kind == MethodKind::Static) flags |= METH_STATIC;
        return new_method_record(name, reinterpret_cast<void*>(&fastcall_stub<Impl>), flags,
                                 matcher.signature().documentation(name, receiver, body));
    } else {
        FL_ENSURE(parameters.empty(), "an entry without a Call takes no parameters");
        FL_ENSURE(kind == MethodKind::Function || kind == MethodKind::Instance,
                  "class and static methods always take parameters");
        Signature signature(std::move(class_name), std::string(name), {});
        install_noargs_name<Impl>(signature.display_name());
        return new_method_record(name, reinterpret_cast<void*>(&noargs_stub<Impl>), METH_NOARGS,
                                 signature.documentation(name, receiver, body));
    }
}

// A module function's record.
template <auto Impl>
PyMethodDef* function_record(std::string_view name, std::string_view parameters = {}, std::string_view body = {}) {
    return method_record<Impl>(MethodKind::Function, {}, name, parameters, body);
}

}  // namespace ferrolinde::py::kit
