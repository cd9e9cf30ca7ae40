/*
 * Maps each accelerator operation to the fixed messages used when the stored selection names a
 * backend that cannot run it, and throws one of them. refusal_of picks one Refusal record per
 * operation. refuse_backend then tests for "cuda", then for "rocm", and otherwise formats the
 * other-backend text with the selected name. Nothing here recognises "cpu", "webgpu" or "metal";
 * the callers' earlier branches keep those names away.
 */
#include "accelerator/refusal.hpp"

#include <fmt/format.h>

#include <string>

#include "base/error.hpp"

namespace ferrolinde::accelerator {

namespace {

// How a stored selection that no backend of this build runs is refused.
struct Refusal {
    // False only for ScalarGraph and ScalarGraphTraining. For those two, "cuda" gets the formatted
    // other-backend text instead, e.g. "backend cuda does not provide complete scalar-graph
    // training".
    bool cuda_has_own_text;      // "cuda" gives the one CUDA-unavailable sentence
    std::string_view rocm_text;  // fixed ROCm sentence; empty: "rocm" takes the other-backend text
    std::string_view other;      // other-backend text, {} = the selected text
};

// Dense and PairwiseDistance share one record, so a refused pairwise-distance call reports the
// dense-layer messages.
Refusal refusal_of(AcceleratorOperation operation) {
    switch (operation) {
        case AcceleratorOperation::VectorDispatch:
            return {true, "ROCm dispatch is not available in this build",
                    "backend {} is selectable but does not have a verified dispatch kernel yet"};
        case AcceleratorOperation::Affine:
            return {true, "ROCm affine scoring is not available in this build",
                    "backend {} is selectable but does not have a verified affine scoring kernel yet"};
        case AcceleratorOperation::Dense:
        case AcceleratorOperation::PairwiseDistance:
            return {true, "ROCm dense layer scoring is not available in this build",
                    "backend {} is selectable but does not have a verified dense layer kernel yet"};
        case AcceleratorOperation::PairScoring:
            return {true, "ROCm pair scoring is not available in this build",
                    "backend {} is selectable but does not have a verified pair scoring kernel yet"};
        case AcceleratorOperation::CsrDiffusion:
            // The CSR, AdamW and layer-norm records have no ROCm text, so "rocm" falls through to
            // the formatted text, e.g. "backend rocm does not provide the CUDA LSTTN CSR diffusion
            // kernel".
            return {true, {}, "backend {} does not provide the CUDA LSTTN CSR diffusion kernel"};
        case AcceleratorOperation::CsrDiffusionBackward:
            return {true, {}, "backend {} does not provide the CUDA LSTTN CSR diffusion backward kernel"};
        case AcceleratorOperation::CsrRowSoftmax:
            return {true, {}, "backend {} does not provide the CUDA LSTTN CSR row-softmax kernel"};
        case AcceleratorOperation::CsrRowSoftmaxBackward:
            return {true, {}, "backend {} does not provide the CUDA LSTTN CSR row-softmax backward kernel"};
        case AcceleratorOperation::AdamW:
            return {true, {}, "backend {} does not provide the CUDA LSTTN AdamW kernel"};
        case AcceleratorOperation::LayerNorm:
            return {true, {}, "backend {} does not provide the CUDA LSTTN layer-normalization kernel"};
        case AcceleratorOperation::ScalarGraph:
            return {false, {}, "backend {} does not provide a complete scalar-graph inference kernel"};
        case AcceleratorOperation::ScalarGraphTraining:
            return {false, {}, "backend {} does not provide complete scalar-graph training"};
        case AcceleratorOperation::TanhMlpTraining:
            return {true, "ROCm tanh-MLP training is not available in this build",
                    "backend {} does not provide an accelerated tanh-MLP training kernel"};
    }
    // Reached only when `operation` holds a value outside the listed enumerators.
    FL_ENSURE(false, "unknown AcceleratorOperation value");
    return {};
}

}  // namespace

void refuse_backend(AcceleratorOperation operation, std::string_view selected) {
    const Refusal refusal = refusal_of(operation);
    // The "cuda" test runs before the "rocm" test, and each applies only when its record allows
    // it; every other text, including an empty one, reaches the formatted message.
    if (selected == "cuda" && refusal.cuda_has_own_text) {
        throw_invalid_argument(std::string(cuda_unavailable_message));
    }
    if (selected == "rocm" && !refusal.rocm_text.empty()) {
        throw_invalid_argument(std::string(refusal.rocm_text));
    }
    // fmt::runtime is needed because the format string is chosen at run time rather than written
    // as a literal. The single {} takes the selected text, e.g. "directml" with Affine gives
    // "backend directml is selectable but does not have a verified affine scoring kernel yet".
    throw_invalid_argument(fmt::format(fmt::runtime(refusal.other), selected));
}

}  // namespace ferrolinde::accelerator
