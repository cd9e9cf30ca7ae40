#pragma once

// Python objects that own one native value. Each instance carries an atomic borrow flag
// (0 = free, n = n shared borrows, all bits set = one exclusive borrow): reading methods take it
// shared, mutating ones exclusively, and a conflicting call is refused at once with RuntimeError
// instead of waiting, which is what lets a method run with the interpreter lock released while
// other threads call in. Borrows are RAII guards, so they are given back on every path.
//
// One C++ value type belongs to exactly one Python class; `class_info<T>()` holds that class.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "py/kit/convert.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::kit {

struct ObjectHeader {
    PyObject_HEAD
    std::atomic<std::uint64_t> borrow_flag;
    unsigned long owner_thread;  // the creating thread, checked for thread-bound classes only
    bool initialised;            // the value has been constructed and must be destroyed
};

template <class T>
struct Object : ObjectHeader {
    T value;
};

struct ClassInfo {
    PyTypeObject* type = nullptr;  // created once per process, never released
    std::string name;              // the Python class name, for messages
    std::string unsendable_path;   // non-empty for thread-bound classes ("_native::Native...")
};

template <class T>
ClassInfo& class_info() {
    static ClassInfo info;
    return info;
}

inline constexpr std::uint64_t kExclusiveBorrow = ~std::uint64_t{0};

void acquire_shared(ObjectHeader& header);     // RuntimeError "Already mutably borrowed"
void release_shared(ObjectHeader& header) noexcept;
void acquire_exclusive(ObjectHeader& header);  // RuntimeError "Already borrowed"
void release_exclusive(ObjectHeader& header) noexcept;

// Refuses (with the fault exception) use of a thread-bound object from another thread.
void check_owner_thread(const ClassInfo& info, const ObjectHeader& header);

// Reports the drop of a thread-bound object on a foreign thread through the unraisable hook.
void report_foreign_drop(const ClassInfo& info) noexcept;

unsigned long current_thread_id() noexcept;

template <class T>
Object<T>* downcast(PyObject* object) {
    const ClassInfo& info = class_info<T>();
    if (info.type == nullptr || !PyObject_TypeCheck(object, info.type)) {
        throw_cannot_convert(object, info.name.empty() ? "object" : info.name);
    }
    auto* native = static_cast<Object<T>*>(reinterpret_cast<ObjectHeader*>(object));
    check_owner_thread(info, *native);
    return native;
}

template <class T>
class Shared {
public:
    explicit Shared(Object<T>* object) : object_(object) { acquire_shared(*object_); }
    Shared(Shared&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (object_ != nullptr) release_shared(*object_);
    }
    const T& operator*() const noexcept { return object_->value; }
    const T* operator->() const noexcept { return &object_->value; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(static_cast<ObjectHeader*>(object_)); }

private:
    Object<T>* object_;
};

template <class T>
class Exclusive {
public:
    explicit Exclusive(Object<T>* object) : object_(object) { acquire_exclusive(*object_); }
    Exclusive(Exclusive&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (object_ != nullptr) release_exclusive(*object_);
    }
    T& operator*() const noexcept { return object_->value; }
    T* operator->() const noexcept { return &object_->value; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(static_cast<ObjectHeader*>(object_)); }

private:
    Object<T>* object_;
};

// Converters for arguments that must be instances of the module's classes: the type check
// ("'list' object cannot be converted to 'ForecastFrame'"), the thread check, then the borrow.
template <class T>
Shared<T> shared(Borrowed object) {
    return Shared<T>(downcast<T>(object.get()));
}

template <class T>
Exclusive<T> exclusive(Borrowed object) {
    return Exclusive<T>(downcast<T>(object.get()));
}

// Allocates an instance of `type` (the class of T or, for constructors, the type called) owning
// `value`, with a free borrow flag and the current thread as its owner.
template <class T>
Owned wrap_into(PyTypeObject* type, T&& value) {
    // The interpreter's allocator aligns objects for the fundamental types only.
    static_assert(alignof(Object<T>) <= alignof(std::max_align_t), "over-aligned values need boxing");
    Owned instance = check(type->tp_alloc(type, 0));
    auto* native = static_cast<Object<T>*>(reinterpret_cast<ObjectHeader*>(instance.get()));
    new (&native->borrow_flag) std::atomic<std::uint64_t>(0);
    native->owner_thread = current_thread_id();
    new (&native->value) T(std::forward<T>(value));
    native->initialised = true;
    return instance;
}

// A new instance of T's class, for entries that return objects of the module's classes.
template <class T>
Owned wrap(T value) {
    PyTypeObject* type = class_info<T>().type;
    if (type == nullptr) throw_runtime_error("the class of this value is not registered");
    return wrap_into<T>(type, std::move(value));
}

// tp_dealloc of T's class: drops the value under the interpreter lock and frees the object.
template <class T>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* native = static_cast<Object<T>*>(reinterpret_cast<ObjectHeader*>(self));
    if (native->initialised) {
        const ClassInfo& info = class_info<T>();
        if (!info.unsendable_path.empty() && native->owner_thread != current_thread_id()) {
            // The value may hold state that only its own thread may touch; leaking it is the
            // safe choice.
            report_foreign_drop(info);
        } else {
            native->value.~T();
        }
    }
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace ferrolinde::py::kit
