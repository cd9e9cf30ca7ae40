#pragma once

// CPU paths of the accelerator operations, the reference that the GPU paths
// are compared with. Each receives arguments already checked by its
// operation entry and runs on the calling thread.
//
// Numerics: sums run strictly in index order from the stated start value,
// one operation at a time; the project builds with -ffp-contract=off so no
// multiply-add is fused. Widths follow each operation: f64 for affine and
// pair scores, f32 elsewhere.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"

namespace ferrolinde::accelerator {

std::vector<double> cpu_affine_scores(DoubleRows features,
                                      std::span<const double> means,
                                      std::span<const double> weights,
                                      std::span<const double> intercepts);

std::vector<std::vector<float>> cpu_dense_layer(FloatRows features,
                                                std::span<const float> weights,
                                                std::span<const float> biases);

std::vector<double> cpu_pair_sigmoid_scores(FloatRows embeddings, std::span<const NodePair> pairs);

// len >= 1. Adds 1.5 i + 0.5 i for every index and sums the outputs in f64.
DispatchReport cpu_vector_add_report(const BackendSelection& selection, std::uint64_t len);

std::vector<float> cpu_csr_diffusion(std::span<const std::uint32_t> indptr,
                                     std::span<const std::uint32_t> indices,
                                     std::span<const float> weights,
                                     std::size_t channels,
                                     std::span<const float> values);

CsrDiffusionGradients cpu_csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                                 std::span<const std::uint32_t> indices,
                                                 std::span<const float> weights,
                                                 std::size_t channels,
                                                 std::span<const float> values,
                                                 std::span<const float> output_grad);

std::vector<float> cpu_csr_row_softmax(std::span<const std::uint32_t> indptr, std::span<const float> logits);

std::vector<float> cpu_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                std::span<const float> weights,
                                                std::span<const float> output_grad);

void cpu_adamw_step(std::span<float> parameters,
                    std::span<float> first_moment,
                    std::span<float> second_moment,
                    std::span<const float> gradients,
                    std::uint64_t step,
                    float learning_rate,
                    float weight_decay);

std::vector<float> cpu_layer_norm(std::span<const float> values,
                                  std::size_t rows,
                                  std::size_t width,
                                  std::span<const float> gamma,
                                  std::span<const float> beta);

std::vector<float> cpu_scalar_graph(std::span<const float> initial_values,
                                    std::span<const std::uint8_t> opcodes,
                                    std::span<const std::uint32_t> left,
                                    std::span<const std::uint32_t> right);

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
                                  float weight_decay);

void cpu_train_tanh_mlp(FloatRows inputs,
                        std::span<const float> targets,
                        std::size_t hidden_size,
                        std::size_t epochs,
                        float learning_rate,
                        std::span<float> parameters);

// base^exponent in f32 by repeated squaring from the lowest bit up, the
// power behind the AdamW bias corrections 1 - 0.9^step and 1 - 0.999^step.
float power_by_squaring(float base, std::uint64_t exponent);

}  // namespace ferrolinde::accelerator
