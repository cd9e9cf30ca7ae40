// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include "accelerator/webgpu/webgpu_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "accelerator/webgpu/webgpu_backend.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define FERROLINDE_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROLINDE_LEAK_SANITIZER 1
#endif
#endif
#if defined(FERROLINDE_LEAK_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace ferrolinde::accelerator::webgpu_detail {

namespace {

// Device loss is reported spontaneously from inside the implementation; the
// next call on the device turns it into an error instead of reading results.
std::atomic<bool> g_device_lost{false};
std::mutex g_device_event_mutex;
std::string g_device_lost_message;
std::string g_uncaptured_error;

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason, WGPUStringView message, void*, void*) {
    std::lock_guard lock(g_device_event_mutex);
    g_device_lost_message = to_string(message);
    g_device_lost.store(true, std::memory_order_release);
}

// Errors outside any scope would otherwise abort the process inside the
// implementation; every call runs inside scopes, so this only records.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType, WGPUStringView message, void*, void*) {
    std::lock_guard lock(g_device_event_mutex);
    g_uncaptured_error = to_string(message);
}

struct AdapterRequest {
    std::atomic<bool> done{false};
    WGPURequestAdapterStatus status{};
    WGPUAdapter adapter = nullptr;
    std::string message;
};

struct DeviceRequest {
    std::atomic<bool> done{false};
    WGPURequestDeviceStatus status{};
    WGPUDevice device = nullptr;
    std::string message;
};

bool software_adapters_allowed() {
    const char* value = std::getenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The Vulkan loader, its layers and drivers write complaints straight to file descriptor 2 while
// devices are enumerated: Mesa's device-select layer, for one, asks libwayland for a display,
// which prints "error: XDG_RUNTIME_DIR is invalid or not set in the environment." in every plain
// shell or service without that variable. The one-time device request runs on behalf of any
// caller, a CPU fit recording which backends are available included, and a library must not write
// there. For the length of that request descriptor 2 points at an anonymous temporary file; what
// arrived is kept with the outcome. The process's C-level stream is flushed before and after.
// Whatever another thread of the process writes to the standard error stream during that window
// (tens of milliseconds, once per process) lands in the file as well.
class CapturedStandardError {
public:
    CapturedStandardError() {
        std::fflush(stderr);
        capture_ = std::tmpfile();
        if (capture_ == nullptr) return;
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || ::dup2(::fileno(capture_), STDERR_FILENO) < 0) {
            if (saved_ >= 0) ::close(saved_);
            saved_ = -1;
        }
    }

    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    ~CapturedStandardError() { static_cast<void>(finish()); }

    // Puts descriptor 2 back and returns what was written to it meanwhile (at most 64 KiB).
    std::string finish() {
        std::string text;
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            const int fd = ::fileno(capture_);
            if (::lseek(fd, 0, SEEK_SET) == 0) {
                char buffer[4096];
                ssize_t got = 0;
                while (text.size() < (64u << 10) && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
                    text.append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        if (capture_ != nullptr) {
            std::fclose(capture_);
            capture_ = nullptr;
        }
        return text;
    }

private:
    std::FILE* capture_ = nullptr;
    int saved_ = -1;
};

// Under LeakSanitizer: the Vulkan loader and drivers keep one-time allocations of the device
// request for the process (some inside drivers the loader unloads again, whose frames then belong
// to no module and cannot be matched by a suppression); they are not leaks of this library.
struct DriverAllocationsAreNotLeaks {
#if defined(FERROLINDE_LEAK_SANITIZER)
    __lsan::ScopedDisabler disabled;
#endif
};

// Both requests are asynchronous; the calling thread drives them itself,
// yielding between polls, with no time limit.
template <class Request>
void drive(const WgpuApi& api, WGPUInstance instance, const Request& request) {
    while (!request.done.load(std::memory_order_acquire)) {
        api.wgpuInstanceProcessEvents(instance);
        std::this_thread::yield();
    }
}

void create_shared_device(SharedDevice& shared) {
    const WgpuLibrary& library = wgpu_library();
    if (library.api == nullptr) {
        shared.outcome.failure = library.failure;
        return;
    }
    const WgpuApi& api = *library.api;
    shared.outcome.library = library.path;

    // Only the primary native backends: the OpenGL path adds nothing for
    // compute and its platform probing writes to the standard error stream.
    WGPUInstanceExtras extras{};
    extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
    extras.backends = WGPUInstanceBackend_Primary;
    WGPUInstanceDescriptor instance_descriptor{};
    instance_descriptor.nextInChain = &extras.chain;
    WGPUInstance instance = api.wgpuCreateInstance(&instance_descriptor);
    if (instance == nullptr) {
        shared.outcome.failure = "the WebGPU instance could not be created";
        return;
    }

    WGPURequestAdapterOptions options{};
    options.featureLevel = WGPUFeatureLevel_Core;
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = false;
    options.backendType = WGPUBackendType_Undefined;
    options.compatibleSurface = nullptr;
    AdapterRequest adapter_request;
    WGPURequestAdapterCallbackInfo adapter_callback{};
    adapter_callback.mode = WGPUCallbackMode_AllowProcessEvents;
    adapter_callback.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                   WGPUStringView message, void* userdata, void*) {
        auto* request = static_cast<AdapterRequest*>(userdata);
        request->status = status;
        request->adapter = adapter;
        request->message = to_string(message);
        request->done.store(true, std::memory_order_release);
    };
    adapter_callback.userdata1 = &adapter_request;
    api.wgpuInstanceRequestAdapter(instance, &options, adapter_callback);
    drive(api, instance, adapter_request);
    if (adapter_request.status != WGPURequestAdapterStatus_Success ||
        adapter_request.adapter == nullptr) {
        shared.outcome.failure = fmt::format("no WebGPU adapter: {}", adapter_request.message);
        if (adapter_request.adapter != nullptr) {
            api.wgpuAdapterRelease(adapter_request.adapter);
        }
        api.wgpuInstanceRelease(instance);
        return;
    }
    WGPUAdapter adapter = adapter_request.adapter;

    WGPUAdapterInfo info{};
    if (api.wgpuAdapterGetInfo(adapter, &info) == WGPUStatus_Success) {
        shared.outcome.adapter = to_string(info.device);
        shared.outcome.software_adapter = info.adapterType == WGPUAdapterType_CPU;
        api.wgpuAdapterInfoFreeMembers(info);
    }
    // A CPU-type adapter (a software rasteriser such as lavapipe) is far
    // slower than the CPU kernels; it is used only when explicitly allowed.
    if (shared.outcome.software_adapter && !software_adapters_allowed()) {
        shared.outcome.failure = fmt::format(
            "the only WebGPU adapter is a software adapter ({}); set "
            "FERROLINDE_WEBGPU_ALLOW_SOFTWARE=1 to use it",
            shared.outcome.adapter);
        api.wgpuAdapterRelease(adapter);
        api.wgpuInstanceRelease(instance);
        return;
    }

    WGPUDeviceDescriptor device_descriptor{};
    device_descriptor.requiredFeatureCount = 0;
    device_descriptor.requiredLimits = nullptr;  // the standard's default limits
    device_descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    device_descriptor.deviceLostCallbackInfo.callback = on_device_lost;
    device_descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    DeviceRequest device_request;
    WGPURequestDeviceCallbackInfo device_callback{};
    device_callback.mode = WGPUCallbackMode_AllowProcessEvents;
    device_callback.callback = [](WGPURequestDeviceStatus status, WGPUDevice device,
                                  WGPUStringView message, void* userdata, void*) {
        auto* request = static_cast<DeviceRequest*>(userdata);
        request->status = status;
        request->device = device;
        request->message = to_string(message);
        request->done.store(true, std::memory_order_release);
    };
    device_callback.userdata1 = &device_request;
    api.wgpuAdapterRequestDevice(adapter, &device_descriptor, device_callback);
    drive(api, instance, device_request);
    api.wgpuAdapterRelease(adapter);
    api.wgpuInstanceRelease(instance);
    if (device_request.status != WGPURequestDeviceStatus_Success ||
        device_request.device == nullptr) {
        shared.outcome.failure =
            fmt::format("the WebGPU device request failed: {}", device_request.message);
        if (device_request.device != nullptr) {
            api.wgpuDeviceRelease(device_request.device);
        }
        return;
    }
    shared.api = &api;
    shared.device = device_request.device;
    shared.queue = api.wgpuDeviceGetQueue(shared.device);
    api.wgpuDeviceGetLimits(shared.device, &shared.limits);
    shared.outcome.available = shared.queue != nullptr;
    if (!shared.outcome.available) {
        shared.outcome.failure = "the WebGPU device has no queue";
    }
}

}  // namespace

WGPUStringView text(const char* value) { return WGPUStringView{value, WGPU_STRLEN}; }

std::string to_string(WGPUStringView view) {
    if (view.data == nullptr) {
        return {};
    }
    if (view.length == WGPU_STRLEN) {
        return std::string(view.data);
    }
    return std::string(view.data, view.length);
}

const SharedDevice& shared_device() {
    static const SharedDevice shared = [] {
        SharedDevice result;
        CapturedStandardError capture;
        [[maybe_unused]] const DriverAllocationsAreNotLeaks not_leaks;
        create_shared_device(result);
        result.outcome.driver_messages = capture.finish();
        return result;
    }();
    return shared;
}

const ProbeOutcome& webgpu_probe_outcome() { return shared_device().outcome; }

std::optional<std::string> lost_device_message() {
    if (!g_device_lost.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::lock_guard lock(g_device_event_mutex);
    return g_device_lost_message;
}

}  // namespace ferrolinde::accelerator::webgpu_detail

namespace ferrolinde::accelerator {

bool webgpu_available() {
    // The outcome of the single device request; the device and queue stay
    // with the shared cell, so nothing is taken or released here.
    return webgpu_detail::webgpu_probe_outcome().available;
}

}  // namespace ferrolinde::accelerator

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
