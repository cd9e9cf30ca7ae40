/*
 * Holds the Metal Shading Language texts of the backend's kernels as string constants. Each kernel
 * takes its inputs at the buffer indices in its signature. Arrays are flat and row-major, and
 * their widths arrive as small constant buffers. Most kernels compute one output element, row,
 * node or edge per thread. The scalar-graph kernels read one level of a node schedule starting at
 * a supplied offset, so one dispatch per level lets every node see operands that earlier
 * dispatches finished. The training source adds a backward pass that scatters gradients to
 * operands with atomic adds, a gather into per-parameter sums and an AdamW step.
 */
#pragma once

// Metal Shading Language sources of the Metal kernels, compiled at run time
// by the Metal runtime. Each text defines exactly one kernel function, except
// the scalar-graph training source, which holds its four stages. Work items
// come from `thread_position_in_grid` without a bounds test: the host always
// dispatches exactly one thread per work item.

#include <string_view>

namespace ferrolinde::accelerator::metal_detail {

// One thread per row computes the intercept plus the dot product of centred features with the
// weights. For example, with cols = 3, row 2 reads features[6..8] and subtracts means[0..2] before
// weighting. The output has one float per row.
inline constexpr std::string_view kAffineSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void affine_scores_f32(device const float* features [[buffer(0)]],
                              device const float* means [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* intercepts [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& cols [[buffer(5)]],
                              uint row [[thread_position_in_grid]]) {
    float score = intercepts[row];
    for (uint col = 0; col < cols; ++col) {
        score += (features[row * cols + col] - means[col]) * weights[col];
    }
    output[row] = score;
}
)msl";

// Uses a 2-D grid with x as the row and y as the output unit. The weights are laid out as cols ×
// out_dim, so with out_dim = 4 the weight for column 1 and unit 2 is weights[6]. The output is
// rows × out_dim, row-major.
inline constexpr std::string_view kDenseSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void dense_layer_f32(device const float* features [[buffer(0)]],
                            device const float* weights [[buffer(1)]],
                            device const float* biases [[buffer(2)]],
                            device float* output [[buffer(3)]],
                            constant uint& cols [[buffer(4)]],
                            constant uint& out_dim [[buffer(5)]],
                            uint2 position [[thread_position_in_grid]]) {
    const uint row = position.x;
    const uint unit = position.y;
    float value = biases[unit];
    for (uint col = 0; col < cols; ++col) {
        value += features[row * cols + col] * weights[col * out_dim + unit];
    }
    output[row * out_dim + unit] = value;
}
)msl";

// Each pair holds two row indices into a row-major table of `dim`-wide embeddings. Each thread
// takes the dot product of the two rows and squashes it with the logistic function, so a dot
// product of 0 scores 0.5.
inline constexpr std::string_view kPairScoringSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void pair_sigmoid_scores_f32(device const float* embeddings [[buffer(0)]],
                                    device const uint2* pairs [[buffer(1)]],
                                    device float* output [[buffer(2)]],
                                    constant uint& dim [[buffer(3)]],
                                    uint id [[thread_position_in_grid]]) {
    const uint source = pairs[id].x;
    const uint target = pairs[id].y;
    float sum = 0.0f;
    for (uint col = 0; col < dim; ++col) {
        sum += embeddings[source * dim + col] * embeddings[target * dim + col];
    }
    output[id] = 1.0f / (1.0f + exp(-sum));
}
)msl";

// Adds two arrays element-wise, one thread per element; the output may be a separate buffer from
// both inputs.
inline constexpr std::string_view kVectorAddSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void vector_add_f32(device const float* left [[buffer(0)]],
                           device const float* right [[buffer(1)]],
                           device float* output [[buffer(2)]],
                           uint id [[thread_position_in_grid]]) {
    output[id] = left[id] + right[id];
}
)msl";

// Only thread 0 does any work, so the whole training run is sequential plain SGD on squared error,
// updating `parameters` in place. The layout is W1 (hidden × input, row-major), then b1, then w2
// (one per hidden unit), then a single output bias. For example, input 3 and hidden 2 give b1 = 6,
// w2 = 8, b2 = 10, so 11 floats. In the update loop, unit h's first-layer weights change only
// after its activation is recomputed, so that activation matches the forward pass. old_w2 keeps
// the hidden gradient on the pre-step output weight.
inline constexpr std::string_view kTanhMlpSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void train_tanh_mlp_f32(device const float* inputs [[buffer(0)]],
                               device const float* targets [[buffer(1)]],
                               device float* parameters [[buffer(2)]],
                               constant uint& rows [[buffer(3)]],
                               constant uint& input_size [[buffer(4)]],
                               constant uint& hidden_size [[buffer(5)]],
                               constant uint& epochs [[buffer(6)]],
                               constant float& learning_rate [[buffer(7)]],
                               uint id [[thread_position_in_grid]]) {
    if (id != 0) {
        return;
    }
    const uint b1 = hidden_size * input_size;
    const uint w2 = b1 + hidden_size;
    const uint b2 = w2 + hidden_size;
    for (uint epoch = 0; epoch < epochs; ++epoch) {
        for (uint row = 0; row < rows; ++row) {
            device const float* x = inputs + row * input_size;
            float prediction = parameters[b2];
            for (uint h = 0; h < hidden_size; ++h) {
                float value = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    value += parameters[h * input_size + i] * x[i];
                }
                prediction += tanh(value) * parameters[w2 + h];
            }
            const float error_gradient = 2.0f * (prediction - targets[row]);
            parameters[b2] -= learning_rate * error_gradient;
            for (uint h = 0; h < hidden_size; ++h) {
                float value = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    value += parameters[h * input_size + i] * x[i];
                }
                const float activation = tanh(value);
                const float old_w2 = parameters[w2 + h];
                parameters[w2 + h] -= learning_rate * error_gradient * activation;
                const float gradient = error_gradient * old_w2 * (1.0f - activation * activation);
                parameters[b1 + h] -= learning_rate * gradient;
                for (uint i = 0; i < input_size; ++i) {
                    parameters[h * input_size + i] -= learning_rate * gradient * x[i];
                }
            }
        }
    }
}
)msl";

// One thread normalises one row of width w to zero mean and unit variance. The variance divides by
// w rather than w − 1, and 1e-5 is added before rsqrt. The result is then scaled by g and shifted
// by b, one entry per column. Row r starts at r × w, so row 1 of a width-4 input begins at x[4].
inline constexpr std::string_view kLayerNormSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void layer_norm(device const float* x [[buffer(0)]],
                       device const float* g [[buffer(1)]],
                       device const float* b [[buffer(2)]],
                       device float* y [[buffer(3)]],
                       constant uint& w [[buffer(4)]],
                       uint row [[thread_position_in_grid]]) {
    const uint o = row * w;
    float mean = 0.0f;
    for (uint i = 0; i < w; ++i) {
        mean += x[o + i];
    }
    mean /= float(w);
    float var = 0.0f;
    for (uint i = 0; i < w; ++i) {
        const float d = x[o + i] - mean;
        var += d * d;
    }
    var /= float(w);
    const float inv = rsqrt(var + 1.0e-5f);
    for (uint i = 0; i < w; ++i) {
        y[o + i] = (x[o + i] - mean) * inv * g[i] + b[i];
    }
}
)msl";

// Betas are fixed at 0.9 and 0.999, and bc1 and bc2 divide the two moments. The decay term is
// added to the gradient before the moments are updated, so the moments see it too. The
// scalar-graph AdamW kernel instead applies decay to the parameter directly. The updates to p, m
// and v happen in place.
inline constexpr std::string_view kAdamwSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void adamw(device float* p [[buffer(0)]],
                  device float* m [[buffer(1)]],
                  device float* v [[buffer(2)]],
                  device const float* g [[buffer(3)]],
                  constant float& lr [[buffer(4)]],
                  constant float& decay [[buffer(5)]],
                  constant float& bc1 [[buffer(6)]],
                  constant float& bc2 [[buffer(7)]],
                  uint i [[thread_position_in_grid]]) {
    const float gradient = g[i] + decay * p[i];
    const float mi = 0.9f * m[i] + 0.1f * gradient;
    const float vi = 0.999f * v[i] + 0.001f * gradient * gradient;
    m[i] = mi;
    v[i] = vi;
    p[i] -= lr * (mi / bc1) / (sqrt(vi / bc2) + 1.0e-8f);
}
)msl";

// Thread id evaluates node schedule[schedule_offset + id]. All its operands sit on lower levels,
// so they are final before this dispatch. Only the opcodes 2, 3, 4 and 10 read `right`; unary
// nodes never touch right[node]. Opcodes not in the switch leave values[node] as loaded, which is
// how leaf values pass through. Division and square root clamp their argument below at 1e-12.
inline constexpr std::string_view kScalarGraphSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void evaluate_scalar_graph_f32(device float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      uint id [[thread_position_in_grid]]) {
    const uint node = schedule[schedule_offset + id];
    const uchar op = opcodes[node];
    const float a = values[left[node]];
    const bool binary = op == 2 || op == 3 || op == 4 || op == 10;
    const float b = binary ? values[right[node]] : 0.0f;
    switch (op) {
        case 2: values[node] = a + b; break;
        case 3: values[node] = a * b; break;
        case 4: values[node] = a / max(b, 1.0e-12f); break;
        case 5: values[node] = tanh(a); break;
        case 6: values[node] = exp(a); break;
        case 7: values[node] = sqrt(max(a, 1.0e-12f)); break;
        case 8: values[node] = sin(a); break;
        case 9: values[node] = 1.0f / (1.0f + exp(-a)); break;
        case 10: values[node] = max(a, b); break;
        case 11: values[node] = a; break;
        default: break;
    }
}
)msl";

// The forward kernel repeats the inference source. The gradient pass reads the node's gradient and
// adds each operand's share. Several nodes of one level can share an operand, hence atomic adds. A
// node's gradient must be complete before its level runs, so its readers' levels must be
// dispatched first, highest level down. The derivatives reuse stored forward values: tanh uses 1 −
// y², exp uses y, sqrt uses 1/(2y), and the sigmoid uses y(1 − y). Division repeats the forward
// clamp on the denominator. For max, ties send the gradient to the left operand.
inline constexpr std::string_view kScalarGraphTrainingSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void evaluate_scalar_graph_f32(device float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      uint id [[thread_position_in_grid]]) {
    const uint node = schedule[schedule_offset + id];
    const uchar op = opcodes[node];
    const float a = values[left[node]];
    const bool binary = op == 2 || op == 3 || op == 4 || op == 10;
    const float b = binary ? values[right[node]] : 0.0f;
    switch (op) {
        case 2: values[node] = a + b; break;
        case 3: values[node] = a * b; break;
        case 4: values[node] = a / max(b, 1.0e-12f); break;
        case 5: values[node] = tanh(a); break;
        case 6: values[node] = exp(a); break;
        case 7: values[node] = sqrt(max(a, 1.0e-12f)); break;
        case 8: values[node] = sin(a); break;
        case 9: values[node] = 1.0f / (1.0f + exp(-a)); break;
        case 10: values[node] = max(a, b); break;
        case 11: values[node] = a; break;
        default: break;
    }
}

kernel void backward_scalar_graph_f32(device const float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      device atomic_float* gradients [[buffer(6)]],
                                      uint id [[thread_position_in_grid]]) {
    const uint node = schedule[schedule_offset + id];
    const uint lhs = left[node];
    const uint rhs = right[node];
    const float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
    // A node off the loss path passes nothing on; skipping it keeps an
    // overflow there (0 x inf) out of the gradients, as on the host.
    if (g == 0.0f) {
        return;
    }
    switch (opcodes[node]) {
        case 2:
            atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], g, memory_order_relaxed);
            break;
        case 3:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[rhs], memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], g * values[lhs], memory_order_relaxed);
            break;
        case 4: {
            const float d = max(values[rhs], 1.0e-12f);
            atomic_fetch_add_explicit(&gradients[lhs], g / d, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], -g * values[lhs] / (d * d), memory_order_relaxed);
            break;
        }
        case 5:
            atomic_fetch_add_explicit(&gradients[lhs], g * (1.0f - values[node] * values[node]),
                                      memory_order_relaxed);
            break;
        case 6:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[node], memory_order_relaxed);
            break;
        case 7:
            atomic_fetch_add_explicit(&gradients[lhs], g / (2.0f * max(values[node], 1.0e-12f)),
                                      memory_order_relaxed);
            break;
        case 8:
            atomic_fetch_add_explicit(&gradients[lhs], g * cos(values[lhs]), memory_order_relaxed);
            break;
        case 9:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[node] * (1.0f - values[node]),
                                      memory_order_relaxed);
            break;
        case 10:
            if (values[lhs] >= values[rhs]) {
                atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            } else {
                atomic_fetch_add_explicit(&gradients[rhs], g, memory_order_relaxed);
            }
            break;
        case 11:
            atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            break;
        default:
            break;
    }
}

kernel void gather_parameter_gradients_f32(device const uchar* opcodes [[buffer(0)]],
                                           device const uint* parameter_ids [[buffer(1)]],
                                           device atomic_float* gradients [[buffer(2)]],
                                           device atomic_float* parameter_gradients [[buffer(3)]],
                                           uint node [[thread_position_in_grid]]) {
    if (opcodes[node] == 1) {
        const float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
        atomic_fetch_add_explicit(&parameter_gradients[parameter_ids[node]], g, memory_order_relaxed);
    }
}

kernel void adamw_scalar_graph_f32(device float* parameters [[buffer(0)]],
                                   device float* first [[buffer(1)]],
                                   device float* second [[buffer(2)]],
                                   device atomic_float* gradients [[buffer(3)]],
                                   constant float& learning_rate [[buffer(4)]],
                                   constant float& weight_decay [[buffer(5)]],
                                   constant float& first_correction [[buffer(6)]],
                                   constant float& second_correction [[buffer(7)]],
                                   uint parameter [[thread_position_in_grid]]) {
    // Decoupled weight decay, as the operation defines it: the moments see
    // the graph gradient alone and the decay acts on the parameter directly.
    const float g = atomic_load_explicit(&gradients[parameter], memory_order_relaxed);
    const float p = parameters[parameter];
    const float m = g * 0.1f + first[parameter] * 0.9f;
    const float v = (g * g) * 0.001f + second[parameter] * 0.999f;
    first[parameter] = m;
    second[parameter] = v;
    parameters[parameter] =
        p - (weight_decay * p + (m / first_correction) / (sqrt(v / second_correction) + 1.0e-8f)) * learning_rate;
}
)msl";

// The flat id splits into (batch, row, channel). With nodes = 3 and channels = 2, id 9 gives
// channel 1, row 4 % 3 = 1 and batch 1. Each output is the weighted sum, over the row's edges, of
// the source node's value in the same batch and channel. A row with no edges writes 0.
inline constexpr std::string_view kCsrDiffusionSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void csr_diffusion_f32(device const uint* indptr [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* values [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              uint id [[thread_position_in_grid]]) {
    const uint channel = id % channels;
    const uint row = (id / channels) % nodes;
    const uint batch = id / (nodes * channels);
    float sum = 0.0f;
    for (uint edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
        sum += weights[edge] * values[(batch * nodes + indices[edge]) * channels + channel];
    }
    output[id] = sum;
}
)msl";

// One thread per edge accumulates, over every batch and channel, the gradient at the edge's row
// times the value at its source node. This is the derivative of the diffusion output with respect
// to that edge's weight. edge_rows supplies the row of each edge, which the CSR arrays only give
// implicitly.
inline constexpr std::string_view kCsrEdgeGradSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void csr_edge_grad_f32(device const uint* edge_rows [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* values [[buffer(2)]],
                              device const float* grad [[buffer(3)]],
                              device float* edge_grad [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              constant uint& batches [[buffer(7)]],
                              uint edge [[thread_position_in_grid]]) {
    const uint row = edge_rows[edge];
    const uint source = indices[edge];
    float sum = 0.0f;
    for (uint batch = 0; batch < batches; ++batch) {
        for (uint channel = 0; channel < channels; ++channel) {
            sum += grad[(batch * nodes + row) * channels + channel] *
                   values[(batch * nodes + source) * channels + channel];
        }
    }
    edge_grad[edge] = sum;
}
)msl";

// Each thread applies softmax over the edge values of one CSR row. It subtracts the row maximum
// first so exp never overflows on large inputs. For x = [1, 2], m = 2 and the outputs are about
// 0.269 and 0.731. An empty row returns before reading x[begin] and writes nothing to y.
inline constexpr std::string_view kCsrSoftmaxSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax(device const uint* p [[buffer(0)]],
                        device const float* x [[buffer(1)]],
                        device float* y [[buffer(2)]],
                        uint row [[thread_position_in_grid]]) {
    const uint begin = p[row];
    const uint end = p[row + 1];
    if (begin == end) {
        return;
    }
    float m = x[begin];
    for (uint e = begin + 1; e < end; ++e) {
        m = max(m, x[e]);
    }
    float s = 0.0f;
    for (uint e = begin; e < end; ++e) {
        s += exp(x[e] - m);
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = exp(x[e] - m) / s;
    }
}
)msl";

// Here w holds the row's softmax outputs and g the incoming gradients. Each output is w·(g − Σ
// w·g) over the same row, the softmax Jacobian applied to g. For w = [0.5, 0.5] and g = [1, 0],
// dot = 0.5 and y = [0.25, −0.25]. An empty row runs neither loop.
inline constexpr std::string_view kCsrSoftmaxBackwardSource = R"msl(
#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax_backward(device const uint* p [[buffer(0)]],
                                 device const float* w [[buffer(1)]],
                                 device const float* g [[buffer(2)]],
                                 device float* y [[buffer(3)]],
                                 uint row [[thread_position_in_grid]]) {
    const uint begin = p[row];
    const uint end = p[row + 1];
    float dot = 0.0f;
    for (uint e = begin; e < end; ++e) {
        dot += w[e] * g[e];
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = w[e] * (g[e] - dot);
    }
}
)msl";

}  // namespace ferrolinde::accelerator::metal_detail
