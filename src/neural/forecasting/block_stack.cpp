/*
 * Implements the block-stack network as flat weight vectors, with one hidden tanh layer and one
 * linear output. Training and forecasting are each routed by backend. When the backend is named
 * "cpu", per-sample SGD and forecasts run in double precision through `hidden_into` and
 * `output_dot`. Otherwise, training is handed to the accelerator's tanh-MLP trainer as one packed
 * f32 vector, which is unpacked back into the same fields afterwards. Forecasts leave the CPU only
 * when the backend is not "cpu" and the batch is large enough. The accelerator route runs two
 * dense layers, with tanh applied on the host between them. Row-major `input_weights` with stride
 * `input_size` is the layout every path indexes by.
 */
#include "neural/forecasting/block_stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Compared against windows × input_size × hidden_size: 4 windows × 64 inputs × 64 units = 16384
// reaches it and goes to the accelerator, while 3 windows stay on the CPU.
constexpr std::uint64_t kAcceleratedForecastWorkload = 16384;
// Used by both length checks, so the CPU and accelerator forecast paths fail with the same text.
constexpr std::string_view kShortWindow = "NBEATS input is shorter than input_size";

// An exact name match; every other backend name takes the accelerator paths.
bool is_cpu(const BlockStackParameters& parameters) { return parameters.backend.selected == "cpu"; }

// h_i = tanh(b_i + sum_k x_k w_ik) over the first min(|x|, input_size) values, into `hidden`.
void hidden_into(const BlockStackParameters& parameters, std::span<const double> window, std::vector<double>& hidden) {
    // `width` is the row stride of `input_weights`, while `used` may be smaller when a training
    // window is short, in which case the trailing weights of each row are skipped.
    const std::size_t width = parameters.input_size;
    const std::size_t used = std::min<std::size_t>(window.size(), width);
    hidden.resize(parameters.hidden_size);
    for (std::size_t unit = 0; unit < parameters.hidden_size; ++unit) {
        const double* weights = parameters.input_weights.data() + unit * width;
        // -0.0 is the exact additive identity, so the sum equals the left-to-right sum of the
        // products, keeping even a lone -0.0 term's sign.
        double sum = -0.0;
        for (std::size_t input = 0; input < used; ++input) sum += window[input] * weights[input];
        hidden[unit] = std::tanh(parameters.hidden_bias[unit] + sum);
    }
}

double output_dot(const BlockStackParameters& parameters, const std::vector<double>& hidden) {
    double dot = -0.0;
    // Iterates over `hidden`, whose size `hidden_into` set to hidden_size, so it reads every
    // output weight once.
    for (std::size_t unit = 0; unit < hidden.size(); ++unit) dot += hidden[unit] * parameters.output_weights[unit];
    return dot;
}

void train_on_cpu(BlockStackParameters& parameters, std::span<const BlockTrainingSample> samples,
                  std::uint64_t epochs, double learning_rate) {
    // Zero epochs or no samples leaves the parameters exactly as given.
    if (epochs == 0 || samples.empty()) return;
    const std::size_t width = parameters.input_size;
    std::vector<double> hidden;
    std::vector<double> previous_output_weights(parameters.hidden_size);
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        for (const BlockTrainingSample& sample : samples) {
            // Checked once per sample, so a long run can be stopped between updates.
            base::check_interrupt();
            hidden_into(parameters, sample.inputs, hidden);
            const double dot = output_dot(parameters, hidden);
            // The old output weights are kept because the hidden-layer gradient below must use
            // them, not the ones just updated.
            std::copy(parameters.output_weights.begin(), parameters.output_weights.end(),
                      previous_output_weights.begin());
            const double previous_bias = parameters.output_bias;
            // The output unit moves first; the hidden gradient uses its weights from before.
            const double error = (previous_bias + dot - sample.target) * 2.0;
            const double step = learning_rate * error;
            for (std::size_t unit = 0; unit < hidden.size(); ++unit) parameters.output_weights[unit] -= hidden[unit] * step;
            parameters.output_bias -= step;
            const std::size_t used = std::min<std::size_t>(width, sample.inputs.size());
            for (std::size_t unit = 0; unit < hidden.size(); ++unit) {
                const double activation = hidden[unit];
                // 1 - a² is the derivative of tanh at activation a, and the learning rate is
                // folded in so bias and weights share one step.
                const double gradient =
                    error * previous_output_weights[unit] * (1.0 - activation * activation) * learning_rate;
                parameters.hidden_bias[unit] -= gradient;
                double* weights = parameters.input_weights.data() + unit * width;
                for (std::size_t input = 0; input < used; ++input) weights[input] -= sample.inputs[input] * gradient;
            }
        }
    }
}

std::vector<float> narrowed(std::span<const double> values) { return std::vector<float>(values.begin(), values.end()); }

void train_on_accelerator(BlockStackParameters& parameters, std::span<const BlockTrainingSample> samples,
                          std::uint64_t epochs, double learning_rate) {
    const std::size_t width = parameters.input_size;
    std::vector<std::vector<float>> inputs;
    std::vector<float> targets;
    inputs.reserve(samples.size());
    targets.reserve(samples.size());
    for (const BlockTrainingSample& sample : samples) {
        const std::size_t used = std::min<std::size_t>(width, sample.inputs.size());
        // Inputs are cut to `width` but not padded; a shorter sample is passed through shorter.
        inputs.push_back(narrowed(std::span<const double>(sample.inputs).first(used)));
        targets.push_back(static_cast<float>(sample.target));
    }
    // Packs input weights, hidden biases, output weights and output bias in this order; the
    // unpacking below reads them back in the same order.
    std::vector<float> vector = narrowed(parameters.input_weights);
    vector.insert(vector.end(), parameters.hidden_bias.begin(), parameters.hidden_bias.end());
    vector.insert(vector.end(), parameters.output_weights.begin(), parameters.output_weights.end());
    vector.push_back(static_cast<float>(parameters.output_bias));
    // If this call throws, the unpacking below never runs and the double-precision parameters stay
    // as they were.
    train_tanh_mlp_in_slices(parameters.backend, inputs, targets, parameters.hidden_size, epochs,
                             static_cast<float>(learning_rate), vector);
    const std::size_t input_count = parameters.input_weights.size();
    const std::size_t hidden = parameters.hidden_size;
    auto cursor = vector.begin();
    // Copies the next `count` floats into a field, widening them, so the trained values carry only
    // f32 precision.
    const auto take = [&](std::vector<double>& into, std::size_t count) {
        into.assign(cursor, cursor + static_cast<std::ptrdiff_t>(count));
        cursor += static_cast<std::ptrdiff_t>(count);
    };
    take(parameters.input_weights, input_count);
    take(parameters.hidden_bias, hidden);
    take(parameters.output_weights, hidden);
    parameters.output_bias = *cursor;
}

std::vector<double> forecast_on_accelerator(const BlockStackParameters& parameters,
                                            std::span<const std::vector<double>> windows) {
    const std::size_t width = parameters.input_size;
    const std::size_t hidden = parameters.hidden_size;
    for (const std::vector<double>& window : windows) {
        // Every window is checked before any conversion, so a short window fails without an
        // accelerator call.
        if (window.size() < width) throw_invalid_argument(std::string(kShortWindow));
    }
    std::vector<std::vector<float>> rows;
    rows.reserve(windows.size());
    // Windows longer than `width` are cut; only the first `width` values reach the layer.
    for (const std::vector<double>& window : windows) rows.push_back(narrowed(std::span<const double>(window).first(width)));
    // The dense layer takes one weight row per input: position input * hidden + unit.
    std::vector<float> first_weights(width * hidden);
    // Transposes unit-major weights to input-major: with width 2 and 3 units, unit 1's weight for
    // input 0 moves from 1·2+0 = 2 to 0·3+1 = 1.
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        for (std::size_t input = 0; input < width; ++input) {
            first_weights[input * hidden + unit] = static_cast<float>(parameters.input_weights[unit * width + input]);
        }
    }
    const std::vector<float> first_biases = narrowed(parameters.hidden_bias);
    const std::vector<float> second_weights = narrowed(parameters.output_weights);
    const std::vector<float> second_bias{static_cast<float>(parameters.output_bias)};
    return deep_accelerator_call([&] {
        std::vector<std::vector<float>> activations =
            accelerator::dispatch_dense_layer(parameters.backend, rows, first_weights, first_biases);
        // The dense layer returns pre-activations, so tanh is applied here before the output
        // layer.
        for (std::vector<float>& row : activations) {
            for (float& value : row) value = std::tanh(value);
        }
        // The output layer has one weight column and one bias, so each row holds a single
        // forecast.
        return first_values_as_f64(
            accelerator::dispatch_dense_layer(parameters.backend, activations, second_weights, second_bias));
    });
}

}  // namespace

BlockStackParameters init_block_parameters(std::uint64_t input_size, std::uint64_t hidden_size,
                                           accelerator::BackendSelection backend, double frequency_constant) {
    // A saturating product, so a huge hidden_size × input_size cannot wrap to a small count and
    // slip past the budget check.
    const std::uint64_t weight_count = saturating_product({hidden_size, input_size});
    // The budget charges 16 bytes per input weight.
    if (!fits_memory_budget(saturating_product({weight_count, 2 * sizeof(double)}))) {
        throw_invalid_argument(fmt::format("a network of {} hidden units over {} inputs exceeds the memory budget",
                                           hidden_size, input_size));
    }
    BlockStackParameters parameters;
    parameters.input_weights.resize(weight_count);
    const double inputs = static_cast<double>(input_size);
    for (std::uint64_t flat = 0; flat < weight_count; ++flat) {
        // Deterministic: flat index 0 gets sin(c) / input_size, and every other index is offset by
        // its position, so equal settings give equal weights.
        parameters.input_weights[flat] = std::sin(static_cast<double>(flat + 1) * frequency_constant) / inputs;
    }
    parameters.hidden_bias.assign(hidden_size, 0.0);
    parameters.output_weights.resize(hidden_size);
    const double units = static_cast<double>(hidden_size);
    for (std::uint64_t unit = 0; unit < hidden_size; ++unit) {
        // Output weights start from the phase offset `unit + 3`, so they differ from the first
        // input weights even at the same index.
        parameters.output_weights[unit] = std::cos(static_cast<double>(unit + 3) * frequency_constant) / units;
    }
    parameters.backend = std::move(backend);
    parameters.input_size = input_size;
    parameters.hidden_size = hidden_size;
    parameters.output_bias = 0.0;
    return parameters;
}

void train_block_stack(BlockStackParameters& parameters, std::span<const BlockTrainingSample> samples,
                       std::uint64_t epochs, double learning_rate) {
    // Training routes by backend name alone; the forecast workload threshold does not apply here.
    if (is_cpu(parameters)) {
        train_on_cpu(parameters, samples, epochs, learning_rate);
    } else {
        train_on_accelerator(parameters, samples, epochs, learning_rate);
    }
}

std::vector<double> block_hidden_activations(const BlockStackParameters& parameters, std::span<const double> window) {
    // Unlike training, a forecast needs at least `input_size` values; extra values are ignored by
    // `hidden_into`.
    if (window.size() < parameters.input_size) throw_invalid_argument(std::string(kShortWindow));
    std::vector<double> hidden;
    hidden_into(parameters, window, hidden);
    return hidden;
}

double forecast_block_window(const BlockStackParameters& parameters, std::span<const double> window) {
    const std::vector<double> hidden = block_hidden_activations(parameters, window);
    return parameters.output_bias + output_dot(parameters, hidden);
}

std::vector<double> block_stack_forecast(const BlockStackParameters& parameters,
                                         std::span<const std::vector<double>> windows) {
    // Saturating, so an overflowing product counts as a large workload rather than wrapping below
    // the threshold.
    const std::uint64_t workload = saturating_product({windows.size(), parameters.input_size, parameters.hidden_size});
    // A non-"cpu" backend with a small batch still forecasts here in double precision.
    if (is_cpu(parameters) || workload < kAcceleratedForecastWorkload) {
        std::vector<double> forecasts;
        forecasts.reserve(windows.size());
        for (const std::vector<double>& window : windows) forecasts.push_back(forecast_block_window(parameters, window));
        return forecasts;
    }
    return forecast_on_accelerator(parameters, windows);
}

std::vector<double> first_values_as_f64(const std::vector<std::vector<float>>& rows) {
    std::vector<double> values;
    values.reserve(rows.size());
    // `front()` requires each row to be non-empty; the one-output layer above gives each row
    // exactly one value.
    for (const std::vector<float>& row : rows) values.push_back(static_cast<double>(row.front()));
    return values;
}

}  // namespace ferrolinde::neural
