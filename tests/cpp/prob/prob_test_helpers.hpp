#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "prob/prob_error.hpp"

namespace ferrolinde::prob::testing {

// The bare message of the ProbError that `body` throws, or "" when it throws none.
inline std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const ProbError& error) {
        return error.detail();
    }
    return "";
}

// A selection naming Metal, which never runs on this platform: an operation that reaches the
// accelerator with it fails, so a successful call shows that it stayed on the CPU.
inline accelerator::BackendSelection unreachable_accelerator() {
    return accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
}

// ctest runs every test in a process of its own, so opting in to the software adapter right before
// the first availability probe lets the WebGPU comparisons run on lavapipe.
inline bool webgpu_available_for_tests() {
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    return std::find(available.begin(), available.end(), "webgpu") != available.end();
}

#define FL_REQUIRE_WEBGPU()                                                                           \
    do {                                                                                            \
        if (!::ferrolinde::prob::testing::webgpu_available_for_tests()) {                            \
            if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {   \
                FAIL() << "no WebGPU adapter, not even the software one, on CI";                    \
            }                                                                                       \
            GTEST_SKIP() << "no WebGPU adapter on this machine";                                    \
        }                                                                                           \
    } while (false)

}  // namespace ferrolinde::prob::testing
