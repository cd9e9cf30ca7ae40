/*
 * Holds the CPU reference for the dense operations: centred affine scores in f64, a biased dense
 * layer in f32 and sigmoid pair scores accumulated in f64. Each row or pair is computed
 * independently with an index-ordered sum.
 */
#include <cmath>

#include "accelerator/cpu/cpu_kernels.hpp"

namespace ferrolinde::accelerator {

std::vector<double> cpu_affine_scores(DoubleRows features,
                                      std::span<const double> means,
                                      std::span<const double> weights,
                                      std::span<const double> intercepts) {
    const std::size_t width = means.size();
    std::vector<double> scores(features.size());
    for (std::size_t row = 0; row < features.size(); ++row) {
        const std::vector<double>& x = features[row];
        // Negative zero is the additive identity, so an all-zero row keeps the
        // intercept's own sign.
        double sum = -0.0;
        for (std::size_t col = 0; col < width; ++col) {
            const double centred = x[col] - means[col];
            const double term = centred * weights[col];
            sum = sum + term;
        }
        // Weights are per column but intercepts are per row. Example: x=(3,1), means=(1,1),
        // weights=(2,5), intercept 0.5 gives 2*2 + 0*5 + 0.5 = 4.5.
        scores[row] = sum + intercepts[row];
    }
    return scores;
}

std::vector<std::vector<float>> cpu_dense_layer(FloatRows features,
                                                std::span<const float> weights,
                                                std::span<const float> biases) {
    const std::size_t outputs = biases.size();
    // The first row's width stands for every row, and no features gives an empty result.
    const std::size_t inputs = features.empty() ? 0 : features.front().size();
    std::vector<std::vector<float>> result(features.size());
    for (std::size_t row = 0; row < features.size(); ++row) {
        const std::vector<float>& x = features[row];
        // Every output keeps its own accumulator that starts at its bias and
        // takes the inputs in index order; walking the weights input by input
        // reads them contiguously without changing any output's summation order.
        std::vector<float> out(biases.begin(), biases.end());
        for (std::size_t input = 0; input < inputs; ++input) {
            const float value = x[input];
            // Weights are input-major: the weight from input i to output o sits at i*outputs + o,
            // so with 3 outputs, input 1 to output 2 is index 5.
            const float* weight_row = weights.data() + input * outputs;
            for (std::size_t output = 0; output < outputs; ++output) {
                const float product = value * weight_row[output];
                out[output] = out[output] + product;
            }
        }
        result[row] = std::move(out);
    }
    return result;
}

std::vector<double> cpu_pair_sigmoid_scores(FloatRows embeddings, std::span<const NodePair> pairs) {
    std::vector<double> scores(pairs.size());
    for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
        const std::vector<float>& first = embeddings[pairs[pair].first];
        const std::vector<float>& second = embeddings[pairs[pair].second];
        double dot = -0.0;
        for (std::size_t col = 0; col < first.size(); ++col) {
            // Widening each f32 factor before multiplying keeps the product exact in f64. The
            // first embedding's width sets the loop length.
            const double product = static_cast<double>(first[col]) * static_cast<double>(second[col]);
            dot = dot + product;
        }
        // A dot of 0 scores 0.5. A very negative dot makes exp overflow to infinity and gives 0,
        // while a very positive dot gives 1.
        scores[pair] = 1.0 / (std::exp(-dot) + 1.0);
    }
    return scores;
}

}  // namespace ferrolinde::accelerator
