/*
 * Builds and throws the accelerator's single error kind, and renders it as the variant name
 * followed by the message in fmt's debug-quoted form.
 */
#include "accelerator/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace ferrolinde::accelerator {

AcceleratorError::AcceleratorError(Kind kind, std::string message)
    : base::Error(std::move(message)), kind_(kind) {}

std::string AcceleratorError::debug_string() const {
    return fmt::format("InvalidArgument({:?})", message());
}

void throw_invalid_argument(std::string message) {
    throw AcceleratorError(AcceleratorError::Kind::InvalidArgument, std::move(message));
}

}  // namespace ferrolinde::accelerator
