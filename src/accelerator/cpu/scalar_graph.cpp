#include <cmath>

#include "accelerator/cpu/cpu_kernels.hpp"
#include "base/error.hpp"

namespace ferrolinde::accelerator {

namespace {

// Clamp of divisors and square-root arguments (a maximum, not an absolute value).
constexpr float tiny = 1e-12f;

float node_value(std::uint8_t opcode, float a, float b) {
    switch (opcode) {
        case scalar_opcode::add: return a + b;
        case scalar_opcode::multiply: return a * b;
        case scalar_opcode::divide: return a / std::fmax(b, tiny);
        case scalar_opcode::tanh: return std::tanh(a);
        case scalar_opcode::exp: return std::exp(a);
        case scalar_opcode::sqrt: return std::sqrt(std::fmax(a, tiny));
        case scalar_opcode::sine: return std::sin(a);
        case scalar_opcode::sigmoid: return 1.0f / (std::exp(-a) + 1.0f);
        // A NaN second operand loses to the first.
        case scalar_opcode::maximum: return a > b ? a : (std::isnan(b) ? a : b);
        case scalar_opcode::copy: return a;
        default: break;
    }
    FL_ENSURE(false, "scalar graph node is not an operation");
    return 0.0f;
}

bool is_binary(std::uint8_t opcode) {
    return opcode == scalar_opcode::add || opcode == scalar_opcode::multiply || opcode == scalar_opcode::divide ||
           opcode == scalar_opcode::maximum;
}

// One forward pass in place: operands always precede their node, so a
// single sweep in node order sees every operand already evaluated.
void evaluate(std::span<float> values,
              std::span<const std::uint8_t> opcodes,
              std::span<const std::uint32_t> left,
              std::span<const std::uint32_t> right) {
    for (std::size_t node = 0; node < values.size(); ++node) {
        const std::uint8_t opcode = opcodes[node];
        if (opcode < scalar_opcode::add) {
            continue;
        }
        const float a = values[left[node]];
        const float b = is_binary(opcode) ? values[right[node]] : 0.0f;
        values[node] = node_value(opcode, a, b);
    }
}

// `accumulator` = term + accumulator, in f32.
void accumulate(float& accumulator, float term) { accumulator = term + accumulator; }

}  // namespace

std::vector<float> cpu_scalar_graph(std::span<const float> initial_values,
                                    std::span<const std::uint8_t> opcodes,
                                    std::span<const std::uint32_t> left,
                                    std::span<const std::uint32_t> right) {
    std::vector<float> values(initial_values.begin(), initial_values.end());
    evaluate(values, opcodes, left, right);
    return values;
}

float cpu_scalar_graph_train_step(std::span<const float> initial_values,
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
    const std::size_t node_count = initial_values.size();
    std::vector<float> values(initial_values.begin(), initial_values.end());
    for (std::size_t node = 0; node < node_count; ++node) {
        if (opcodes[node] == scalar_opcode::parameter) {
            values[node] = parameters[parameter_ids[node]];
        }
    }
    evaluate(values, opcodes, left, right);
    const float loss_value = values[loss];

    // Reverse sweep from the loss node. A node whose adjoint is zero (every
    // node after the loss, and any node the loss does not depend on)
    // contributes nothing and is skipped: in finite arithmetic its terms are
    // signed zeros that leave every accumulator as it is, and skipping it
    // keeps an overflow in such a branch (0 x inf = NaN) out of the gradients.
    std::vector<float> adjoint(node_count, 0.0f);
    std::vector<float> gradient(parameters.size(), 0.0f);
    adjoint[loss] = 1.0f;
    for (std::size_t node = loss + 1; node-- > 0;) {
        const float m = adjoint[node];
        if (m == 0.0f) {
            continue;
        }
        const std::uint32_t l = left[node];
        const float y = values[node];
        switch (opcodes[node]) {
            case scalar_opcode::constant: break;
            case scalar_opcode::parameter: accumulate(gradient[parameter_ids[node]], m); break;
            case scalar_opcode::add:
                accumulate(adjoint[l], m);
                accumulate(adjoint[right[node]], m);
                break;
            case scalar_opcode::multiply:
                accumulate(adjoint[l], values[right[node]] * m);
                accumulate(adjoint[right[node]], m * values[l]);
                break;
            case scalar_opcode::divide: {
                const float divisor = std::fmax(values[right[node]], tiny);
                accumulate(adjoint[l], m / divisor);
                adjoint[right[node]] = adjoint[right[node]] - (m * values[l]) / (divisor * divisor);
                break;
            }
            case scalar_opcode::tanh: accumulate(adjoint[l], m * (1.0f - y * y)); break;
            case scalar_opcode::exp: accumulate(adjoint[l], m * y); break;
            case scalar_opcode::sqrt: accumulate(adjoint[l], m / (std::fmax(y, tiny) * 2.0f)); break;
            case scalar_opcode::sine: accumulate(adjoint[l], m * std::cos(values[l])); break;
            case scalar_opcode::sigmoid: accumulate(adjoint[l], (m * y) * (1.0f - y)); break;
            case scalar_opcode::maximum:
                if (values[right[node]] <= values[l]) {
                    accumulate(adjoint[l], m);
                } else {
                    accumulate(adjoint[right[node]], m);
                }
                break;
            case scalar_opcode::copy: accumulate(adjoint[l], m); break;
            default: FL_ENSURE(false, "scalar graph opcode out of range after validation");
        }
    }

    const float first_correction = 1.0f - power_by_squaring(0.9f, step);
    const float second_correction = 1.0f - power_by_squaring(0.999f, step);
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        const float g = gradient[index];
        const float m = g * 0.1f + first_moment[index] * 0.9f;
        first_moment[index] = m;
        // The square is formed before the 0.001 scale (unlike the adamw operation).
        const float v = (g * g) * 0.001f + second_moment[index] * 0.999f;
        second_moment[index] = v;
        const float p = parameters[index];
        // Decoupled weight decay: it shrinks the parameter directly and never
        // enters the moments.
        const float update = weight_decay * p + (m / first_correction) / (std::sqrt(v / second_correction) + 1e-8f);
        parameters[index] = p - update * learning_rate;
    }
    return loss_value;
}

}  // namespace ferrolinde::accelerator
