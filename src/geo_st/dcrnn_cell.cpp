/*
 * Builds the per-node inputs of one DCRNN recurrent step and of its read-out from a model's
 * configuration and encoder matrices, without changing the model. dcrnn_diffusion_convolution lays
 * out a row x next to its forward and reverse diffusion powers and a constant. dcrnn_cell_step
 * passes those features and the previous hidden state through the encoder and recurrent matrices
 * via dense_units and squashes the sum with tanh. dcrnn_readout_features places the hidden state
 * after each node's diffusion features. The long loops poll for interrupts.
 */
#include "geo_st/dcrnn_cell.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/memory_budget.hpp"

namespace ferrolinde::geo_st {

namespace {

// Weight of the recurrent term against the encoded input inside the tanh of dcrnn_cell_step.
constexpr double kRecurrentShare = 0.35;
// Minimum rows × width × units work before dense_units leaves the plain loop for the accelerator.
constexpr std::uint64_t kMinimumAcceleratedMultiplyAdds = 16384;

// One diffusion of `v` over a graph, on the path chosen for the whole convolution.
std::vector<double> diffuse_once(const DiffusionGraph& graph, const std::vector<double>& v, bool accelerated) {
    // The accelerated path narrows v to 32-bit floats first, so its powers carry float precision;
    // the plain path lets graph.multiply write into a zeroed vector of v's size.
    if (accelerated) {
        const std::vector<float> narrow(v.begin(), v.end());
        return graph.accelerated(narrow, 1);
    }
    std::vector<double> out(v.size(), 0.0);
    graph.multiply(v, out);
    return out;
}

// rows × width inputs (flat, row after row) through the units of `matrix` (one row of `width`
// weights per unit): out[r][u] = Σ_k in[r][k] · matrix[u][k]. The accelerator's dense layer takes
// it in 32-bit floats for a selection other than the CPU and at least 16384 multiply-adds; the
// plain loop sums from the zero bias in input order, as graph_dense_forward does.
std::vector<double> dense_units(const DcrnnForecaster& model, std::span<const double> inputs, std::size_t width,
                                const Rows& matrix) {
    const std::size_t units = matrix.size();
    // A trailing partial row is dropped and a zero width gives no rows: 10 inputs of width 4 make
    // 2 rows and the last 2 values are ignored.
    const std::size_t rows = width == 0 ? 0 : inputs.size() / width;
    // Every unit needs at least `width` weights (extra ones are ignored); this is checked before
    // any work so a malformed state throws InvalidFrame.
    for (const auto& unit_weights : matrix) {
        if (unit_weights.size() < width) throw_invalid_frame("invalid DCRNN state: encoder matrices are too narrow");
    }
    std::vector<double> out(rows * units, 0.0);
    // The saturating product cannot wrap. With P = 6 and Hs = 8, 64 nodes give 3072 multiply-adds
    // and stay on the loop; 512 nodes give 24576 and go to the accelerator unless "cpu" is
    // selected.
    const bool accelerated = model.config.backend.selected != "cpu" &&
                             saturating_product({rows, width, units}) >= kMinimumAcceleratedMultiplyAdds;
    if (accelerated) {
        Rows input_rows;
        input_rows.reserve(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            input_rows.emplace_back(inputs.begin() + static_cast<std::ptrdiff_t>(row * width),
                                    inputs.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
        }
        // Transposes `matrix` into an input-major width × units block, entry [input · units +
        // unit], the layout handed to graph_dense_forward.
        std::vector<double> flat(width * units);
        for (std::size_t input = 0; input < width; ++input) {
            for (std::size_t unit = 0; unit < units; ++unit) flat[input * units + unit] = matrix[unit][input];
        }
        const std::vector<double> biases(units, 0.0);
        const Rows result = graph_dense_forward(input_rows, flat, biases, width, units, &model.config.backend);
        // Copies only the rows and units that both the result and `out` hold; anything else stays
        // zero.
        for (std::size_t row = 0; row < std::min(rows, result.size()); ++row) {
            std::copy_n(result[row].begin(), std::min(units, result[row].size()), out.begin() + row * units);
        }
        return out;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        // rows × units × width can be long for wide encoders over many nodes.
        base::check_interrupt();
        const double* input = inputs.data() + row * width;
        for (std::size_t unit = 0; unit < units; ++unit) {
            const double* weights = matrix[unit].data();
            double value = 0.0;
            for (std::size_t k = 0; k < width; ++k) value += input[k] * weights[k];
            out[row * units + unit] = value;
        }
    }
    return out;
}

}  // namespace

// With K = 2 (P = 6) node n occupies features[6n .. 6n + 5] as x, F·x, F²·x, R·x, R²·x, 1.0, where
// F and R are the forward and reverse graphs: `position` is 1 and 2 for chain 0, 3 and 4 for chain
// 1.
std::vector<double> dcrnn_diffusion_convolution(const DcrnnForecaster& model, std::span<const double> x,
                                                const DcrnnGraphs& graphs) {
    const std::size_t nodes = x.size();
    const std::size_t powers = model.config.diffusion_steps;
    const std::size_t width = dcrnn_diffusion_width(model.config);
    // One path for the whole convolution, decided on the work of one chain.
    const bool accelerated = graphs.forward.accelerates(saturating_product({powers, nodes}));
    std::vector<double> features(nodes * width, 0.0);
    for (std::size_t node = 0; node < nodes; ++node) {
        features[node * width] = x[node];
        features[node * width + width - 1] = 1.0;
    }
    const DiffusionGraph* chains[2] = {&graphs.forward, &graphs.reverse};
    for (std::size_t chain = 0; chain < 2; ++chain) {
        // Each chain restarts from x, so reverse powers are never applied on top of forward ones.
        std::vector<double> v(x.begin(), x.end());
        for (std::size_t power = 1; power <= powers; ++power) {
            base::check_interrupt();
            v = diffuse_once(*chains[chain], v, accelerated);
            const std::size_t position = chain * powers + power;
            // A diffusion result shorter than `nodes` leaves the remaining nodes' entries at zero.
            for (std::size_t node = 0; node < std::min(nodes, v.size()); ++node) features[node * width + position] = v[node];
        }
    }
    return features;
}

std::vector<double> dcrnn_cell_step(const DcrnnForecaster& model, std::span<const double> hidden,
                                    std::span<const double> x, const DcrnnGraphs& graphs) {
    const std::size_t width = dcrnn_diffusion_width(model.config);
    const std::size_t units = model.config.hidden_size;
    const std::vector<double> diffusion = dcrnn_diffusion_convolution(model, x, graphs);
    const std::vector<double> encoded = dense_units(model, diffusion, width, model.encoder_weights);
    const std::vector<double> recurrent = dense_units(model, hidden, units, model.recurrent_weights);
    const std::size_t encoded_units = model.encoder_weights.size();
    const std::size_t recurrent_units = model.recurrent_weights.size();
    // Rows and units are the smaller of the two products' shapes, and max(…, 1) avoids dividing by
    // zero for a matrix with no rows. With 10 nodes and Hs = 8 both products hold 80 values,
    // giving 10 rows of 8; an empty hidden state gives zero rows and an empty result.
    const std::size_t rows = std::min(encoded.size() / std::max<std::size_t>(encoded_units, 1),
                                      recurrent.size() / std::max<std::size_t>(recurrent_units, 1));
    const std::size_t pair_width = std::min(encoded_units, recurrent_units);
    std::vector<double> next(rows * pair_width);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t unit = 0; unit < pair_width; ++unit) {
            next[row * pair_width + unit] =
                std::tanh(encoded[row * encoded_units + unit] + kRecurrentShare * recurrent[row * recurrent_units + unit]);
        }
    }
    return next;
}

std::vector<double> dcrnn_readout_features(const DcrnnForecaster& model, std::span<const double> x,
                                           std::span<const double> hidden, const DcrnnGraphs& graphs) {
    const std::size_t width = dcrnn_diffusion_width(model.config);
    const std::size_t units = model.config.hidden_size;
    // With K = 2 and Hs = 8, F = 14: node 3 takes positions 42 to 47 for diffusion and 48 to 55
    // for hidden values.
    const std::size_t feature_width = width + units;
    const std::vector<double> diffusion = dcrnn_diffusion_convolution(model, x, graphs);
    const std::size_t nodes = x.size();
    std::vector<double> features(nodes * feature_width, 0.0);
    const std::size_t hidden_rows = units == 0 ? 0 : hidden.size() / units;
    // Nodes beyond hidden.size() / Hs keep all-zero features; a zero Hs gives no hidden rows, so
    // every feature stays zero.
    for (std::size_t node = 0; node < std::min(nodes, hidden_rows); ++node) {
        std::copy_n(diffusion.begin() + static_cast<std::ptrdiff_t>(node * width), width,
                    features.begin() + static_cast<std::ptrdiff_t>(node * feature_width));
        std::copy_n(hidden.begin() + static_cast<std::ptrdiff_t>(node * units), units,
                    features.begin() + static_cast<std::ptrdiff_t>(node * feature_width + width));
    }
    return features;
}

}  // namespace ferrolinde::geo_st
