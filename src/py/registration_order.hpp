#pragma once

// The fixed order of the module's public names. `__all__` lists the registered names in this
// order whatever order the families add them in; a name appears once its family is built.

#include <span>
#include <string_view>

namespace ferrolinde::py {

struct RegisteredName {
    enum class Kind { Function, Class };
    std::string_view name;
    Kind kind;
};

std::span<const RegisteredName> registration_order();

}  // namespace ferrolinde::py
