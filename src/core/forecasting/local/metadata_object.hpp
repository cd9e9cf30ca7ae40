#pragma once

// The metadata objects of the local models, built member by member. A json::Value object keeps its
// keys in byte order, so the written metadata lists them alphabetically whatever the call order.

#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace ferrolinde::core {

class MetadataObject {
public:
    MetadataObject& set(std::string_view key, json::Value value) {
        object_.insert_or_assign(std::string(key), std::move(value));
        return *this;
    }
    json::Value build() { return json::Value(std::move(object_)); }

private:
    json::Value::Object object_;
};

}  // namespace ferrolinde::core
