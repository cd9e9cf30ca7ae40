// The accelerator's kernel functions: each converts its Python arguments into native vectors with
// the interpreter lock held, selects a backend for its one operation, runs the operation with the
// lock released and returns Python lists. The operations make every shape and value check; these
// entries convert, and refuse a result that overflowed (require_finite_result).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/checks.hpp"
#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "core/booster/graph_smoothing.hpp"
#include "core/core_error.hpp"
#include "core/graph/csr_graph.hpp"
#include "py/accelerator/family.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::accelerator_family {

namespace {

namespace acc = ferrolinde::accelerator;
using kit::Borrowed;
using kit::Call;
using kit::Owned;

// --- Converters ---------------------------------------------------------------------------------

// Taken as a double and narrowed, so a magnitude beyond the f32 range becomes an infinity that the
// operation's finiteness check refuses.
float to_f32(Borrowed object) { return static_cast<float>(kit::to_f64(object)); }

// Each element goes through to_f32, so a value beyond the f32 range becomes an infinity.
std::vector<float> to_f32_list(Borrowed object) { return kit::list_of(to_f32)(object); }
// Rows are converted one list at a time; ragged rows are passed on as they are.
std::vector<std::vector<float>> to_f32_rows(Borrowed object) { return kit::list_of(to_f32_list)(object); }
std::vector<std::uint32_t> to_u32_list(Borrowed object) {
    return kit::list_of(kit::to_integer<std::uint32_t>)(object);
}
std::vector<std::uint8_t> to_u8_list(Borrowed object) {
    return kit::list_of(kit::to_integer<std::uint8_t>)(object);
}
// Graph indices are read as 64-bit values for the core's CSR graph, not as the 32-bit indices the
// kernels take.
std::vector<std::uint64_t> to_index_list(Borrowed object) { return kit::list_of(kit::to_u64)(object); }

std::vector<acc::NodePair> to_index_pairs(Borrowed object) {
    // The whole list of 2-tuples is converted before any NodePair is built, so a bad tuple
    // anywhere fails the call before any pair exists.
    const auto tuples = kit::list_of(rows::tuple_of(kit::to_u64, kit::to_u64))(object);
    std::vector<acc::NodePair> pairs;
    pairs.reserve(tuples.size());
    for (const auto& [first, second] : tuples) pairs.emplace_back(first, second);
    return pairs;
}

// The operations take finite inputs only, but finite values can still overflow on the way (a huge
// target, gradient, learning rate, weight or value); such a result is refused rather than handed
// back as NaN or infinity, in the accelerator's own error form.
template <class... Vectors>
void require_finite_result(const std::string& message, const Vectors&... values) {
    // The fold stops at the first vector that holds a non-finite value; the nested check accepts
    // flat vectors and vectors of rows alike.
    if (!(acc::all_finite_nested(values) && ...)) acc::throw_invalid_argument(message);
}

// None is the accelerator's automatic choice; a str is handed to its parser unchanged.
constexpr auto to_backend = kit::to_optional_str;

// None stays an empty optional, which the accelerator takes as its automatic choice; unlike
// resolve_score_backend, no "cpu" default is put in.
acc::BackendSelection select(const std::optional<std::string>& backend, acc::AcceleratorOperation operation) {
    std::optional<std::string_view> name;
    if (backend) name = *backend;
    return acc::select_backend_for_operation(name, operation);
}

// --- Entries ------------------------------------------------------------------------------------

Owned dense_layer_value(Call& call) {
    // Arguments are converted in positional order with the lock held, so the first argument that
    // fails to convert decides the error, and an unknown backend name is refused before any work
    // is done.
    const auto features = call.get(0, to_f32_rows);
    const auto weights = call.get(1, to_f32_list);
    const auto biases = call.get(2, to_f32_list);
    const auto selection = select(call.get(3, to_backend), acc::AcceleratorOperation::Dense);
    // Only native vectors owned by this frame are used inside the released section, and conversion
    // back to Python happens after the lock is taken again.
    const auto output = kit::without_gil([&] {
        auto rows = acc::dispatch_dense_layer(selection, features, weights, biases);
        require_finite_result("dense layer produced non-finite values", rows);
        return rows;
    });
    return kit::to_py(output);
}

Owned affine_scores_value(Call& call) {
    // Unlike the other kernels, the affine scores take f64 features, means, weights and
    // intercepts.
    const auto features = call.get(0, kit::to_f64_rows);
    const auto means = call.get(1, kit::to_f64_list);
    const auto weights = call.get(2, kit::to_f64_list);
    const auto intercepts = call.get(3, kit::to_f64_list);
    const auto selection = select(call.get(4, to_backend), acc::AcceleratorOperation::Affine);
    const auto scores = kit::without_gil([&] {
        auto values = acc::dispatch_affine_scores(selection, features, means, weights, intercepts);
        require_finite_result("affine scores produced non-finite values", values);
        return values;
    });
    return kit::to_py(scores);
}

Owned pair_sigmoid_scores_value(Call& call) {
    const auto embeddings = call.get(0, to_f32_rows);
    // Each pair names two embedding rows by index; the indices are checked by the operation.
    const auto pairs = call.get(1, to_index_pairs);
    const auto selection = select(call.get(2, to_backend), acc::AcceleratorOperation::PairScoring);
    const auto scores =
        kit::without_gil([&] { return acc::dispatch_pair_sigmoid_scores(selection, embeddings, pairs); });
    return kit::to_py(scores);
}

Owned pairwise_squared_distances_value(Call& call) {
    // Both sides are f32 row lists; the distances come back as the operation returns them.
    const auto left = call.get(0, to_f32_rows);
    const auto right = call.get(1, to_f32_rows);
    const auto selection = select(call.get(2, to_backend), acc::AcceleratorOperation::PairwiseDistance);
    const auto distances =
        kit::without_gil([&] { return acc::dispatch_pairwise_squared_distances(selection, left, right); });
    return kit::to_py(distances);
}

Owned csr_diffusion_value(Call& call) {
    // The Python order is indptr, indices, weights, values, channels.
    const auto indptr = call.get(0, to_u32_list);
    const auto indices = call.get(1, to_u32_list);
    const auto weights = call.get(2, to_f32_list);
    const auto values = call.get(3, to_f32_list);
    const auto channels = call.get(4, kit::to_usize);
    const auto selection = select(call.get(5, to_backend), acc::AcceleratorOperation::CsrDiffusion);
    const auto output = kit::without_gil([&] {
        // The dispatch takes channels before values, unlike the Python signature, so a reordering
        // here must follow the operation's own order.
        auto diffused = acc::dispatch_csr_diffusion(selection, indptr, indices, weights, channels, values);
        require_finite_result("CSR diffusion produced non-finite values", diffused);
        return diffused;
    });
    return kit::to_py(output);
}

Owned csr_diffusion_backward_value(Call& call) {
    const auto indptr = call.get(0, to_u32_list);
    const auto indices = call.get(1, to_u32_list);
    const auto weights = call.get(2, to_f32_list);
    const auto values = call.get(3, to_f32_list);
    const auto output_grad = call.get(4, to_f32_list);
    const auto channels = call.get(5, kit::to_usize);
    const auto selection = select(call.get(6, to_backend), acc::AcceleratorOperation::CsrDiffusionBackward);
    const auto gradients = kit::without_gil([&] {
        // As in the forward entry, channels comes before values, and output_grad comes last.
        auto result = acc::dispatch_csr_diffusion_backward(selection, indptr, indices, weights, channels, values,
                                                           output_grad);
        // Both gradient vectors are checked: the one for the values and the one for the edge
        // weights.
        require_finite_result("CSR diffusion backward produced non-finite values", result.values, result.weights);
        return result;
    });
    // Returned as a pair: the gradient for the values first, then the gradient for the weights.
    return kit::to_py_tuple(gradients.values, gradients.weights);
}

Owned csr_row_softmax_value(Call& call) {
    const auto indptr = call.get(0, to_u32_list);
    const auto logits = call.get(1, to_f32_list);
    const auto selection = select(call.get(2, to_backend), acc::AcceleratorOperation::CsrRowSoftmax);
    // The row softmax is returned without a separate finiteness check in this entry.
    const auto weights = kit::without_gil([&] { return acc::dispatch_csr_row_softmax(selection, indptr, logits); });
    return kit::to_py(weights);
}

Owned csr_row_softmax_backward_value(Call& call) {
    const auto indptr = call.get(0, to_u32_list);
    const auto weights = call.get(1, to_f32_list);
    const auto output_grad = call.get(2, to_f32_list);
    const auto selection = select(call.get(3, to_backend), acc::AcceleratorOperation::CsrRowSoftmaxBackward);
    const auto gradient = kit::without_gil([&] {
        // Arguments go to the operation in the same order as in Python.
        auto values = acc::dispatch_csr_row_softmax_backward(selection, indptr, weights, output_grad);
        require_finite_result("CSR row-softmax backward produced non-finite values", values);
        return values;
    });
    return kit::to_py(gradient);
}

Owned layer_norm_value(Call& call) {
    const auto values = call.get(0, to_f32_list);
    const auto gamma = call.get(1, to_f32_list);
    const auto beta = call.get(2, to_f32_list);
    // rows and width describe how the flat values list is laid out; they come after gamma and beta
    // in Python.
    const auto rows = call.get(3, kit::to_usize);
    const auto width = call.get(4, kit::to_usize);
    const auto selection = select(call.get(5, to_backend), acc::AcceleratorOperation::LayerNorm);
    const auto output = kit::without_gil([&] {
        // The dispatch order is values, rows, width, gamma, beta, not the Python order.
        auto normalised = acc::dispatch_layer_norm(selection, values, rows, width, gamma, beta);
        require_finite_result("layer normalization produced non-finite values", normalised);
        return normalised;
    });
    return kit::to_py(output);
}

Owned adamw_step_value(Call& call) {
    // The parameters and both moments are converted into new vectors that the step updates in
    // place; the Python lists passed in are left as they were.
    auto parameters = call.get(0, to_f32_list);
    auto first_moment = call.get(1, to_f32_list);
    auto second_moment = call.get(2, to_f32_list);
    const auto gradients = call.get(3, to_f32_list);
    const auto step = call.get(4, kit::to_u64);
    // The learning rate and weight decay are narrowed through to_f32, so a magnitude beyond f32
    // becomes an infinity.
    const auto learning_rate = call.get(5, to_f32);
    const auto weight_decay = call.get(6, to_f32);
    const auto selection = select(call.get(7, to_backend), acc::AcceleratorOperation::AdamW);
    kit::without_gil([&] {
        acc::dispatch_adamw_step(selection, parameters, first_moment, second_moment, gradients, step, learning_rate,
                                 weight_decay);
        // All three updated vectors are checked, since an overflow in any one would spoil the next
        // step.
        require_finite_result("AdamW step produced non-finite values", parameters, first_moment, second_moment);
    });
    // The result is the updated parameters, first moment and second moment, in that order.
    return kit::to_py_tuple(parameters, first_moment, second_moment);
}

Owned scalar_graph_value(Call& call) {
    const auto initial_values = call.get(0, to_f32_list);
    const auto opcodes = call.get(1, to_u8_list);
    const auto left = call.get(2, to_u32_list);
    const auto right = call.get(3, to_u32_list);
    const auto selection = select(call.get(4, to_backend), acc::AcceleratorOperation::ScalarGraph);
    const auto values = kit::without_gil([&] {
        auto evaluated = acc::dispatch_scalar_graph(selection, initial_values, opcodes, left, right);
        require_finite_result("scalar-graph evaluation produced non-finite values", evaluated);
        return evaluated;
    });
    return kit::to_py(values);
}

Owned scalar_graph_train_step_value(Call& call) {
    const auto initial_values = call.get(0, to_f32_list);
    const auto opcodes = call.get(1, to_u8_list);
    const auto left = call.get(2, to_u32_list);
    const auto right = call.get(3, to_u32_list);
    const auto parameter_ids = call.get(4, to_u32_list);
    // loss is an index taken as a native size, and is passed to the operation as it is.
    const auto loss = call.get(5, kit::to_usize);
    auto parameters = call.get(6, to_f32_list);
    auto first_moment = call.get(7, to_f32_list);
    auto second_moment = call.get(8, to_f32_list);
    const auto step = call.get(9, kit::to_u64);
    const auto learning_rate = call.get(10, to_f32);
    const auto weight_decay = call.get(11, to_f32);
    const auto selection = select(call.get(12, to_backend), acc::AcceleratorOperation::ScalarGraphTraining);
    const float loss_value = kit::without_gil([&] {
        const float value = acc::dispatch_scalar_graph_train_step(selection, initial_values, opcodes, left, right,
                                                                  parameter_ids, loss, parameters, first_moment,
                                                                  second_moment, step, learning_rate, weight_decay);
        // The scalar loss is wrapped in a one-element vector so that the same fold checks it with
        // the three updated vectors.
        require_finite_result("scalar-graph training step produced non-finite values", std::vector<float>{value},
                              parameters, first_moment, second_moment);
        return value;
    });
    // The f32 loss is widened to double for the Python float that leads the tuple.
    return kit::to_py_tuple(static_cast<double>(loss_value), parameters, first_moment, second_moment);
}

Owned train_tanh_mlp_value(Call& call) {
    const auto inputs = call.get(0, to_f32_rows);
    const auto targets = call.get(1, to_f32_list);
    const auto hidden_size = call.get(2, kit::to_usize);
    const auto epochs = call.get(3, kit::to_usize);
    const auto learning_rate = call.get(4, to_f32);
    auto parameters = call.get(5, to_f32_list);
    const auto selection = select(call.get(6, to_backend), acc::AcceleratorOperation::TanhMlpTraining);
    kit::without_gil([&] {
        // Training writes the trained values into `parameters`, which starts from the values
        // passed in.
        acc::dispatch_train_tanh_mlp(selection, inputs, targets, hidden_size, epochs, learning_rate, parameters);
        require_finite_result("tanh-MLP training produced non-finite parameters", parameters);
    });
    return kit::to_py(parameters);
}

// The core's graph smoothing, which picks its backend for "csr_diffusion" itself (inside the
// released section) and keeps small graphs on the CPU in f64. A result that overflowed (a huge
// weight or smoothing) is refused in the core's error form, as its other refusals are.
Owned graph_smooth_value(Call& call) {
    // Indices are 64-bit here, and indptr, indices and weights are moved into the graph below, so
    // they must not be read after it is built.
    auto indptr = call.get(0, to_index_list);
    auto indices = call.get(1, to_index_list);
    auto weights = call.get(2, kit::to_f64_list);
    const auto values = call.get(3, kit::to_f64_list);
    const auto smoothing = call.get(4, kit::to_f64);
    const auto iterations = call.get(5, kit::to_u64);
    const auto backend = call.get(6, to_backend);
    // The graph is built with the lock held and sized by the value count, so its construction
    // errors arise before the lock is released.
    const core::GraphLaplacian laplacian(
        core::CsrGraph::create(values.size(), std::move(indptr), std::move(indices), std::move(weights)));
    // The view refers to `backend`, which lives until this function returns, so it stays valid
    // through the released section.
    std::optional<std::string_view> name;
    if (backend) name = *backend;
    const auto smoothed = kit::without_gil([&] {
        auto result = core::smooth_graph_values(values, smoothing, iterations, laplacian, name);
        // The refusal uses the core's invalid-input form, not the accelerator's, to match the
        // smoothing's other errors.
        if (!acc::all_finite_nested(result)) core::throw_invalid_input("graph smoothing produced non-finite values");
        return result;
    });
    return kit::to_py(smoothed);
}

}  // namespace

void register_kernel_functions(kit::ModuleBuilder& module) {
    // Each signature lists the Python parameters in the order the entry reads them with call.get,
    // with the backend last and defaulting to None; editing one without the other shifts every
    // argument.
    module.function<dense_layer_value>("accelerator_dense_layer_value", "features, weights, biases, backend=None");
    module.function<affine_scores_value>("accelerator_affine_scores_value",
        "features, means, weights, intercepts, backend=None");
    module.function<csr_diffusion_value>("accelerator_csr_diffusion_value",
        "indptr, indices, weights, values, channels, backend=None");
    module.function<graph_smooth_value>("accelerator_graph_smooth_value",
        "indptr, indices, weights, values, smoothing, iterations, backend=None");
    module.function<csr_diffusion_backward_value>("accelerator_csr_diffusion_backward_value",
        "indptr, indices, weights, values, output_grad, channels, backend=None");
    module.function<csr_row_softmax_value>("accelerator_csr_row_softmax_value", "indptr, logits, backend=None");
    module.function<csr_row_softmax_backward_value>("accelerator_csr_row_softmax_backward_value",
        "indptr, weights, output_grad, backend=None");
    module.function<layer_norm_value>("accelerator_layer_norm_value", "values, gamma, beta, rows, width, backend=None");
    module.function<pair_sigmoid_scores_value>("accelerator_pair_sigmoid_scores_value",
        "embeddings, pairs, backend=None");
    module.function<adamw_step_value>("accelerator_adamw_step_value",
        "parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay, backend=None");
    module.function<scalar_graph_value>("accelerator_scalar_graph_value",
        "initial_values, opcodes, left, right, backend=None");
    module.function<scalar_graph_train_step_value>("accelerator_scalar_graph_train_step_value",
        "initial_values, opcodes, left, right, parameter_ids, loss, parameters, first_moment, second_moment, "
        "step, learning_rate, weight_decay, backend=None");
    module.function<train_tanh_mlp_value>("accelerator_train_tanh_mlp_value",
        "inputs, targets, hidden_size, epochs, learning_rate, parameters, backend=None");
    module.function<pairwise_squared_distances_value>("accelerator_pairwise_squared_distances_value",
        "left, right, backend=None");
}

}  // namespace ferrolinde::py::accelerator_family
