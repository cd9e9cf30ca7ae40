#pragma once

#include <string_view>

#include "json/json.hpp"

namespace ferrolinde::neural {

// One member of a report written key by key: the key, then the value in its default JSON form
// (rows as nested arrays, name maps as objects in key order, a non-finite number as null).
template <class T>
void write_report_member(json::Writer& writer, std::string_view key, const T& value) {
    writer.key(key);
    json::DefaultKind<T>::write(writer, value);
}

}  // namespace ferrolinde::neural
