/*
 * Runs the frozen long-term encoder. embed_patch maps each patch of one node's column into H
 * values, encoder_layer applies one attention and feed-forward block, encode_node_patches chains
 * four of those blocks, and encode_frozen_patches runs every node in parallel and transposes the
 * result. All weights are read directly out of state.parameters at offsets from the
 * LsttnParameterLayout: block 34 and block 32 for the embedding, blocks 5 to 7 and 37 for the
 * projections, block 35 for the feed-forward maps and block 36 for the norms. Softmax and layer
 * norm move to the accelerator in f32 for large inputs, and accelerator errors are rethrown as
 * GeoStError::invalid_backend.
 */
#include "geo_st/lsttn/patch_encoder.hpp"

#include <cmath>
#include <limits>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/lsttn/saturating.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Block 36 holds 16H = 4 layers × 4H norm values, and block 35 holds 4 layers × (8H² + 5H)
// feed-forward values.
constexpr std::size_t kEncoderLayers = 4;
// Operations below this many elements stay on the CPU even when an accelerator is selected.
constexpr std::uint64_t kAcceleratedElements = 16384;

// A null selection always means CPU, and even a non-CPU selection is used only for inputs of at
// least kAcceleratedElements values.
bool accelerated(const ComputeBackendSelection* backend, std::uint64_t elements) {
    return backend != nullptr && backend->selected != "cpu" && elements >= kAcceleratedElements;
}

// An affine map whose weights and biases are slices of the parameter vector.
MatrixRows dense(const MatrixRows& rows, std::span<const double> parameters, std::uint64_t offset, std::size_t in,
                 std::size_t out, const ComputeBackendSelection* backend) {
    // The in·out weights come first, followed by the out biases. For example, with in = out = 4
    // the weights are at [offset, offset+16) and the biases at [offset+16, offset+20), which is
    // exactly one H(H+1) map.
    return graph_dense_forward(rows, parameters.subspan(offset, in * out), parameters.subspan(offset + in * out, out),
                               in, out, backend);
}

// The rows of every score matrix turned into probabilities (scaled first); the CPU path ignores NaN
// in the maximum and floors the sum at 1e-12, a NaN sum included.
void softmax_rows(MatrixRows& scores, double scale, const ComputeBackendSelection* backend) {
    // The width is taken from the first row, so all rows are assumed to have that width.
    if (scores.empty()) return;
    const std::size_t width = scores[0].size();
    const Saturating elements = Saturating{scores.size()} * Saturating{width};
    if (accelerated(backend, elements.value)) {
        constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
        // CSR offsets are u32, so a matrix with more than 2^32 - 1 values cannot be indexed.
        if (elements.value > kLimit) throw_invalid_frame("attention matrix exceeds u32 CSR limits");
        std::vector<std::uint32_t> offsets;
        offsets.reserve(scores.size() + 1);
        // There are rows+1 offsets, for example 3 rows of width 4 give 0, 4, 8, 12.
        for (std::size_t row = 0; row <= scores.size(); ++row) offsets.push_back(static_cast<std::uint32_t>(row * width));
        std::vector<float> logits;
        logits.reserve(elements.value);
        for (const auto& row : scores) {
            // The scale is applied in double before the value is narrowed to float.
            for (const double value : row) logits.push_back(static_cast<float>(value * scale));
        }
        std::vector<float> probabilities;
        try {
            probabilities = accelerator::dispatch_csr_row_softmax(backend->to_accelerator(), offsets, logits);
        } catch (const accelerator::AcceleratorError& error) {
            throw GeoStError::invalid_backend(error.message());
        }
        std::size_t index = 0;
        for (auto& row : scores) {
            // at() throws if the accelerator returned fewer probabilities than there are logits.
            for (double& value : row) value = static_cast<double>(probabilities.at(index++));
        }
        return;
    }
    for (auto& row : scores) {
        if (row.empty()) continue;
        // Subtracting the row maximum keeps each exponent at or below 0 for a positive scale, so
        // exp cannot overflow.
        double maximum = -std::numeric_limits<double>::infinity();
        for (const double value : row) {
            if (!std::isnan(value) && value > maximum) maximum = value;
        }
        double sum = 0.0;
        for (double& value : row) {
            // For example, the row [1, 3] with scale 1 gives exp(-2) ≈ 0.135 and exp(0) = 1, a sum
            // of 1.135, and probabilities ≈ 0.119 and 0.881.
            value = std::exp(value * scale - maximum * scale);
            sum += value;
        }
        // max(sum, 1e-12) with a NaN sum taken as missing.
        const double floor = std::isnan(sum) || sum < 1e-12 ? 1e-12 : sum;
        for (double& value : row) value /= floor;
    }
}

// Element-wise sum for the residual connections. Each output row takes the shorter width of the
// two inputs, and b.at throws if b has fewer rows than a.
MatrixRows added(const MatrixRows& a, const MatrixRows& b) {
    MatrixRows out(a.size());
    for (std::size_t row = 0; row < a.size(); ++row) {
        const std::size_t width = std::min(a[row].size(), b.at(row).size());
        out[row].resize(width);
        for (std::size_t column = 0; column < width; ++column) out[row][column] = a[row][column] + b[row][column];
    }
    return out;
}

// One post-norm encoder layer: multi-head self-attention with its residual and norm, then the
// ReLU feed-forward with its residual and norm.
MatrixRows encoder_layer(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                         const MatrixRows& x, std::size_t layer, const ComputeBackendSelection* backend) {
    const std::span<const double> parameters(state.parameters);
    const std::size_t hidden = static_cast<std::size_t>(state.hidden);
    const std::size_t heads = static_cast<std::size_t>(state.attention_heads);
    const std::size_t patches = x.size();
    // This layer's slice within each four-map projection block, for example layer 2 with H = 4
    // starts at 2·20 = 40.
    const std::uint64_t projection = layer * hidden * (hidden + 1);
    const MatrixRows q = dense(x, parameters, layout[5] + projection, hidden, hidden, backend);
    const MatrixRows k = dense(x, parameters, layout[6] + projection, hidden, hidden, backend);
    const MatrixRows v = dense(x, parameters, layout[7] + projection, hidden, hidden, backend);

    MatrixRows attended(patches, std::vector<double>(hidden, 0.0));
    for (std::size_t head = 0; head < heads; ++head) {
        // Integer division spreads an uneven H across the heads without gaps, for example H = 10
        // with 4 heads gives [0,2), [2,5), [5,7), [7,10).
        const std::size_t begin = head * hidden / heads;
        const std::size_t end = (head + 1) * hidden / heads;
        const std::size_t width = end - begin;
        MatrixRows query(patches);
        for (std::size_t patch = 0; patch < patches; ++patch) {
            query[patch].assign(q[patch].begin() + static_cast<std::ptrdiff_t>(begin),
                                q[patch].begin() + static_cast<std::ptrdiff_t>(end));
        }
        // Kᵀ as a width × n_p input-major weight: the key of patch j at position c·n_p + j.
        std::vector<double> keys(width * patches);
        for (std::size_t column = 0; column < width; ++column) {
            for (std::size_t patch = 0; patch < patches; ++patch) keys[column * patches + patch] = k[patch][begin + column];
        }
        // An n_p × n_p matrix with zero bias: score[i][j] is the dot product of query i and key j
        // within this head.
        MatrixRows scores =
            graph_dense_forward(query, keys, std::vector<double>(patches, 0.0), width, patches, backend);
        // The scale 1/√width uses this head's own width.
        softmax_rows(scores, 1.0 / std::sqrt(static_cast<double>(width)), backend);
        // V's head columns as an n_p × width input-major weight.
        std::vector<double> values(patches * width);
        for (std::size_t patch = 0; patch < patches; ++patch) {
            for (std::size_t column = 0; column < width; ++column) values[patch * width + column] = v[patch][begin + column];
        }
        const MatrixRows out =
            graph_dense_forward(scores, values, std::vector<double>(width, 0.0), patches, width, backend);
        for (std::size_t patch = 0; patch < patches; ++patch) {
            for (std::size_t column = 0; column < width; ++column) attended[patch][begin + column] = out[patch][column];
        }
    }

    // Each layer has 4H norm values: the first norm's gamma and beta at norms, the second norm's
    // at norms + 2H.
    const std::uint64_t norms = layout[36] + layer * 4 * hidden;
    const MatrixRows y = dense(attended, parameters, layout[37] + projection, hidden, hidden, backend);
    const MatrixRows x1 = layer_norm_rows(parameters, norms, added(x, y), backend);
    // One layer's feed-forward slice holds 8H² + 5H values: an H→4H map (4H² weights and 4H
    // biases), then a 4H→H map (4H² weights and H biases).
    const std::uint64_t ffn = layout[35] + layer * hidden * (8 * hidden + 5);
    MatrixRows f = dense(x1, parameters, ffn, hidden, 4 * hidden, backend);
    for (auto& row : f) {
        for (double& value : row) value = value > 0.0 ? value : 0.0;  // NaN becomes 0 too
    }
    // The second map begins immediately after the first map's 4H² weights and 4H biases.
    const MatrixRows g = dense(f, parameters, ffn + 4 * hidden * hidden + 4 * hidden, 4 * hidden, hidden, backend);
    return layer_norm_rows(parameters, norms + 2 * hidden, added(x1, g), backend);
}

}  // namespace

std::vector<double> embed_patch(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                                std::span<const std::vector<double>> rows, std::size_t node, std::size_t patch) {
    // Block 34 is laid out as width × H weights followed by H biases, so with H = 4 and width 12
    // the bias of unit i is at projection + 48 + i.
    const std::size_t hidden = static_cast<std::size_t>(state.hidden);
    const std::uint64_t width = patch_width(state.periodicity);
    const std::uint64_t positions = patch_count(state.context_window, width);
    const std::uint64_t projection = layout[34];
    // Taking the patch index modulo positions makes patches beyond the context window's count
    // reuse the position rows from the start.
    const std::uint64_t position = layout[32] + (patch % positions) * hidden;
    const double root = std::sqrt(static_cast<double>(hidden));
    std::vector<double> embedded(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        double e = state.parameters[projection + width * hidden + unit];
        for (std::uint64_t k = 0; k < width; ++k) {
            // Patch p covers window rows width·p up to width·p + width - 1, and at() throws if
            // node is outside a row.
            e += state.parameters[projection + k * hidden + unit] * rows[width * patch + k].at(node);
        }
        e += state.parameters[position + unit];
        // The whole sum, position included, is scaled by √H.
        embedded[unit] = root * e;
    }
    return embedded;
}

MatrixRows layer_norm_rows(std::span<const double> parameters, std::uint64_t offset, const MatrixRows& rows,
                           const ComputeBackendSelection* backend) {
    // Empty input gives empty output without reading gamma or beta.
    if (rows.empty()) return {};
    const std::size_t width = rows[0].size();
    const std::span<const double> gamma = parameters.subspan(offset, width);
    const std::span<const double> beta = parameters.subspan(offset + width, width);
    const Saturating elements = Saturating{rows.size()} * Saturating{width};
    if (accelerated(backend, elements.value)) {
        std::vector<float> values;
        values.reserve(elements.value);
        // The rows are flattened row-major, and each double is narrowed to float as it is
        // inserted.
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
        const std::vector<float> gains(gamma.begin(), gamma.end());
        const std::vector<float> shifts(beta.begin(), beta.end());
        std::vector<float> normalised;
        try {
            normalised =
                accelerator::dispatch_layer_norm(backend->to_accelerator(), values, rows.size(), width, gains, shifts);
        } catch (const accelerator::AcceleratorError& error) {
            throw GeoStError::invalid_backend(error.message());
        }
        MatrixRows out(rows.size(), std::vector<double>(width));
        for (std::size_t row = 0; row < rows.size(); ++row) {
            for (std::size_t column = 0; column < width; ++column) out[row][column] = normalised[row * width + column];
        }
        return out;
    }
    MatrixRows out;
    out.reserve(rows.size());
    const double count = static_cast<double>(width);
    for (const auto& row : rows) {
        double sum = 0.0;
        for (std::size_t column = 0; column < width; ++column) sum += row.at(column);
        const double mean = sum / count;
        double squares = 0.0;
        for (std::size_t column = 0; column < width; ++column) {
            const double deviation = row[column] - mean;
            squares += deviation * deviation;
        }
        // The population variance plus 1e-5 goes under the square root, for example the row [1, 3]
        // gives mean 2, variance 1 and spread √1.00001.
        const double spread = std::sqrt(squares / count + 1e-5);
        std::vector<double> normalised(width);
        for (std::size_t column = 0; column < width; ++column) {
            normalised[column] = (row[column] - mean) / spread * gamma[column] + beta[column];
        }
        out.push_back(std::move(normalised));
    }
    return out;
}

MatrixRows encode_node_patches(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                               std::span<const std::vector<double>> rows, std::size_t node,
                               const ComputeBackendSelection* backend) {
    // hidden must be positive, since it scales the embedding and sets every matrix width.
    FL_ENSURE(state.hidden > 0, "the LSTTN patch encoder needs a hidden width");
    // Integer division drops a partial tail, for example 100 rows at width 12 give 8 patches and
    // the last 4 rows are unused.
    const std::size_t patches = rows.size() / patch_width(state.periodicity);
    MatrixRows x;
    x.reserve(patches);
    for (std::size_t patch = 0; patch < patches; ++patch) x.push_back(embed_patch(state, layout, rows, node, patch));
    // The layers must run in order, because each layer index selects its own parameter slices.
    for (std::size_t layer = 0; layer < kEncoderLayers; ++layer) x = encoder_layer(state, layout, x, layer, backend);
    return x;
}

LongTermStates encode_frozen_patches(const TrainableGraphTransformerState& state,
                                     std::span<const std::vector<double>> rows, const ComputeBackendSelection* backend) {
    // The layout is computed once and shared by reference across all node tasks.
    const LsttnParameterLayout layout = state.layout();
    const std::size_t nodes = static_cast<std::size_t>(state.nodes);
    const std::size_t patches = rows.size() / patch_width(state.periodicity);
    // The tasks only read state and rows, so they can run concurrently.
    const std::vector<MatrixRows> encoded = base::parallel_map<MatrixRows>(
        nodes, 1, [&](std::size_t node) { return encode_node_patches(state, layout, rows, node, backend); });
    // The per-node [node][patch] results are transposed here into [patch][node].
    LongTermStates states(patches, std::vector<std::vector<float>>(nodes));
    for (std::size_t patch = 0; patch < patches; ++patch) {
        for (std::size_t node = 0; node < nodes; ++node) {
            const std::vector<double>& values = encoded[node][patch];
            states[patch][node].assign(values.begin(), values.end());
        }
    }
    return states;
}

}  // namespace ferrolinde::geo_st::lsttn
