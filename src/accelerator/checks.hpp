#pragma once

// Small argument checks shared by the operation entries.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace ferrolinde::accelerator {

template <class T>
bool all_finite(std::span<const T> values) {
    for (const T value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

// Every number of `values`, and of every nested vector of it, is finite.
template <class T>
bool all_finite_nested(const std::vector<T>& values) {
    if constexpr (std::is_floating_point_v<T>) {
        return all_finite(std::span<const T>(values));
    } else {
        for (const T& inner : values) {
            if (!all_finite_nested(inner)) return false;
        }
        return true;
    }
}

// Every row has `width` values and all of them are finite.
template <class T>
bool rows_finite_with_width(std::span<const std::vector<T>> rows, std::size_t width) {
    for (const auto& row : rows) {
        if (row.size() != width || !all_finite(std::span<const T>(row))) {
            return false;
        }
    }
    return true;
}

// a * b, or nullopt when the product does not fit; a shape whose element
// count overflows can match no real buffer.
inline std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

}  // namespace ferrolinde::accelerator
