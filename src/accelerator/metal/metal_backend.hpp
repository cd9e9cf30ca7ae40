#pragma once

// Metal paths of the accelerator operations.
//
// The Metal runtime keeps the structure of the macOS build (Metal Shading
// Language sources compiled at run time, per-thread kernel contexts created
// lazily per kernel family, reusable scalar-graph buffers), but this build
// has no Objective-C runtime and its device lookup never finds a device:
// every path below throws `AcceleratorError` (kind InvalidArgument) with
// "no Metal device is available", except work that is empty (pair scoring
// with no pairs, CSR tensors without values or edges), which returns its
// empty or all-zero result without touching Metal.
//
// Arguments are already checked by the operation entries, as for WebGPU.
// Functions that update caller state in place write it only after the
// device work finished and its results passed their checks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::accelerator {

std::vector<std::vector<float>> metal_dense_layer(std::span<const std::vector<float>> features,
                                                  std::span<const float> weights,
                                                  std::span<const float> biases);

std::vector<double> metal_affine_scores(std::span<const std::vector<double>> features,
                                        std::span<const double> means,
                                        std::span<const double> weights,
                                        std::span<const double> intercepts);

std::vector<double> metal_pair_sigmoid_scores(
    std::span<const std::vector<float>> embeddings,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

// len >= 1.
DispatchReport metal_vector_add_report(const BackendSelection& selection, std::uint64_t len);

std::vector<float> metal_csr_diffusion(std::span<const std::uint32_t> indptr,
                                       std::span<const std::uint32_t> indices,
                                       std::span<const float> weights,
                                       std::size_t channels,
                                       std::span<const float> values);

std::pair<std::vector<float>, std::vector<float>> metal_csr_diffusion_backward(
    std::span<const std::uint32_t> indptr,
    std::span<const std::uint32_t> indices,
    std::span<const float> weights,
    std::size_t channels,
    std::span<const float> values,
    std::span<const float> output_grad);

std::vector<float> metal_csr_row_softmax(std::span<const std::uint32_t> indptr,
                                         std::span<const float> logits);

std::vector<float> metal_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                  std::span<const float> weights,
                                                  std::span<const float> output_grad);

std::vector<float> metal_layer_norm(std::span<const float> values,
                                    std::size_t rows,
                                    std::size_t width,
                                    std::span<const float> gamma,
                                    std::span<const float> beta);

void metal_adamw_step(std::span<float> parameters,
                      std::span<float> first_moment,
                      std::span<float> second_moment,
                      std::span<const float> gradients,
                      float learning_rate,
                      float weight_decay,
                      std::uint64_t step);

void metal_train_tanh_mlp(std::span<const std::vector<float>> inputs,
                          std::span<const float> targets,
                          std::size_t hidden_size,
                          std::size_t epochs,
                          float learning_rate,
                          std::span<float> parameters);

std::vector<float> metal_scalar_graph(std::span<const float> initial_values,
                                      std::span<const std::uint8_t> opcodes,
                                      std::span<const std::uint32_t> left,
                                      std::span<const std::uint32_t> right);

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
                                    float weight_decay);

}  // namespace ferrolinde::accelerator
