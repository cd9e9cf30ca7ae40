#pragma once

// WebGPU paths of the accelerator operations.
//
// Every function here receives arguments that its operation entry has
// already checked (rectangular, finite, in range, non-empty where the entry
// requires it) and repeats none of those checks. Failures (no shared device,
// a rejected pipeline or dispatch, a failed read-back) are thrown as
// `AcceleratorError` (kind InvalidArgument) whose message is the WebGPU
// runtime's own text, e.g. "failed to initialize the shared WebGPU device".
//
// All device work is single precision with 32-bit unsigned indices; results
// have the shape and type of the CPU kernels and agree with them up to f32
// rounding. Functions that update caller state in place (AdamW, tanh-MLP,
// scalar-graph training) write it only after every read-back succeeded, so a
// failed call leaves the caller's vectors unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::accelerator {

// True when the process-wide WebGPU device and queue exist. The first call
// creates them (once per process, never retried); concurrent first callers
// wait for it. A CPU-type (software) adapter is accepted only when the
// environment variable FERROLINDE_WEBGPU_ALLOW_SOFTWARE is "1" at that time.
// The implementation library (wgpu-native) is loaded at run time from
// FERROLINDE_WGPU_LIBRARY, else from the `wgpu` Python package installed
// next to this module or in $VIRTUAL_ENV, else from the build environment's
// package, else as `libwgpu_native.so` on the default search path. A missing
// library, adapter or device makes the backend unavailable, never a crash.
bool webgpu_available();

// features: n rows of width d; weights: d * m (input k to output o at
// k * m + o); biases: m. Returns n rows of m values.
std::vector<std::vector<float>> webgpu_dense_layer(std::span<const std::vector<float>> features,
                                                   std::span<const float> weights,
                                                   std::span<const float> biases);

// Inputs are rounded to f32 on the host; scores are widened back to f64.
std::vector<double> webgpu_affine_scores(std::span<const std::vector<double>> features,
                                         std::span<const double> means,
                                         std::span<const double> weights,
                                         std::span<const double> intercepts);

// An empty pair list returns an empty result without touching the device.
std::vector<double> webgpu_pair_sigmoid_scores(
    std::span<const std::vector<float>> embeddings,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

// len >= 1 (the probe raises 0 to 1 before calling). Fills every field of
// the report with `accelerated` true.
DispatchReport webgpu_vector_add_report(const BackendSelection& selection, std::uint64_t len);

// values: batches x nodes x channels, nodes = indptr.size() - 1.
// An empty `values` gives an empty result without device work.
std::vector<float> webgpu_csr_diffusion(std::span<const std::uint32_t> indptr,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> weights,
                                        std::size_t channels,
                                        std::span<const float> values);

// Returns (gradient for values, gradient for weights).
std::pair<std::vector<float>, std::vector<float>> webgpu_csr_diffusion_backward(
    std::span<const std::uint32_t> indptr,
    std::span<const std::uint32_t> indices,
    std::span<const float> weights,
    std::size_t channels,
    std::span<const float> values,
    std::span<const float> output_grad);

// One value per edge. Zero edges give an empty result without device work.
std::vector<float> webgpu_csr_row_softmax(std::span<const std::uint32_t> indptr,
                                          std::span<const float> logits);

// weights: the forward softmax outputs; output_grad: one per edge.
std::vector<float> webgpu_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                   std::span<const float> weights,
                                                   std::span<const float> output_grad);

// values: rows * width, row-major. Returns the normalised matrix.
std::vector<float> webgpu_layer_norm(std::span<const float> values,
                                     std::size_t rows,
                                     std::size_t width,
                                     std::span<const float> gamma,
                                     std::span<const float> beta);

// Updates the three state vectors in place (all of the gradients' length).
// step is within [1, 2147483647].
void webgpu_adamw_step(std::span<float> parameters,
                       std::span<float> first_moment,
                       std::span<float> second_moment,
                       std::span<const float> gradients,
                       float learning_rate,
                       float weight_decay,
                       std::uint64_t step);

// parameters: hidden * d + 2 * hidden + 1 values, updated in place.
void webgpu_train_tanh_mlp(std::span<const std::vector<float>> inputs,
                           std::span<const float> targets,
                           std::size_t hidden_size,
                           std::size_t epochs,
                           float learning_rate,
                           std::span<float> parameters);

// Returns the N node values.
std::vector<float> webgpu_scalar_graph(std::span<const float> initial_values,
                                       std::span<const std::uint8_t> opcodes,
                                       std::span<const std::uint32_t> left,
                                       std::span<const std::uint32_t> right);

// Returns the loss node's forward value; updates the three state vectors in
// place, with the decoupled weight decay of the CPU step.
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
                                     float weight_decay);

}  // namespace ferrolinde::accelerator
