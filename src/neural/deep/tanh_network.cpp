/*
 * Implements the shared one-hidden-layer tanh network: input validation and column means,
 * deterministic weight initialisation, training on the CPU in f64 or through an accelerator in
 * f32, and batched scoring. Every trainer and tanh_mlp_predict centre rows on the supplied feature
 * means, so fit and prediction must use the same means. train_tanh_mlp picks the trainer from the
 * backend selection, and prepare_logit_targets wraps it for binary labels. tanh_mlp_predict or
 * deep_affine_scores turn a trained or linearised network back into per-row scores.
 */
#include "neural/deep/tanh_network.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

namespace {

// Both trainers run this many passes over every row; the CPU trainer takes one gradient step per
// row per pass.
constexpr std::size_t kEpochs = 240;
constexpr double kWeightDecay = 1e-4;

// x[k] − mean[k] in f32 over the shorter of the row and the means.
std::vector<std::vector<float>> centred_f32_rows(std::span<const std::vector<double>> rows,
                                                 std::span<const double> feature_means) {
    std::vector<std::vector<float>> centred;
    centred.reserve(rows.size());
    for (const auto& row : rows) {
        // Columns past the shorter of the two are dropped, so a row wider than the means loses its
        // extra features instead of failing.
        const std::size_t width = std::min(row.size(), feature_means.size());
        std::vector<float> values(width);
        for (std::size_t k = 0; k < width; ++k) values[k] = static_cast<float>(row[k] - feature_means[k]);
        centred.push_back(std::move(values));
    }
    return centred;
}

void check_target_count(std::span<const std::vector<double>> rows, std::span<const double> targets) {
    if (targets.size() != rows.size()) throw_invalid_argument("labels must match feature row count");
}

}  // namespace

// Examples: 1 feature gives 2 units, 5 gives 5, 20 gives 8.
std::size_t tanh_hidden_width(std::size_t width) { return std::min<std::size_t>(std::max<std::size_t>(width, 2), 8); }

void validate_feature_matrix(std::span<const std::vector<double>> rows) {
    // The first row's emptiness is checked before its width becomes the reference, so a zero-width
    // matrix never passes.
    if (rows.empty() || rows.front().empty()) throw_invalid_argument("feature matrix must be non-empty");
    const std::size_t width = rows.front().size();
    for (const auto& row : rows) {
        if (row.size() != width || !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); })) {
            throw_invalid_argument("feature matrix rows must be finite and have the same width");
        }
    }
}

std::vector<double> feature_column_means(std::span<const std::vector<double>> rows) {
    // An empty matrix yields no means instead of dividing by zero.
    if (rows.empty()) return {};
    const std::size_t width = rows.front().size();
    std::vector<double> sums(width, 0.0);
    for (const auto& row : rows) {
        if (row.size() != width) throw_invalid_argument("feature rows must have the same width");
        for (std::size_t k = 0; k < width; ++k) sums[k] += row[k];
    }
    const auto count = static_cast<double>(rows.size());
    for (double& sum : sums) sum /= count;
    return sums;
}

double tanh_initial_weight(std::size_t unit, std::size_t input) {
    // The product is reduced mod 7 before the signed cast, so step lies in −3..3 and weights in
    // [−0.09, 0.09]. Unit 0, input 0 gives 3 − 3 = 0; unit 1, input 0 gives 6 − 3 = 3, so 0.09;
    // unit 0, input 1 gives 4 − 3 = 1, so 0.03.
    const auto step = static_cast<long long>(((unit + 1) * (input + 3)) % 7) - 3;
    return static_cast<double>(step) * 0.03;
}

TanhNetwork train_tanh_mlp_cpu(std::span<const std::vector<double>> rows, std::span<const double> targets,
                               std::span<const double> feature_means, double initial_intercept, bool binary) {
    validate_feature_matrix(rows);
    check_target_count(rows, targets);
    const std::size_t width = rows.front().size();
    // Means may be wider than the rows but not narrower, since centring below reads
    // feature_means[k] for every column.
    FL_ENSURE(feature_means.size() >= width, "tanh network means narrower than its rows");
    const std::size_t hidden = tanh_hidden_width(width);

    TanhNetwork network;
    network.hidden_weights.assign(hidden, std::vector<double>(width));
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        for (std::size_t input = 0; input < width; ++input) {
            network.hidden_weights[unit][input] = tanh_initial_weight(unit, input);
        }
    }
    // Biases start at zero and output weights alternate ±0.05; since |tanh| ≤ 1, the initial
    // output lies within 0.05 × H of the intercept.
    network.hidden_biases.assign(hidden, 0.0);
    network.output_weights.resize(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) network.output_weights[unit] = unit % 2 == 0 ? 0.05 : -0.05;
    network.intercept = initial_intercept;

    // Logistic loss steps at 0.05, squared error at 0.02; the accelerated trainer below is also
    // given 0.02.
    const double rate = binary ? 0.05 : 0.02;
    std::vector<double> centred(width);
    std::vector<double> activations(hidden);
    for (std::size_t epoch = 0; epoch < kEpochs; ++epoch) {
        for (std::size_t row = 0; row < rows.size(); ++row) {
            // Checked once per row so long runs can be interrupted between updates.
            base::check_interrupt();
            for (std::size_t k = 0; k < width; ++k) centred[k] = rows[row][k] - feature_means[k];
            double output = network.intercept;
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                const auto& weights = network.hidden_weights[unit];
                double pre = 0.0;
                for (std::size_t k = 0; k < width; ++k) pre += weights[k] * centred[k];
                activations[unit] = std::tanh(pre + network.hidden_biases[unit]);
                output += activations[unit] * network.output_weights[unit];
            }
            // Both branches give the loss's derivative with respect to the output: sigmoid(output)
            // − y for the logistic loss, 2(output − y) for squared error. Output 0 with label 1
            // gives 0.5 − 1 = −0.5.
            const double error = binary ? 1.0 / (1.0 + std::exp(-output)) - targets[row]
                                        : 2.0 * (output - targets[row]);
            // The intercept takes a plain step with no weight decay.
            network.intercept -= rate * error;
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                const double h = activations[unit];
                // v is read before the output weight changes, so the hidden gradient g uses the
                // same weights as the forward pass.
                const double v = network.output_weights[unit];
                network.output_weights[unit] = v - rate * (kWeightDecay * v + error * h);
                // Backpropagated through tanh: d tanh(z)/dz = 1 − h², times the error routed
                // through the old output weight.
                const double g = (1.0 - h * h) * (error * v);
                // Biases, like the intercept, are not decayed.
                network.hidden_biases[unit] -= rate * g;
                auto& weights = network.hidden_weights[unit];
                for (std::size_t k = 0; k < width; ++k) {
                    weights[k] -= rate * (kWeightDecay * weights[k] + centred[k] * g);
                }
            }
        }
    }
    return network;
}

TanhNetwork train_tanh_mlp(std::span<const std::vector<double>> rows, std::span<const double> targets,
                           std::span<const double> feature_means, double initial_intercept,
                           const acc::BackendSelection& selection) {
    // On a CPU selection this entry point always trains squared error; the logistic loss is
    // reached only through prepare_logit_targets.
    if (is_cpu_selection(selection)) {
        return train_tanh_mlp_cpu(rows, targets, feature_means, initial_intercept, false);
    }
    // The CPU trainer validates inside itself, so the accelerated branch repeats the same checks
    // before sizing its buffers.
    validate_feature_matrix(rows);
    check_target_count(rows, targets);
    const std::size_t width = rows.front().size();
    const std::size_t hidden = tanh_hidden_width(width);

    // The accelerator's exchange layout: hidden weights unit by unit, the biases, the output
    // weights, the intercept; the initial values computed in single precision.
    std::vector<float> parameters(hidden * width + 2 * hidden + 1, 0.0f);
    // Example with width 3, hence 3 hidden units: 16 floats, weights at 0–8, biases at 9–11 (left
    // at zero), output weights at 12–14, intercept at 15.
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        for (std::size_t input = 0; input < width; ++input) {
            // Same formula as tanh_initial_weight, evaluated in float, so both trainers start from
            // matching weights up to rounding.
            const auto step = static_cast<long long>(((unit + 1) * (input + 3)) % 7) - 3;
            parameters[unit * width + input] = static_cast<float>(step) * 0.03f;
        }
        parameters[hidden * width + hidden + unit] = unit % 2 == 0 ? 0.05f : -0.05f;
    }
    parameters.back() = static_cast<float>(initial_intercept);

    // The trained values are read back from `parameters` below, so the layout above has to match
    // what the accelerator trainer expects.
    const auto centred = centred_f32_rows(rows, feature_means);
    std::vector<float> targets_f32(targets.begin(), targets.end());
    train_tanh_mlp_in_slices(selection, centred, targets_f32, hidden, kEpochs, 0.02f, parameters);

    TanhNetwork network;
    network.hidden_weights.resize(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        const auto first = parameters.begin() + static_cast<std::ptrdiff_t>(unit * width);
        network.hidden_weights[unit].assign(first, first + static_cast<std::ptrdiff_t>(width));
    }
    // Unpacked in the order packed: biases follow the H × width weights, output weights follow the
    // biases, and the intercept is last.
    const auto biases = parameters.begin() + static_cast<std::ptrdiff_t>(hidden * width);
    network.hidden_biases.assign(biases, biases + static_cast<std::ptrdiff_t>(hidden));
    network.output_weights.assign(biases + static_cast<std::ptrdiff_t>(hidden),
                                  biases + static_cast<std::ptrdiff_t>(2 * hidden));
    network.intercept = parameters.back();
    return network;
}

TanhNetwork prepare_logit_targets(std::span<const std::vector<double>> rows, std::span<const double> labels,
                                  std::span<const double> feature_means, double base_rate,
                                  const acc::BackendSelection& selection) {
    // Clamped so that a base rate of 0 or 1 starts at a finite logit.
    const double p = std::clamp(base_rate, 1e-6, 0.999999);
    // A base rate of 0.25 starts at ln(0.25/0.75) ≈ −1.099; a base rate of 0 clamps to 1e-6, about
    // −13.8.
    const double start = std::log(p / (1.0 - p));
    if (is_cpu_selection(selection)) return train_tanh_mlp_cpu(rows, labels, feature_means, start, true);
    std::vector<double> logits;
    logits.reserve(labels.size());
    for (const double label : labels) {
        // Label 1 maps to c = 0.95 and logit ln 19 ≈ 2.944, label 0 to −2.944, label 0.5 to 0;
        // labels outside [0, 1] are held at those bounds.
        const double c = std::min(std::max(0.9 * label + 0.05, 0.05), 0.95);
        logits.push_back(std::log(c / (1.0 - c)));
    }
    return train_tanh_mlp(rows, logits, feature_means, start, selection);
}

std::vector<double> linearised_feature_weights(const DeepRows& hidden_weights, std::span<const double> output_weights,
                                               std::size_t width) {
    // Treats each tanh as the identity and drops the hidden biases, so the result equals the
    // network's slope at the centred origin only when the biases are zero.
    std::vector<double> weights(width, 0.0);
    for (std::size_t unit = 0; unit < hidden_weights.size(); ++unit) {
        // Units without an output weight contribute nothing, and columns beyond `width` are
        // ignored.
        const double multiplier = unit < output_weights.size() ? output_weights[unit] : 0.0;
        const auto& row = hidden_weights[unit];
        for (std::size_t k = 0; k < std::min(row.size(), width); ++k) weights[k] += multiplier * row[k];
    }
    return weights;
}

std::vector<double> tanh_mlp_predict(const acc::BackendSelection& selection, std::span<const std::vector<double>> rows,
                                     std::span<const double> feature_means, const DeepRows& hidden_weights,
                                     std::span<const double> hidden_biases, std::span<const double> output_weights,
                                     std::span<const double> base) {
    const std::size_t hidden = hidden_weights.size();
    // Only the row/base and hidden/bias counts are checked; units beyond the output weights are
    // skipped through `used` below.
    if (rows.size() != base.size() || hidden != hidden_biases.size()) {
        throw_invalid_argument("invalid batched tanh-network shape");
    }
    const auto centred = centred_f32_rows(rows, feature_means);
    // The dense layer's input size is fixed by feature_means, not by the rows.
    const std::size_t width = feature_means.size();
    std::vector<float> weights(width * hidden, 0.0f);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        const auto& row = hidden_weights[unit];
        for (std::size_t input = 0; input < std::min(width, row.size()); ++input) {
            // Stored input-major (width × H) so the dense layer maps each centred row to H
            // pre-activations; with H = 3, input 2 of unit 1 sits at index 7.
            weights[input * hidden + unit] = static_cast<float>(row[input]);
        }
    }
    std::vector<float> biases(hidden_biases.begin(), hidden_biases.end());
    // The workload shape rows × width × H is what selection_for_workload uses to pick the backend
    // for this call.
    const acc::BackendSelection chosen =
        selection_for_workload(selection, acc::AcceleratorOperation::Dense, {rows.size(), width, hidden});
    const auto pre = deep_accelerator_call([&] { return acc::dispatch_dense_layer(chosen, centred, weights, biases); });

    const std::size_t used = std::min(hidden, output_weights.size());
    std::vector<double> outputs(rows.size());
    for (std::size_t row = 0; row < rows.size(); ++row) {
        double sum = 0.0;
        for (std::size_t unit = 0; unit < used; ++unit) {
            sum += static_cast<double>(std::tanh(pre[row][unit])) * output_weights[unit];
        }
        outputs[row] = sum + base[row];
    }
    return outputs;
}

std::vector<double> deep_affine_scores(const acc::BackendSelection& selection,
                                       std::span<const std::vector<double>> rows, std::span<const double> feature_means,
                                       std::span<const double> feature_weights, std::span<const double> intercepts) {
    const acc::BackendSelection chosen =
        selection_for_workload(selection, acc::AcceleratorOperation::Affine, {rows.size(), feature_weights.size()});
    return deep_accelerator_call(
        [&] { return acc::dispatch_affine_scores(chosen, rows, feature_means, feature_weights, intercepts); });
}

}  // namespace ferrolinde::neural
