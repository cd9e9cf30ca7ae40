// Host paths of the Metal kernels. Each path converts and packs its
// arguments, takes its thread's kernel context (or builds a one-kernel
// module), dispatches, and copies results out only after the device
// finished; in-place state is written back only after every check passed.

#include "accelerator/metal/metal_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/metal/metal_runtime.hpp"
#include "accelerator/metal/metal_sources.hpp"

namespace ferrolinde::accelerator {

namespace {

using namespace metal_detail;

// Concatenates rows into one row-major vector. The reservation assumes every row is as long as the
// first; the copied contents do not depend on that assumption.
template <class Row>
auto flatten(std::span<const Row> rows) {
    std::vector<typename Row::value_type> flat;
    flat.reserve(rows.empty() ? 0 : rows.size() * rows.front().size());
    for (const auto& row : rows) {
        flat.insert(flat.end(), row.begin(), row.end());
    }
    return flat;
}

// Rounds doubles to f32 for the single-precision kernels. Affine results are widened back
// afterwards, so they carry only f32 precision.
std::vector<float> narrow(std::span<const double> values) {
    return std::vector<float>(values.begin(), values.end());
}

std::vector<double> widen(const std::vector<float>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// Keeps the low 32 bits of a count or id, the width the kernel arguments use.
std::uint32_t u32(std::uint64_t count) { return static_cast<std::uint32_t>(count); }

// f32 finiteness test applied to device results. It returns true for an empty span.
bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

// A one-kernel module run on byte-image buffers, as the layer-norm, AdamW
// and CSR paths use it: inputs of at least 1 byte, one dispatch of `width`.
struct ModuleCall {
    // Declared before buffers, so the compiled module is destroyed after every buffer it created.
    KernelModule module;
    // Buffers in creation order. run binds them to argument slots 0, 1, 2 and so on in that order,
    // so the order of input, scalar and output calls must follow the kernel's argument list.
    std::vector<MetalObject> buffers;

    // texts, when non-null, is passed to build_metal_module. The callers here supply three format
    // strings, for compile, load and pipeline failures.
    ModuleCall(std::string_view source, std::string_view kernel, const ModuleTexts* texts = nullptr)
        : module(build_metal_module(source, kernel, texts)) {}

    template <class T>
    const MetalObject& input(std::span<const T> data) {
        // Copies data into a new device buffer, appended at the next argument slot.
        buffers.push_back(buffer_from(module.device, data, true));
        return buffers.back();
    }
    template <class T>
    const MetalObject& scalar(T value) {
        // A scalar gets its own buffer and therefore its own argument slot, after every buffer
        // added before it.
        buffers.push_back(scalar_buffer(module.device, value));
        return buffers.back();
    }
    const MetalObject& output(std::size_t values) {
        // Four bytes per element, matching f32 or u32. Example: 10 values request a 40-byte
        // buffer.
        buffers.push_back(output_buffer(module.device, 4 * values, true));
        return buffers.back();
    }
    // width is the number of threads dispatched, and every buffer is bound at offset 0.
    void run(std::uint32_t width) {
        std::vector<BoundBuffer> bound;
        for (const MetalObject& buffer : buffers) {
            bound.push_back({&buffer, 0});
        }
        run_metal_kernel(module, bound, width);
    }
    ~ModuleCall() {
        // Per-call buffers go in reverse order of creation, then the module.
        while (!buffers.empty()) {
            buffers.pop_back();
        }
    }
};

}  // namespace

// Affine scores run in f32 on the device. Features, means, weights and intercepts are flattened
// and narrowed before the context is taken, the grid is rows by 1, and the f32 scores are widened
// back to double.
std::vector<double> metal_affine_scores(std::span<const std::vector<double>> features,
                                        std::span<const double> means,
                                        std::span<const double> weights,
                                        std::span<const double> intercepts) {
    const std::size_t rows = features.size();
    const std::vector<float> flat = narrow(flatten(features));
    const std::vector<float> means32 = narrow(means);
    const std::vector<float> weights32 = narrow(weights);
    const std::vector<float> intercepts32 = narrow(intercepts);
    // with_metal_context supplies the context for the Affine family, and pipelines[0] holds its
    // kernel. The lambda's return value becomes this function's result.
    return with_metal_context(KernelFamily::Affine, [&](KernelContext& context) {
        const MetalObject& device = context.device;
        const MetalObject features_buffer = buffer_from<float>(device, flat, false);
        const MetalObject means_buffer = buffer_from<float>(device, means32, false);
        const MetalObject weights_buffer = buffer_from<float>(device, weights32, false);
        const MetalObject intercepts_buffer = buffer_from<float>(device, intercepts32, false);
        const MetalObject output = output_buffer(device, 4 * rows, false);
        // The column count is taken from weights, which the dispatcher holds equal to every
        // feature row's width.
        const MetalObject cols = scalar_buffer(device, u32(weights.size()));
        // The stage's buffer order is the kernel's argument order: features, means, weights,
        // intercepts, output, then the column count.
        const Stage stage{&context.pipelines[0],
                          {{&features_buffer}, {&means_buffer}, {&weights_buffer}, {&intercepts_buffer}, {&output}, {&cols}},
                          {u32(rows), 1}};
        run_stages(context.queue, std::span<const Stage>(&stage, 1));
        return widen(read_buffer<float>(output, rows));
    });
}

std::vector<std::vector<float>> metal_dense_layer(std::span<const std::vector<float>> features,
                                                  std::span<const float> weights,
                                                  std::span<const float> biases) {
    const std::size_t rows = features.size();
    const std::size_t out_dim = biases.size();
    const std::vector<float> flat = flatten(features);
    return with_metal_context(KernelFamily::Dense, [&](KernelContext& context) {
        const MetalObject& device = context.device;
        const MetalObject features_buffer = buffer_from<float>(device, flat, false);
        const MetalObject weights_buffer = buffer_from<float>(device, weights, false);
        const MetalObject biases_buffer = buffer_from<float>(device, biases, false);
        // The output holds rows x out_dim f32 values at 4 bytes each, and the grid is rows by
        // out_dim, one cell per output entry.
        const MetalObject output = output_buffer(device, 4 * rows * out_dim, false);
        // features.front() can be read here because the dispatcher refuses empty features.
        const MetalObject cols = scalar_buffer(device, u32(features.front().size()));
        const MetalObject out_dim_buffer = scalar_buffer(device, u32(out_dim));
        const Stage stage{&context.pipelines[0],
                          {{&features_buffer}, {&weights_buffer}, {&biases_buffer}, {&output}, {&cols}, {&out_dim_buffer}},
                          {u32(rows), u32(out_dim)}};
        run_stages(context.queue, std::span<const Stage>(&stage, 1));
        const std::vector<float> values = read_buffer<float>(output, rows * out_dim);
        std::vector<std::vector<float>> result;
        result.reserve(rows);
        // Splits the flat row-major result back into rows of out_dim. Example: 2 rows and 3
        // outputs take values 0-2 and 3-5.
        for (std::size_t row = 0; row < rows; ++row) {
            const auto begin = values.begin() + static_cast<std::ptrdiff_t>(row * out_dim);
            result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(out_dim));
        }
        return result;
    });
}

std::vector<double> metal_pair_sigmoid_scores(
    std::span<const std::vector<float>> embeddings,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
    // With no pairs nothing is dispatched, and embeddings.front() is never read; the dispatcher
    // leaves embedding width unchecked in that case.
    if (pairs.empty()) {
        return {};
    }
    const std::vector<float> flat = flatten(embeddings);
    // Each pair becomes two consecutive u32 ids, first then second, so pair k sits at positions 2k
    // and 2k + 1.
    std::vector<std::uint32_t> packed;
    packed.reserve(2 * pairs.size());
    for (const auto& [first, second] : pairs) {
        packed.push_back(u32(first));
        packed.push_back(u32(second));
    }
    return with_metal_context(KernelFamily::PairScoring, [&](KernelContext& context) {
        const MetalObject& device = context.device;
        const MetalObject embeddings_buffer = buffer_from<float>(device, flat, false);
        const MetalObject pairs_buffer = buffer_from<std::uint32_t>(device, packed, false);
        const MetalObject output = output_buffer(device, 4 * pairs.size(), false);
        const MetalObject dim = scalar_buffer(device, u32(embeddings.front().size()));
        const Stage stage{&context.pipelines[0], {{&embeddings_buffer}, {&pairs_buffer}, {&output}, {&dim}},
                          {u32(pairs.size()), 1}};
        run_stages(context.queue, std::span<const Stage>(&stage, 1));
        return widen(read_buffer<float>(output, pairs.size()));
    });
}

// Unlike the CPU probe, this one fills both input vectors on the host. The clock starts after the
// fill, so it times the module build, dispatch and readback but not the host work.
DispatchReport metal_vector_add_report(const BackendSelection& selection, std::uint64_t len) {
    std::vector<float> left(len);
    std::vector<float> right(len);
    for (std::uint64_t index = 0; index < len; ++index) {
        // Element i sums to 2i, so the total over len elements is len x (len - 1), matching
        // expected_checksum below. Example: len 4 gives 0 + 2 + 4 + 6 = 12 = 4 x 3.
        left[index] = static_cast<float>(index) * 0.5F;
        right[index] = static_cast<float>(index) * 1.5F;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> sums;
    {
        static constexpr ModuleTexts texts{"failed to compile Metal kernel: {}", "failed to load Metal kernel: {}",
                                           "failed to create Metal pipeline: {}"};
        ModuleCall call(kVectorAddSource, "vector_add_f32", &texts);
        call.input<float>(left);
        call.input<float>(right);
        // Holds len f32 sums, one for each of the len dispatched threads.
        const MetalObject& output = call.output(len);
        call.run(u32(len));
        sums = read_buffer<float>(output, len);
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Summed in double on the host in index order from negative zero, the same way the CPU probe
    // accumulates.
    double checksum = -0.0;
    for (const float value : sums) {
        checksum += static_cast<double>(value);
    }
    DispatchReport report;
    report.requested = selection.requested;
    report.selected = selection.selected;
    report.operation = "vector_add_f32";
    report.len = len;
    report.checksum = checksum;
    report.expected_checksum = static_cast<double>(len - 1) * static_cast<double>(len);
    report.elapsed_ms = elapsed_ms;
    report.accelerated = true;
    return report;
}

// Trains the tanh MLP on the device in a single dispatch. The trained parameters reach the
// caller's span only after the module and its buffers are gone.
void metal_train_tanh_mlp(std::span<const std::vector<float>> inputs,
                          std::span<const float> targets,
                          std::size_t hidden_size,
                          std::size_t epochs,
                          float learning_rate,
                          std::span<float> parameters) {
    std::vector<float> trained;
    {
        static constexpr ModuleTexts texts{"failed to compile Metal tanh-MLP training kernel: {}",
                                           "failed to load Metal tanh-MLP training kernel: {}",
                                           "failed to create Metal tanh-MLP training pipeline: {}"};
        ModuleCall call(kTanhMlpSource, "train_tanh_mlp_f32", &texts);
        // The kernel takes the epoch count in 32 bits; a larger count would
        // silently train for its low bits only.
        if (epochs > std::numeric_limits<std::uint32_t>::max()) {
            metal_detail::fail(fmt::format("Metal tanh-MLP training runs at most {} epochs in one call",
                                           std::numeric_limits<std::uint32_t>::max()));
        }
        const std::vector<float> flat = flatten(inputs);
        call.input<float>(flat);
        call.input<float>(targets);
        // The parameters go up as an ordinary input buffer. After the run, that same buffer is
        // read back as the trained state.
        const MetalObject& state = call.input<float>(std::span<const float>(parameters.data(), parameters.size()));
        // Scalar argument order after the three arrays: row count, input width, hidden size, epoch
        // count, learning rate.
        call.scalar(u32(inputs.size()));
        call.scalar(u32(inputs.front().size()));
        call.scalar(u32(hidden_size));
        call.scalar(u32(epochs));
        call.scalar(learning_rate);
        // One device thread runs every epoch and row, so the per-sample
        // updates stay strictly sequential.
        call.run(1);
        trained = read_buffer<float>(state, parameters.size());
    }
    // parameters is written only here, after the kernel ran and its result was read. An exception
    // thrown earlier therefore leaves the caller's values untouched.
    std::copy(trained.begin(), trained.end(), parameters.begin());
}

std::vector<float> metal_layer_norm(std::span<const float> values,
                                    std::size_t rows,
                                    std::size_t width,
                                    std::span<const float> gamma,
                                    std::span<const float> beta) {
    // Declared first, so the pool outlives the module call, whose destructor runs before the
    // pool's.
    AutoreleasePool pool;
    ModuleCall call(kLayerNormSource, "layer_norm");
    call.input<float>(values);
    call.input<float>(gamma);
    call.input<float>(beta);
    const MetalObject& output = call.output(values.size());
    // Argument order: values, gamma, beta, output, width. One thread is dispatched per row.
    call.scalar(u32(width));
    call.run(u32(rows));
    return read_buffer<float>(output, values.size());
}

void metal_adamw_step(std::span<float> parameters,
                      std::span<float> first_moment,
                      std::span<float> second_moment,
                      std::span<const float> gradients,
                      float learning_rate,
                      float weight_decay,
                      std::uint64_t step) {
    AutoreleasePool pool;
    // The step is capped at 2^31 - 1 before the bias corrections are formed. Example: step 1 gives
    // corrections 1 - 0.9 = 0.1 and 1 - 0.999 = 0.001.
    const std::uint64_t clamped = std::min<std::uint64_t>(step, 2147483647U);
    const float first_correction = 1.0F - integer_power(0.9F, clamped);
    const float second_correction = 1.0F - integer_power(0.999F, clamped);
    const std::size_t count = parameters.size();
    // Results land in host vectors first and are copied into the caller's three spans only after
    // the module and its buffers are released.
    std::vector<float> new_parameters, new_first, new_second;
    {
        ModuleCall call(kAdamwSource, "adamw");
        // p, m and v are uploaded copies of the caller's state. They are read back after the run
        // as the updated parameters and moments.
        const MetalObject& p = call.input<float>(std::span<const float>(parameters.data(), count));
        const MetalObject& m = call.input<float>(std::span<const float>(first_moment.data(), count));
        const MetalObject& v = call.input<float>(std::span<const float>(second_moment.data(), count));
        call.input<float>(gradients);
        // Scalar order after the four arrays: learning rate, weight decay, first correction,
        // second correction.
        call.scalar(learning_rate);
        call.scalar(weight_decay);
        call.scalar(first_correction);
        call.scalar(second_correction);
        call.run(u32(count));
        new_parameters = read_buffer<float>(p, count);
        new_first = read_buffer<float>(m, count);
        new_second = read_buffer<float>(v, count);
    }
    std::copy(new_parameters.begin(), new_parameters.end(), parameters.begin());
    std::copy(new_first.begin(), new_first.end(), first_moment.begin());
    std::copy(new_second.begin(), new_second.end(), second_moment.begin());
}

std::vector<float> metal_csr_diffusion(std::span<const std::uint32_t> indptr,
                                       std::span<const std::uint32_t> indices,
                                       std::span<const float> weights,
                                       std::size_t channels,
                                       std::span<const float> values) {
    // No batches: the result is empty; a kernel over the 1-byte stand-in
    // buffers would read past them.
    if (values.empty()) {
        return {};
    }
    AutoreleasePool pool;
    ModuleCall call(kCsrDiffusionSource, "csr_diffusion_f32");
    call.input<std::uint32_t>(indptr);
    call.input<std::uint32_t>(indices);
    call.input<float>(weights);
    call.input<float>(values);
    const MetalObject& output = call.output(values.size());
    // The node count is indptr.size() - 1, which the dispatcher keeps at 1 or more. One thread
    // runs per output value.
    call.scalar(u32(indptr.size() - 1));
    call.scalar(u32(channels));
    call.run(u32(values.size()));
    return read_buffer<float>(output, values.size());
}

std::pair<std::vector<float>, std::vector<float>> metal_csr_diffusion_backward(
    std::span<const std::uint32_t> indptr,
    std::span<const std::uint32_t> indices,
    std::span<const float> weights,
    std::size_t channels,
    std::span<const float> values,
    std::span<const float> output_grad) {
    // Backward diffusion runs in two passes. Value gradients come from the forward diffusion path
    // applied to output_grad over the transposed table. Edge gradients come from a second kernel
    // with one thread per edge.
    const std::size_t nodes = indptr.size() - 1;
    const std::size_t edges = indices.size();
    // Without batches every edge gradient is an empty sum; without edges no
    // value receives gradient: exact zeros, without a kernel.
    if (values.empty() || edges == 0) {
        return {std::vector<float>(values.size(), 0.0F), std::vector<float>(edges, 0.0F)};
    }
    AutoreleasePool pool;
    // The dispatcher holds values to whole batches. Example: 3 nodes, 2 channels and 12 values
    // give 2 batches.
    const std::size_t batches = values.size() / (nodes * channels);
    // The per-edge row list is the edge kernel's first argument. The transposed table serves only
    // the value-gradient pass.
    const std::vector<std::uint32_t> edge_rows = csr_edge_rows(indptr);
    const TransposedCsr transposed = transpose_csr(indptr, indices, weights);
    // Reuses the forward path on the transposed table. Its empty-input return cannot trigger here,
    // because output_grad has the same non-zero size as values.
    std::vector<float> value_gradient =
        metal_csr_diffusion(transposed.indptr, transposed.indices, transposed.weights, channels, output_grad);
    ModuleCall call(kCsrEdgeGradSource, "csr_edge_grad_f32");
    call.input<std::uint32_t>(edge_rows);
    call.input<std::uint32_t>(indices);
    call.input<float>(values);
    call.input<float>(output_grad);
    const MetalObject& edge_gradient = call.output(edges);
    call.scalar(u32(nodes));
    call.scalar(u32(channels));
    call.scalar(u32(batches));
    // One thread per edge. Edge gradients are read back into a vector of exactly edges values.
    call.run(u32(edges));
    return {std::move(value_gradient), read_buffer<float>(edge_gradient, edges)};
}

std::vector<float> metal_csr_row_softmax(std::span<const std::uint32_t> indptr,
                                         std::span<const float> logits) {
    // An empty logits span needs no kernel. Otherwise one thread is dispatched per row, including
    // rows that own no edges.
    if (logits.empty()) {
        return {};
    }
    AutoreleasePool pool;
    ModuleCall call(kCsrSoftmaxSource, "csr_softmax");
    call.input<std::uint32_t>(indptr);
    call.input<float>(logits);
    const MetalObject& output = call.output(logits.size());
    call.run(u32(indptr.size() - 1));
    return read_buffer<float>(output, logits.size());
}

std::vector<float> metal_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                  std::span<const float> weights,
                                                  std::span<const float> output_grad) {
    // Same shape rule as the forward softmax: no edges means no kernel, otherwise one thread per
    // row.
    if (weights.empty()) {
        return {};
    }
    AutoreleasePool pool;
    ModuleCall call(kCsrSoftmaxBackwardSource, "csr_softmax_backward");
    call.input<std::uint32_t>(indptr);
    call.input<float>(weights);
    call.input<float>(output_grad);
    const MetalObject& output = call.output(weights.size());
    call.run(u32(indptr.size() - 1));
    return read_buffer<float>(output, weights.size());
}

std::vector<float> metal_scalar_graph(std::span<const float> initial_values,
                                      std::span<const std::uint8_t> opcodes,
                                      std::span<const std::uint32_t> left,
                                      std::span<const std::uint32_t> right) {
    AutoreleasePool pool;
    // Each non-empty level from 1 upward becomes one stage, in ascending order, with as many
    // threads as plan.counts gives that level.
    const LevelSchedule plan = plan_scalar_graph_levels(opcodes, left, right);
    const std::size_t count = initial_values.size();
    return with_metal_context(KernelFamily::ScalarGraph, [&](KernelContext& context) {
        // Context slots 0-5 carry values, opcodes, left and right operands, the schedule and its
        // offsets. The 32-bit arrays take 4 bytes per entry and the opcodes 1 byte each.
        const MetalObject values = reusable_buffer(context, 0, initial_values.data(), 4 * count);
        const MetalObject ops = reusable_buffer(context, 1, opcodes.data(), count);
        const MetalObject lhs = reusable_buffer(context, 2, left.data(), 4 * count);
        const MetalObject rhs = reusable_buffer(context, 3, right.data(), 4 * count);
        const MetalObject schedule = reusable_buffer(context, 4, plan.schedule.data(), 4 * plan.schedule.size());
        const MetalObject offsets = reusable_buffer(context, 5, plan.offsets.data(), 4 * plan.offsets.size());
        std::vector<Stage> stages;
        for (std::size_t level = 1; level < plan.counts.size(); ++level) {
            if (plan.counts[level] == 0) {
                continue;
            }
            // The offsets buffer is bound at byte offset 4 x level, so each stage sees the offset
            // table starting at its own level.
            stages.push_back({&context.pipelines[0],
                              {{&values}, {&ops}, {&lhs}, {&rhs}, {&schedule}, {&offsets, 4 * level}},
                              {plan.counts[level], 1}});
        }
        run_stages(context.queue, stages);
        std::vector<float> result = read_buffer<float>(values, count);
        // Unlike the CPU path, a non-finite node value is refused here through metal_detail::fail
        // rather than returned.
        if (!all_finite(result)) {
            metal_detail::fail("Metal scalar-graph inference produced a non-finite value");
        }
        return result;
    });
}

float metal_scalar_graph_train_step(std::span<const float> initial_values,
                                    std::span<const std::uint8_t> opcodes,
                                    std::span<const std::uint32_t> left,
                                    std::span<const std::uint32_t> right,
                                    std::span<const std::uint32_t> parameter_ids,
                                    std::size_t loss,
                                    std::span<float> parameters,
                                    std::span<float> first_moment,
                                    std::span<float> second_moment,
                                    std::uint64_t step,
                                    float learning_rate,
                                    float weight_decay) {
    AutoreleasePool pool;
    const LevelSchedule plan = plan_scalar_graph_levels(opcodes, left, right);
    const std::size_t count = initial_values.size();
    const std::size_t parameter_count = parameters.size();
    std::vector<float> node_values(initial_values.begin(), initial_values.end());
    for (std::size_t node = 0; node < count; ++node) {
        // Nodes with opcode 1 take their value from parameters through parameter_ids before the
        // upload.
        if (opcodes[node] == 1) {
            node_values[node] = parameters[parameter_ids[node]];
        }
    }
    // The adjoint seed: 1 at the loss node and 0 elsewhere, as in the CPU reverse sweep.
    std::vector<float> seed(count, 0.0F);
    seed[loss] = 1.0F;
    // Parameter gradients start at zero and are passed to the third pipeline.
    const std::vector<float> parameter_zeros(parameter_count, 0.0F);
    // Example: step 2 gives corrections 1 - 0.81 = 0.19 and 1 - 0.998001 = 0.001999.
    const float first_correction = 1.0F - integer_power(0.9F, step);
    const float second_correction = 1.0F - integer_power(0.999F, step);

    struct Outcome {
        float loss;
        std::vector<float> parameters, first, second;
    };
    // run_stages receives every stage in a fixed order. Forward levels run ascending on pipeline 0
    // and reverse levels descending on pipeline 1, using the gradient buffer. Pipeline 2 then runs
    // over every node with the opcodes, ids, gradients and parameter gradients. Pipeline 3 applies
    // the optimiser to p, m and v.
    const Outcome outcome = with_metal_context(KernelFamily::ScalarGraphTraining, [&](KernelContext& context) {
        const MetalObject values = reusable_buffer(context, 0, node_values.data(), 4 * count);
        const MetalObject ops = reusable_buffer(context, 1, opcodes.data(), count);
        const MetalObject lhs = reusable_buffer(context, 2, left.data(), 4 * count);
        const MetalObject rhs = reusable_buffer(context, 3, right.data(), 4 * count);
        const MetalObject schedule = reusable_buffer(context, 4, plan.schedule.data(), 4 * plan.schedule.size());
        const MetalObject offsets = reusable_buffer(context, 5, plan.offsets.data(), 4 * plan.offsets.size());
        const MetalObject gradients = reusable_buffer(context, 6, seed.data(), 4 * count);
        const MetalObject ids = reusable_buffer(context, 7, parameter_ids.data(), 4 * count);
        const MetalObject parameter_gradients =
            reusable_buffer(context, 8, parameter_zeros.data(), 4 * parameter_count);
        const MetalObject p = reusable_buffer(context, 9, parameters.data(), 4 * parameter_count);
        const MetalObject m = reusable_buffer(context, 10, first_moment.data(), 4 * parameter_count);
        const MetalObject v = reusable_buffer(context, 11, second_moment.data(), 4 * parameter_count);
        const MetalObject rate = reusable_buffer(context, 12, &learning_rate, 4);
        const MetalObject decay = reusable_buffer(context, 13, &weight_decay, 4);
        const MetalObject c1 = reusable_buffer(context, 14, &first_correction, 4);
        const MetalObject c2 = reusable_buffer(context, 15, &second_correction, 4);
        std::vector<Stage> stages;
        const std::size_t levels = plan.counts.size();
        for (std::size_t level = 1; level < levels; ++level) {
            if (plan.counts[level] != 0) {
                stages.push_back({&context.pipelines[0],
                                  {{&values}, {&ops}, {&lhs}, {&rhs}, {&schedule}, {&offsets, 4 * level}},
                                  {plan.counts[level], 1}});
            }
        }
        // Levels run from the highest down to 1, mirroring the CPU path's descending node sweep
        // for the adjoints.
        for (std::size_t level = levels; level-- > 1;) {
            if (plan.counts[level] != 0) {
                stages.push_back({&context.pipelines[1],
                                  {{&values}, {&ops}, {&lhs}, {&rhs}, {&schedule}, {&offsets, 4 * level}, {&gradients}},
                                  {plan.counts[level], 1}});
            }
        }
        // One thread per node, feeding the parameter-gradient buffer that the optimiser stage
        // reads next.
        stages.push_back({&context.pipelines[2], {{&ops}, {&ids}, {&gradients}, {&parameter_gradients}}, {u32(count), 1}});
        stages.push_back({&context.pipelines[3],
                          {{&p}, {&m}, {&v}, {&parameter_gradients}, {&rate}, {&decay}, {&c1}, {&c2}},
                          {u32(parameter_count), 1}});
        run_stages(context.queue, stages);
        // The loss is read from the forward node values, and the optimiser state from p, m and v
        // after the update.
        return Outcome{read_buffer<float>(values, count)[loss], read_buffer<float>(p, parameter_count),
                       read_buffer<float>(m, parameter_count), read_buffer<float>(v, parameter_count)};
    });
    // A non-finite optimiser state is refused before it reaches the caller,
    // whose vectors then keep their previous values.
    if (!all_finite(outcome.parameters) || !all_finite(outcome.first) || !all_finite(outcome.second)) {
        metal_detail::fail("Metal scalar-graph optimizer produced non-finite state");
    }
    std::copy(outcome.parameters.begin(), outcome.parameters.end(), parameters.begin());
    std::copy(outcome.first.begin(), outcome.first.end(), first_moment.begin());
    std::copy(outcome.second.begin(), outcome.second.end(), second_moment.begin());
    return outcome.loss;
}

}  // namespace ferrolinde::accelerator
