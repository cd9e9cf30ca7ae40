#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ferrolinde::core {

// An owning heap cell with value semantics (deep copy, never null), so recursive records such
// as Node and Split stay plain values. A moved-from Box is empty and may only be destroyed or
// assigned to.
template <class T>
class Box {
public:
    // A default Box holds a default T (never null), so records holding boxes stay default-
    // constructible for readers that fill fields one by one.
    Box() : ptr_(std::make_unique<T>()) {}
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    // Lets `Box<Split>` be built straight from a `Split::Axis`, `Box<Node>` from a `Node::Leaf`.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 std::is_constructible_v<T, U &&>)
    Box(U&& value) : ptr_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() noexcept { return *ptr_; }
    const T& operator*() const noexcept { return *ptr_; }
    T* operator->() noexcept { return ptr_.get(); }
    const T* operator->() const noexcept { return ptr_.get(); }
    T* get() noexcept { return ptr_.get(); }
    const T* get() const noexcept { return ptr_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

}  // namespace ferrolinde::core
