#pragma once

// Generic JSON values of the neural panel reports (objects sorted by key; non-finite numbers are
// written as null).

#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace ferrolinde::neural {

json::Value number_array(std::span<const double> values);
json::Value text_array(const std::vector<std::string>& values);

template <class Map, class Convert>
json::Value object_of(const Map& map, Convert&& convert) {
    json::Value::Object object;
    for (const auto& [key, value] : map) object.insert_or_assign(key, convert(value));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::neural
