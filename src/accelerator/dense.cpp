/*
 * Validates and dispatches the dense numeric operations: affine scores over double rows, a dense
 * layer over float rows, pairwise squared distances and sigmoid pair scores. Each public function
 * finishes all of its checks before any backend is called. Pairwise distances have no backend
 * operation of their own. They are rebuilt from one dense-layer dispatch over the right-hand rows,
 * plus row norms and a final clamp computed here, so they use whichever backend the dense layer
 * selects.
 */
#include <cmath>
#include <string>

#include "accelerator/checks.hpp"
#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

std::vector<double> dispatch_affine_scores(const BackendSelection& selection,
                                           DoubleRows features,
                                           std::span<const double> means,
                                           std::span<const double> weights,
                                           std::span<const double> intercepts) {
    if (features.empty()) {
        throw_invalid_argument("affine score features cannot be empty");
    }
    // means and weights fix the feature width. Example: means of length 3 need weights of length
    // 3, every feature row holding 3 finite values, and one intercept per row.
    if (means.size() != weights.size() || means.empty()) {
        throw_invalid_argument("affine score means and weights must have the same nonzero width");
    }
    if (intercepts.size() != features.size()) {
        throw_invalid_argument("affine score intercepts length must match row count");
    }
    if (!all_finite(means) || !all_finite(weights) || !all_finite(intercepts)) {
        throw_invalid_argument("affine score parameters must be finite");
    }
    if (!rows_finite_with_width(features, means.size())) {
        throw_invalid_argument("affine score feature rows must be finite and match parameter width");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_affine_scores(features, means, weights, intercepts);
    if (backend == "webgpu") return webgpu_affine_scores(features, means, weights, intercepts);
    if (backend == "metal") return metal_affine_scores(features, means, weights, intercepts);
    refuse_backend(AcceleratorOperation::Affine, backend);
}

std::vector<std::vector<float>> dispatch_dense_layer(const BackendSelection& selection,
                                                     FloatRows features,
                                                     std::span<const float> weights,
                                                     std::span<const float> biases) {
    if (features.empty()) {
        throw_invalid_argument("dense layer features cannot be empty");
    }
    // The first row's length sets the input width; rows_finite_with_width below then holds every
    // other row to that same width.
    if (biases.empty() || features.front().empty()) {
        throw_invalid_argument("dense layer features and biases must be non-empty");
    }
    const std::size_t inputs = features.front().size();
    // weights holds inputs x outputs entries, laid out input-major as the pairwise code below
    // fills them. Example: 4 inputs and 3 biases need exactly 12 weights. When checked_product
    // yields no value, the input is rejected.
    const auto weight_count = checked_product(inputs, biases.size());
    if (!weight_count || weights.size() != *weight_count) {
        throw_invalid_argument("dense layer weights length must equal input width times output width");
    }
    if (!rows_finite_with_width(features, inputs) || !all_finite(weights) || !all_finite(biases)) {
        throw_invalid_argument("dense layer inputs must be finite and rectangular");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_dense_layer(features, weights, biases);
    if (backend == "webgpu") return webgpu_dense_layer(features, weights, biases);
    if (backend == "metal") return metal_dense_layer(features, weights, biases);
    refuse_backend(AcceleratorOperation::Dense, backend);
}

namespace {

// Sum of squares in index order from negative zero, in f32.
float squared_norm(const std::vector<float>& row) {
    float sum = -0.0f;
    for (const float value : row) {
        sum = sum + value * value;
    }
    return sum;
}

}  // namespace

std::vector<std::vector<float>> dispatch_pairwise_squared_distances(const BackendSelection& selection,
                                                                    FloatRows left,
                                                                    FloatRows right) {
    // With no rows on one side the result is a zero-filled shape and no backend is called, so
    // widths go unchecked. Example: 2 left rows and 0 right rows give two empty rows.
    if (left.empty() || right.empty()) {
        return std::vector<std::vector<float>>(left.size(), std::vector<float>(right.size(), 0.0f));
    }
    const std::size_t width = left.front().size();
    if (width == 0 || !rows_finite_with_width(left, width) || !rows_finite_with_width(right, width)) {
        throw_invalid_argument(
            "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths");
    }

    // |l - r|^2 = |l|^2 + (|r|^2 - 2 l.r): the bracket is one dense layer over
    // the right rows, so the accelerated matrix kernel serves both operations
    // and only the O(n) norms and the clamp stay here.
    constexpr const char* pairwise_overflow = "pairwise squared distances produced non-finite values";
    // Column j of the weight matrix is -2 times right row j, and its bias is |r_j|^2. The dense
    // layer then yields |r_j|^2 - 2 l.r_j for every left row l.
    const std::size_t columns = right.size();
    std::vector<float> weights(width * columns);
    std::vector<float> biases(columns);
    for (std::size_t column = 0; column < columns; ++column) {
        for (std::size_t k = 0; k < width; ++k) {
            weights[k * columns + column] = -2.0f * right[column][k];
        }
        biases[column] = squared_norm(right[column]);
        // A finite right row whose squares overflow f32 gives an infinite bias, so it is refused
        // here before any kernel runs.
        if (!std::isfinite(biases[column])) throw_invalid_argument(pairwise_overflow);
    }
    std::vector<std::vector<float>> distances = dispatch_dense_layer(selection, left, weights, biases);
    for (std::size_t row = 0; row < left.size(); ++row) {
        // Example: l = (1, 2) and r = (3, 0). The layer gives 9 - 6 = 3, and adding |l|^2 = 5
        // gives 8, which equals (1 - 3)^2 + (2 - 0)^2.
        const float norm = squared_norm(left[row]);
        for (float& value : distances[row]) {
            value = norm + value;
            // Finite rows whose squares leave single precision: the clamp below would turn the NaN
            // of inf - inf into a distance of zero.
            if (!std::isfinite(value)) throw_invalid_argument(pairwise_overflow);
            // Cancellation between near-equal rows can leave a small negative
            // sum; a squared distance is never below zero.
            if (!(value > 0.0f)) {
                // The negated comparison also maps a negative zero to positive zero. NaN never
                // reaches this point, because the finiteness test above throws first.
                value = 0.0f;
            }
        }
    }
    return distances;
}

std::vector<double> dispatch_pair_sigmoid_scores(const BackendSelection& selection,
                                                 FloatRows embeddings,
                                                 std::span<const NodePair> pairs) {
    if (embeddings.empty()) {
        throw_invalid_argument("pair scoring embeddings cannot be empty");
    }
    // With no pairs the embeddings need only be non-empty. Width, finiteness and id range are
    // checked only when some pair will read them.
    if (!pairs.empty()) {
        const std::size_t width = embeddings.front().size();
        if (width == 0) {
            throw_invalid_argument("pair scoring embeddings must have nonzero width");
        }
        if (!rows_finite_with_width(embeddings, width)) {
            throw_invalid_argument("pair scoring embeddings must be finite and rectangular");
        }
        for (const auto& [first, second] : pairs) {
            // Ids are compared with the table size before any backend indexes rows with them.
            // Example: with 5 embedding rows, a pair (4, 5) is refused.
            if (first >= embeddings.size() || second >= embeddings.size()) {
                throw_invalid_argument("pair scoring node ids must be within the embedding table");
            }
        }
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_pair_sigmoid_scores(embeddings, pairs);
    if (backend == "webgpu") return webgpu_pair_sigmoid_scores(embeddings, pairs);
    if (backend == "metal") return metal_pair_sigmoid_scores(embeddings, pairs);
    refuse_backend(AcceleratorOperation::PairScoring, backend);
}

}  // namespace ferrolinde::accelerator
