#pragma once

// What every WebGPU kernel shares: the process-wide device and queue, the
// per-call guard that captures the implementation's validation errors, the
// buffer kinds, the one-dispatch pipeline launcher and the mapped read-back.
// Internal to the WebGPU backend; kernels include it from their .cpp files.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "accelerator/webgpu/webgpu_device.hpp"
#include "accelerator/webgpu/wgpu_api.hpp"

namespace ferrolinde::accelerator::webgpu_detail {

inline constexpr const char* kDeviceUnavailable = "failed to initialize the shared WebGPU device";

// Throws AcceleratorError (InvalidArgument) carrying the message.
[[noreturn]] void fail(std::string message);

// One kernel call on the shared device. Obtaining it fails with
// kDeviceUnavailable when the process has no device. It holds counted
// references to the device and queue and the process-wide call lock: the
// implementation keeps one error-scope stack per device, not per thread, so
// a validation error can only be attributed to the right call when calls do
// not interleave.
class DeviceCall {
public:
    DeviceCall();
    ~DeviceCall();
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    const WgpuApi& api() const { return *api_; }
    WGPUDevice device() const { return device_; }
    WGPUQueue queue() const { return queue_; }
    const WGPULimits& limits() const { return *limits_; }
    bool software_adapter() const { return software_adapter_; }

    // Pops this call's error scopes and throws the first error they caught
    // (or the device-lost message), then opens fresh scopes. Run after every
    // submission and before any mapped data are trusted.
    void check();

private:
    void push_scopes();
    std::string pop_scopes();

    std::unique_lock<std::mutex> lock_;
    const WgpuApi* api_ = nullptr;
    WGPUDevice device_ = nullptr;
    WGPUQueue queue_ = nullptr;
    const WGPULimits* limits_ = nullptr;
    bool software_adapter_ = false;
    bool scopes_open_ = false;
};

class Buffer {
public:
    Buffer() = default;
    Buffer(const WgpuApi* api, WGPUBuffer buffer, std::uint64_t size)
        : api_(api), buffer_(buffer), size_(size) {}
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        Buffer moved(std::move(other));
        swap(moved);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (buffer_ != nullptr) {
            api_->wgpuBufferRelease(buffer_);
        }
    }

    WGPUBuffer get() const { return buffer_; }
    std::uint64_t size() const { return size_; }

private:
    void swap(Buffer& other) noexcept {
        std::swap(api_, other.api_);
        std::swap(buffer_, other.buffer_);
        std::swap(size_, other.size_);
    }

    const WgpuApi* api_ = nullptr;
    WGPUBuffer buffer_ = nullptr;
    std::uint64_t size_ = 0;
};

// Buffer kinds. `minimum_four` gives empty data a 4-byte buffer (the shared
// launcher's convention); the own-pipeline kernels use exact sizes.
Buffer create_buffer(DeviceCall& call, const char* label, WGPUBufferUsage usage, std::uint64_t size);

// Refuses a buffer of `size` bytes beyond the device's limit, with create_buffer's message; for
// callers that must know before they build the host data of a buffer.
void require_buffer_size(const DeviceCall& call, const char* label, std::uint64_t size);
void write_buffer(DeviceCall& call, const Buffer& buffer, const void* data, std::size_t bytes);

template <class T>
Buffer input_buffer(DeviceCall& call, const char* label, std::span<const T> data,
                    bool minimum_four = true) {
    static_assert(sizeof(T) == 4);
    const std::uint64_t bytes = data.size_bytes();
    Buffer buffer = create_buffer(call, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                  minimum_four && bytes < 4 ? 4 : bytes);
    write_buffer(call, buffer, data.data(), data.size_bytes());
    return buffer;
}

template <class T>
Buffer seeded_output_buffer(DeviceCall& call, const char* label, std::span<const T> initial) {
    static_assert(sizeof(T) == 4);
    const std::uint64_t bytes = initial.size_bytes();
    Buffer buffer = create_buffer(
        call, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc,
        bytes < 4 ? 4 : bytes);
    write_buffer(call, buffer, initial.data(), initial.size_bytes());
    return buffer;
}

Buffer fresh_output_buffer(DeviceCall& call, const char* label, std::uint64_t bytes);

// A parameter record: 4-byte fields in declaration order, no padding.
class ParamRecord {
public:
    ParamRecord& u32(std::uint64_t value) {
        // Counts travel as the low 32 bits of the host count.
        fields_.push_back(static_cast<std::uint32_t>(value));
        return *this;
    }
    ParamRecord& f32(float value) {
        fields_.push_back(std::bit_cast<std::uint32_t>(value));
        return *this;
    }
    std::span<const std::uint32_t> words() const { return fields_; }

private:
    std::vector<std::uint32_t> fields_;
};

Buffer parameter_buffer(DeviceCall& call, const char* label, const ParamRecord& record);

struct KernelBinding {
    const Buffer* buffer;
    bool read_only;
};

struct PipelineLabels {
    const char* shader;
    const char* layout;
    const char* pipeline_layout;
    const char* pipeline;
    const char* bind_group;
    const char* encoder;
    const char* pass;
};

// Builds a compute pipeline for the module's entry point "main" with one
// storage binding per entry, dispatches (x, y, z) workgroups once, submits,
// and checks the call's error scopes. Nothing is cached between calls.
void dispatch_compute(DeviceCall& call, const PipelineLabels& labels, std::string_view wgsl,
                      std::span<const KernelBinding> bindings, std::uint32_t x, std::uint32_t y,
                      std::uint32_t z);

// The shared launcher: every object carries `label`, and a workgroup count
// of 0 is raised to one workgroup (the kernels' length guards then return).
void run_webgpu_kernel(DeviceCall& call, const char* label, std::string_view wgsl,
                       std::span<const KernelBinding> bindings, std::uint32_t workgroups);

// Copies the first `byte_size` bytes of a COPY_SRC buffer into a fresh
// mapped staging buffer and returns floor(byte_size / 4) f32 values (none,
// without device work, below 4 bytes).
std::vector<float> read_webgpu_buffer(DeviceCall& call, const Buffer& buffer,
                                      std::uint64_t byte_size);

// The software rasteriser behind CPU-type adapters (llvmpipe) ends every
// shader loop once one invocation has run 65535 loop iterations in all, and
// the invocation carries on: results come back silently wrong. Kernels whose
// invocations may loop longer are refused on such adapters instead.
inline constexpr std::uint64_t kSoftwareLoopLimit = 65535;
// The rasteriser's own accounting is not documented (function calls seem to
// cost a little too), so the estimates must stay below a margin.
inline constexpr std::uint64_t kSoftwareLoopBudget = 60000;

// `iterations` is a bound on the loop iterations of the busiest invocation,
// counting one more for every loop entered (its final test) and one for
// every call of a function that loops.
void require_loop_budget(const DeviceCall& call, std::string_view kernel, std::uint64_t iterations);

// ceil(count / group) on the 64-bit host count, truncated to 32 bits.
inline std::uint32_t workgroups_for(std::uint64_t count, std::uint64_t group) {
    return static_cast<std::uint32_t>((count + group - 1) / group);
}

}  // namespace ferrolinde::accelerator::webgpu_detail
