#pragma once

// What every Metal kernel shares: the platform's entry points, owned
// references to platform objects, the per-thread kernel contexts created
// lazily per kernel family, the reusable scalar-graph buffer slots, one-kernel
// modules and the one dispatch pattern. Internal to the Metal backend.
//
// The platform entry points are reached through the system's Objective-C
// runtime on macOS. This build has no Objective-C runtime: `metal_platform()`
// is null, the device lookup finds no device, and every path fails with
// "no Metal device is available" before any other platform call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ferrolinde::accelerator::metal_detail {

inline constexpr const char* kNoDevice = "no Metal device is available";

// Throws AcceleratorError (InvalidArgument) carrying the message.
[[noreturn]] void fail(std::string message);

// The platform calls the Metal paths rely on. Objects are opaque handles;
// handles returned by the `new_*` calls and `create_system_default_device`
// are owned by the caller, command buffers and encoders are not.
struct MetalPlatform {
    void* (*create_system_default_device)();
    // Compiles with default options; null with `error` set on failure.
    void* (*new_library_with_source)(void* device, std::string_view source, std::string* error);
    void* (*new_function_with_name)(void* library, const char* name);
    void* (*new_compute_pipeline)(void* device, void* function, std::string* error);
    void* (*new_command_queue)(void* device);
    void* (*new_buffer_with_bytes)(void* device, const void* bytes, std::size_t length);
    void* (*new_buffer_with_length)(void* device, std::size_t length);
    void* (*buffer_contents)(void* buffer);
    std::size_t (*buffer_length)(void* buffer);
    std::uint32_t (*thread_execution_width)(void* pipeline);
    void* (*command_buffer)(void* queue);
    void* (*compute_encoder)(void* command_buffer);
    void (*set_pipeline)(void* encoder, void* pipeline);
    void (*set_buffer)(void* encoder, void* buffer, std::size_t offset, std::uint32_t index);
    void (*dispatch_threads)(void* encoder, std::array<std::uint32_t, 3> grid,
                             std::array<std::uint32_t, 3> threadgroup);
    void (*end_encoding)(void* encoder);
    void (*commit)(void* command_buffer);
    void (*wait_until_completed)(void* command_buffer);
    // Empty when the command buffer completed; the platform's error text
    // when it failed or was aborted.
    std::string (*command_buffer_error)(void* command_buffer);
    void (*retain)(void* object);
    void (*release)(void* object);
    void* (*autorelease_pool_push)();
    void (*autorelease_pool_pop)(void* pool);
};

// Null in this build (no Objective-C runtime).
const MetalPlatform* metal_platform();

// One owned reference to a platform object; released on destruction.
class MetalObject {
public:
    MetalObject() = default;
    explicit MetalObject(void* handle) : handle_(handle) {}
    MetalObject(MetalObject&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    MetalObject& operator=(MetalObject&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    MetalObject(const MetalObject&) = delete;
    MetalObject& operator=(const MetalObject&) = delete;
    ~MetalObject() { reset(); }

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // An extra owned reference to the same object.
    MetalObject retained() const;
    void reset();

private:
    void* handle_ = nullptr;
};

// The system default device, or an empty object when there is none. Only
// the default device is used; the device list is never consulted.
MetalObject system_default_device();

// Pushed on construction and popped on every exit, so the autoreleased
// source strings of a call's compilations are freed per call.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* pool_ = nullptr;
};

enum class KernelFamily { Affine, Dense, PairScoring, ScalarGraph, ScalarGraphTraining };

inline constexpr std::size_t kScalarGraphSlots = 6;
inline constexpr std::size_t kScalarGraphTrainingSlots = 16;

// A compiled kernel family kept ready on one thread: its reusable buffer
// slots (scalar-graph families only), device, queue and pipelines (four,
// in stage order, for scalar-graph training; one otherwise).
struct KernelContext {
    std::vector<MetalObject> slots;
    MetalObject device;
    MetalObject queue;
    std::vector<MetalObject> pipelines;
};

KernelContext create_metal_context(KernelFamily family);

// The calling thread's cell of a family: a borrow flag held for the whole
// call and the context, empty until the first successful creation.
struct ContextCell {
    bool borrowed = false;
    std::optional<KernelContext> context;
};

ContextCell& context_cell(KernelFamily family);

// Runs `body` with the calling thread's context of `family`, creating it
// first when the cell is empty. A failed creation leaves the cell empty, so
// the next call on the thread tries again from the start.
template <class Body>
decltype(auto) with_metal_context(KernelFamily family, Body&& body) {
    ContextCell& cell = context_cell(family);
    FL_ENSURE(!cell.borrowed, "Metal kernel context used again by a nested call on the same thread");
    struct Borrow {
        ContextCell& cell;
        explicit Borrow(ContextCell& borrowed) : cell(borrowed) { cell.borrowed = true; }
        ~Borrow() { cell.borrowed = false; }
    } borrow(cell);
    if (!cell.context) {
        cell.context.emplace(create_metal_context(family));
    }
    return body(*cell.context);
}

// Makes `slot` hold a buffer of at least the data's byte length (at least 1
// byte; slots never shrink), copies the data in and returns an extra
// reference for the current call.
MetalObject reusable_buffer(KernelContext& context, std::size_t slot, const void* data,
                            std::size_t bytes);

// Device, queue and pipeline built for one call.
struct KernelModule {
    MetalObject device;
    MetalObject queue;
    MetalObject pipeline;
};

// The failure texts of a module build; each has one placeholder for the
// platform's text. By default they name the kernel ("failed to compile
// Metal kernel {name}: {}").
struct ModuleTexts {
    const char* compile;
    const char* load;
    const char* pipeline;
};

KernelModule build_metal_module(std::string_view source, std::string_view kernel_name,
                                const ModuleTexts* texts = nullptr);

// Buffers of a call, made from host bytes or zero-filled.
MetalObject buffer_from_bytes(const MetalObject& device, const void* bytes, std::size_t length,
                              bool at_least_one_byte);
MetalObject output_buffer(const MetalObject& device, std::size_t length, bool at_least_one_byte);

template <class T>
MetalObject buffer_from(const MetalObject& device, std::span<const T> data, bool at_least_one_byte) {
    return buffer_from_bytes(device, data.data(), data.size_bytes(), at_least_one_byte);
}

template <class T>
MetalObject scalar_buffer(const MetalObject& device, T value) {
    static_assert(sizeof(T) == 4);
    return buffer_from_bytes(device, &value, sizeof(T), false);
}

struct BoundBuffer {
    const MetalObject* buffer;
    std::size_t offset = 0;
};

// One compute stage encoded on a command buffer.
struct Stage {
    const MetalObject* pipeline;
    std::vector<BoundBuffer> buffers;
    std::array<std::uint32_t, 2> grid;  // (width, height)
};

// Encodes the stages in order on one command buffer (threadgroups of
// min(width, thread execution width)), commits, waits, and fails with the
// platform's text if the device did not complete the work: results of a
// failed execution are never read.
void run_stages(const MetalObject& queue, std::span<const Stage> stages);

// The one-kernel dispatch: a width of 0 is raised to 1.
void run_metal_kernel(const KernelModule& module, std::span<const BoundBuffer> buffers,
                      std::uint32_t width);

// Copies `count` values out of a buffer's shared storage.
template <class T>
std::vector<T> read_buffer(const MetalObject& buffer, std::size_t count);

// --- Host-side planning ------------------------------------------------------

// Levels of a validated scalar graph: leaves are level 0; an operation node
// is one above its highest operand. `schedule` lists the nodes of level 1,
// 2, ... in node order; `offsets[k]` is where level k begins; `counts[k]`
// how many nodes it has. Level 0 stays empty (leaves are never scheduled).
struct LevelSchedule {
    std::vector<std::uint32_t> schedule;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
};

LevelSchedule plan_scalar_graph_levels(std::span<const std::uint8_t> opcodes,
                                       std::span<const std::uint32_t> left,
                                       std::span<const std::uint32_t> right);

// The adjacency read backwards: for each source node, the rows whose edges
// read it (ordered by row, then by position within the row) with the edge
// weights.
struct TransposedCsr {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
};

TransposedCsr transpose_csr(std::span<const std::uint32_t> indptr,
                            std::span<const std::uint32_t> indices,
                            std::span<const float> weights);

// The row of every edge.
std::vector<std::uint32_t> csr_edge_rows(std::span<const std::uint32_t> indptr);

// base^exponent in f32 by repeated squaring.
float integer_power(float base, std::uint64_t exponent);

}  // namespace ferrolinde::accelerator::metal_detail
