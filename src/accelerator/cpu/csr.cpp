/*
 * Computes the CPU reference for sparse CSR graph operations in f32. Diffusion sums weighted
 * neighbour channels into each row, over every batch of nodes*channels values. Its backward
 * scatters the upstream gradient to the source nodes and to each edge weight. The row softmax
 * normalises each row's edge logits, and its backward applies the softmax Jacobian per row. Every
 * sum runs in CSR edge order from a fixed start, which fixes the rounding.
 */
#include <cmath>
#include <limits>

#include "accelerator/cpu/cpu_kernels.hpp"

namespace ferrolinde::accelerator {

std::vector<float> cpu_csr_diffusion(std::span<const std::uint32_t> indptr,
                                     std::span<const std::uint32_t> indices,
                                     std::span<const float> weights,
                                     std::size_t channels,
                                     std::span<const float> values) {
    // indptr holds nodes+1 offsets, so it must be non-empty. values is read as consecutive batches
    // of nodes*channels floats.
    const std::size_t nodes = indptr.size() - 1;
    const std::size_t batch_stride = nodes * channels;
    const std::size_t batches = values.size() / batch_stride;
    std::vector<float> out(values.size(), 0.0f);
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const float* source_batch = values.data() + batch * batch_stride;
        float* target_batch = out.data() + batch * batch_stride;
        for (std::size_t row = 0; row < nodes; ++row) {
            float* target = target_batch + row * channels;
            // Row r's output is the sum of weights[e] * values[indices[e]] over its edges.
            // Example: a row with edges to nodes 1 and 2, each of weight 0.5, gets 0.5*v1 + 0.5*v2
            // per channel.
            for (std::size_t edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
                const float weight = weights[edge];
                const float* source = source_batch + static_cast<std::size_t>(indices[edge]) * channels;
                for (std::size_t channel = 0; channel < channels; ++channel) {
                    const float term = weight * source[channel];
                    target[channel] = term + target[channel];
                }
            }
        }
    }
    return out;
}

CsrDiffusionGradients cpu_csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                                 std::span<const std::uint32_t> indices,
                                                 std::span<const float> weights,
                                                 std::size_t channels,
                                                 std::span<const float> values,
                                                 std::span<const float> output_grad) {
    const std::size_t nodes = indptr.size() - 1;
    const std::size_t batch_stride = nodes * channels;
    const std::size_t batches = values.size() / batch_stride;
    // Value gradients are shaped like values. The weight gradients hold one entry per edge and are
    // shared by all batches, so every batch and every channel adds into them.
    CsrDiffusionGradients grads{std::vector<float>(values.size(), 0.0f), std::vector<float>(weights.size(), 0.0f)};
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const std::size_t base = batch * batch_stride;
        for (std::size_t row = 0; row < nodes; ++row) {
            const float* upstream = output_grad.data() + base + row * channels;
            for (std::size_t edge = indptr[row]; edge < indptr[row + 1]; ++edge) {
                const std::size_t source = base + static_cast<std::size_t>(indices[edge]) * channels;
                for (std::size_t channel = 0; channel < channels; ++channel) {
                    const float g = upstream[channel];
                    const float value_term = weights[edge] * g;
                    // Several edges can point at the same source node, so its gradient accumulates
                    // rather than being assigned.
                    grads.values[source + channel] = value_term + grads.values[source + channel];
                    const float weight_term = g * values[source + channel];
                    grads.weights[edge] = weight_term + grads.weights[edge];
                }
            }
        }
    }
    return grads;
}

std::vector<float> cpu_csr_row_softmax(std::span<const std::uint32_t> indptr, std::span<const float> logits) {
    std::vector<float> out(logits.size(), 0.0f);
    for (std::size_t row = 0; row + 1 < indptr.size(); ++row) {
        const std::size_t begin = indptr[row];
        const std::size_t end = indptr[row + 1];
        // A row with no edges owns no output entries, so there is nothing to write.
        if (begin == end) {
            continue;
        }
        // Shifting by the row maximum keeps every exponent at or below zero.
        float maximum = -std::numeric_limits<float>::infinity();
        for (std::size_t edge = begin; edge < end; ++edge) {
            if (logits[edge] > maximum) {
                maximum = logits[edge];
            }
        }
        float sum = -0.0f;
        for (std::size_t edge = begin; edge < end; ++edge) {
            const float shifted = std::exp(logits[edge] - maximum);
            sum = sum + shifted;
        }
        for (std::size_t edge = begin; edge < end; ++edge) {
            // The exponent is recomputed instead of stored; the same input gives the same value.
            // Example: logits 1 and 2 have a maximum of 2, giving exponents 0.3679 and 1, a sum of
            // 1.3679, and outputs 0.2689 and 0.7311.
            out[edge] = std::exp(logits[edge] - maximum) / sum;
        }
    }
    return out;
}

std::vector<float> cpu_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                std::span<const float> weights,
                                                std::span<const float> output_grad) {
    std::vector<float> grad(weights.size(), 0.0f);
    for (std::size_t row = 0; row + 1 < indptr.size(); ++row) {
        const std::size_t begin = indptr[row];
        const std::size_t end = indptr[row + 1];
        float dot = -0.0f;
        for (std::size_t edge = begin; edge < end; ++edge) {
            const float product = weights[edge] * output_grad[edge];
            dot = dot + product;
        }
        for (std::size_t edge = begin; edge < end; ++edge) {
            // Uses grad = w * (g - sum of w*g). Example: weights 0.25 and 0.75 with upstream 1 and
            // 0 give dot 0.25, so the gradients are 0.1875 and -0.1875, which sum to zero as a
            // softmax gradient must.
            grad[edge] = (output_grad[edge] - dot) * weights[edge];
        }
    }
    return grad;
}

}  // namespace ferrolinde::accelerator
