#pragma once

// Training and inference of the neural panel forecaster's two networks (the autoregressive and the
// lagged-covariate one). Initial weights are sines of the seed and the weight's position, with no
// random generator, so equal settings and data always give an equal network. Training visits the
// samples in list order (no shuffling) with per-sample Adam; the L2 weight decay is added to the
// weight gradients only (coupled, not the decoupled AdamW form), never to the biases.

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/forecasting/mlp_state.hpp"
#include "neural/forecasting/panel_config.hpp"

namespace ferrolinde::neural {

// Networks whose largest layer holds fewer weights than this run on the CPU whatever backend is
// selected: every training sample and forecast row is a one-row dense call, and below this size
// the transfer costs more than the product.
inline constexpr std::uint64_t kAcceleratedWeightCount = 16384;

struct PanelTrainingSample {
    std::vector<double> inputs;
    std::vector<double> targets;
    double weight = 1.0;
};

// Row r of a layer: element c is ((sin((a * b) * 0.071) * 0.01) * scale) * 100 with
// a = (fan_in * r + c) + 1 and b = (((layer + 1) << 32) ^ seed) + 1, both integers (wrapping at 64
// bits) converted to doubles before the 1 is added.
std::vector<double> init_weight_row(std::uint64_t seed, std::uint64_t layer, std::uint64_t row, std::uint64_t fan_in,
                                    double scale);

// One layer per adjacent pair of sizes, scale sqrt(2 / max(fan_in, 1)), zero biases; fewer than two
// sizes give no layer.
std::vector<DenseLayer> init_dense_layers(std::span<const std::uint64_t> sizes, std::uint64_t seed);

// The first `width` values of the row, padded with 0.0.
std::vector<double> fit_row_to_width(std::span<const double> row, std::uint64_t width);

// The network's output for one row on the CPU in 64-bit floats (the fit's inference pass).
std::vector<double> mlp_forward(const MlpState& network, std::span<const double> row);

// Trains a network of the given shape from its seeded initial layers. The output gradient of each
// sample is its loss gradient (SmoothL1, Mse, Mae, or the median's pinball gradient +-0.5) times
// the sample weight over the output width; the backward pass propagates the error through the
// weights of the forward pass and updates every weight in place. The forward pass runs on the
// accelerator (in 32-bit floats) only when the selection is not "cpu" and the largest layer holds
// at least kAcceleratedWeightCount weights. Zero samples, output width 0 or zero epochs return
// the initial network. Accelerator failures are NeuralError::InvalidArgument with its message.
MlpState train_panel_networks(std::uint64_t input_width, std::uint64_t output_width,
                              const std::vector<std::uint64_t>& hidden_layers, std::vector<PanelTrainingSample> samples,
                              const NeuralPanelConfig& config, std::uint64_t seed,
                              const accelerator::BackendSelection& backend);

// --- Forecast-time forward passes (32-bit dense layers, on the accelerator when large) ----------

// The largest rows x row-length product over the layers (saturating); 0 without layers.
std::uint64_t largest_layer_weight_count(const MlpState& network);

// The selection a forward pass of `workload` weight products runs on: the given one when it is
// "cpu" or the workload reaches kAcceleratedWeightCount, else the CPU.
accelerator::BackendSelection forward_selection(const accelerator::BackendSelection& selection,
                                                std::uint64_t workload);

// Layer weights laid out input-major as 32-bit floats (for each input j, the weight of every unit).
std::vector<float> transpose_weights_to_f32(const DenseLayer& layer, std::uint64_t input_width);

// Rows of a dense layer's 32-bit output widened; on a hidden layer x > 0 stays and everything else
// (NaN and -0.0 included) becomes 0.0.
std::vector<std::vector<double>> map_rows_to_f64(const std::vector<std::vector<float>>& rows, bool output_layer);

// One row through every layer with the accelerator's dense layer (whose "cpu" path computes in
// 32-bit floats too). Failures are NeuralError::InvalidArgument with the accelerator's message.
std::vector<double> mlp_forward_on_backend(const MlpState& network, std::span<const double> row,
                                           const accelerator::BackendSelection& selection);

// Several rows: on the CPU one dense call per row, rows in parallel, results in row order; on an
// accelerator all rows go through each layer together.
std::vector<std::vector<double>> mlp_forward_batch(const MlpState& network,
                                                   const std::vector<std::vector<double>>& rows,
                                                   const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::neural
