#pragma once

#include <algorithm>
#include <cstdlib>

#include "accelerator/backend.hpp"

namespace ferrolinde::core::testing {

// ctest runs every test in a process of its own, so opting in to the software adapter right before
// the first availability probe lets the WebGPU comparisons run on lavapipe in CI.
inline bool webgpu_available_for_tests() {
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    return std::find(available.begin(), available.end(), "webgpu") != available.end();
}

}  // namespace ferrolinde::core::testing
