/*
 * Validates compressed-sparse-row graph inputs and routes four operations to the CPU, WebGPU or
 * Metal kernel named by the selection: CSR diffusion, its backward pass, per-row softmax and its
 * backward pass. Each dispatcher runs its shape and finiteness checks before choosing a backend. A
 * backend is therefore reached only with row pointers that start at 0, never decrease and end at
 * the edge count. A selected name matching none of the three branches goes to refuse_backend with
 * the operation's tag, and every failed check throws through throw_invalid_argument with a fixed
 * message.
 */
#include <string>

#include "accelerator/checks.hpp"
#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

namespace {

// Returns true for an empty or one-element span; the two-entry minimum is enforced by the caller,
// not here.
bool non_decreasing(std::span<const std::uint32_t> indptr) {
    for (std::size_t row = 1; row < indptr.size(); ++row) {
        if (indptr[row] < indptr[row - 1]) {
            return false;
        }
    }
    return true;
}

// Row pointers that start at 0, never decrease and end at `edges`. The end is
// compared at full width: a count beyond 32 bits cannot be addressed by
// 32-bit row pointers, so truncating it would accept a table whose tail no
// row owns.
bool valid_row_pointers(std::span<const std::uint32_t> indptr, std::size_t edges) {
    // Example: indptr {0, 2, 2, 5} with 5 edges passes and describes three rows, owning edges 0-1,
    // none, and 2-4. A lone {0} fails on size, since it describes no row at all.
    return indptr.size() >= 2 && indptr.front() == 0 && static_cast<std::size_t>(indptr.back()) == edges &&
           non_decreasing(indptr);
}

void check_diffusion_inputs(std::span<const std::uint32_t> indptr,
                            std::span<const std::uint32_t> indices,
                            std::span<const float> weights,
                            std::size_t channels,
                            std::span<const float> values) {
    // The conditions are ordered so later ones can rely on earlier ones. The node count is taken
    // only after indptr is known to have two or more entries, and a zero channel count is rejected
    // before it can become a divisor.
    bool valid = valid_row_pointers(indptr, indices.size()) && indices.size() == weights.size() && channels != 0;
    if (valid) {
        const std::size_t nodes = indptr.size() - 1;
        // values must hold whole batches of nodes x channels. Example: 3 nodes and 4 channels give
        // a stride of 12, so 24 values make 2 batches and 20 are rejected. An empty values span
        // passes as zero batches. When checked_product yields no value, the input is rejected.
        const auto batch_stride = checked_product(nodes, channels);
        valid = batch_stride && values.size() % *batch_stride == 0;
        // Each column index must be below the node count. The loop stops at the first index that
        // is not.
        for (std::size_t edge = 0; valid && edge < indices.size(); ++edge) {
            valid = indices[edge] < nodes;
        }
    }
    // Finiteness of weights and values is tested even when the shape test already failed; both
    // failures give the same message.
    if (!valid || !all_finite(weights) || !all_finite(values)) {
        throw_invalid_argument("invalid contiguous CSR diffusion tensor inputs");
    }
}

// Serves both softmax directions: the edge values are the logits going forward and the softmax
// weights going backward.
void check_row_inputs(std::span<const std::uint32_t> indptr, std::span<const float> edge_values) {
    if (!valid_row_pointers(indptr, edge_values.size()) || !all_finite(edge_values)) {
        throw_invalid_argument("invalid CSR row tensor inputs");
    }
}

}  // namespace

std::vector<float> dispatch_csr_diffusion(const BackendSelection& selection,
                                          std::span<const std::uint32_t> indptr,
                                          std::span<const std::uint32_t> indices,
                                          std::span<const float> weights,
                                          std::size_t channels,
                                          std::span<const float> values) {
    check_diffusion_inputs(indptr, indices, weights, channels, values);

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_csr_diffusion(indptr, indices, weights, channels, values);
    if (backend == "webgpu") return webgpu_csr_diffusion(indptr, indices, weights, channels, values);
    if (backend == "metal") return metal_csr_diffusion(indptr, indices, weights, channels, values);
    refuse_backend(AcceleratorOperation::CsrDiffusion, backend);
}

CsrDiffusionGradients dispatch_csr_diffusion_backward(const BackendSelection& selection,
                                                      std::span<const std::uint32_t> indptr,
                                                      std::span<const std::uint32_t> indices,
                                                      std::span<const float> weights,
                                                      std::size_t channels,
                                                      std::span<const float> values,
                                                      std::span<const float> output_grad) {
    check_diffusion_inputs(indptr, indices, weights, channels, values);
    if (output_grad.size() != values.size() || !all_finite(output_grad)) {
        throw_invalid_argument("CSR diffusion output gradient must be finite and match input shape");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
    // Both GPU backends return a plain pair of vectors. The pair is unpacked and moved into the
    // CsrDiffusionGradients that the CPU path builds directly.
    if (backend == "webgpu" || backend == "metal") {
        auto [value_grad, weight_grad] =
            backend == "webgpu" ? webgpu_csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad)
                                : metal_csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
        return CsrDiffusionGradients{std::move(value_grad), std::move(weight_grad)};
    }
    refuse_backend(AcceleratorOperation::CsrDiffusionBackward, backend);
}

std::vector<float> dispatch_csr_row_softmax(const BackendSelection& selection,
                                            std::span<const std::uint32_t> indptr,
                                            std::span<const float> logits) {
    check_row_inputs(indptr, logits);

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_csr_row_softmax(indptr, logits);
    if (backend == "webgpu") return webgpu_csr_row_softmax(indptr, logits);
    if (backend == "metal") return metal_csr_row_softmax(indptr, logits);
    refuse_backend(AcceleratorOperation::CsrRowSoftmax, backend);
}

std::vector<float> dispatch_csr_row_softmax_backward(const BackendSelection& selection,
                                                     std::span<const std::uint32_t> indptr,
                                                     std::span<const float> weights,
                                                     std::span<const float> output_grad) {
    check_row_inputs(indptr, weights);
    // The gradient must line up edge for edge with the weights and must be finite, on top of the
    // row checks already applied to the weights.
    if (output_grad.size() != weights.size() || !all_finite(output_grad)) {
        throw_invalid_argument("CSR row-softmax output gradient must be finite and match edge shape");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_csr_row_softmax_backward(indptr, weights, output_grad);
    if (backend == "webgpu") return webgpu_csr_row_softmax_backward(indptr, weights, output_grad);
    if (backend == "metal") return metal_csr_row_softmax_backward(indptr, weights, output_grad);
    refuse_backend(AcceleratorOperation::CsrRowSoftmaxBackward, backend);
}

}  // namespace ferrolinde::accelerator
