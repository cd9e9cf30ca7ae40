#pragma once

// The process-wide WebGPU device and queue: created once, on first need, from
// the implementation library loaded at run time, and never retried.
// Internal to the WebGPU backend.

#include <optional>
#include <string>

#include "accelerator/webgpu/wgpu_api.hpp"

namespace ferrolinde::accelerator::webgpu_detail {

// The outcome of the single device request of the process, kept for tests
// and diagnostics (the backend list only reads `available`).
struct ProbeOutcome {
    bool available = false;
    std::string library;       // path of the loaded implementation, if any
    std::string adapter;       // adapter description, if an adapter was found
    bool software_adapter = false;
    std::string failure;       // why the device is absent
    // What the implementation and the drivers below it wrote to the standard error stream while
    // the device was requested; kept here instead of reaching the process's stream.
    std::string driver_messages;
};

struct SharedDevice {
    const WgpuApi* api = nullptr;
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    WGPULimits limits{};
    ProbeOutcome outcome;
};

// Filled at most once per process; concurrent first users wait for the one
// thread that fills it.
const SharedDevice& shared_device();

const ProbeOutcome& webgpu_probe_outcome();

// The implementation's message once it has reported the device lost.
std::optional<std::string> lost_device_message();

WGPUStringView text(const char* value);
std::string to_string(WGPUStringView view);

}  // namespace ferrolinde::accelerator::webgpu_detail
