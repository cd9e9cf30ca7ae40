/*
 * Supplies the Metal plumbing behind the accelerator operations. Every platform call goes through
 * a function table that is null in this build, so device lookup yields an empty handle and context
 * or module creation throws kNoDevice before any other platform call. When a table exists,
 * creation runs in a fixed order: device, compiled library, pipelines, then command queue.
 * `MetalObject` owns one retain on a handle, and per-thread contexts keep reusable buffer slots.
 * `run_stages` encodes stages into one command buffer and waits for it. CPU helpers build
 * scalar-graph level schedules, transpose CSR graphs, map edges to rows and raise floats to
 * integer powers.
 */
#include "accelerator/metal/metal_runtime.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/metal/metal_sources.hpp"

namespace ferrolinde::accelerator::metal_detail {

// Every runtime failure goes through this, so callers always see the InvalidArgument error kind.
[[noreturn]] void fail(std::string message) { throw_invalid_argument(std::move(message)); }

const MetalPlatform* metal_platform() {
    // The Objective-C binding of the macOS build fills this table; there is
    // none in this build.
    return nullptr;
}

namespace {

// Only called after a device was found, so the check guards against a platform call reached
// without one.
const MetalPlatform& platform() {
    const MetalPlatform* table = metal_platform();
    FL_ENSURE(table != nullptr, "Metal platform call without a Metal device");
    return *table;
}

// Each prefix is a format string with one `{}` that receives the platform's error text.
struct FamilySource {
    std::string_view source;
    const char* kernel;
    const char* compile_prefix;   // null: the platform text unprefixed
    const char* lookup_prefix;
    const char* pipeline_prefix;
};

// ScalarGraphTraining has no single kernel name because `create_metal_context` builds its four
// pipelines by fixed names. The null lookup and pipeline prefixes of both scalar-graph families
// pass the platform text through unprefixed.
FamilySource family_source(KernelFamily family) {
    switch (family) {
        case KernelFamily::Affine:
            return {kAffineSource, "affine_scores_f32", "failed to compile Metal affine kernel: {}",
                    "failed to load Metal affine kernel: {}", "failed to create Metal affine pipeline: {}"};
        case KernelFamily::Dense:
            return {kDenseSource, "dense_layer_f32", "failed to compile Metal dense layer kernel: {}",
                    "failed to load Metal dense layer kernel: {}",
                    "failed to create Metal dense layer pipeline: {}"};
        case KernelFamily::PairScoring:
            return {kPairScoringSource, "pair_sigmoid_scores_f32",
                    "failed to compile Metal pair scoring kernel: {}",
                    "failed to load Metal pair scoring kernel: {}",
                    "failed to create Metal pair scoring pipeline: {}"};
        case KernelFamily::ScalarGraph:
            return {kScalarGraphSource, "evaluate_scalar_graph_f32",
                    "failed to compile Metal scalar-graph kernel: {}", nullptr, nullptr};
        case KernelFamily::ScalarGraphTraining:
            return {kScalarGraphTrainingSource, nullptr,
                    "failed to compile Metal scalar-graph training kernels: {}", nullptr, nullptr};
    }
    // Reached only for a value outside the enumerators listed above.
    FL_ENSURE(false, "unknown Metal kernel family");
    return {};
}

// For example, prefix "failed to load Metal affine kernel: {}" and text "x" give "failed to load
// Metal affine kernel: x". `fmt::runtime` is needed because the format is only known at run time.
std::string with_prefix(const char* prefix, const std::string& text) {
    return prefix == nullptr ? text : fmt::format(fmt::runtime(prefix), text);
}

MetalObject compile_library(const MetalObject& device, std::string_view source, const char* prefix) {
    std::string error;
    MetalObject library(platform().new_library_with_source(device.get(), source, &error));
    if (!library) {
        fail(with_prefix(prefix, error));
    }
    return library;
}

MetalObject make_pipeline(const MetalObject& device, const MetalObject& library, const char* name,
                          const char* lookup_prefix, const char* pipeline_prefix) {
    // The function lookup reports no error text, so the message "Function '<name>' does not exist"
    // is built here instead.
    MetalObject function(platform().new_function_with_name(library.get(), name));
    if (!function) {
        fail(with_prefix(lookup_prefix, fmt::format("Function '{}' does not exist", name)));
    }
    std::string error;
    MetalObject pipeline(platform().new_compute_pipeline(device.get(), function.get(), &error));
    if (!pipeline) {
        fail(with_prefix(pipeline_prefix, error));
    }
    return pipeline;
}

std::uint32_t execution_width(const MetalObject& pipeline) {
    const std::uint32_t width = platform().thread_execution_width(pipeline.get());
    // A zero width is clamped to 1 so that `run_stages` never asks for an empty threadgroup.
    return width == 0 ? 1 : width;
}

}  // namespace

// Adds a retain before making the second owner, so the releases of both owners balance. A null
// handle is copied without any platform call.
MetalObject MetalObject::retained() const {
    if (handle_ != nullptr) {
        platform().retain(handle_);
    }
    return MetalObject(handle_);
}

void MetalObject::reset() {
    if (handle_ != nullptr) {
        // `std::exchange` clears the handle before releasing it, so a second reset or the
        // destructor releases nothing further.
        platform().release(std::exchange(handle_, nullptr));
    }
}

MetalObject system_default_device() {
    // Reads the table directly instead of calling `platform()`, so a missing platform gives an
    // empty handle rather than tripping the assertion.
    const MetalPlatform* table = metal_platform();
    if (table == nullptr) {
        return MetalObject();
    }
    return MetalObject(table->create_system_default_device());
}

AutoreleasePool::AutoreleasePool() {
    // With no table, no pool is pushed, and the destructor then skips its pop because `pool_`
    // stays null.
    if (const MetalPlatform* table = metal_platform(); table != nullptr) {
        pool_ = table->autorelease_pool_push();
    }
}

AutoreleasePool::~AutoreleasePool() {
    if (pool_ != nullptr) {
        metal_platform()->autorelease_pool_pop(pool_);
    }
}

KernelContext create_metal_context(KernelFamily family) {
    KernelContext context;
    context.device = system_default_device();
    if (!context.device) {
        fail(kNoDevice);
    }
    const FamilySource family_text = family_source(family);
    // Objects made before a failure are released by their owners as the
    // error leaves this function, so a failed creation keeps nothing.
    const MetalObject library = compile_library(context.device, family_text.source, family_text.compile_prefix);
    // Pipelines are stored in the order listed, so index 0 is the evaluate kernel and index 3 the
    // AdamW kernel. Only the two scalar-graph families get buffer slots. Every other family has
    // zero slots, so `reusable_buffer` on them fails its range check.
    if (family == KernelFamily::ScalarGraphTraining) {
        for (const char* name : {"evaluate_scalar_graph_f32", "backward_scalar_graph_f32",
                                 "gather_parameter_gradients_f32", "adamw_scalar_graph_f32"}) {
            context.pipelines.push_back(make_pipeline(context.device, library, name, nullptr, nullptr));
        }
        context.slots.resize(kScalarGraphTrainingSlots);
    } else {
        context.pipelines.push_back(make_pipeline(context.device, library, family_text.kernel,
                                                  family_text.lookup_prefix, family_text.pipeline_prefix));
        if (family == KernelFamily::ScalarGraph) {
            context.slots.resize(kScalarGraphSlots);
        }
    }
    context.queue = MetalObject(platform().new_command_queue(context.device.get()));
    return context;
}

// The array is indexed by the family's numeric value and holds one cell for each of the five
// families handled in `family_source`.
ContextCell& context_cell(KernelFamily family) {
    // One cell per family and thread; thread exit releases the contexts.
    thread_local std::array<ContextCell, 5> cells;
    return cells[static_cast<std::size_t>(family)];
}

// Returns a buffer that holds a copy of `data` at its start. A slot's buffer is replaced only when
// it is too small and never shrinks. For example, a held 64-byte buffer is reused for 40 bytes,
// leaving its last 24 bytes stale, but is replaced for 100 bytes. The minimum of 1 byte keeps
// zero-byte requests bindable. The extra retain lets the caller's handle outlive a later
// replacement of the slot.
MetalObject reusable_buffer(KernelContext& context, std::size_t slot, const void* data, std::size_t bytes) {
    FL_ENSURE(slot < context.slots.size(), "Metal buffer slot index out of range");
    const std::size_t needed = std::max<std::size_t>(bytes, 1);
    MetalObject& held = context.slots[slot];
    if (!held || platform().buffer_length(held.get()) < needed) {
        held = MetalObject(platform().new_buffer_with_length(context.device.get(), needed));
    }
    FL_ENSURE(static_cast<bool>(held), "reusable Metal buffer");
    if (bytes > 0) {
        std::memcpy(platform().buffer_contents(held.get()), data, bytes);
    }
    return held.retained();
}

KernelModule build_metal_module(std::string_view source, std::string_view kernel_name,
                                const ModuleTexts* texts) {
    KernelModule module;
    module.device = system_default_device();
    if (!module.device) {
        fail(kNoDevice);
    }
    const std::string name(kernel_name);
    // Custom texts format only the platform message. The default formats also name the kernel, so
    // kernel "k" failing to compile with "bad" reports "failed to compile Metal kernel k: bad".
    const auto failure = [&](const char* custom, const char* named, const std::string& text) {
        return custom != nullptr ? fmt::format(fmt::runtime(custom), text)
                                 : fmt::format(fmt::runtime(named), name, text);
    };
    std::string error;
    const MetalObject library(platform().new_library_with_source(module.device.get(), source, &error));
    if (!library) {
        fail(failure(texts ? texts->compile : nullptr, "failed to compile Metal kernel {}: {}", error));
    }
    const MetalObject function(platform().new_function_with_name(library.get(), name.c_str()));
    if (!function) {
        fail(failure(texts ? texts->load : nullptr, "failed to load Metal kernel {}: {}",
                     fmt::format("Function '{}' does not exist", name)));
    }
    module.pipeline = MetalObject(platform().new_compute_pipeline(module.device.get(), function.get(), &error));
    if (!module.pipeline) {
        fail(failure(texts ? texts->pipeline : nullptr, "failed to create Metal pipeline {}: {}", error));
    }
    module.queue = MetalObject(platform().new_command_queue(module.device.get()));
    return module;
}

MetalObject buffer_from_bytes(const MetalObject& device, const void* bytes, std::size_t length,
                              bool at_least_one_byte) {
    // When the input is empty and `at_least_one_byte` is set, a 1-byte buffer is made so that it
    // can still be bound. Otherwise `length` bytes are copied from `bytes`.
    if (length == 0 && at_least_one_byte) {
        return MetalObject(platform().new_buffer_with_length(device.get(), 1));
    }
    return MetalObject(platform().new_buffer_with_bytes(device.get(), bytes, length));
}

MetalObject output_buffer(const MetalObject& device, std::size_t length, bool at_least_one_byte) {
    return MetalObject(
        platform().new_buffer_with_length(device.get(), length == 0 && at_least_one_byte ? 1 : length));
}

// All stages share one command buffer, each with its own encoder, and they run in the given order.
// Each buffer is bound at the argument index equal to its position in `stage.buffers`.
void run_stages(const MetalObject& queue, std::span<const Stage> stages) {
    const MetalPlatform& table = platform();
    void* commands = table.command_buffer(queue.get());
    for (const Stage& stage : stages) {
        void* encoder = table.compute_encoder(commands);
        table.set_pipeline(encoder, stage.pipeline->get());
        for (std::size_t index = 0; index < stage.buffers.size(); ++index) {
            table.set_buffer(encoder, stage.buffers[index].buffer->get(), stage.buffers[index].offset,
                             static_cast<std::uint32_t>(index));
        }
        // The threadgroup never exceeds the grid width. A grid of 10 on a 32-wide pipeline uses
        // groups of 10.
        const std::uint32_t group = std::min(stage.grid[0], execution_width(*stage.pipeline));
        table.dispatch_threads(encoder, {stage.grid[0], stage.grid[1], 1}, {group, 1, 1});
        table.end_encoding(encoder);
    }
    table.commit(commands);
    table.wait_until_completed(commands);
    // The error is only known after the wait, so a failed command buffer is reported here, after
    // its stages ran.
    if (std::string error = table.command_buffer_error(commands); !error.empty()) {
        fail(fmt::format("Metal command buffer failed: {}", error));
    }
}

void run_metal_kernel(const KernelModule& module, std::span<const BoundBuffer> buffers, std::uint32_t width) {
    // A width of 0 becomes a single-thread dispatch.
    const Stage stage{&module.pipeline, {buffers.begin(), buffers.end()}, {width == 0 ? 1U : width, 1}};
    run_stages(module.queue, std::span<const Stage>(&stage, 1));
}

// A count of 0 returns an empty vector without touching the buffer contents. Only the float
// instantiation is emitted here.
template <class T>
std::vector<T> read_buffer(const MetalObject& buffer, std::size_t count) {
    std::vector<T> values(count);
    if (count > 0) {
        std::memcpy(values.data(), platform().buffer_contents(buffer.get()), count * sizeof(T));
    }
    return values;
}

template std::vector<float> read_buffer<float>(const MetalObject&, std::size_t);

// Opcodes 0 and 1 are leaves that stay at level 0 and are not scheduled. Any other node sits one
// level above its deepest operand, and only opcodes 2, 3, 4 and 10 read `right`. Operands must
// come before their node. For example, leaves 0 and 1, node 2 with opcode 2 on (0, 1), and node 3
// with opcode 5 on 2 give offsets [0,0,1], counts [0,1,1] and schedule [2,3].
LevelSchedule plan_scalar_graph_levels(std::span<const std::uint8_t> opcodes,
                                       std::span<const std::uint32_t> left,
                                       std::span<const std::uint32_t> right) {
    const std::size_t count = opcodes.size();
    std::vector<std::uint32_t> levels(count, 0);
    std::vector<std::vector<std::uint32_t>> by_level(1);
    for (std::size_t node = 0; node < count; ++node) {
        const std::uint8_t op = opcodes[node];
        if (op < 2) {
            continue;
        }
        FL_ENSURE(left[node] < node, "scalar graph operand after its node");
        std::uint32_t level = levels[left[node]] + 1;
        if (op == 2 || op == 3 || op == 4 || op == 10) {
            FL_ENSURE(right[node] < node, "scalar graph operand after its node");
            level = std::max(level, levels[right[node]] + 1);
        }
        levels[node] = level;
        if (by_level.size() <= level) {
            by_level.resize(level + 1);
        }
        by_level[level].push_back(static_cast<std::uint32_t>(node));
    }
    LevelSchedule plan;
    // Level 0 is always emitted, with a count of 0, so offsets and counts are indexed directly by
    // level.
    for (const auto& nodes : by_level) {
        plan.offsets.push_back(static_cast<std::uint32_t>(plan.schedule.size()));
        plan.counts.push_back(static_cast<std::uint32_t>(nodes.size()));
        plan.schedule.insert(plan.schedule.end(), nodes.begin(), nodes.end());
    }
    return plan;
}

// Regroups the edges by their target node, and each target lists its source rows in increasing
// order because rows are scanned upward. For example, edges 0→1 (weight 0.5) and 1→0 (weight 2)
// give indptr [0,1,2], indices [1,0] and weights [2,0.5].
TransposedCsr transpose_csr(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                            std::span<const float> weights) {
    const std::size_t nodes = indptr.size() - 1;
    std::vector<std::vector<std::pair<std::uint32_t, float>>> incoming(nodes);
    for (std::size_t row = 0; row < nodes; ++row) {
        for (std::uint32_t edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
            incoming[indices[edge]].emplace_back(static_cast<std::uint32_t>(row), weights[edge]);
        }
    }
    TransposedCsr transposed;
    transposed.indptr.push_back(0);
    for (const auto& edges : incoming) {
        for (const auto& [row, weight] : edges) {
            transposed.indices.push_back(row);
            transposed.weights.push_back(weight);
        }
        transposed.indptr.push_back(static_cast<std::uint32_t>(transposed.indices.size()));
    }
    return transposed;
}

// Gives the source row of each edge. For example, indptr [0,2,3] gives [0,0,1].
std::vector<std::uint32_t> csr_edge_rows(std::span<const std::uint32_t> indptr) {
    std::vector<std::uint32_t> rows(indptr.back(), 0);
    for (std::size_t row = 0; row + 1 < indptr.size(); ++row) {
        for (std::uint32_t edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
            rows[edge] = static_cast<std::uint32_t>(row);
        }
    }
    return rows;
}

// Square-and-multiply over the bits of the exponent. For exponent 5 (binary 101), the result
// starts at base, `square` reaches base⁴, and the product is base⁵. An exponent of 0 returns 1.
float integer_power(float base, std::uint64_t exponent) {
    float result = (exponent & 1U) != 0 ? base : 1.0F;
    float square = base;
    for (exponent >>= 1; exponent != 0; exponent >>= 1) {
        square *= square;
        if ((exponent & 1U) != 0) {
            result *= square;
        }
    }
    return result;
}

}  // namespace ferrolinde::accelerator::metal_detail
