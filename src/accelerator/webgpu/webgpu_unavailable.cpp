// A build without the WebGPU headers has no runtime: the backend is never
// available and every kernel fails as a missing device does.
#if !defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include "accelerator/webgpu/webgpu_backend.hpp"

#include <string>

#include "accelerator/error.hpp"

namespace ferrolinde::accelerator {

namespace {

// Every stub goes through this helper, so each kernel throws the same invalid-argument error;
// being [[noreturn]] lets the stubs end without returning a value of their declared type.
[[noreturn]] void fail(std::string message) { throw_invalid_argument(std::move(message)); }

// The text matches what a failed device start reports, so callers see one message whether the
// headers were absent at build time or the device could not start.
constexpr const char* kUnavailable = "failed to initialize the shared WebGPU device";

}  // namespace

// Callers can check this before dispatching and avoid the throw; in this build it returns false
// unconditionally.
bool webgpu_available() { return false; }

// The arguments are never read: the throw comes before any shape check, so malformed input gets
// the same unavailable error as valid input.
std::vector<std::vector<float>> webgpu_dense_layer(std::span<const std::vector<float>> features,
                                                   std::span<const float> weights,
                                                   std::span<const float> biases) {
    fail(kUnavailable);
}

std::vector<double> webgpu_affine_scores(std::span<const std::vector<double>> features,
                                         std::span<const double> means,
                                         std::span<const double> weights,
                                         std::span<const double> intercepts) {
    fail(kUnavailable);
}

std::vector<double> webgpu_pair_sigmoid_scores(
    std::span<const std::vector<float>> embeddings,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
    // An empty pair list needs no device, so it returns an empty score vector even in this build;
    // for example 0 pairs gives {}, while 3 pairs reach the throw below.
    if (pairs.empty()) {
        return {};
    }
    fail(kUnavailable);
}

// When the resolved selection names webgpu, vector_dispatch_report reaches this stub, and the
// diagnostic call throws the unavailable error.
DispatchReport webgpu_vector_add_report(const BackendSelection& selection, std::uint64_t len) {
    fail(kUnavailable);
}

std::vector<float> webgpu_csr_diffusion(std::span<const std::uint32_t> indptr,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> weights,
                                        std::size_t channels,
                                        std::span<const float> values) {
    fail(kUnavailable);
}

std::pair<std::vector<float>, std::vector<float>> webgpu_csr_diffusion_backward(
    std::span<const std::uint32_t> indptr,
    std::span<const std::uint32_t> indices,
    std::span<const float> weights,
    std::size_t channels,
    std::span<const float> values,
    std::span<const float> output_grad) {
    fail(kUnavailable);
}

std::vector<float> webgpu_csr_row_softmax(std::span<const std::uint32_t> indptr,
                                          std::span<const float> logits) {
    fail(kUnavailable);
}

std::vector<float> webgpu_csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                   std::span<const float> weights,
                                                   std::span<const float> output_grad) {
    fail(kUnavailable);
}

std::vector<float> webgpu_layer_norm(std::span<const float> values,
                                     std::size_t rows,
                                     std::size_t width,
                                     std::span<const float> gamma,
                                     std::span<const float> beta) {
    fail(kUnavailable);
}

// The throw happens before any write, so parameters and both moment buffers keep the values the
// caller passed in.
void webgpu_adamw_step(std::span<float> parameters,
                       std::span<float> first_moment,
                       std::span<float> second_moment,
                       std::span<const float> gradients,
                       float learning_rate,
                       float weight_decay,
                       std::uint64_t step) {
    fail(kUnavailable);
}

void webgpu_train_tanh_mlp(std::span<const std::vector<float>> inputs,
                           std::span<const float> targets,
                           std::size_t hidden_size,
                           std::size_t epochs,
                           float learning_rate,
                           std::span<float> parameters) {
    fail(kUnavailable);
}

std::vector<float> webgpu_scalar_graph(std::span<const float> initial_values,
                                       std::span<const std::uint8_t> opcodes,
                                       std::span<const std::uint32_t> left,
                                       std::span<const std::uint32_t> right) {
    fail(kUnavailable);
}

// As with the AdamW step, nothing in parameters, first_moment or second_moment is touched before
// the throw, so the caller's optimizer state stays as it was.
float webgpu_scalar_graph_train_step(std::span<const float> initial_values,
                                     std::span<const std::uint8_t> opcodes,
                                     std::span<const std::uint32_t> left,
                                     std::span<const std::uint32_t> right,
                                     std::span<const std::uint32_t> parameter_ids,
                                     std::size_t loss,
                                     std::span<float> parameters,
                                     std::span<float> first_moment,
                                     std::span<float> second_moment,
                                     std::uint64_t step,
                                     float learning_rate,
                                     float weight_decay) {
    fail(kUnavailable);
}

}  // namespace ferrolinde::accelerator

#endif  // !FERROLINDE_HAVE_WGPU_HEADERS
