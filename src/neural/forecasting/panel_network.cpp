/*
 * Builds, trains and runs the small fully connected networks of the neural panel forecaster.
 * Weights start from a deterministic sine pattern of the seed, the layer and the weight's
 * position. train_panel_networks then applies per-sample Adam updates for every epoch, running the
 * forward pass in f64 on the CPU or in f32 through the accelerator's dense layer. For inference,
 * mlp_forward runs in f64 on the CPU, while mlp_forward_on_backend and mlp_forward_batch go
 * through the accelerator dispatch in f32, falling back to the CPU backend below
 * kAcceleratedWeightCount weights of work. Hidden layers use ReLU and the output layer is linear,
 * and every input row is first zero-padded or cut to the network's input width.
 */
#include "neural/forecasting/panel_network.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "neural/finite_checks.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

namespace acc = ferrolinde::accelerator;

// 1 - 0.9 and 1 - 0.999 as evaluated in double precision (0.09999999999999998 and
// 0.0010000000000000009): the moment updates use these values, not 0.1 and 0.001.
constexpr double kFirstMomentRate = 1.0 - 0.9;
constexpr double kSecondMomentRate = 1.0 - 0.999;

// Only a selection whose selected backend is exactly "cpu" counts as the CPU.
bool is_cpu(const acc::BackendSelection& selection) { return selection.selected == "cpu"; }

// The accelerator's refusals reach the caller as the neural library's argument error.
template <class Body>
decltype(auto) accelerator_call(Body&& body) {
    try {
        return body();
    } catch (const acc::AcceleratorError& error) {
        throw NeuralError::invalid_argument(error.what());
    }
}

acc::BackendSelection cpu_selection() {
    return accelerator_call([] { return acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense); });
}

// +1 when the sign bit is clear (+0.0 included), -1 when set (-0.0 included), NaN for NaN.
double sign_of(double value) {
    if (std::isnan(value)) return value;
    return std::signbit(value) ? -1.0 : 1.0;
}

// This is the derivative of each loss with respect to the output, for residual r = output -
// target. SmoothL1 passes r through inside (-1, 1) and clamps it to ±1 outside: 0.4 gives 0.4 and
// -3 gives -1. The final return covers a value outside the enumeration.
double loss_gradient(NeuralPanelLoss loss, double residual) {
    switch (loss) {
        case NeuralPanelLoss::SmoothL1:
            return std::fabs(residual) < 1.0 ? residual : sign_of(residual);
        case NeuralPanelLoss::Mse:
            return 2.0 * residual;
        case NeuralPanelLoss::Mae:
            return sign_of(residual);
        case NeuralPanelLoss::Pinball:
            // Only the median slot of each output block is trained, so the pinball loss reduces to
            // the median's gradient; a NaN residual fails the comparison and gets -0.5.
            return residual >= 0.0 ? 0.5 : -0.5;
    }
    return 0.0;
}

// The Adam update uses bias corrections c1 = 1 - 0.9^t and c2 = 1 - 0.999^t. At step t = 1 with
// gradient g, the first moment is 0.1g and the second is 0.001g². After correction these are g and
// g², so the parameter moves by about learning_rate in the direction opposite to g's sign.
struct AdamStep {
    double c1;
    double c2;
    double learning_rate;

    void apply(double& parameter, double gradient, double& first, double& second) const {
        first = gradient * kFirstMomentRate + first * 0.9;
        second = gradient * kSecondMomentRate * gradient + second * 0.999;
        parameter = parameter - (first / c1 * learning_rate) / (std::sqrt(second / c2) + 1e-8);
    }
};

// The moments of each layer are kept in flat row-major arrays: weight (unit, column) lives at unit
// * row_width + column.
struct LayerMoments {
    std::vector<double> weight_first;
    std::vector<double> weight_second;
    std::vector<double> bias_first;
    std::vector<double> bias_second;
    std::size_t row_width = 0;
};

// z = W a + b in f64 on the CPU: each row summed in ascending column order from -0.0.
void cpu_layer(const DenseLayer& layer, const std::vector<double>& input, std::vector<double>& z) {
    // Extra rows without a bias are ignored, and each row is summed only over the columns that
    // both the row and the input have.
    const std::size_t units = std::min(layer.weights.size(), layer.biases.size());
    z.resize(units);
    for (std::size_t unit = 0; unit < units; ++unit) {
        const std::vector<double>& row = layer.weights[unit];
        const std::size_t width = std::min(row.size(), input.size());
        // Starting from -0.0 keeps the sum at -0.0 when every product is -0.0, as it would be with
        // an empty row, before the bias is added.
        double sum = -0.0;
        for (std::size_t column = 0; column < width; ++column) sum += row[column] * input[column];
        z[unit] = sum + layer.biases[unit];
    }
}

// The same through the accelerator's dense layer, one row in 32-bit floats.
void accelerated_layer(const DenseLayer& layer, const std::vector<double>& input, std::vector<double>& z,
                       const acc::BackendSelection& selection) {
    // The single input row is sent as a batch of one, with weights and biases narrowed to float.
    // The first output row is widened back to double.
    const std::vector<std::vector<float>> rows{std::vector<float>(input.begin(), input.end())};
    const std::vector<float> weights = transpose_weights_to_f32(layer, input.size());
    const std::vector<float> biases(layer.biases.begin(), layer.biases.end());
    const auto out = accelerator_call([&] { return acc::dispatch_dense_layer(selection, rows, weights, biases); });
    z.assign(out.front().begin(), out.front().end());
}

// Hidden units use ReLU, where anything not greater than 0 (NaN included) becomes 0. The output
// layer passes z through unchanged.
void activate(const std::vector<double>& z, std::vector<double>& a, bool output_layer) {
    a.resize(z.size());
    for (std::size_t unit = 0; unit < z.size(); ++unit) {
        a[unit] = output_layer || z[unit] > 0.0 ? z[unit] : 0.0;
    }
}

// Weights plus two Adam moments per weight, refused before allocation when beyond memory.
void check_network_size(std::span<const std::uint64_t> sizes) {
    std::uint64_t weights = 0;
    for (std::size_t layer = 0; layer + 1 < sizes.size(); ++layer) {
        weights = saturating_sum(weights, saturating_sum(saturating_product({sizes[layer], sizes[layer + 1]}),
                                                         sizes[layer + 1]));
    }
    if (!fits_memory_budget(saturating_product({weights, 3 * sizeof(double)}))) {
        throw_invalid_argument("network layer sizes exceed the memory budget");
    }
}

}  // namespace

// Each value is about scale × sin(a·b·0.071), so its magnitude never exceeds scale. b depends only
// on the layer and the seed, and a on the weight's flat position. For example, with fan_in 3, row
// 1 and column 2, a = 3·1 + 2 + 1 = 6.
std::vector<double> init_weight_row(std::uint64_t seed, std::uint64_t layer, std::uint64_t row, std::uint64_t fan_in,
                                    double scale) {
    // Wrapping unsigned arithmetic, as the initial weights are defined.
    const double b = static_cast<double>(((layer + 1) << 32) ^ seed) + 1.0;
    std::vector<double> values(fan_in);
    for (std::uint64_t column = 0; column < fan_in; ++column) {
        const double a = static_cast<double>(fan_in * row + column) + 1.0;
        values[column] = ((std::sin((a * b) * 0.071) * 0.01) * scale) * 100.0;
    }
    return values;
}

std::vector<DenseLayer> init_dense_layers(std::span<const std::uint64_t> sizes, std::uint64_t seed) {
    std::vector<DenseLayer> layers;
    // With fewer than two sizes there is no layer to build, and the memory check is skipped.
    if (sizes.size() < 2) return layers;
    check_network_size(sizes);
    layers.reserve(sizes.size() - 1);
    for (std::size_t index = 0; index + 1 < sizes.size(); ++index) {
        const std::uint64_t fan_in = sizes[index];
        const std::uint64_t fan_out = sizes[index + 1];
        // The scale is sqrt(2 / fan_in), with a zero fan_in treated as 1. For example, fan_in 8
        // gives a scale of 0.5.
        const double scale = std::sqrt(2.0 / static_cast<double>(std::max<std::uint64_t>(fan_in, 1)));
        DenseLayer layer;
        layer.weights.reserve(fan_out);
        for (std::uint64_t row = 0; row < fan_out; ++row) {
            layer.weights.push_back(init_weight_row(seed, index, row, fan_in, scale));
        }
        layer.biases.assign(fan_out, 0.0);
        layers.push_back(std::move(layer));
    }
    return layers;
}

// Pads with zeros or truncates: {1, 2} at width 4 becomes {1, 2, 0, 0}, and a five-value row at
// width 3 keeps its first three values.
std::vector<double> fit_row_to_width(std::span<const double> row, std::uint64_t width) {
    std::vector<double> out(width, 0.0);
    std::copy_n(row.begin(), std::min<std::uint64_t>(row.size(), width), out.begin());
    return out;
}

// This pass always runs in f64 on the CPU, whatever backend the model is configured for.
std::vector<double> mlp_forward(const MlpState& network, std::span<const double> row) {
    std::vector<double> activation = fit_row_to_width(row, network.input_width);
    std::vector<double> z;
    for (std::size_t index = 0; index < network.layers.size(); ++index) {
        cpu_layer(network.layers[index], activation, z);
        activate(z, activation, index + 1 == network.layers.size());
    }
    return activation;
}

// With no samples, a zero output width or zero epochs, the network is returned with its seeded
// initial weights and untrained.
MlpState train_panel_networks(std::uint64_t input_width, std::uint64_t output_width,
                              const std::vector<std::uint64_t>& hidden_layers, std::vector<PanelTrainingSample> samples,
                              const NeuralPanelConfig& config, std::uint64_t seed,
                              const accelerator::BackendSelection& backend) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(hidden_layers.size() + 2);
    sizes.push_back(input_width);
    sizes.insert(sizes.end(), hidden_layers.begin(), hidden_layers.end());
    sizes.push_back(output_width);
    MlpState network{input_width, output_width, hidden_layers, init_dense_layers(sizes, seed)};
    if (samples.empty() || output_width == 0 || config.epochs == 0) return network;

    // The workload depends only on the shape, so one choice serves every sample of the run.
    const acc::BackendSelection selection =
        is_cpu(backend) ? backend : forward_selection(backend, largest_layer_weight_count(network));
    const bool accelerated = !is_cpu(selection);

    std::vector<DenseLayer>& layers = network.layers;
    const std::size_t layer_count = layers.size();
    std::vector<LayerMoments> moments(layer_count);
    for (std::size_t index = 0; index < layer_count; ++index) {
        // Moment widths come from each layer's first weight row. The FL_ENSURE in the backward
        // pass guarantees that no row indexes beyond that width.
        const std::size_t width = layers[index].weights.empty() ? 0 : layers[index].weights.front().size();
        moments[index].row_width = width;
        moments[index].weight_first.assign(layers[index].weights.size() * width, 0.0);
        moments[index].weight_second.assign(layers[index].weights.size() * width, 0.0);
        moments[index].bias_first.assign(layers[index].biases.size(), 0.0);
        moments[index].bias_second.assign(layers[index].biases.size(), 0.0);
    }

    // activations[l] is the input of layer l; pre[l] its pre-activation.
    std::vector<std::vector<double>> activations(layer_count + 1);
    std::vector<std::vector<double>> pre(layer_count);
    std::vector<double> delta;
    std::vector<double> grad_in;
    // Dividing by the output width averages the error over the outputs, so wider outputs do not
    // take larger steps.
    const double output_scale = static_cast<double>(std::max<std::uint64_t>(output_width, 1));
    double step = 0.0;  // never reset between epochs

    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        for (const PanelTrainingSample& sample : samples) {
            // One sample is a forward and a backward pass through every layer: enough work per
            // check, and an epoch over a large panel is far longer than the poll interval.
            base::check_interrupt();
            // step counts samples across all epochs: 2 epochs of 50 samples end at step 100. It
            // drives the bias corrections of each update.
            step += 1.0;
            activations[0] = fit_row_to_width(sample.inputs, input_width);
            for (std::size_t index = 0; index < layer_count; ++index) {
                if (accelerated) {
                    accelerated_layer(layers[index], activations[index], pre[index], selection);
                } else {
                    cpu_layer(layers[index], activations[index], pre[index]);
                }
                activate(pre[index], activations[index + 1], index + 1 == layer_count);
            }

            const std::vector<double>& output = activations[layer_count];
            // Only outputs that have a target get an error. Each error is scaled by the sample's
            // weight.
            delta.resize(std::min(output.size(), sample.targets.size()));
            for (std::size_t unit = 0; unit < delta.size(); ++unit) {
                delta[unit] = loss_gradient(config.loss, output[unit] - sample.targets[unit]) * sample.weight /
                              output_scale;
            }

            // The bias corrections are rebuilt from the running step count for every sample.
            const AdamStep adam{1.0 - std::pow(0.9, step), 1.0 - std::pow(0.999, step), config.learning_rate};
            // Walks the layers from last to first. The `index-- > 0` form visits layer_count - 1
            // down to 0 without unsigned wraparound.
            for (std::size_t index = layer_count; index-- > 0;) {
                DenseLayer& layer = layers[index];
                LayerMoments& moment = moments[index];
                const std::vector<double>& input = activations[index];
                grad_in.assign(input.size(), 0.0);
                const std::size_t units = std::min(layer.biases.size(), delta.size());
                for (std::size_t unit = 0; unit < units; ++unit) {
                    std::vector<double>& row = layer.weights[unit];
                    const double error = delta[unit];
                    // This bound keeps the flat moment indexing below inside each layer's arrays.
                    FL_ENSURE(row.size() <= input.size() && row.size() <= moment.row_width,
                              "a weight row is longer than the activation it is applied to");
                    double* first = moment.weight_first.data() + unit * moment.row_width;
                    double* second = moment.weight_second.data() + unit * moment.row_width;
                    for (std::size_t column = 0; column < row.size(); ++column) {
                        const double forward_weight = row[column];
                        // The weight decay term uses the same pre-update weight as the data
                        // gradient.
                        const double gradient = config.weight_decay * forward_weight + input[column] * error;
                        adam.apply(row[column], gradient, first[column], second[column]);
                        // The error travels back through the weight the forward pass used: the
                        // update above must not leak into this sample's gradient.
                        grad_in[column] += forward_weight * error;
                    }
                    // Bias gradients are the error alone, with no weight decay.
                    adam.apply(layer.biases[unit], error, moment.bias_first[unit], moment.bias_second[unit]);
                }
                // The first layer has no layer below it, so there is nothing left to propagate.
                if (index == 0) break;
                const std::vector<double>& below = pre[index - 1];
                delta.resize(std::min(below.size(), grad_in.size()));
                for (std::size_t unit = 0; unit < delta.size(); ++unit) {
                    // ReLU derivative: the error passes only through units whose pre-activation
                    // below was positive.
                    delta[unit] = below[unit] > 0.0 ? grad_in[unit] : 0.0;
                }
            }
        }
    }
    // A rate large enough to overflow an Adam step leaves NaN weights, and every forecast of the
    // model would be NaN; the fit fails instead.
    require_finite_fit(std::all_of(layers.begin(), layers.end(),
                                   [](const DenseLayer& layer) {
                                       return accelerator::all_finite_nested(layer.weights) && accelerator::all_finite_nested(layer.biases);
                                   }),
                       "neural panel", "network weights");
    return network;
}

// Takes the largest value of rows × first-row width over all layers, saturating rather than
// overflowing.
std::uint64_t largest_layer_weight_count(const MlpState& network) {
    std::uint64_t largest = 0;
    for (const DenseLayer& layer : network.layers) {
        const std::uint64_t width = layer.weights.empty() ? 0 : layer.weights.front().size();
        largest = std::max(largest, saturating_product({layer.weights.size(), width}));
    }
    return largest;
}

// A CPU selection is kept as it is. An accelerator is kept only when the workload reaches
// kAcceleratedWeightCount; otherwise the CPU backend is selected.
accelerator::BackendSelection forward_selection(const accelerator::BackendSelection& selection,
                                                std::uint64_t workload) {
    if (is_cpu(selection) || workload >= kAcceleratedWeightCount) return selection;
    return cpu_selection();
}

// Lays the weights out as input_width rows of `units` values: weight (unit, column) goes to column
// * units + unit. With 2 units and input width 3, weight (1, 2) lands at index 5. Columns a row
// lacks stay 0.
std::vector<float> transpose_weights_to_f32(const DenseLayer& layer, std::uint64_t input_width) {
    const std::size_t units = layer.weights.size();
    std::vector<float> out(input_width * units, 0.0F);
    for (std::size_t unit = 0; unit < units; ++unit) {
        const std::vector<double>& row = layer.weights[unit];
        const std::size_t width = std::min<std::size_t>(row.size(), input_width);
        for (std::size_t column = 0; column < width; ++column) {
            out[column * units + unit] = static_cast<float>(row[column]);
        }
    }
    return out;
}

// Widens each row to double and applies ReLU unless this is the output layer; NaN in a hidden
// layer becomes 0.
std::vector<std::vector<double>> map_rows_to_f64(const std::vector<std::vector<float>>& rows, bool output_layer) {
    std::vector<std::vector<double>> out;
    out.reserve(rows.size());
    for (const std::vector<float>& row : rows) {
        std::vector<double> widened(row.size());
        for (std::size_t index = 0; index < row.size(); ++index) {
            const float value = row[index];
            widened[index] = output_layer || value > 0.0F ? static_cast<double>(value) : 0.0;
        }
        out.push_back(std::move(widened));
    }
    return out;
}

namespace {

// Every row through the layers together on `selection` (rows already cut to the input width).
std::vector<std::vector<double>> forward_rows(const MlpState& network, std::vector<std::vector<double>> rows,
                                              const acc::BackendSelection& selection) {
    for (std::size_t index = 0; index < network.layers.size(); ++index) {
        const DenseLayer& layer = network.layers[index];
        const std::uint64_t width = rows.empty() ? 0 : rows.front().size();
        std::vector<std::vector<float>> narrow;
        narrow.reserve(rows.size());
        for (const std::vector<double>& row : rows) narrow.emplace_back(row.begin(), row.end());
        const std::vector<float> weights = transpose_weights_to_f32(layer, width);
        const std::vector<float> biases(layer.biases.begin(), layer.biases.end());
        const auto out = accelerator_call([&] { return acc::dispatch_dense_layer(selection, narrow, weights, biases); });
        rows = map_rows_to_f64(out, index + 1 == network.layers.size());
    }
    return rows;
}

}  // namespace

std::vector<double> mlp_forward_on_backend(const MlpState& network, std::span<const double> row,
                                           const accelerator::BackendSelection& selection) {
    // The workload of a single row is just the largest layer's weight count.
    const acc::BackendSelection chosen = forward_selection(selection, largest_layer_weight_count(network));
    std::vector<std::vector<double>> rows{fit_row_to_width(row, network.input_width)};
    return std::move(forward_rows(network, std::move(rows), chosen).front());
}

std::vector<std::vector<double>> mlp_forward_batch(const MlpState& network,
                                                   const std::vector<std::vector<double>>& rows,
                                                   const accelerator::BackendSelection& selection) {
    if (rows.empty()) return {};
    // The workload scales with the row count, so a batch can reach the accelerator threshold where
    // single rows would not: for example, 100 rows × 2000 weights gives 200000.
    const std::uint64_t workload = saturating_product({rows.size(), largest_layer_weight_count(network)});
    const acc::BackendSelection chosen = forward_selection(selection, workload);
    if (is_cpu(chosen)) {
        // Rows are independent; each chunk writes its own slots, so the result is the same for any
        // number of workers.
        return base::parallel_map<std::vector<double>>(rows.size(), 16, [&](std::size_t index) {
            return mlp_forward_on_backend(network, rows[index], chosen);
        });
    }
    std::vector<std::vector<double>> fitted;
    fitted.reserve(rows.size());
    // forward_rows expects rows already cut to the input width, so each row is fitted first.
    for (const std::vector<double>& row : rows) fitted.push_back(fit_row_to_width(row, network.input_width));
    return forward_rows(network, std::move(fitted), chosen);
}

}  // namespace ferrolinde::neural
