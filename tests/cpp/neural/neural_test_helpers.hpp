#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "accelerator/backend.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural::testing {

// The display text of the NeuralError the call throws, or `none` when it throws nothing.
inline std::string neural_error_of(const std::function<void()>& call, std::string_view none = "no error") {
    try {
        call();
    } catch (const NeuralError& error) {
        return error.what();
    }
    return std::string(none);
}

// The software adapter serves the WebGPU paths on machines without a GPU. The device is probed
// once per process, and ctest runs every test in a process of its own.
inline bool webgpu_available_for_tests() {
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    return std::find(available.begin(), available.end(), "webgpu") != available.end();
}

}  // namespace ferrolinde::neural::testing
