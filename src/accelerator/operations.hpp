#pragma once

// The numeric operations of the accelerator. Every entry checks all of its
// arguments first (fixed messages, fixed order), then runs on the backend
// named by `selection.selected` ("cpu", "webgpu" or "metal"); any other text
// is refused with the operation's fixed message. There is no fallback from
// one backend to another. All failures are thrown as AcceleratorError.
//
// Entries that update caller vectors in place leave them untouched when a
// check fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::accelerator {

// A pair of embedding row indices (first id, second id).
using NodePair = std::pair<std::uint64_t, std::uint64_t>;

// Rows: sequences of one common width, owned by the caller and only read.
using FloatRows = std::span<const std::vector<float>>;
using DoubleRows = std::span<const std::vector<double>>;

// --- Row operations --------------------------------------------------------

// Per row: sum_k (x[k] - means[k]) * weights[k] + intercept, in f64.
std::vector<double> dispatch_affine_scores(const BackendSelection& selection,
                                           DoubleRows features,
                                           std::span<const double> means,
                                           std::span<const double> weights,
                                           std::span<const double> intercepts);

// features: n rows of width d; weights: d * m, the weight from input k to
// output o at k * m + o; biases: m. Returns n rows of m values (f32).
std::vector<std::vector<float>> dispatch_dense_layer(const BackendSelection& selection,
                                                     FloatRows features,
                                                     std::span<const float> weights,
                                                     std::span<const float> biases);

// max(|l|^2 + |r|^2 - 2 l.r, 0) for every left row (outer) and right row
// (inner), run through the dense layer on the same selection.
std::vector<std::vector<float>> dispatch_pairwise_squared_distances(const BackendSelection& selection,
                                                                    FloatRows left,
                                                                    FloatRows right);

// 1 / (exp(-dot) + 1) of the two embedding rows of every pair, in f64.
std::vector<double> dispatch_pair_sigmoid_scores(const BackendSelection& selection,
                                                 FloatRows embeddings,
                                                 std::span<const NodePair> pairs);

// --- Sparse graph operations (CSR: row r owns edges indptr[r]..indptr[r+1]) -

// values: batches x nodes x channels, row-major, nodes = indptr.size() - 1.
// out[b][r][c] = sum over the edges e of row r of weights[e] * values[b][indices[e]][c].
std::vector<float> dispatch_csr_diffusion(const BackendSelection& selection,
                                          std::span<const std::uint32_t> indptr,
                                          std::span<const std::uint32_t> indices,
                                          std::span<const float> weights,
                                          std::size_t channels,
                                          std::span<const float> values);

struct CsrDiffusionGradients {
    std::vector<float> values;   // gradient for `values`, same shape
    std::vector<float> weights;  // gradient for the edge weights, one per edge
};

CsrDiffusionGradients dispatch_csr_diffusion_backward(const BackendSelection& selection,
                                                      std::span<const std::uint32_t> indptr,
                                                      std::span<const std::uint32_t> indices,
                                                      std::span<const float> weights,
                                                      std::size_t channels,
                                                      std::span<const float> values,
                                                      std::span<const float> output_grad);

// Softmax of the edge logits within each row; one value per edge.
std::vector<float> dispatch_csr_row_softmax(const BackendSelection& selection,
                                            std::span<const std::uint32_t> indptr,
                                            std::span<const float> logits);

// weights: the forward softmax outputs. Returns the gradient for the logits.
std::vector<float> dispatch_csr_row_softmax_backward(const BackendSelection& selection,
                                                     std::span<const std::uint32_t> indptr,
                                                     std::span<const float> weights,
                                                     std::span<const float> output_grad);

// --- Optimiser and normalisation -------------------------------------------

// One AdamW step (decay 0.9 / 0.999, epsilon 1e-8; the weight decay enters
// the gradient). `step` is 1-based and at most 2147483647. Updates the three
// state vectors in place.
void dispatch_adamw_step(const BackendSelection& selection,
                         std::span<float> parameters,
                         std::span<float> first_moment,
                         std::span<float> second_moment,
                         std::span<const float> gradients,
                         std::uint64_t step,
                         float learning_rate,
                         float weight_decay);

// Each row of the rows x width matrix to zero mean and unit (population)
// variance, then scaled by gamma and shifted by beta per column.
std::vector<float> dispatch_layer_norm(const BackendSelection& selection,
                                       std::span<const float> values,
                                       std::size_t rows,
                                       std::size_t width,
                                       std::span<const float> gamma,
                                       std::span<const float> beta);

// --- Scalar graphs ---------------------------------------------------------

// Node opcodes of a scalar graph (nodes in topological order).
namespace scalar_opcode {
inline constexpr std::uint8_t constant = 0;
inline constexpr std::uint8_t parameter = 1;
inline constexpr std::uint8_t add = 2;
inline constexpr std::uint8_t multiply = 3;
inline constexpr std::uint8_t divide = 4;
inline constexpr std::uint8_t tanh = 5;
inline constexpr std::uint8_t exp = 6;
inline constexpr std::uint8_t sqrt = 7;
inline constexpr std::uint8_t sine = 8;
inline constexpr std::uint8_t sigmoid = 9;
inline constexpr std::uint8_t maximum = 10;
inline constexpr std::uint8_t copy = 11;
}  // namespace scalar_opcode

// Returns the value of every node.
std::vector<float> dispatch_scalar_graph(const BackendSelection& selection,
                                         std::span<const float> initial_values,
                                         std::span<const std::uint8_t> opcodes,
                                         std::span<const std::uint32_t> left,
                                         std::span<const std::uint32_t> right);

// Forward pass, gradients of node `loss` for the parameters, and an AdamW
// update with decoupled weight decay. Returns the loss value of the forward
// pass (before the update); updates the three state vectors in place.
float dispatch_scalar_graph_train_step(const BackendSelection& selection,
                                       std::span<const float> initial_values,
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

// --- Tanh MLP --------------------------------------------------------------

// Per-sample SGD on the squared error of a one-hidden-layer tanh network.
// parameters: W1 (hidden x d, unit-major), b1 (hidden), W2 (hidden), b2 (1),
// updated in place.
void dispatch_train_tanh_mlp(const BackendSelection& selection,
                             FloatRows inputs,
                             std::span<const float> targets,
                             std::size_t hidden_size,
                             std::size_t epochs,
                             float learning_rate,
                             std::span<float> parameters);

}  // namespace ferrolinde::accelerator
