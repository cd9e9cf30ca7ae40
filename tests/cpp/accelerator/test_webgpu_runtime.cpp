// The WebGPU runtime itself: captured validation errors, the launcher's
// conventions, read-back sizes, caller state on device failure, concurrent
// calls, and the probe without the software opt-in or without the library
// (checked in child processes, since the probe runs once per process).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "test_webgpu_support.hpp"

namespace ferrolinde::accelerator::testing {
namespace {

// Which situation a child process checks (see ProbeInChildProcess).
constexpr const char* kChildExpectation = "FERROLINDE_WEBGPU_TEST_EXPECT";

std::string message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const AcceleratorError& error) {
        return error.what();
    }
    return "<no error>";
}

#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

using namespace webgpu_detail;

constexpr std::string_view kFillSource = R"wgsl(
@group(0) @binding(0) var<storage, read> unused: array<f32>;
@group(0) @binding(1) var<storage, read_write> output: array<f32>;
@group(0) @binding(2) var<storage, read> more: array<f32>;
@group(0) @binding(3) var<storage, read> params: array<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&output)) {
        output[id.x] = f32(id.x) + 7.0;
    }
}
)wgsl";

std::vector<float> run_fill(std::uint32_t workgroups, std::size_t outputs, std::string_view source) {
    DeviceCall call;
    const std::vector<float> zeros(outputs, 0.0F);
    Buffer unused = input_buffer<float>(call, "test-unused", std::span<const float>{});
    Buffer output = seeded_output_buffer<float>(call, "test-output", zeros);
    Buffer more = input_buffer<float>(call, "test-more", std::span<const float>{});
    Buffer params = parameter_buffer(call, "test-params", ParamRecord().u32(outputs));
    const KernelBinding bindings[] = {{&unused, true}, {&output, false}, {&more, true}, {&params, true}};
    run_webgpu_kernel(call, "webgpu-test-fill", source, bindings, workgroups);
    return read_webgpu_buffer(call, output, 4 * outputs);
}

TEST(WebGpuRuntime, ZeroWorkgroupsDispatchOneAndEmptyInputsBindFourBytes) {
    FERROLINDE_REQUIRE_WEBGPU();
    // 70 outputs, but the single raised workgroup covers only the first 64.
    const auto values = run_fill(0, 70, kFillSource);
    ASSERT_EQ(values.size(), 70U);
    EXPECT_EQ(values[0], 7.0F);
    EXPECT_EQ(values[63], 70.0F);
    EXPECT_EQ(values[64], 0.0F);
}

TEST(WebGpuRuntime, ValidationErrorsBecomeErrorTextsAndTheDeviceStaysUsable) {
    FERROLINDE_REQUIRE_WEBGPU();
    const std::string broken = message_of([] { run_fill(1, 4, "fn main( {"); });
    EXPECT_EQ(broken.rfind("WebGPU validation error: ", 0), 0U) << broken;
    EXPECT_NE(broken.find("webgpu-test-fill"), std::string::npos) << broken;
    // A binding the layout does not declare as read-only but the shader writes.
    constexpr std::string_view writes_read_only = R"wgsl(
@group(0) @binding(0) var<storage, read_write> unused: array<f32>;
@group(0) @binding(1) var<storage, read_write> output: array<f32>;
@compute @workgroup_size(1)
fn main() { unused[0] = 1.0; output[0] = 1.0; }
)wgsl";
    const std::string mismatch = message_of([&] { run_fill(1, 4, writes_read_only); });
    EXPECT_EQ(mismatch.rfind("WebGPU validation error: ", 0), 0U) << mismatch;
    // The scopes were balanced: the next call runs normally.
    EXPECT_EQ(run_fill(1, 2, kFillSource), (std::vector<float>{7.0F, 8.0F}));
}

TEST(WebGpuRuntime, DispatchBeyondTheWorkgroupLimitIsAnError) {
    FERROLINDE_REQUIRE_WEBGPU();
    // 65535 * 8 + 1 rows need 65536 workgroups in x, one more than allowed.
    const Rows features(65535 * 8 + 1, std::vector<float>{1.0F});
    const std::string message = message_of([&] {
        dispatch_dense_layer(stored_selection("webgpu"), features, std::vector<float>{2.0F}, std::vector<float>{0.5F});
    });
    EXPECT_EQ(message, "WebGPU dispatch of (65536, 1, 1) workgroups exceeds the device limit of 65535 per dimension");
}

TEST(WebGpuRuntime, FailedAdamWStepLeavesTheCallerStateUnchanged) {
    FERROLINDE_REQUIRE_WEBGPU();
    // One parameter more than 65535 workgroups of 64 can cover: the dispatch
    // is refused, and nothing may be copied back.
    const std::size_t count = 65535 * 64 + 1;
    std::vector<float> parameters(count, 1.0F), first(count, 0.5F), second(count, 0.25F);
    const std::vector<float> gradients(count, 0.125F);
    const std::string message = message_of([&] {
        dispatch_adamw_step(stored_selection("webgpu"), parameters, first, second, gradients, 3, 0.01F, 0.0F);
    });
    EXPECT_EQ(message.rfind("WebGPU dispatch of (65536, 1, 1) workgroups", 0), 0U) << message;
    EXPECT_EQ(parameters, std::vector<float>(count, 1.0F));
    EXPECT_EQ(first, std::vector<float>(count, 0.5F));
    EXPECT_EQ(second, std::vector<float>(count, 0.25F));
}

TEST(WebGpuRuntime, ReadBackReturnsWholeFloats) {
    FERROLINDE_REQUIRE_WEBGPU();
    DeviceCall call;
    const std::vector<float> data{1.0F, 2.0F, 3.0F, 4.0F};
    Buffer buffer = seeded_output_buffer<float>(call, "test-readback-source", data);
    EXPECT_EQ(read_webgpu_buffer(call, buffer, 12), (std::vector<float>{1.0F, 2.0F, 3.0F}));
    EXPECT_EQ(read_webgpu_buffer(call, buffer, 14), (std::vector<float>{1.0F, 2.0F, 3.0F}));
    EXPECT_TRUE(read_webgpu_buffer(call, buffer, 3).empty());
}

TEST(WebGpuRuntime, EightBindingsFitTheDefaultLimits) {
    FERROLINDE_REQUIRE_WEBGPU();
    // The training module binds eight storage buffers, the default maximum.
    const auto c = scalar_graph_cases().front();
    auto parameters = c.parameters, first = c.first_moment, second = c.second_moment;
    EXPECT_NO_THROW(dispatch_scalar_graph_train_step(stored_selection("webgpu"), c.initial_values, c.opcodes, c.left,
                                                     c.right, c.parameter_ids, c.loss, parameters, first, second,
                                                     c.step, c.learning_rate, 0.0F));
}

#else

TEST(WebGpuRuntime, InternalChecksNeedTheHeaders) {
    GTEST_SKIP() << "the runtime checks need webgpu.h and FERROLINDE_HAVE_WGPU_HEADERS on the test target";
}

#endif  // FERROLINDE_HAVE_WGPU_HEADERS

TEST(WebGpuRuntime, ConcurrentCallsShareTheDevice) {
    FERROLINDE_REQUIRE_WEBGPU();
    const auto c = dense_cases().back();
    const auto expected = dispatch_dense_layer(cpu_selection(), c.features, c.weights, c.biases);
    std::vector<std::vector<std::vector<float>>> results(4);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < results.size(); ++worker) {
        threads.emplace_back([&, worker] {
            try {
                for (int repeat = 0; repeat < 5; ++repeat) {
                    results[worker] = dispatch_dense_layer(stored_selection("webgpu"), c.features, c.weights, c.biases);
                }
            } catch (const AcceleratorError& error) {
                errors[worker] = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t worker = 0; worker < results.size(); ++worker) {
        EXPECT_EQ(errors[worker], "");
        expect_close(results[worker], expected, 1e-5F, "worker " + std::to_string(worker));
    }
}

// Runs in a child process only (see ProbeInChildProcess): the probe outcome
// is fixed for the life of a process.
TEST(WebGpuChild, DISABLED_ProbeOutcome) {
    const char* expectation = std::getenv(kChildExpectation);
    ASSERT_NE(expectation, nullptr);
    const std::string expect(expectation);
    const auto backends = available_backends();
    const bool listed = std::find(backends.begin(), backends.end(), "webgpu") != backends.end();
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)
    const ProbeOutcome& outcome = webgpu_probe_outcome();
    if (expect == "no-opt-in" && outcome.available) {
        // A hardware adapter needs no opt-in; only software adapters are refused.
        EXPECT_FALSE(outcome.software_adapter);
        EXPECT_TRUE(listed);
        return;
    }
    if (expect == "no-opt-in" && outcome.software_adapter) {
        EXPECT_NE(outcome.failure.find("FERROLINDE_WEBGPU_ALLOW_SOFTWARE=1"), std::string::npos) << outcome.failure;
    }
    if (expect == "missing-library") {
        EXPECT_EQ(outcome.failure.rfind("no usable WebGPU library", 0), 0U) << outcome.failure;
    }
#endif
    EXPECT_FALSE(webgpu_available());
    EXPECT_FALSE(listed);
    // Every kernel fails the same way, again and again, without a new request.
    const auto c = dense_cases().front();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(message_of([&] {
                      dispatch_dense_layer(stored_selection("webgpu"), c.features, c.weights, c.biases);
                  }),
                  "failed to initialize the shared WebGPU device");
    }
    EXPECT_EQ(message_of([&] {
                  dispatch_layer_norm(stored_selection("webgpu"), std::vector<float>{1.0F}, 1, 1,
                                      std::vector<float>{1.0F}, std::vector<float>{0.0F});
              }),
              "failed to initialize the shared WebGPU device");
}

// Runs in a child process only: two threads whose first WebGPU use starts at
// the same moment share the one device request of the process.
TEST(WebGpuChild, DISABLED_ConcurrentFirstUse) {
    const auto c = dense_cases().back();
    std::vector<std::string> outcomes(2);
    std::vector<std::vector<std::vector<float>>> results(2);
    std::latch start(2);
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < 2; ++worker) {
        threads.emplace_back([&, worker] {
            start.arrive_and_wait();
            outcomes[worker] = message_of([&] {
                results[worker] = dispatch_dense_layer(stored_selection("webgpu"), c.features, c.weights, c.biases);
            });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    if (webgpu_available()) {
        EXPECT_EQ(outcomes[0], "<no error>");
        const auto expected = dispatch_dense_layer(cpu_selection(), c.features, c.weights, c.biases);
        expect_close(results[0], expected, 1e-5F, "first thread");
        expect_close(results[1], expected, 1e-5F, "second thread");
    } else {
        EXPECT_EQ(outcomes[0], "failed to initialize the shared WebGPU device");
    }
}

// Runs in a child process only: the one-time device request, as a CPU fit makes it to list the
// available backends. The parent checks that nothing reached the standard error stream.
TEST(WebGpuChild, DISABLED_QuietProbe) {
    std::printf("available: %zu backends\n", available_backends().size());
}

struct ChildRun {
    int status;
    std::string output;
};

ChildRun run_child(const std::string& environment, const std::string& test = "DISABLED_ProbeOutcome",
                   const std::string& error_redirect = "2>&1") {
    std::array<char, 4096> path{};
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return {-1, "cannot locate the test binary"};
    }
    const std::string command = "env " + environment + " '" + std::string(path.data(), static_cast<std::size_t>(length)) +
                                "' --gtest_also_run_disabled_tests --gtest_filter=WebGpuChild." + test + " " +
                                error_redirect;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(WebGpuProbeInChildProcess, SoftwareAdapterNeedsTheOptIn) {
    const ChildRun run = run_child(std::string("-u FERROLINDE_WEBGPU_ALLOW_SOFTWARE ") + kWithoutOptInChild + "=1 " +
                                   kChildExpectation + "=no-opt-in");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(WebGpuProbeInChildProcess, ConcurrentFirstUseCreatesOneDevice) {
    const ChildRun run = run_child("FERROLINDE_WEBGPU_ALLOW_SOFTWARE=1", "DISABLED_ConcurrentFirstUse");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Without XDG_RUNTIME_DIR (a plain shell, a service) the Vulkan layers complain on descriptor 2
// while devices are enumerated; the probe keeps that off the process's standard error stream,
// whether or not it goes on to create a (software) device.
TEST(WebGpuProbeInChildProcess, DriversDoNotWriteToStandardError) {
    const std::string errors = (std::filesystem::temp_directory_path() /
                                ("ferrolinde-quiet-probe-" + std::to_string(::getpid()) + ".txt")).string();
    for (const char* opt_in : {"-u FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "FERROLINDE_WEBGPU_ALLOW_SOFTWARE=1"}) {
        const ChildRun run = run_child(std::string("-u XDG_RUNTIME_DIR ") + opt_in, "DISABLED_QuietProbe", "2>'" + errors + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        std::ifstream stream(errors);
        const std::string written((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, "") << opt_in;
    }
    std::filesystem::remove(errors);
}

TEST(WebGpuProbeInChildProcess, MissingLibraryIsUnavailableNotACrash) {
    const ChildRun run = run_child(std::string("FERROLINDE_WGPU_LIBRARY=/nonexistent/libwgpu_native.so ") +
                                   kChildExpectation + "=missing-library");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace ferrolinde::accelerator::testing

