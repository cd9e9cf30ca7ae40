#pragma once

// Shared set-up of the WebGPU tests.
//
// The process-wide device is probed once, so the software-adapter opt-in
// must be in the environment before the first probe: it is set at static
// initialisation of the test binary (unless the caller set it, or this is the
// child process that checks the behaviour without it). On a machine without
// the wgpu-native library or any adapter the GPU tests skip, except under
// CI=true, where the absence is a failure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "accelerator/webgpu/webgpu_backend.hpp"

#if defined(FERROLINDE_HAVE_WGPU_HEADERS)
#include "accelerator/webgpu/webgpu_runtime.hpp"
#endif

namespace ferrolinde::accelerator::testing {

// Marks the child process that checks the backend without the opt-in.
inline constexpr const char* kWithoutOptInChild = "FERROLINDE_WEBGPU_TEST_WITHOUT_OPT_IN";

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

inline std::string webgpu_absence_reason() {
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)
    return webgpu_detail::webgpu_probe_outcome().failure;
#else
    return "built without the WebGPU headers";
#endif
}

// The software rasteriser ends shader loops after 65535 iterations per
// invocation; its kernels refuse work that could loop longer.
inline bool webgpu_software_adapter() {
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)
    return webgpu_detail::webgpu_probe_outcome().software_adapter;
#else
    return false;
#endif
}

inline bool is_loop_refusal(const std::string& message) {
    return message.rfind("WebGPU kernel ", 0) == 0 &&
           message.find("the software adapter stops shader loops after 65535") != std::string::npos;
}

// Skips the current test (or fails it under CI) when no device exists.
#define FERROLINDE_REQUIRE_WEBGPU()                                                      \
    do {                                                                                 \
        if (!::ferrolinde::accelerator::webgpu_available()) {                            \
            const std::string reason =                                                   \
                ::ferrolinde::accelerator::testing::webgpu_absence_reason();             \
            if (::ferrolinde::accelerator::testing::running_in_ci()) {                   \
                FAIL() << "WebGPU is required under CI: " << reason;                     \
            }                                                                            \
            GTEST_SKIP() << "no WebGPU device: " << reason;                              \
        }                                                                                \
    } while (false)

// Single-precision agreement: the GPU paths sum in f32 (the CPU paths of
// some operations in f64) and may fuse multiply-adds, so each value may
// differ by a few ulps of the magnitudes summed; the bound scales with the
// reference and has an absolute floor for results near zero.
inline void expect_close(const std::vector<float>& actual, const std::vector<float>& expected,
                         float tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const float bound = tolerance * std::max(1.0F, std::fabs(expected[index]));
        EXPECT_NEAR(actual[index], expected[index], bound) << what << " at " << index;
    }
}

inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected,
                         double tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const double bound = tolerance * std::max(1.0, std::fabs(expected[index]));
        EXPECT_NEAR(actual[index], expected[index], bound) << what << " at " << index;
    }
}

inline void expect_close(const std::vector<std::vector<float>>& actual,
                         const std::vector<std::vector<float>>& expected, float tolerance,
                         const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t row = 0; row < expected.size(); ++row) {
        expect_close(actual[row], expected[row], tolerance, what + " row " + std::to_string(row));
    }
}

}  // namespace ferrolinde::accelerator::testing
