/*
 * Records the scalar operations that need <cmath> or a loop, each through ActivationTape::record,
 * which appends one node after its operands so ids only grow. Every operation reads its operands'
 * current values to compute its own. Under deferred values, record stores 0 for every computed
 * node, so later operations read 0 from it. Softmax and ReLU are built from Max, Detach, Mul, Add,
 * Exp and Div nodes rather than opcodes of their own.
 */
#include "geo_st/lsttn/tape.hpp"

#include <cmath>

#include "base/error.hpp"

namespace ferrolinde::geo_st::lsttn {

// Kept out of line and [[noreturn]] so the inline record carries only a counter test and a call on
// its fast path.
void ActivationTape::recorded_while_read() {
    base::raise_fault("an LSTTN tape is recorded while it is being read", __FILE__, __LINE__);
}

// Refuses to empty a tape that a Reading still borrows. vector::clear keeps the capacity, and the
// deferral flag is chosen afresh for each recording.
void ActivationTape::clear(bool defer_values) {
    FL_ENSURE(readers_ == 0, "an LSTTN tape is recorded while it is being read");
    nodes_.clear();
    defer_values_ = defer_values;
}

// When values are deferred, the operand reads 0 and record replaces the result with 0 anyway.
NodeId tape_tanh(ActivationTape& tape, NodeId a) { return tape.record(TapeOpcode::Tanh, a, 0, std::tanh(tape.value(a))); }

NodeId tape_exp(ActivationTape& tape, NodeId a) { return tape.record(TapeOpcode::Exp, a, 0, std::exp(tape.value(a))); }

NodeId tape_sin(ActivationTape& tape, NodeId a) { return tape.record(TapeOpcode::Sin, a, 0, std::sin(tape.value(a))); }

// Written as 1/(1+exp(-x)): for x = -1000, exp(1000) is infinite and the value becomes 0 rather
// than NaN.
NodeId tape_sigmoid(ActivationTape& tape, NodeId a) {
    return tape.record(TapeOpcode::Sigmoid, a, 0, 1.0 / (1.0 + std::exp(-tape.value(a))));
}

// The returned ids are tape positions, not parameter indices; the two coincide only when recording
// starts on an empty tape with first_index 0.
NodeIds tape_parameters(ActivationTape& tape, std::span<const double> values, std::uint64_t first_index) {
    NodeIds ids;
    ids.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) ids.push_back(tape_parameter(tape, first_index + k, values[k]));
    return ids;
}

NodeIds tape_constants(ActivationTape& tape, std::span<const double> values) {
    NodeIds ids;
    ids.reserve(values.size());
    for (const double value : values) ids.push_back(tape_constant(tape, value));
    return ids;
}

NodeIds tape_constants_f32(ActivationTape& tape, std::span<const float> values) {
    NodeIds ids;
    ids.reserve(values.size());
    for (const float value : values) ids.push_back(tape_constant(tape, static_cast<double>(value)));
    return ids;
}

// Example: logit values 1 and 3 give maximum 3, shift -3, exps e^-2 ≈ 0.135 and 1, sum 1.135,
// weights ≈ 0.119 and 0.881. The largest exp is 1, so the sum is at least 1 unless a value is NaN.
NodeIds softmax_logits(ActivationTape& tape, std::span<const NodeId> logits) {
    FL_ENSURE(!logits.empty(), "softmax requires at least one logit");
    NodeId maximum = logits[0];
    for (std::size_t index = 1; index < logits.size(); ++index) maximum = tape_max(tape, maximum, logits[index]);
    // The shift is detached: it only keeps Exp in range and carries no gradient.
    const NodeId minus_one = tape_constant(tape, -1.0);
    const NodeId detached = tape_detach(tape, maximum);
    const NodeId shift = tape_mul(tape, minus_one, detached);
    NodeIds exps;
    exps.reserve(logits.size());
    for (const NodeId logit : logits) exps.push_back(tape_exp(tape, tape_add(tape, logit, shift)));
    NodeId sum = tape_constant(tape, 0.0);
    for (const NodeId e : exps) sum = tape_add(tape, sum, e);
    NodeIds weights;
    weights.reserve(exps.size());
    for (const NodeId e : exps) weights.push_back(tape_div(tape, e, sum));
    return weights;
}

// Max's NaN rule turns a NaN element into 0, and each element costs two nodes.
void tape_relu_in_place(ActivationTape& tape, NodeIds& values) {
    for (NodeId& value : values) value = tape_max(tape, value, tape_constant(tape, 0.0));
}

}  // namespace ferrolinde::geo_st::lsttn
