#pragma once

#include <string_view>

#include "accelerator/backend.hpp"

namespace ferrolinde::accelerator {

// Throws the fixed message of `operation` for a selection whose `selected`
// text names no backend that runs it ("cuda", "rocm" or any other text).
// Callers handle "cpu", "metal" and "webgpu" before calling this.
[[noreturn]] void refuse_backend(AcceleratorOperation operation, std::string_view selected);

}  // namespace ferrolinde::accelerator
