#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrolinde::accelerator {

// The one error of the accelerator. Its message is the fixed text of the
// failed check or of the GPU runtime; callers read the text itself.
class AcceleratorError : public base::Error {
public:
    enum class Kind { InvalidArgument };

    AcceleratorError(Kind kind, std::string message);

    Kind kind() const noexcept { return kind_; }

    // The variant name with the quoted text in parentheses, as used by
    // internal-fault reports: InvalidArgument("...").
    std::string debug_string() const;

private:
    Kind kind_;
};

// Shorthand for the only variant.
[[noreturn]] void throw_invalid_argument(std::string message);

// The one sentence every operation gives for a stored "cuda" selection.
inline constexpr std::string_view cuda_unavailable_message = "the CUDA toolchain is not available in this build";

}  // namespace ferrolinde::accelerator
