#pragma once

// Run-time binding of the WebGPU implementation (wgpu-native).
//
// The library is never linked: it is opened with dlopen on first use and
// every entry point is resolved into this table, so a machine without the
// library still loads the module and simply reports WebGPU as unavailable.
// Only the WebGPU runtime includes this header.

#include <string>

#include <webgpu.h>
#include <wgpu.h>

namespace ferrolinde::accelerator::webgpu_detail {

#define FERROLINDE_WGPU_FUNCTIONS(X)        \
    X(wgpuCreateInstance)                   \
    X(wgpuInstanceRequestAdapter)           \
    X(wgpuInstanceProcessEvents)            \
    X(wgpuInstanceRelease)                  \
    X(wgpuAdapterGetInfo)                   \
    X(wgpuAdapterInfoFreeMembers)           \
    X(wgpuAdapterRequestDevice)             \
    X(wgpuAdapterRelease)                   \
    X(wgpuDeviceGetQueue)                   \
    X(wgpuDeviceAddRef)                     \
    X(wgpuDeviceRelease)                    \
    X(wgpuDevicePoll)                       \
    X(wgpuDeviceGetLimits)                  \
    X(wgpuDevicePushErrorScope)             \
    X(wgpuDevicePopErrorScope)              \
    X(wgpuDeviceCreateBuffer)               \
    X(wgpuDeviceCreateShaderModule)         \
    X(wgpuDeviceCreateBindGroupLayout)      \
    X(wgpuDeviceCreatePipelineLayout)       \
    X(wgpuDeviceCreateComputePipeline)      \
    X(wgpuDeviceCreateBindGroup)            \
    X(wgpuDeviceCreateCommandEncoder)       \
    X(wgpuQueueAddRef)                      \
    X(wgpuQueueRelease)                     \
    X(wgpuQueueWriteBuffer)                 \
    X(wgpuQueueSubmit)                      \
    X(wgpuBufferRelease)                    \
    X(wgpuBufferMapAsync)                   \
    X(wgpuBufferGetConstMappedRange)        \
    X(wgpuBufferUnmap)                      \
    X(wgpuShaderModuleRelease)              \
    X(wgpuBindGroupLayoutRelease)           \
    X(wgpuPipelineLayoutRelease)            \
    X(wgpuComputePipelineRelease)           \
    X(wgpuBindGroupRelease)                 \
    X(wgpuCommandEncoderBeginComputePass)   \
    X(wgpuCommandEncoderCopyBufferToBuffer) \
    X(wgpuCommandEncoderFinish)             \
    X(wgpuCommandEncoderRelease)            \
    X(wgpuComputePassEncoderSetPipeline)    \
    X(wgpuComputePassEncoderSetBindGroup)   \
    X(wgpuComputePassEncoderDispatchWorkgroups) \
    X(wgpuComputePassEncoderEnd)            \
    X(wgpuComputePassEncoderRelease)        \
    X(wgpuCommandBufferRelease)

struct WgpuApi {
#define FERROLINDE_WGPU_FIELD(name) decltype(&::name) name = nullptr;
    FERROLINDE_WGPU_FUNCTIONS(FERROLINDE_WGPU_FIELD)
#undef FERROLINDE_WGPU_FIELD
};

struct WgpuLibrary {
    const WgpuApi* api = nullptr;  // null when no usable library was found
    std::string path;              // the library that was opened
    std::string failure;           // why loading failed, for diagnostics
};

// Loads the library once per process (thread-safe) and never unloads it.
// Search order: $FERROLINDE_WGPU_LIBRARY; the `wgpu` Python package's
// resources folder next to this module or inside $VIRTUAL_ENV; the
// library of the build environment; finally libwgpu_native.so on the
// default search path.
const WgpuLibrary& wgpu_library();

}  // namespace ferrolinde::accelerator::webgpu_detail
