/*
 * Validates a scalar graph and dispatches either its evaluation or one training step to the CPU,
 * WebGPU or Metal kernel named by the selection's text. Both entries run check_graph first, so a
 * malformed graph is refused before the backend name is looked at. The training entry then checks
 * the optimiser state and the parameter indexing. Only after every check has passed does it hand
 * the caller's parameter and moment spans to a kernel, so a failed check leaves them unchanged.
 * Any other backend text ends in refuse_backend, which throws.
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

// Binary opcodes read both operands. The other non-leaf opcodes (tanh, exp, sqrt, sine, sigmoid,
// copy) read only `left`, and constant and parameter read neither.
bool is_binary_opcode(std::uint8_t opcode) {
    return opcode == scalar_opcode::add || opcode == scalar_opcode::multiply || opcode == scalar_opcode::divide ||
           opcode == scalar_opcode::maximum;
}

// Shape, opcodes, topological order of the operands, and finite leaves. The
// right operand of a unary node is neither checked nor read.
void check_graph(std::span<const float> initial_values,
                 std::span<const std::uint8_t> opcodes,
                 std::span<const std::uint32_t> left,
                 std::span<const std::uint32_t> right) {
    // The node count comes from initial_values; the other three arrays must match it exactly.
    const std::size_t node_count = initial_values.size();
    if (node_count == 0 || opcodes.size() != node_count || left.size() != node_count || right.size() != node_count) {
        throw_invalid_argument("scalar graph arrays must be non-empty and have identical lengths");
    }
    // Nodes are checked in index order and each rule in turn, so the error reported is the first
    // rule broken by the lowest-numbered bad node.
    for (std::size_t node = 0; node < node_count; ++node) {
        const std::uint8_t opcode = opcodes[node];
        // Valid opcodes run from 0 to copy (11); anything above that is unknown.
        if (opcode > scalar_opcode::copy) {
            throw_invalid_argument("scalar graph contains an unknown opcode");
        }
        // Every non-leaf node needs an operand index strictly below its own, so node 0 can only be
        // a leaf. For example, node 3 with left 3 names itself and is refused.
        if (opcode >= scalar_opcode::add && left[node] >= node) {
            throw_invalid_argument("scalar graph unary dependency must precede its output");
        }
        if (is_binary_opcode(opcode) && right[node] >= node) {
            throw_invalid_argument("scalar graph binary dependency must precede its output");
        }
        // Only constant and parameter nodes have their initial values checked. The initial values
        // of computed nodes may be anything, NaN included.
        if (opcode <= scalar_opcode::parameter && !std::isfinite(initial_values[node])) {
            throw_invalid_argument("scalar graph leaves must be finite");
        }
    }
}

}  // namespace

std::vector<float> dispatch_scalar_graph(const BackendSelection& selection,
                                         std::span<const float> initial_values,
                                         std::span<const std::uint8_t> opcodes,
                                         std::span<const std::uint32_t> left,
                                         std::span<const std::uint32_t> right) {
    check_graph(initial_values, opcodes, left, right);

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_scalar_graph(initial_values, opcodes, left, right);
    if (backend == "webgpu") return webgpu_scalar_graph(initial_values, opcodes, left, right);
    if (backend == "metal") return metal_scalar_graph(initial_values, opcodes, left, right);
    // refuse_backend is [[noreturn]], so no return statement is needed after it.
    refuse_backend(AcceleratorOperation::ScalarGraph, backend);
}

float dispatch_scalar_graph_train_step(const BackendSelection& selection,
                                       std::span<const float> initial_values,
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
    check_graph(initial_values, opcodes, left, right);
    const std::size_t node_count = initial_values.size();
    const std::size_t parameter_count = parameters.size();
    // All state checks share one message. `loss` must name an existing node, and parameter_ids
    // holds one entry per node. `step` must be 1 to 2147483647 and learning_rate strictly
    // positive, while weight_decay only has to be finite, so zero or negative values pass.
    const bool state_valid = parameter_count != 0 && first_moment.size() == parameter_count &&
                             second_moment.size() == parameter_count && loss < node_count &&
                             parameter_ids.size() == node_count && step >= 1 && step <= 2147483647u &&
                             std::isfinite(learning_rate) && learning_rate > 0.0f && std::isfinite(weight_decay);
    if (!state_valid) {
        throw_invalid_argument("scalar-graph training state or optimizer configuration is invalid");
    }
    // Only parameter nodes need an id below parameter_count; the ids stored on other nodes are not
    // examined. The loop stops at the first bad id.
    bool indexed = true;
    for (std::size_t node = 0; indexed && node < node_count; ++node) {
        indexed = opcodes[node] != scalar_opcode::parameter || parameter_ids[node] < parameter_count;
    }
    // A bad parameter id and a non-finite parameter or moment value are reported with the same
    // message.
    if (!indexed || !all_finite(std::span<const float>(parameters)) ||
        !all_finite(std::span<const float>(first_moment)) || !all_finite(std::span<const float>(second_moment))) {
        throw_invalid_argument("scalar-graph training parameters must be finite and correctly indexed");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") {
        return cpu_scalar_graph_train_step(initial_values, opcodes, left, right, parameter_ids, loss, parameters,
                                           first_moment, second_moment, step, learning_rate, weight_decay);
    }
    if (backend == "webgpu") {
        return webgpu_scalar_graph_train_step(initial_values, opcodes, left, right, parameter_ids, loss, parameters,
                                              first_moment, second_moment, step, learning_rate, weight_decay);
    }
    if (backend == "metal") {
        return metal_scalar_graph_train_step(initial_values, opcodes, left, right, parameter_ids, loss, parameters,
                                             first_moment, second_moment, step, learning_rate, weight_decay);
    }
    // Reached for "cuda", "rocm" and any unrecognised text, with the training variant of the
    // refusal messages.
    refuse_backend(AcceleratorOperation::ScalarGraphTraining, backend);
}

}  // namespace ferrolinde::accelerator
