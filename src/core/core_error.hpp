#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrolinde::core {

// The one error class of the core library. `what()` is the display text ("invalid input: ..."),
// `detail()` the bare message that callers compose and tests compare.
class CoreError : public base::Error {
public:
    enum class Kind { InvalidInput, Io, Serialization };

    CoreError(Kind kind, std::string detail);

    static CoreError invalid_input(std::string detail) {
        return CoreError(Kind::InvalidInput, std::move(detail));
    }
    static CoreError io(std::string detail) { return CoreError(Kind::Io, std::move(detail)); }
    static CoreError serialization(std::string detail) {
        return CoreError(Kind::Serialization, std::move(detail));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

std::string_view core_error_kind_name(CoreError::Kind kind);

// Throws CoreError::InvalidInput; the common way every validation in this library fails.
[[noreturn]] void throw_invalid_input(std::string detail);

}  // namespace ferrolinde::core
