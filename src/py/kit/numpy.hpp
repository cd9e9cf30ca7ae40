#pragma once

// NumPy arrays without NumPy's headers: only numpy.cpp includes them. The array interface is
// taken from NumPy's "_ARRAY_API" capsule on first use, not at import, so importing the module
// does not import NumPy.
//
// `ArrayView` is a read-only view of an array argument: it keeps a reference to the array, so the
// data stays valid while the view lives, also inside a section that runs without the interpreter
// lock (where only `data()`, the shape and the flags may be read). Conversions copy the data;
// nothing they return refers to the array.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "py/kit/ref.hpp"

namespace ferrolinde::py::kit {

enum class Element { Float64, Bool, Int64, UInt64 };

class ArrayView {
public:
    // An ndarray of the element type, any number of dimensions; TypeError otherwise.
    static ArrayView extract(Borrowed object, Element element);

    Element element() const noexcept { return element_; }
    std::size_t ndim() const noexcept { return shape_.size(); }
    std::span<const std::size_t> shape() const noexcept { return shape_; }
    std::size_t size() const noexcept { return size_; }
    bool c_contiguous() const noexcept { return c_contiguous_; }
    bool f_contiguous() const noexcept { return f_contiguous_; }
    bool contiguous() const noexcept { return (c_contiguous_ || f_contiguous_) && (data_ != nullptr || size_ == 0); }
    const void* data() const noexcept { return data_; }

private:
    Owned array_;
    Element element_ = Element::Float64;
    std::vector<std::size_t> shape_;
    std::size_t size_ = 0;
    bool c_contiguous_ = false;
    bool f_contiguous_ = false;
    const void* data_ = nullptr;
};

// `object` as a view when it is an ndarray (not a subclass) of native float64; nullopt for anything
// else. Never imports NumPy: an object whose type is numpy.ndarray means NumPy is loaded already.
std::optional<ArrayView> exact_f64_array(Borrowed object);

// The same with exactly `ndim` dimensions; another count is refused with TypeError
// "expected a {ndim}-dimensional array, got a {given}-dimensional one" (a failed argument
// conversion, like a dtype).
ArrayView extract_with_ndim(Borrowed object, Element element, std::size_t ndim);

// Argument converters for `Call::get`.
inline ArrayView f64_array(Borrowed object) { return ArrayView::extract(object, Element::Float64); }
template <std::size_t Ndim>
ArrayView f64_array_of_rank(Borrowed object) {
    return extract_with_ndim(object, Element::Float64, Ndim);
}
template <std::size_t Ndim>
ArrayView bool_array_of_rank(Borrowed object) {
    return extract_with_ndim(object, Element::Bool, Ndim);
}
inline ArrayView bool_array(Borrowed object) { return ArrayView::extract(object, Element::Bool); }
inline ArrayView i64_array(Borrowed object) { return ArrayView::extract(object, Element::Int64); }
template <std::size_t Ndim>
ArrayView u64_array_of_rank(Borrowed object) {
    return extract_with_ndim(object, Element::UInt64, Ndim);
}

// New arrays owning a copy of native values.
Owned new_f64_array(std::span<const double> values);
Owned new_f64_array_2d(std::size_t rows, std::size_t columns, std::span<const double> row_major);
Owned new_i64_array(std::span<const std::int64_t> values);

// Loads the array interface if it is not loaded yet; raises the import's error on failure.
void ensure_numpy();

}  // namespace ferrolinde::py::kit
