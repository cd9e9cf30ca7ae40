// WebGPU CSR diffusion, its backward pass, and the CSR row softmax with its
// backward pass (one row-kernel routine for both), on the shared launcher.

// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include <algorithm>

#include "accelerator/webgpu/webgpu_backend.hpp"
#include "accelerator/webgpu/webgpu_runtime.hpp"

namespace ferrolinde::accelerator {

namespace {

using namespace webgpu_detail;

// Forward diffusion runs one thread per output element of the batches x nodes x channels array.
// Each thread sums weights[edge] * values over its node's CSR row, reading from the source node
// indices[edge] in the same batch and channel. For example, with 3 nodes and 2 channels, thread 7
// gets node (7/2)%3 = 0, channel 1 and batch 7/6 = 1.
constexpr std::string_view kDiffusionSource = R"wgsl(
struct Params {
    nodes: u32,
    channels: u32,
    len: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> indices: array<u32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> values: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) {
        return;
    }
    let node = (i / params.channels) % params.nodes;
    let channel = i % params.channels;
    let batch = i / (params.nodes * params.channels);
    var sum = 0.0;
    for (var edge = indptr[node]; edge < indptr[node + 1u]; edge = edge + 1u) {
        let source = (batch * params.nodes + indices[edge]) * params.channels + channel;
        sum = sum + weights[edge] * values[source];
    }
    output[i] = sum;
}
)wgsl";

// One thread can compute both gradients, each behind its own length guard. The value gradient is
// the transpose of the forward gather: a thread scans every edge of the graph and adds weight *
// grad of that edge's row wherever indices[edge] equals its node. The edge gradient first finds
// the edge's row with a linear search, then sums grad[row] * values[source] over all batches and
// channels.
constexpr std::string_view kDiffusionBackwardSource = R"wgsl(
struct Params {
    nodes: u32,
    channels: u32,
    value_len: u32,
    edge_len: u32,
    batches: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> indices: array<u32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> values: array<f32>;
@group(0) @binding(4) var<storage, read> grad: array<f32>;
@group(0) @binding(5) var<storage, read_write> input_grad: array<f32>;
@group(0) @binding(6) var<storage, read_write> edge_grad: array<f32>;
@group(0) @binding(7) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i < params.value_len) {
        let source = (i / params.channels) % params.nodes;
        let channel = i % params.channels;
        let batch = i / (params.nodes * params.channels);
        var sum = 0.0;
        for (var row = 0u; row < params.nodes; row = row + 1u) {
            for (var edge = indptr[row]; edge < indptr[row + 1u]; edge = edge + 1u) {
                if (indices[edge] == source) {
                    sum = sum + weights[edge] * grad[(batch * params.nodes + row) * params.channels + channel];
                }
            }
        }
        input_grad[i] = sum;
    }
    if (i < params.edge_len) {
        var row = 0u;
        while (indptr[row + 1u] <= i) {
            row = row + 1u;
        }
        let source = indices[i];
        var sum = 0.0;
        for (var batch = 0u; batch < params.batches; batch = batch + 1u) {
            for (var channel = 0u; channel < params.channels; channel = channel + 1u) {
                sum = sum + grad[(batch * params.nodes + row) * params.channels + channel]
                    * values[(batch * params.nodes + source) * params.channels + channel];
            }
        }
        edge_grad[i] = sum;
    }
}
)wgsl";

// One thread per edge finds its row by a linear scan over indptr; empty rows are stepped over
// because their end offset equals the next row's start. Subtracting the row maximum before exp
// keeps every term at most 1 and the denominator at least 1.
constexpr std::string_view kRowSoftmaxSource = R"wgsl(
struct Params {
    rows: u32,
    len: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> logits: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let edge = id.x;
    if (edge >= params.len) {
        return;
    }
    var row = 0u;
    while (indptr[row + 1u] <= edge) {
        row = row + 1u;
    }
    // Start from the row's first logit (the row holds this edge): a fixed
    // floor such as -3.402823e38 would leave rows of the very lowest finite
    // logits with 0 / 0.
    var maximum = logits[indptr[row]];
    for (var i = indptr[row] + 1u; i < indptr[row + 1u]; i = i + 1u) {
        maximum = max(maximum, logits[i]);
    }
    var denominator = 0.0;
    for (var i = indptr[row]; i < indptr[row + 1u]; i = i + 1u) {
        denominator = denominator + exp(logits[i] - maximum);
    }
    output[edge] = exp(logits[edge] - maximum) / denominator;
}
)wgsl";

// Computes the softmax vector-Jacobian product for one edge, w_e * (g_e - sum over the row of w_i
// * g_i), where w holds the forward outputs.
constexpr std::string_view kRowSoftmaxBackwardSource = R"wgsl(
struct Params {
    rows: u32,
    len: u32,
}

@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> grad: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let edge = id.x;
    if (edge >= params.len) {
        return;
    }
    var row = 0u;
    while (indptr[row + 1u] <= edge) {
        row = row + 1u;
    }
    var row_dot = 0.0;
    for (var i = indptr[row]; i < indptr[row + 1u]; i = i + 1u) {
        row_dot = row_dot + weights[i] * grad[i];
    }
    output[edge] = weights[edge] * (grad[edge] - row_dot);
}
)wgsl";

// The node count is one less than the number of CSR offsets.
std::size_t node_count(std::span<const std::uint32_t> indptr) { return indptr.size() - 1; }

std::uint64_t max_degree(std::span<const std::uint32_t> indptr) {
    std::uint64_t degree = 0;
    // The bound row + 1 < size keeps indptr[row + 1] in range, and fewer than two offsets give
    // degree 0. For example, indptr {0,2,2,5} has degrees 2, 0 and 3, so the result is 3.
    for (std::size_t row = 0; row + 1 < indptr.size(); ++row) {
        degree = std::max<std::uint64_t>(degree, indptr[row + 1] - indptr[row]);
    }
    return degree;
}

// One routine for the forward and backward row softmax: `extra` carries the
// output gradient of the backward pass and is absent for the forward pass.
std::vector<float> webgpu_csr_row_kernel(std::span<const std::uint32_t> indptr,
                                         std::span<const float> values,
                                         const std::span<const float>* extra,
                                         std::string_view module) {
    const std::size_t len = values.size();
    // Zero edges: the result is empty, and an empty range cannot be mapped.
    if (len == 0) {
        return {};
    }
    DeviceCall call;
    // The row search, then (forward) the maximum and the sum over the row,
    // or (backward) the dot product.
    const std::uint64_t row_loops = extra == nullptr ? 2 : 1;
    // The budget is the longest per-thread loop count: the row search plus each row loop. With
    // indptr {0,2,2,5}, the forward pass needs 3 + 1 + 2 * 4 = 12 and the backward pass 3 + 1 + 4
    // = 8.
    require_loop_budget(call, "webgpu-row-kernel",
                        node_count(indptr) + 1 + row_loops * (max_degree(indptr) + 1));
    // The output buffer is seeded from this host vector of len zeros, which sets its size and its
    // initial contents.
    const std::vector<float> zeros(len, 0.0F);
    Buffer indptr_buffer = input_buffer<std::uint32_t>(call, "row-indptr", indptr);
    Buffer values_buffer = input_buffer<float>(call, "row-values", values);
    Buffer extra_buffer;
    if (extra != nullptr) {
        extra_buffer = input_buffer<float>(call, "row-extra", *extra);
    }
    Buffer output = seeded_output_buffer<float>(call, "row-output", zeros);
    // The fields are written in the order of the shader's Params struct (rows, len), so reordering
    // them would swap the shader's values.
    Buffer params = parameter_buffer(call, "row-params",
                                     ParamRecord().u32(node_count(indptr)).u32(len));
    // Bindings are positional and must follow the shader's @binding numbers. The backward shader
    // has an extra grad input at binding 2, which moves the output to 3 and the params to 4. The
    // flag is false only for the buffer the shader writes.
    std::vector<KernelBinding> bindings = {{&indptr_buffer, true}, {&values_buffer, true}};
    if (extra != nullptr) {
        bindings.push_back({&extra_buffer, true});
    }
    bindings.push_back({&output, false});
    bindings.push_back({&params, true});
    // The 64 matches @workgroup_size(64); threads at or past len return at the shader's guard.
    run_webgpu_kernel(call, "webgpu-row-kernel", module, bindings, workgroups_for(len, 64));
    // The read-back size is in bytes, at 4 per f32.
    return read_webgpu_buffer(call, output, std::uint64_t{4} * len);
}

}  // namespace

std::vector<float> webgpu_csr_diffusion(std::span<const std::uint32_t> indptr,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> weights,
                                        std::size_t channels,
                                        std::span<const float> values) {
    const std::size_t len = values.size();
    // No batches: the result is empty, and an empty range cannot be mapped.
    if (len == 0) {
        return {};
    }
    DeviceCall call;
    // Each thread loops only over its own row's edges, so the longest row bounds the work.
    require_loop_budget(call, "webgpu-csr-diffusion", max_degree(indptr) + 1);
    const std::vector<float> zeros(len, 0.0F);
    Buffer indptr_buffer = input_buffer<std::uint32_t>(call, "webgpu-csr-indptr", indptr);
    Buffer indices_buffer = input_buffer<std::uint32_t>(call, "webgpu-csr-indices", indices);
    Buffer weights_buffer = input_buffer<float>(call, "webgpu-csr-weights", weights);
    Buffer values_buffer = input_buffer<float>(call, "webgpu-csr-values", values);
    Buffer output = seeded_output_buffer<float>(call, "webgpu-csr-output", zeros);
    // The fields are written in the order of the Params struct: nodes, channels, len.
    Buffer params = parameter_buffer(
        call, "webgpu-csr-params", ParamRecord().u32(node_count(indptr)).u32(channels).u32(len));
    // The binding order must match bindings 0 to 5 in kDiffusionSource, with the output as the
    // only writable buffer.
    const KernelBinding bindings[] = {{&indptr_buffer, true},  {&indices_buffer, true},
                                      {&weights_buffer, true}, {&values_buffer, true},
                                      {&output, false},        {&params, true}};
    run_webgpu_kernel(call, "webgpu-csr-diffusion", kDiffusionSource, bindings,
                      workgroups_for(len, 64));
    return read_webgpu_buffer(call, output, std::uint64_t{4} * len);
}

std::pair<std::vector<float>, std::vector<float>> webgpu_csr_diffusion_backward(
    std::span<const std::uint32_t> indptr,
    std::span<const std::uint32_t> indices,
    std::span<const float> weights,
    std::size_t channels,
    std::span<const float> values,
    std::span<const float> output_grad) {
    const std::size_t nodes = node_count(indptr);
    const std::size_t value_len = values.size();
    const std::size_t edge_len = indices.size();
    // Without batches every edge gradient is an empty sum; without edges no
    // value receives gradient. Both are exact zeros, computed without the
    // device (an empty output cannot be read back).
    if (value_len == 0 || edge_len == 0) {
        return {std::vector<float>(value_len, 0.0F), std::vector<float>(edge_len, 0.0F)};
    }
    // The value array holds batches x nodes x channels elements; e.g. 12 values, 3 nodes and 2
    // channels give 2 batches.
    const std::size_t batches = value_len / (nodes * channels);

    DeviceCall call;
    // Value gradient: every row and every edge of the graph; edge gradient:
    // the row search, then batches x channels.
    require_loop_budget(call, "webgpu-csr-backward",
                        (2 * std::uint64_t{nodes} + edge_len + 1) + (std::uint64_t{nodes} + 1) +
                            std::uint64_t{batches} * (channels + 1) + 1);
    const std::vector<float> value_zeros(value_len, 0.0F);
    const std::vector<float> edge_zeros(edge_len, 0.0F);
    Buffer indptr_buffer = input_buffer<std::uint32_t>(call, "csr-bwd-indptr", indptr);
    Buffer indices_buffer = input_buffer<std::uint32_t>(call, "csr-bwd-indices", indices);
    Buffer weights_buffer = input_buffer<float>(call, "csr-bwd-weights", weights);
    Buffer values_buffer = input_buffer<float>(call, "csr-bwd-values", values);
    Buffer grad_buffer = input_buffer<float>(call, "csr-bwd-grad", output_grad);
    Buffer input_grad = seeded_output_buffer<float>(call, "csr-bwd-input", value_zeros);
    Buffer edge_grad = seeded_output_buffer<float>(call, "csr-bwd-edge", edge_zeros);
    // The five fields follow the order of the backward shader's Params struct.
    Buffer params = parameter_buffer(call, "csr-bwd-params",
                                     ParamRecord()
                                         .u32(nodes)
                                         .u32(channels)
                                         .u32(value_len)
                                         .u32(edge_len)
                                         .u32(batches));
    // The binding order must match bindings 0 to 7 in kDiffusionBackwardSource; only the two
    // gradient outputs are writable.
    const KernelBinding bindings[] = {{&indptr_buffer, true}, {&indices_buffer, true},
                                      {&weights_buffer, true}, {&values_buffer, true},
                                      {&grad_buffer, true},    {&input_grad, false},
                                      {&edge_grad, false},     {&params, true}};
    // A single dispatch serves both outputs, so it covers the longer of the two; e.g. 12 values
    // and 5 edges need 12 threads, which fit in one workgroup.
    const auto workgroups = workgroups_for(std::max(value_len, edge_len), 64);
    run_webgpu_kernel(call, "webgpu-csr-backward", kDiffusionBackwardSource, bindings, workgroups);
    // Both gradients are read back from the same call after the one kernel run, each sized in
    // bytes at 4 per f32.
    std::vector<float> value_gradient =
        read_webgpu_buffer(call, input_grad, std::uint64_t{4} * value_len);
    std::vector<float> edge_gradient =
        read_webgpu_buffer(call, edge_grad, std::uint64_t{4} * edge_len);
    return {std::move(value_gradient), std::move(edge_gradient)};
}

std::vector<float> webgpu_csr_row_softmax(std::span<const std::uint32_t> indptr,
                                          std::span<const float> logits) {
    // A null extra means no gradient buffer is bound, so the four bindings match
    // kRowSoftmaxSource.
    return webgpu_csr_row_kernel(indptr, logits, nullptr, kRowSoftmaxSource);
}

std::vector<float> webgpu_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                   std::span<const float> weights,
                                                   std::span<const float> output_grad) {
    // The forward softmax outputs take the values slot (binding 1, named weights in the shader),
    // and output_grad is bound at binding 2 as grad.
    return webgpu_csr_row_kernel(indptr, weights, &output_grad, kRowSoftmaxBackwardSource);
}

}  // namespace ferrolinde::accelerator

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
