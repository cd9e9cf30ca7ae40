// WebGPU scalar-graph evaluation and training step. Each runs as a single
// device invocation that walks the graph in node order like an interpreter.

// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include <algorithm>

#include "accelerator/webgpu/webgpu_backend.hpp"
#include "accelerator/webgpu/webgpu_runtime.hpp"

namespace ferrolinde::accelerator {

namespace {

using namespace webgpu_detail;

// Runs as one invocation over nodes 0 to len-1 in index order. Opcodes 0 and 1, and any opcode
// above 11, keep the node's seeded value; opcodes 2 to 11 read both operands through left and
// right and overwrite the node. An operand at a lower index has already been evaluated in this
// pass, while one at a higher index is read with its seeded value. Unary opcodes ignore b but
// still load values[right[i]], so right must hold a valid index for every node. Division and sqrt
// raise their argument to at least 1e-12 before use.
constexpr std::string_view kScalarGraphSource = R"wgsl(
struct Params {
    len: u32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> opcodes: array<u32>;
@group(0) @binding(2) var<storage, read> left: array<u32>;
@group(0) @binding(3) var<storage, read> right: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;

// WGSL leaves max() with a NaN operand unspecified and compilers may fold
// `b != b` away; the NaN test on the bits keeps a when b is NaN.
fn maximum(a: f32, b: f32) -> f32 {
    let b_is_nan = (bitcast<u32>(b) & 0x7fffffffu) > 0x7f800000u;
    return select(b, a, a > b || b_is_nan);
}

fn apply(op: u32, a: f32, b: f32, current: f32) -> f32 {
    switch op {
        case 2u: { return a + b; }
        case 3u: { return a * b; }
        case 4u: { return a / max(b, 1e-12); }
        case 5u: { return tanh(a); }
        case 6u: { return exp(a); }
        case 7u: { return sqrt(max(a, 1e-12)); }
        case 8u: { return sin(a); }
        case 9u: { return 1.0 / (1.0 + exp(-a)); }
        case 10u: { return maximum(a, b); }
        case 11u: { return a; }
        default: { return current; }
    }
}

@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < params.len; i = i + 1u) {
        let op = opcodes[i];
        if (op > 1u) {
            let a = values[left[i]];
            let b = values[right[i]];
            values[i] = apply(op, a, b, values[i]);
        }
    }
}
)wgsl";

// Forward, backward and optimiser update all run in one invocation. graph packs four words per
// node: opcode, left, right and parameter id. Forward evaluation matches the evaluation kernel,
// except that opcode 1 loads parameters[id]. The backward loop seeds the loss node's gradient with
// 1 and walks the nodes from len-1 down to 0, accumulating into gradients and, for opcode 1, into
// parameter_gradients. Accumulation is by addition, so both buffers must start at zero, and a node
// used twice gets both shares. For example, x*x with lhs == rhs adds g*x twice, giving 2gx. The
// update uses betas 0.9 and 0.999 and epsilon 1e-8.
constexpr std::string_view kScalarTrainSource = R"wgsl(
struct Config {
    len: u32,
    loss: u32,
    parameter_len: u32,
    step: u32,
    learning_rate: f32,
    weight_decay: f32,
}

@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> graph: array<u32>;
@group(0) @binding(2) var<storage, read_write> parameters: array<f32>;
@group(0) @binding(3) var<storage, read_write> first: array<f32>;
@group(0) @binding(4) var<storage, read_write> second: array<f32>;
@group(0) @binding(5) var<storage, read_write> gradients: array<f32>;
@group(0) @binding(6) var<storage, read_write> parameter_gradients: array<f32>;
@group(0) @binding(7) var<storage, read> config: Config;

// WGSL leaves max() with a NaN operand unspecified and compilers may fold
// `b != b` away; the NaN test on the bits keeps a when b is NaN.
fn maximum(a: f32, b: f32) -> f32 {
    let b_is_nan = (bitcast<u32>(b) & 0x7fffffffu) > 0x7f800000u;
    return select(b, a, a > b || b_is_nan);
}

fn apply(op: u32, a: f32, b: f32, current: f32) -> f32 {
    switch op {
        case 2u: { return a + b; }
        case 3u: { return a * b; }
        case 4u: { return a / max(b, 1e-12); }
        case 5u: { return tanh(a); }
        case 6u: { return exp(a); }
        case 7u: { return sqrt(max(a, 1e-12)); }
        case 8u: { return sin(a); }
        case 9u: { return 1.0 / (1.0 + exp(-a)); }
        case 10u: { return maximum(a, b); }
        case 11u: { return a; }
        default: { return current; }
    }
}

// base^exponent by repeated squaring, bit by bit from the lowest, as the
// host computes the bias corrections.
fn integer_power(base: f32, exponent: u32) -> f32 {
    var result = select(1.0, base, (exponent & 1u) != 0u);
    var square = base;
    var rest = exponent >> 1u;
    loop {
        if (rest == 0u) {
            break;
        }
        square = square * square;
        if ((rest & 1u) != 0u) {
            result = result * square;
        }
        rest = rest >> 1u;
    }
    return result;
}

@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < config.len; i = i + 1u) {
        let op = graph[4u * i];
        if (op == 1u) {
            values[i] = parameters[graph[4u * i + 3u]];
        } else if (op > 1u) {
            let a = values[graph[4u * i + 1u]];
            let b = values[graph[4u * i + 2u]];
            values[i] = apply(op, a, b, values[i]);
        }
    }
    gradients[config.loss] = 1.0;
    var j = config.len;
    loop {
        if (j == 0u) {
            break;
        }
        j = j - 1u;
        let op = graph[4u * j];
        let lhs = graph[4u * j + 1u];
        let rhs = graph[4u * j + 2u];
        let g = gradients[j];
        // A node off the loss path passes nothing on; skipping it keeps an
        // overflow there (0 x inf) out of the gradients, as on the host.
        if (g == 0.0) {
            continue;
        }
        let y = values[j];
        let a = values[lhs];
        let b = values[rhs];
        switch op {
            case 1u: {
                let k = graph[4u * j + 3u];
                parameter_gradients[k] = parameter_gradients[k] + g;
            }
            case 2u: {
                gradients[lhs] = gradients[lhs] + g;
                gradients[rhs] = gradients[rhs] + g;
            }
            case 3u: {
                gradients[lhs] = gradients[lhs] + g * b;
                gradients[rhs] = gradients[rhs] + g * a;
            }
            case 4u: {
                let d = max(b, 1e-12);
                gradients[lhs] = gradients[lhs] + g / d;
                gradients[rhs] = gradients[rhs] - g * a / (d * d);
            }
            case 5u: { gradients[lhs] = gradients[lhs] + g * (1.0 - y * y); }
            case 6u: { gradients[lhs] = gradients[lhs] + g * y; }
            case 7u: { gradients[lhs] = gradients[lhs] + g / (2.0 * max(y, 1e-12)); }
            case 8u: { gradients[lhs] = gradients[lhs] + g * cos(a); }
            case 9u: { gradients[lhs] = gradients[lhs] + g * y * (1.0 - y); }
            case 10u: {
                if (a >= b) {
                    gradients[lhs] = gradients[lhs] + g;
                } else {
                    gradients[rhs] = gradients[rhs] + g;
                }
            }
            case 11u: { gradients[lhs] = gradients[lhs] + g; }
            default: {}
        }
    }
    // Decoupled weight decay, as the operation defines it: the moments see
    // the graph gradient alone and the decay acts on the parameter directly.
    let c1 = 1.0 - integer_power(0.9, config.step);
    let c2 = 1.0 - integer_power(0.999, config.step);
    for (var k = 0u; k < config.parameter_len; k = k + 1u) {
        let g = parameter_gradients[k];
        let p = parameters[k];
        first[k] = g * 0.1 + first[k] * 0.9;
        second[k] = (g * g) * 0.001 + second[k] * 0.999;
        parameters[k] = p - (config.weight_decay * p + (first[k] / c1) / (sqrt(second[k] / c2) + 1e-8))
            * config.learning_rate;
    }
}
)wgsl";

// The shader reads opcodes as array<u32>, so each byte is widened to one 32-bit word; values stay
// in 0..255.
std::vector<std::uint32_t> widen_opcodes(std::span<const std::uint8_t> opcodes) {
    return std::vector<std::uint32_t>(opcodes.begin(), opcodes.end());
}

}  // namespace

// Evaluates the graph once on the device and returns the len node values. The shader reads
// opcodes, left and right at every index below len, where len comes from initial_values.
std::vector<float> webgpu_scalar_graph(std::span<const float> initial_values,
                                       std::span<const std::uint8_t> opcodes,
                                       std::span<const std::uint32_t> left,
                                       std::span<const std::uint32_t> right) {
    // len travels to the shader as its low 32 bits, through ParamRecord::u32.
    const std::size_t len = initial_values.size();
    // Holds the process-wide call lock until return, through the read-back. Throws
    // kDeviceUnavailable if there is no device.
    DeviceCall call;
    // One loop of len iterations plus its final test, counted as len + 1.
    require_loop_budget(call, "webgpu-scalar-graph", std::uint64_t{len} + 1);
    const std::vector<std::uint32_t> wide_opcodes = widen_opcodes(opcodes);
    // Node values are both input and output: seeded, read-write and copy-source, so the result can
    // be read back from the same buffer.
    Buffer values = seeded_output_buffer<float>(call, "scalar-values", initial_values);
    Buffer opcodes_buffer = input_buffer<std::uint32_t>(call, "scalar-opcodes", wide_opcodes);
    Buffer left_buffer = input_buffer<std::uint32_t>(call, "scalar-left", left);
    Buffer right_buffer = input_buffer<std::uint32_t>(call, "scalar-right", right);
    // A single-field record matching the shader's Params struct.
    Buffer params = parameter_buffer(call, "scalar-params", ParamRecord().u32(len));
    // Array order is the @binding index, so it must follow the shader's declarations 0 to 4.
    const KernelBinding bindings[] = {{&values, false},
                                      {&opcodes_buffer, true},
                                      {&left_buffer, true},
                                      {&right_buffer, true},
                                      {&params, true}};
    // One workgroup of size one: the whole graph runs in a single invocation.
    run_webgpu_kernel(call, "webgpu-scalar-graph", kScalarGraphSource, bindings, 1);
    // With len 0 this returns an empty vector without device work.
    return read_webgpu_buffer(call, values, std::uint64_t{4} * len);
}

// Runs one training step on the device. It returns the loss node's forward value, which is
// computed before the update. It then writes the updated parameters and both moments back into the
// caller's spans.
float webgpu_scalar_graph_train_step(std::span<const float> initial_values,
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
    const std::size_t len = initial_values.size();
    const std::size_t parameter_len = parameters.size();
    DeviceCall call;
    // Forward, backward and update loops, and the two bias-correction powers.
    require_loop_budget(call, "webgpu-scalar-train",
                        2 * std::uint64_t{len} + std::uint64_t{parameter_len} + 3 + 2 * 33);
    // Interleaves the four per-node words so node n occupies words 4n to 4n+3. For example, node 3
    // with opcode 2, left 0, right 1 and parameter id 0 fills words 12 to 15 with 2, 0, 1, 0.
    std::vector<std::uint32_t> graph;
    graph.reserve(4 * len);
    for (std::size_t node = 0; node < len; ++node) {
        graph.push_back(opcodes[node]);
        graph.push_back(left[node]);
        graph.push_back(right[node]);
        // parameter_ids is read for every node, although the shader uses it only for opcode 1.
        graph.push_back(parameter_ids[node]);
    }
    // Both zero vectors seed the gradient buffers, which the shader only ever adds into.
    const std::vector<float> node_zeros(len, 0.0F);
    const std::vector<float> parameter_zeros(parameter_len, 0.0F);
    Buffer values = seeded_output_buffer<float>(call, "sg-values", initial_values);
    Buffer graph_buffer = input_buffer<std::uint32_t>(call, "sg-graph", graph);
    // Parameters and both moments are updated in place on the device, so they are seeded from the
    // caller's values and read back afterwards.
    Buffer p = seeded_output_buffer<float>(call, "sg-p", parameters);
    Buffer m = seeded_output_buffer<float>(call, "sg-m", first_moment);
    Buffer v = seeded_output_buffer<float>(call, "sg-v", second_moment);
    Buffer gradients = seeded_output_buffer<float>(call, "sg-grad", node_zeros);
    Buffer parameter_gradients = seeded_output_buffer<float>(call, "sg-pgrad", parameter_zeros);
    // Field order must match the shader's Config struct. step travels as its low 32 bits, and
    // integer_power reproduces base^step exactly in that order. For example, step 2 gives 0.81, so
    // c1 = 0.19. With step 0 both powers are 1 and both corrections are 0.
    Buffer config = parameter_buffer(call, "sg-config",
                                     ParamRecord()
                                         .u32(len)
                                         .u32(loss)
                                         .u32(parameter_len)
                                         .u32(step)
                                         .f32(learning_rate)
                                         .f32(weight_decay));
    // Order follows the shader's @binding indices 0 to 7. Only graph and config are read-only.
    const KernelBinding bindings[] = {{&values, false},     {&graph_buffer, true},
                                      {&p, false},          {&m, false},
                                      {&v, false},          {&gradients, false},
                                      {&parameter_gradients, false}, {&config, true}};
    run_webgpu_kernel(call, "webgpu-scalar-train", kScalarTrainSource, bindings, 1);
    // Each parameter and moment buffer holds 4 bytes per parameter.
    const std::uint64_t state_bytes = std::uint64_t{4} * parameter_len;
    const std::vector<float> forward = read_webgpu_buffer(call, values, std::uint64_t{4} * len);
    const std::vector<float> new_parameters = read_webgpu_buffer(call, p, state_bytes);
    const std::vector<float> new_first = read_webgpu_buffer(call, m, state_bytes);
    const std::vector<float> new_second = read_webgpu_buffer(call, v, state_bytes);
    // The caller's spans are overwritten only after all four read-backs have returned, so a throw
    // in any of them leaves parameters and moments unchanged.
    std::copy(new_parameters.begin(), new_parameters.end(), parameters.begin());
    std::copy(new_first.begin(), new_first.end(), first_moment.begin());
    std::copy(new_second.begin(), new_second.end(), second_moment.begin());
    // Indexes the forward values read back above, so loss must be below len.
    return forward[loss];
}

}  // namespace ferrolinde::accelerator

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
