#include <cmath>

#include "accelerator/cpu/cpu_kernels.hpp"
#include "base/interrupt.hpp"

namespace ferrolinde::accelerator {

namespace {

// Pre-activation of hidden unit `unit`: W1[unit][0] * x[0] + b1[unit], then
// the remaining inputs in order.
float hidden_preactivation(const float* unit_weights, float bias, const std::vector<float>& x) {
    float z = unit_weights[0] * x[0] + bias;
    for (std::size_t input = 1; input < x.size(); ++input) {
        z = z + unit_weights[input] * x[input];
    }
    return z;
}

}  // namespace

void cpu_train_tanh_mlp(FloatRows inputs,
                        std::span<const float> targets,
                        std::size_t hidden_size,
                        std::size_t epochs,
                        float learning_rate,
                        std::span<float> parameters) {
    const std::size_t width = inputs.front().size();
    float* w1 = parameters.data();
    float* b1 = w1 + hidden_size * width;
    float* w2 = b1 + hidden_size;
    float* b2 = w2 + hidden_size;

    // Plain per-sample SGD in row order: each update feeds the next sample,
    // so the loop is sequential by nature. The tanh of each unit is evaluated
    // again in the update rather than kept, which needs no scratch memory.
    for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
        base::check_interrupt();
        for (std::size_t row = 0; row < inputs.size(); ++row) {
            const std::vector<float>& x = inputs[row];
            float y = *b2;
            for (std::size_t unit = 0; unit < hidden_size; ++unit) {
                const float a = std::tanh(hidden_preactivation(w1 + unit * width, b1[unit], x));
                y = y + a * w2[unit];
            }
            const float error = y - targets[row];
            const float g = error + error;
            const float s = learning_rate * g;
            *b2 = *b2 - s;
            for (std::size_t unit = 0; unit < hidden_size; ++unit) {
                float* unit_weights = w1 + unit * width;
                const float a = std::tanh(hidden_preactivation(unit_weights, b1[unit], x));
                const float old_output_weight = w2[unit];
                w2[unit] = w2[unit] - s * a;
                const float delta = ((1.0f - a * a) * (g * old_output_weight)) * learning_rate;
                b1[unit] = b1[unit] - delta;
                for (std::size_t input = 0; input < width; ++input) {
                    unit_weights[input] = unit_weights[input] - x[input] * delta;
                }
            }
        }
    }
}

}  // namespace ferrolinde::accelerator
