#pragma once

// Helpers of the JSON value forms (the generic values that feed metadata texts).

#include <cmath>
#include <cstdint>
#include <span>

#include "json/value.hpp"

namespace ferrolinde::core::detail {

// Non-finite numbers have no JSON form; the value forms write them as null.
inline json::Value number_or_null(double value) {
    return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

inline json::Value number_array(std::span<const double> values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (double value : values) array.push_back(number_or_null(value));
    return json::Value(std::move(array));
}

template <class Integer>
json::Value integer_array(std::span<const Integer> values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (Integer value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

inline json::Value single_key(std::string key, json::Value value) {
    json::Value::Object object;
    object.emplace(std::move(key), std::move(value));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core::detail
