// WebGPU layer normalisation, AdamW step and tanh-MLP training, on the
// shared launcher. The two in-place operations write the caller's vectors
// only after every read-back has succeeded, so a failed call leaves the
// caller's state as it was.

// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "accelerator/webgpu/webgpu_backend.hpp"
#include "accelerator/webgpu/webgpu_runtime.hpp"

namespace ferrolinde::accelerator {

namespace {

using namespace webgpu_detail;

// One invocation per element. Each one recomputes its own row's mean and population variance,
// dividing by width, in two passes over the row. It then scales by gamma and shifts by beta, both
// indexed by column, with 1e-5 added to the variance. For example, row [1, 3] with gamma 1 and
// beta 0 gives mean 2 and variance 1, so the outputs are about -1 and 1.
constexpr std::string_view kLayerNormSource = R"wgsl(
struct Params {
    rows: u32,
    width: u32,
    len: u32,
}

@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read> gamma: array<f32>;
@group(0) @binding(2) var<storage, read> beta: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) {
        return;
    }
    let row = i / params.width;
    let col = i % params.width;
    let start = row * params.width;
    var sum = 0.0;
    for (var j = 0u; j < params.width; j = j + 1u) {
        sum = sum + x[start + j];
    }
    let mean = sum / f32(params.width);
    var squares = 0.0;
    for (var j = 0u; j < params.width; j = j + 1u) {
        let deviation = x[start + j] - mean;
        squares = squares + deviation * deviation;
    }
    let variance = squares / f32(params.width);
    output[i] = (x[i] - mean) / sqrt(variance + 1e-5) * gamma[col] + beta[col];
}
)wgsl";

// One invocation per element, with no loops. Weight decay is added to the gradient before the
// moments are updated, so the moments see it. Bias corrections use pow on the f32 step. For
// example, at step 1 with zero moments, c1 = 0.1 and c2 = 0.001, so m/c1 equals the gradient and
// sqrt(v/c2) equals its magnitude. Each parameter then moves by about learning_rate against the
// gradient's sign.
constexpr std::string_view kAdamwSource = R"wgsl(
struct Params {
    len: u32,
    step: u32,
    learning_rate: f32,
    weight_decay: f32,
}

@group(0) @binding(0) var<storage, read_write> p: array<f32>;
@group(0) @binding(1) var<storage, read_write> m: array<f32>;
@group(0) @binding(2) var<storage, read_write> v: array<f32>;
@group(0) @binding(3) var<storage, read> g: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) {
        return;
    }
    let gradient = g[i] + params.weight_decay * p[i];
    m[i] = 0.9 * m[i] + 0.1 * gradient;
    v[i] = 0.999 * v[i] + 0.001 * gradient * gradient;
    let c1 = 1.0 - pow(0.9, f32(params.step));
    let c2 = 1.0 - pow(0.999, f32(params.step));
    p[i] = p[i] - params.learning_rate * (m[i] / c1) / (sqrt(v[i] / c2) + 1e-8);
}
)wgsl";

// One invocation runs plain per-row gradient descent on squared error for every epoch. p is laid
// out as hidden*input_size first-layer weights, one row per unit, then hidden biases (b1), hidden
// output weights (w2) and one output bias (b2). For example, input 2 and hidden 3 gives weights 0
// to 5, b1 6 to 8, w2 9 to 11 and b2 12. In the update pass each unit's pre-activation depends
// only on its own weights and bias, so recomputing it after earlier units changed gives the
// forward value. The old output weight is kept for that unit's hidden gradient.
constexpr std::string_view kTanhMlpSource = R"wgsl(
struct Params {
    rows: u32,
    input_size: u32,
    hidden_size: u32,
    epochs: u32,
    learning_rate: f32,
}

@group(0) @binding(0) var<storage, read> inputs: array<f32>;
@group(0) @binding(1) var<storage, read> targets: array<f32>;
@group(0) @binding(2) var<storage, read_write> p: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

fn hidden_value(unit: u32, row: u32, b1: u32) -> f32 {
    var a = p[b1 + unit];
    for (var i = 0u; i < params.input_size; i = i + 1u) {
        a = a + p[unit * params.input_size + i] * inputs[row * params.input_size + i];
    }
    return a;
}

@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x != 0u) {
        return;
    }
    let hidden = params.hidden_size;
    let b1 = hidden * params.input_size;
    let w2 = b1 + hidden;
    let b2 = w2 + hidden;
    let rate = params.learning_rate;
    for (var epoch = 0u; epoch < params.epochs; epoch = epoch + 1u) {
        for (var row = 0u; row < params.rows; row = row + 1u) {
            var prediction = p[b2];
            for (var unit = 0u; unit < hidden; unit = unit + 1u) {
                prediction = prediction + tanh(hidden_value(unit, row, b1)) * p[w2 + unit];
            }
            let eg = 2.0 * (prediction - targets[row]);
            p[b2] = p[b2] - rate * eg;
            for (var unit = 0u; unit < hidden; unit = unit + 1u) {
                let t = tanh(hidden_value(unit, row, b1));
                let old = p[w2 + unit];
                p[w2 + unit] = old - rate * eg * t;
                let gradient = eg * old * (1.0 - t * t);
                p[b1 + unit] = p[b1 + unit] - rate * gradient;
                for (var i = 0u; i < params.input_size; i = i + 1u) {
                    let w = unit * params.input_size + i;
                    p[w] = p[w] - rate * gradient * inputs[row * params.input_size + i];
                }
            }
        }
    }
}
)wgsl";

}  // namespace

// Returns one normalised value per input value, each row taken as width consecutive values.
std::vector<float> webgpu_layer_norm(std::span<const float> values,
                                     std::size_t rows,
                                     std::size_t width,
                                     std::span<const float> gamma,
                                     std::span<const float> beta) {
    const std::size_t len = values.size();
    DeviceCall call;
    // Each invocation runs two loops of width iterations, each plus its final test.
    require_loop_budget(call, "webgpu-layer-norm", 2 * (std::uint64_t{width} + 1));
    // The output buffer needs copy-source usage for read-back, which the seeded kind provides, so
    // it is seeded with zeros.
    const std::vector<float> zeros(len, 0.0F);
    Buffer x = input_buffer<float>(call, "ln-x", values);
    Buffer gamma_buffer = input_buffer<float>(call, "ln-g", gamma);
    Buffer beta_buffer = input_buffer<float>(call, "ln-b", beta);
    Buffer output = seeded_output_buffer<float>(call, "ln-out", zeros);
    // Field order matches the shader's Params: rows, width, len.
    Buffer params =
        parameter_buffer(call, "ln-params", ParamRecord().u32(rows).u32(width).u32(len));
    const KernelBinding bindings[] = {{&x, true},
                                      {&gamma_buffer, true},
                                      {&beta_buffer, true},
                                      {&output, false},
                                      {&params, true}};
    // One thread per element, rounded up to whole groups of 64. For example, len 130 gives 3
    // workgroups, or 192 invocations, and the last 62 return at the length guard.
    run_webgpu_kernel(call, "webgpu-layer-norm", kLayerNormSource, bindings,
                      workgroups_for(len, 64));
    return read_webgpu_buffer(call, output, std::uint64_t{4} * len);
}

// Updates parameters and both moments in place. No loop budget is checked, since the kernel has no
// loops.
void webgpu_adamw_step(std::span<float> parameters,
                       std::span<float> first_moment,
                       std::span<float> second_moment,
                       std::span<const float> gradients,
                       float learning_rate,
                       float weight_decay,
                       std::uint64_t step) {
    const std::size_t len = parameters.size();
    DeviceCall call;
    // Parameters and moments are read and rewritten by the kernel, so they are seeded from the
    // caller's spans and read back.
    Buffer p = seeded_output_buffer<float>(call, "adamw-p", parameters);
    Buffer m = seeded_output_buffer<float>(call, "adamw-m", first_moment);
    Buffer v = seeded_output_buffer<float>(call, "adamw-v", second_moment);
    Buffer g = input_buffer<float>(call, "adamw-g", gradients);
    // Field order matches the shader's Params: len, step, learning_rate, weight_decay. step
    // travels as its low 32 bits.
    Buffer params = parameter_buffer(
        call, "adamw-params",
        ParamRecord().u32(len).u32(step).f32(learning_rate).f32(weight_decay));
    const KernelBinding bindings[] = {
        {&p, false}, {&m, false}, {&v, false}, {&g, true}, {&params, true}};
    run_webgpu_kernel(call, "webgpu-adamw", kAdamwSource, bindings, workgroups_for(len, 64));
    const std::uint64_t bytes = std::uint64_t{4} * len;
    const std::vector<float> new_parameters = read_webgpu_buffer(call, p, bytes);
    const std::vector<float> new_first = read_webgpu_buffer(call, m, bytes);
    const std::vector<float> new_second = read_webgpu_buffer(call, v, bytes);
    // The copies run only after all three read-backs have returned, so a failed call leaves the
    // caller's vectors as they were.
    std::copy(new_parameters.begin(), new_parameters.end(), parameters.begin());
    std::copy(new_first.begin(), new_first.end(), first_moment.begin());
    std::copy(new_second.begin(), new_second.end(), second_moment.begin());
}

// Trains in place on the device. inputs must be non-empty, since input_size is taken from its
// first row. The shader indexes parameters by the layout hidden_size*(input_size+2)+1.
void webgpu_train_tanh_mlp(std::span<const std::vector<float>> inputs,
                           std::span<const float> targets,
                           std::size_t hidden_size,
                           std::size_t epochs,
                           float learning_rate,
                           std::span<float> parameters) {
    const std::size_t rows = inputs.size();
    const std::size_t input_size = inputs.front().size();
    // Rows are concatenated in order, so row r starts at r*input_size, as the shader indexes it.
    std::vector<float> flat;
    flat.reserve(rows * input_size);
    for (const auto& row : inputs) {
        flat.insert(flat.end(), row.begin(), row.end());
    }
    DeviceCall call;
    // The record carries the epoch count in 32 bits; a larger count would
    // silently train for its low bits only.
    if (epochs > std::numeric_limits<std::uint32_t>::max()) {
        fail(fmt::format("WebGPU tanh-MLP training runs at most {} epochs in one call",
                         std::numeric_limits<std::uint32_t>::max()));
    }
    // One invocation runs the whole training: per row, the forward pass over
    // the hidden units with their input sums, and the update pass with the
    // sums again and the weight updates.
    const std::uint64_t hidden = hidden_size;
    // The two unit loops count hidden + 1 each. Each unit makes two hidden_value calls, each with
    // input_size + 1 iterations plus 1 for the call, and one weight loop with input_size + 1
    // iterations. For example, input 2 and hidden 3 gives 8 + 27 + 6 = 41.
    const std::uint64_t per_row = 2 * (hidden + 1) + 3 * hidden * (input_size + 1) + 2 * hidden;
    // Summed in floating point so that absurd epoch counts cannot wrap.
    const double iterations = (static_cast<double>(epochs) + 1) +
                              static_cast<double>(epochs) * (static_cast<double>(rows) + 1 +
                                                             static_cast<double>(rows) * static_cast<double>(per_row));
    // 1.8e19 lies just below 2^64. Clamping first keeps the double-to-integer conversion in range,
    // where an out-of-range conversion would be undefined.
    require_loop_budget(call, "webgpu-tanh-mlp",
                        iterations >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(iterations));
    Buffer inputs_buffer = input_buffer<float>(call, "tanh-mlp-inputs", flat);
    Buffer targets_buffer = input_buffer<float>(call, "tanh-mlp-targets", targets);
    Buffer p = seeded_output_buffer<float>(call, "tanh-mlp-parameters", parameters);
    // Field order matches the shader's Params. rows, input_size and hidden_size travel as their
    // low 32 bits.
    Buffer params = parameter_buffer(call, "tanh-mlp-config",
                                     ParamRecord()
                                         .u32(rows)
                                         .u32(input_size)
                                         .u32(hidden_size)
                                         .u32(epochs)
                                         .f32(learning_rate));
    const KernelBinding bindings[] = {
        {&inputs_buffer, true}, {&targets_buffer, true}, {&p, false}, {&params, true}};
    // The whole training runs in one workgroup of size one.
    run_webgpu_kernel(call, "webgpu-tanh-mlp", kTanhMlpSource, bindings, 1);
    const std::vector<float> trained =
        read_webgpu_buffer(call, p, std::uint64_t{4} * parameters.size());
    // parameters is written only after the read-back has returned.
    std::copy(trained.begin(), trained.end(), parameters.begin());
}

}  // namespace ferrolinde::accelerator

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
