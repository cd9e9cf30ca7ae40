#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural::deep_testing {

// The text of the NeuralError `body` throws, or "no error".
inline std::string neural_error_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const NeuralError& error) {
        return error.what();
    }
    return "no error";
}

inline accelerator::BackendSelection cpu_selection() { return accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}; }

// A stored selection naming a backend this machine cannot run: any kernel that reaches it fails,
// so a success shows that the call stayed on the CPU.
inline accelerator::BackendSelection metal_selection() {
    return accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
}

}  // namespace ferrolinde::neural::deep_testing
