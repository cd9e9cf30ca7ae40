/*
 * Differentiates a recorded activation tape in reverse mode and exports the tape as flat per-node
 * arrays. tape_gradients allocates the buffers and delegates to tape_gradients_into. That function
 * seeds the loss node's adjoint with 1 and walks every node from the last to the first, passing
 * each adjoint to its operands through the opcode's derivative. It adds the adjoints of Parameter
 * nodes into the gradient at the index held in their left field. tape_to_scalar_graph does not use
 * the sweep: it copies each node's value, opcode, operands and parameter index into parallel
 * arrays.
 */
#include "geo_st/lsttn/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st::lsttn {

// The adjoint buffer is local and is dropped, so only the per-parameter sums are returned.
std::vector<double> tape_gradients(const ActivationTape& tape, NodeId loss, std::uint64_t parameter_count) {
    std::vector<double> adjoint;
    std::vector<double> gradient(parameter_count, 0.0);
    tape_gradients_into(tape, loss, adjoint, gradient);
    return gradient;
}

void tape_gradients_into(const ActivationTape& tape, NodeId loss, std::vector<double>& adjoint,
                         std::span<double> gradient) {
    const ActivationTape::Reading reading(tape);
    // The derivatives below read the stored forward values of nodes or their operands, so deferred
    // values cannot be differentiated.
    FL_ENSURE(!tape.defer_values(), "the LSTTN gradient sweep needs recorded values");
    FL_ENSURE(loss < tape.size(), "the LSTTN loss node lies on its tape");
    const std::span<const TapeNode> nodes = tape.nodes();
    const std::uint64_t parameter_count = gradient.size();
    // Both buffers are reset on every call, so they can be reused across tapes of different sizes.
    adjoint.assign(nodes.size(), 0.0);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    adjoint[loss] = 1.0;
    // index-- > 0 runs from size − 1 down to 0 without unsigned wrap-around.
    for (std::size_t index = nodes.size(); index-- > 0;) {
        const TapeNode& node = nodes[index];
        const double a = adjoint[index];
        const std::size_t left = static_cast<std::size_t>(node.left);
        const std::size_t right = static_cast<std::size_t>(node.right);
        switch (node.code()) {
            case TapeOpcode::Constant:
            case TapeOpcode::Detach:
                break;
            case TapeOpcode::Parameter:
                FL_ENSURE(node.left < parameter_count, "an LSTTN parameter node names a parameter");
                // Several Parameter nodes may name the same parameter, and their adjoints add up.
                gradient[left] += a;
                break;
            case TapeOpcode::Add:
                adjoint[left] += a;
                adjoint[right] += a;
                break;
            case TapeOpcode::Mul:
                // This is the product rule: with l = 3, r = 2 and a = 1, the left operand gets 2
                // and the right operand gets 3.
                adjoint[left] += nodes[right].value * a;
                adjoint[right] += a * nodes[left].value;
                break;
            case TapeOpcode::Div: {
                // The same floored denominator d serves both operands; the derivative with respect
                // to d is −l/d².
                const double floor = floored_denominator(nodes[right].value);
                adjoint[left] += a / floor;
                adjoint[right] -= a * nodes[left].value / (floor * floor);
                break;
            }
            case TapeOpcode::Tanh:
                // Tanh, Exp and Sigmoid use the node's own output value, e.g. tanh′ = 1 − tanh².
                adjoint[left] += a * (1.0 - node.value * node.value);
                break;
            case TapeOpcode::Exp:
                adjoint[left] += a * node.value;
                break;
            case TapeOpcode::Sqrt:
                // d√x/dx = 1/(2√x), with the stored root floored at 1e-12 so that a zero root
                // gives a large but finite derivative.
                adjoint[left] += a / (2.0 * std::fmax(node.value, 1e-12));
                break;
            case TapeOpcode::Sin:
                // Sin needs its operand's value, not its own.
                adjoint[left] += a * std::cos(nodes[left].value);
                break;
            case TapeOpcode::Sigmoid:
                adjoint[left] += a * node.value * (1.0 - node.value);
                break;
            case TapeOpcode::Max:
                // Only the larger operand gets the adjoint; on a tie, e.g. both 5, it goes to the
                // left operand.
                if (nodes[right].value <= nodes[left].value) {
                    adjoint[left] += a;
                } else {
                    adjoint[right] += a;
                }
                break;
            default:
                FL_ENSURE(false, "an LSTTN tape node has an unknown opcode");
        }
    }
}

ScalarGraphArrays tape_to_scalar_graph(const ActivationTape& tape) {
    const ActivationTape::Reading reading(tape);
    const std::span<const TapeNode> nodes = tape.nodes();
    // Node ids are stored as u32 in left and right.
    if (nodes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw_invalid_frame("graph node index exceeds u32");
    }
    ScalarGraphArrays arrays;
    arrays.initial_values.reserve(nodes.size());
    arrays.opcodes.reserve(nodes.size());
    arrays.left.reserve(nodes.size());
    arrays.right.reserve(nodes.size());
    arrays.parameter_ids.reserve(nodes.size());
    for (const TapeNode& node : nodes) {
        const TapeOpcode code = node.code();
        // Values are narrowed from double to float here.
        arrays.initial_values.push_back(static_cast<float>(node.value));
        arrays.opcodes.push_back(static_cast<std::uint8_t>(node.opcode));
        const bool leaf = code == TapeOpcode::Constant || code == TapeOpcode::Parameter;
        const bool binary = code == TapeOpcode::Add || code == TapeOpcode::Mul || code == TapeOpcode::Div ||
                            code == TapeOpcode::Max;
        // Constant and Parameter nodes store 0 as left, and unary nodes keep left but store 0 as
        // right.
        arrays.left.push_back(leaf ? 0 : static_cast<std::uint32_t>(node.left));
        arrays.right.push_back(binary ? static_cast<std::uint32_t>(node.right) : 0);
        if (code == TapeOpcode::Parameter) {
            // Parameter indices are kept as int32 so that −1 can mark the other nodes, and a
            // larger index is refused.
            if (node.left > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                throw_invalid_frame("graph node index exceeds u32");
            }
            arrays.parameter_ids.push_back(static_cast<std::int32_t>(node.left));
        } else {
            arrays.parameter_ids.push_back(-1);
        }
    }
    return arrays;
}

}  // namespace ferrolinde::geo_st::lsttn
