// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include "accelerator/webgpu/webgpu_runtime.hpp"

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "accelerator/error.hpp"

namespace ferrolinde::accelerator::webgpu_detail {

namespace {

// Held by every DeviceCall from construction to destruction, so device work from different threads
// runs one call at a time.
std::mutex g_call_mutex;

// wgpu-native refuses (with an abort) an Internal filter; its internal
// errors reach the validation scope.
constexpr std::array<WGPUErrorFilter, 2> kScopeFilters = {WGPUErrorFilter_Validation,
                                                          WGPUErrorFilter_OutOfMemory};

// Filled by the pop callback; the release store of done publishes status, type and message to the
// thread that waits on it with an acquire load.
struct PopResult {
    std::atomic<bool> done{false};
    WGPUPopErrorScopeStatus status{};
    WGPUErrorType type = WGPUErrorType_NoError;
    std::string message;
};

// Names the error type in failure messages; NoError and any type not listed map to unknown.
const char* error_kind(WGPUErrorType type) {
    switch (type) {
        case WGPUErrorType_Validation:
            return "validation";
        case WGPUErrorType_OutOfMemory:
            return "out-of-memory";
        case WGPUErrorType_Internal:
            return "internal";
        default:
            return "unknown";
    }
}

}  // namespace

// Every failure in the runtime is reported as an AcceleratorError of kind InvalidArgument.
[[noreturn]] void fail(std::string message) {
    throw AcceleratorError(AcceleratorError::Kind::InvalidArgument, std::move(message));
}

DeviceCall::DeviceCall() {
    // Blocks until the single device request of the process is done; an unavailable device fails
    // before the lock is taken.
    const SharedDevice& shared = shared_device();
    if (!shared.outcome.available) {
        fail(kDeviceUnavailable);
    }
    lock_ = std::unique_lock(g_call_mutex);
    api_ = shared.api;
    // The references added here are dropped in the destructor, so the call holds the device and
    // queue for its whole life.
    api_->wgpuDeviceAddRef(shared.device);
    device_ = shared.device;
    api_->wgpuQueueAddRef(shared.queue);
    queue_ = shared.queue;
    limits_ = &shared.limits;
    software_adapter_ = shared.outcome.software_adapter;
    // A throw from the constructor skips the destructor, so the references just added are released
    // by hand first; the lock member is still released as members are destroyed.
    if (const auto lost = lost_device_message()) {
        api_->wgpuQueueRelease(queue_);
        api_->wgpuDeviceRelease(device_);
        fail(fmt::format("WebGPU device lost: {}", *lost));
    }
    // Scopes open last, so they are only pushed for a call that was fully constructed.
    push_scopes();
}

DeviceCall::~DeviceCall() {
    // Scopes still open, after a normal return or an exception thrown between checks, are popped
    // and their errors dropped; after a failed check they are already closed.
    if (scopes_open_) {
        pop_scopes();
    }
    api_->wgpuQueueRelease(queue_);
    api_->wgpuDeviceRelease(device_);
}

void DeviceCall::push_scopes() {
    // Pushed in kScopeFilters order, so the out-of-memory scope is innermost and pops first.
    for (WGPUErrorFilter filter : kScopeFilters) {
        api_->wgpuDevicePushErrorScope(device_, filter);
    }
    scopes_open_ = true;
}

std::string DeviceCall::pop_scopes() {
    // Cleared first: once this runs the scopes are closed, and check reopens them only on success.
    scopes_open_ = false;
    std::string first_error;
    for (std::size_t scope = 0; scope < kScopeFilters.size(); ++scope) {
        PopResult result;
        WGPUPopErrorScopeCallbackInfo callback{};
        // AllowSpontaneous lets the callback run from any implementation call, including the poll
        // below; result stays on this stack frame until done is seen, so the pointer outlives the
        // callback.
        callback.mode = WGPUCallbackMode_AllowSpontaneous;
        callback.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type,
                               WGPUStringView message, void* userdata, void*) {
            auto* pop = static_cast<PopResult*>(userdata);
            pop->status = status;
            pop->type = type;
            pop->message = to_string(message);
            pop->done.store(true, std::memory_order_release);
        };
        callback.userdata1 = &result;
        api_->wgpuDevicePopErrorScope(device_, callback);
        // Spins with non-blocking polls and yields until the callback has fired for this scope.
        while (!result.done.load(std::memory_order_acquire)) {
            api_->wgpuDevicePoll(device_, false, nullptr);
            std::this_thread::yield();
        }
        // Scopes pop innermost first; report the error of the outermost
        // (validation) scope last so that the first error found wins.
        if (result.status == WGPUPopErrorScopeStatus_Success &&
            result.type != WGPUErrorType_NoError && first_error.empty()) {
            first_error = fmt::format("WebGPU {} error: {}", error_kind(result.type), result.message);
        }
    }
    return first_error;
}

// Reports every error raised since the scopes were last pushed, then reopens them for the next
// stage; a scope error hides a lost device, which is checked only when the scopes were clean. On
// failure the scopes stay closed.
void DeviceCall::check() {
    std::string error = pop_scopes();
    if (error.empty()) {
        if (const auto lost = lost_device_message()) {
            error = fmt::format("WebGPU device lost: {}", *lost);
        }
    }
    if (!error.empty()) {
        fail(std::move(error));
    }
    push_scopes();
}

void require_loop_budget(const DeviceCall& call, std::string_view kernel, std::uint64_t iterations) {
    // Only the software adapter is limited; a hardware adapter accepts any iteration count.
    if (call.software_adapter() && iterations > kSoftwareLoopBudget) {
        fail(fmt::format("WebGPU kernel {} needs up to {} loop iterations in one invocation; the "
                         "software adapter stops shader loops after {}",
                         kernel, iterations, kSoftwareLoopLimit));
    }
}

void require_buffer_size(const DeviceCall& call, const char* label, std::uint64_t size) {
    // A size equal to maxBufferSize is still allowed.
    if (size > call.limits().maxBufferSize) {
        fail(fmt::format("WebGPU buffer {} of {} bytes exceeds the device limit of {} bytes", label, size,
                         call.limits().maxBufferSize));
    }
}

Buffer create_buffer(DeviceCall& call, const char* label, WGPUBufferUsage usage, std::uint64_t size) {
    // The size stored in the Buffer is what dispatch_compute's binding check and
    // read_webgpu_buffer's bound compare against.
    require_buffer_size(call, label, size);
    WGPUBufferDescriptor descriptor{};
    descriptor.label = text(label);
    descriptor.usage = usage;
    descriptor.size = size;
    descriptor.mappedAtCreation = false;
    return Buffer(&call.api(), call.api().wgpuDeviceCreateBuffer(call.device(), &descriptor), size);
}

void write_buffer(DeviceCall& call, const Buffer& buffer, const void* data, std::size_t bytes) {
    // Zero bytes issue no queue write; data always lands at offset 0 of the buffer.
    if (bytes == 0) {
        return;
    }
    call.api().wgpuQueueWriteBuffer(call.queue(), buffer.get(), 0, data, bytes);
}

Buffer fresh_output_buffer(DeviceCall& call, const char* label, std::uint64_t bytes) {
    // Storage for the shader's writes and CopySrc for the copy into the readback staging buffer;
    // nothing is written to it first.
    return create_buffer(call, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, bytes);
}

Buffer parameter_buffer(DeviceCall& call, const char* label, const ParamRecord& record) {
    // The record's u32 words are uploaded in the order they were added, which the kernels' Params
    // structs rely on.
    return input_buffer<std::uint32_t>(call, label, record.words());
}

namespace {

// Owns one implementation object for the duration of a call.
template <class Handle>
class Owned {
public:
    using Release = void (*)(Handle);
    Owned(Handle handle, Release release) : handle_(handle), release_(release) {}
    // Copying is deleted so each handle is released exactly once.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        // A null handle is never passed to the release function.
        if (handle_ != nullptr) {
            release_(handle_);
        }
    }
    Handle get() const { return handle_; }

private:
    Handle handle_;
    Release release_;
};

// The implementation aborts the process on an invalid submission instead of
// reporting it to a scope, so every error that can be caught earlier is
// checked before the submit: the encoder's own errors here, the limits that
// are only validated at submission by the callers.
void submit(DeviceCall& call, WGPUCommandEncoder encoder) {
    const WgpuApi& api = call.api();
    WGPUCommandBufferDescriptor descriptor{};
    // Finishing turns the encoder into a command buffer; the command buffer is released on return
    // whether or not it was submitted.
    Owned<WGPUCommandBuffer> commands(api.wgpuCommandEncoderFinish(encoder, &descriptor),
                                      api.wgpuCommandBufferRelease);
    // Encoder errors surface here and throw before the submit; the check also reopens the scopes
    // for the submit itself.
    call.check();
    WGPUCommandBuffer command_buffer = commands.get();
    api.wgpuQueueSubmit(call.queue(), 1, &command_buffer);
}

}  // namespace

void dispatch_compute(DeviceCall& call, const PipelineLabels& labels, std::string_view wgsl,
                      std::span<const KernelBinding> bindings, std::uint32_t x, std::uint32_t y,
                      std::uint32_t z) {
    const WgpuApi& api = call.api();
    WGPUDevice device = call.device();
    const WGPULimits& limits = call.limits();
    // Checked before any object is created: a count above the per-dimension limit fails, one equal
    // to it is accepted.
    const std::uint32_t most = limits.maxComputeWorkgroupsPerDimension;
    if (x > most || y > most || z > most) {
        fail(fmt::format("WebGPU dispatch of ({}, {}, {}) workgroups exceeds the device limit of {} "
                         "per dimension",
                         x, y, z, most));
    }
    for (const KernelBinding& binding : bindings) {
        // Each bound buffer is compared by its recorded size, since every binding covers the whole
        // buffer.
        if (binding.buffer->size() > limits.maxStorageBufferBindingSize) {
            fail(fmt::format("WebGPU storage binding of {} bytes exceeds the device limit of {} bytes",
                             binding.buffer->size(), limits.maxStorageBufferBindingSize));
        }
    }

    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = WGPUStringView{wgsl.data(), wgsl.size()};
    WGPUShaderModuleDescriptor module_descriptor{};
    module_descriptor.nextInChain = &source.chain;
    module_descriptor.label = text(labels.shader);
    Owned<WGPUShaderModule> module(api.wgpuDeviceCreateShaderModule(device, &module_descriptor),
                                   api.wgpuShaderModuleRelease);

    // The binding number of each entry is its position in bindings, and read_only picks a
    // read-only or read-write storage binding.
    std::vector<WGPUBindGroupLayoutEntry> layout_entries(bindings.size());
    std::vector<WGPUBindGroupEntry> group_entries(bindings.size());
    for (std::size_t binding = 0; binding < bindings.size(); ++binding) {
        WGPUBindGroupLayoutEntry& layout_entry = layout_entries[binding];
        layout_entry.binding = static_cast<std::uint32_t>(binding);
        layout_entry.visibility = WGPUShaderStage_Compute;
        layout_entry.bindingArraySize = 0;
        layout_entry.buffer.type = bindings[binding].read_only ? WGPUBufferBindingType_ReadOnlyStorage
                                                               : WGPUBufferBindingType_Storage;
        layout_entry.buffer.hasDynamicOffset = false;
        layout_entry.buffer.minBindingSize = 0;

        WGPUBindGroupEntry& group_entry = group_entries[binding];
        group_entry.binding = static_cast<std::uint32_t>(binding);
        group_entry.buffer = bindings[binding].buffer->get();
        group_entry.offset = 0;
        // Bound from offset 0 to the end of the buffer.
        group_entry.size = WGPU_WHOLE_SIZE;
    }
    WGPUBindGroupLayoutDescriptor layout_descriptor{};
    layout_descriptor.label = text(labels.layout);
    layout_descriptor.entryCount = layout_entries.size();
    layout_descriptor.entries = layout_entries.data();
    Owned<WGPUBindGroupLayout> layout(
        api.wgpuDeviceCreateBindGroupLayout(device, &layout_descriptor),
        api.wgpuBindGroupLayoutRelease);

    // A local copy because the descriptor takes a pointer to an array of layouts, here of one.
    WGPUBindGroupLayout group_layout = layout.get();
    WGPUPipelineLayoutDescriptor pipeline_layout_descriptor{};
    pipeline_layout_descriptor.label = text(labels.pipeline_layout);
    pipeline_layout_descriptor.bindGroupLayoutCount = 1;
    pipeline_layout_descriptor.bindGroupLayouts = &group_layout;
    Owned<WGPUPipelineLayout> pipeline_layout(
        api.wgpuDeviceCreatePipelineLayout(device, &pipeline_layout_descriptor),
        api.wgpuPipelineLayoutRelease);

    WGPUComputePipelineDescriptor pipeline_descriptor{};
    pipeline_descriptor.label = text(labels.pipeline);
    pipeline_descriptor.layout = pipeline_layout.get();
    pipeline_descriptor.compute.module = module.get();
    // Every kernel's WGSL names its compute entry point main.
    pipeline_descriptor.compute.entryPoint = text("main");
    pipeline_descriptor.compute.constantCount = 0;
    pipeline_descriptor.compute.constants = nullptr;
    Owned<WGPUComputePipeline> pipeline(
        api.wgpuDeviceCreateComputePipeline(device, &pipeline_descriptor),
        api.wgpuComputePipelineRelease);

    WGPUBindGroupDescriptor group_descriptor{};
    group_descriptor.label = text(labels.bind_group);
    group_descriptor.layout = layout.get();
    group_descriptor.entryCount = group_entries.size();
    group_descriptor.entries = group_entries.data();
    Owned<WGPUBindGroup> group(api.wgpuDeviceCreateBindGroup(device, &group_descriptor),
                               api.wgpuBindGroupRelease);

    // A rejected module or layout leaves invalid handles behind; stop before
    // recording work with them.
    call.check();

    WGPUCommandEncoderDescriptor encoder_descriptor{};
    encoder_descriptor.label = text(labels.encoder);
    Owned<WGPUCommandEncoder> encoder(
        api.wgpuDeviceCreateCommandEncoder(device, &encoder_descriptor),
        api.wgpuCommandEncoderRelease);
    WGPUComputePassDescriptor pass_descriptor{};
    pass_descriptor.label = text(labels.pass);
    pass_descriptor.timestampWrites = nullptr;
    {
        Owned<WGPUComputePassEncoder> pass(
            api.wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_descriptor),
            api.wgpuComputePassEncoderRelease);
        api.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
        api.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        api.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, z);
        api.wgpuComputePassEncoderEnd(pass.get());
    }
    submit(call, encoder.get());
    // Errors raised by the submit itself are reported here, and the scopes are reopened for the
    // caller's next step.
    call.check();
}

void run_webgpu_kernel(DeviceCall& call, const char* label, std::string_view wgsl,
                       std::span<const KernelBinding> bindings, std::uint32_t workgroups) {
    // One label names all seven objects; a zero workgroup count is raised to 1, so the dispatch is
    // never empty.
    const PipelineLabels labels{label, label, label, label, label, label, label};
    dispatch_compute(call, labels, wgsl, bindings, workgroups == 0 ? 1 : workgroups, 1, 1);
}

namespace {

// The one-slot channel between the map callback and the waiting thread.
struct MapChannel {
    // Empty until the map callback fires; Failed carries the implementation's message, written
    // before the release store of the state, and Disconnected stands for a cancelled callback.
    enum class State { Empty, Success, Failed, Disconnected };
    std::atomic<State> state{State::Empty};
    std::string message;
};

}  // namespace

std::vector<float> read_webgpu_buffer(DeviceCall& call, const Buffer& source,
                                      std::uint64_t requested_bytes) {
    const WgpuApi& api = call.api();
    // Copies and mapped ranges must be whole 4-byte words; only whole f32
    // values are returned anyway.
    const std::uint64_t byte_size = requested_bytes / 4 * 4;
    // Requests of 3 bytes or fewer return empty without any device work; 10 bytes are read as 8,
    // or two floats.
    if (byte_size == 0) {
        return {};
    }
    // Reading past the source's recorded size fails before the staging buffer is made.
    if (byte_size > source.size()) {
        fail(fmt::format("WebGPU readback of {} bytes exceeds the {}-byte buffer", byte_size,
                         source.size()));
    }
    // The source has no MapRead usage, so its bytes are copied into this mappable staging buffer,
    // released when the function returns.
    Buffer staging = create_buffer(call, "webgpu-readback",
                                   WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, byte_size);
    {
        WGPUCommandEncoderDescriptor encoder_descriptor{};
        encoder_descriptor.label = text("webgpu-readback-encoder");
        Owned<WGPUCommandEncoder> encoder(
            api.wgpuDeviceCreateCommandEncoder(call.device(), &encoder_descriptor),
            api.wgpuCommandEncoderRelease);
        api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source.get(), 0, staging.get(), 0,
                                                 byte_size);
        // The encoder is released when this block ends, once its commands are submitted.
        submit(call, encoder.get());
    }
    // Reports errors from the copy submission before the map is requested.
    call.check();

    MapChannel channel;
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowSpontaneous;
    callback.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
        auto* slot = static_cast<MapChannel*>(userdata);
        if (status == WGPUMapAsyncStatus_Success) {
            slot->state.store(MapChannel::State::Success, std::memory_order_release);
        } else if (status == WGPUMapAsyncStatus_CallbackCancelled) {
            slot->state.store(MapChannel::State::Disconnected, std::memory_order_release);
        } else {
            slot->message = to_string(message);
            slot->state.store(MapChannel::State::Failed, std::memory_order_release);
        }
    };
    callback.userdata1 = &channel;
    // channel lives on this frame until its state leaves Empty, so the callback's pointer stays
    // valid.
    api.wgpuBufferMapAsync(staging.get(), WGPUMapMode_Read, 0, static_cast<std::size_t>(byte_size),
                           callback);
    MapChannel::State state = channel.state.load(std::memory_order_acquire);
    while (state == MapChannel::State::Empty) {
        // Unlike the pop wait, each poll here is asked to wait for device work before returning.
        api.wgpuDevicePoll(call.device(), true, nullptr);
        std::this_thread::yield();
        state = channel.state.load(std::memory_order_acquire);
    }
    // A cancelled map is unmapped before the failure is thrown.
    if (state == MapChannel::State::Disconnected) {
        api.wgpuBufferUnmap(staging.get());
        fail("WebGPU readback channel disconnected");
    }
    if (state == MapChannel::State::Failed) {
        fail(fmt::format("failed to map WebGPU readback buffer: {}", channel.message));
    }
    // The device work that produced the data must itself have succeeded
    // before the mapped bytes are taken as a result.
    call.check();
    const std::size_t count = static_cast<std::size_t>(byte_size / 4);
    std::vector<float> values(count);
    const void* mapped =
        api.wgpuBufferGetConstMappedRange(staging.get(), 0, static_cast<std::size_t>(byte_size));
    // A null range is unmapped and reported instead of being copied from.
    if (mapped == nullptr) {
        api.wgpuBufferUnmap(staging.get());
        fail("failed to map WebGPU readback buffer: the mapped range is not accessible");
    }
    // Copies count whole f32 values, then unmaps before returning the copy.
    std::memcpy(values.data(), mapped, count * 4);
    api.wgpuBufferUnmap(staging.get());
    return values;
}

}  // namespace ferrolinde::accelerator::webgpu_detail


#endif  // FERROLINDE_HAVE_WGPU_HEADERS
