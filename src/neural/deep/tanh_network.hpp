#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"

// The one-hidden-layer tanh network shared by the response-curve, event-outcome and
// service-residual models: its CPU trainer (f64), the accelerated trainer (f32), the batched
// forward pass, the affine fallback scorer and the helpers around them. Every failure is
// NeuralError InvalidArgument; accelerator refusals carry the accelerator's text.
namespace ferrolinde::neural {

using DeepRows = std::vector<std::vector<double>>;

struct TanhNetwork {
    DeepRows hidden_weights;             // H rows of one weight per input column
    std::vector<double> hidden_biases;   // H
    std::vector<double> output_weights;  // H
    double intercept = 0.0;

    bool operator==(const TanhNetwork&) const = default;
};

// min(max(width, 2), 8) hidden units.
std::size_t tanh_hidden_width(std::size_t width);

// "feature matrix must be non-empty" / "feature matrix rows must be finite and have the same width".
void validate_feature_matrix(std::span<const std::vector<double>> rows);

// Column means of the rows (summed in row order); "feature rows must have the same width".
std::vector<double> feature_column_means(std::span<const std::vector<double>> rows);

// Hidden unit j's initial weight for input i: (((j + 1)(i + 3)) mod 7 − 3) × 0.03, so training
// is reproducible without a generator.
double tanh_initial_weight(std::size_t unit, std::size_t input);

// 240 epochs of per-row gradient steps in f64, rows in their given order. `binary` selects the
// logistic loss on labels in [0, 1] at learning rate 0.05; otherwise squared error at 0.02.
// Weight decay 1e-4 on the hidden and output weights only.
TanhNetwork train_tanh_mlp_cpu(std::span<const std::vector<double>> rows, std::span<const double> targets,
                               std::span<const double> feature_means, double initial_intercept, bool binary);

// Squared-error training on `selection`: the CPU trainer for "cpu", otherwise the accelerator's
// f32 trainer whatever the workload.
TanhNetwork train_tanh_mlp(std::span<const std::vector<double>> rows, std::span<const double> targets,
                           std::span<const double> feature_means, double initial_intercept,
                           const accelerator::BackendSelection& selection);

// A network on the logit scale started at the logit of `base_rate` (clamped to [1e-6, 0.999999]).
// On "cpu" the logistic loss on the raw labels; on any other selection the accelerated
// squared-error trainer on smoothed label logits ln(c / (1 − c)), c = clamp(0.9y + 0.05, 0.05, 0.95).
// The accelerated trainer knows only squared error, which is why the objective (and the learning
// rate) depends on the backend.
TanhNetwork prepare_logit_targets(std::span<const std::vector<double>> rows, std::span<const double> labels,
                                  std::span<const double> feature_means, double base_rate,
                                  const accelerator::BackendSelection& selection);

// The network with its tanh layer folded away: weight k = Σ_j output_weights[j] × hidden_weights[j][k].
std::vector<double> linearised_feature_weights(const DeepRows& hidden_weights, std::span<const double> output_weights,
                                               std::size_t width);

// base[r] + Σ_j tanh(pre[r][j]) × output_weights[j], with the pre-activations of the centred rows
// from the accelerator's dense layer (f32; the CPU when rows × inputs × H < 16384).
std::vector<double> tanh_mlp_predict(const accelerator::BackendSelection& selection,
                                     std::span<const std::vector<double>> rows, std::span<const double> feature_means,
                                     const DeepRows& hidden_weights, std::span<const double> hidden_biases,
                                     std::span<const double> output_weights, std::span<const double> base);

// Σ_k (x[k] − mean[k]) × weight[k] + intercepts[r] per row (the CPU when rows × width < 16384).
std::vector<double> deep_affine_scores(const accelerator::BackendSelection& selection,
                                       std::span<const std::vector<double>> rows, std::span<const double> feature_means,
                                       std::span<const double> feature_weights, std::span<const double> intercepts);

}  // namespace ferrolinde::neural
