#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::geo_st::lsttn {

// The scalar operations of a tape; the numbering is shared with the accelerator's scalar graphs.
enum class TapeOpcode : std::uint8_t {
    Constant = 0,
    Parameter = 1,  // `left` holds the parameter index
    Add = 2,
    Mul = 3,
    Div = 4,        // left / max(right, 1e-12)
    Tanh = 5,
    Exp = 6,
    Sqrt = 7,       // sqrt(max(left, 1e-12))
    Sin = 8,
    Sigmoid = 9,
    Max = 10,       // a NaN operand yields the other
    Detach = 11,    // a copy through which no gradient flows
};

// A node's position on its tape.
using NodeId = std::uint64_t;
using NodeIds = std::vector<NodeId>;

// Four 64-bit words per node: a tape of n nodes holds 32 n bytes.
struct TapeNode {
    std::uint64_t opcode = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double value = 0.0;

    TapeOpcode code() const noexcept { return static_cast<TapeOpcode>(opcode); }
    bool operator==(const TapeNode&) const = default;
};

// The scalar computation graph of one forward pass: nodes are only appended, so every operand
// has a smaller id than the node that reads it. Values are computed while recording unless
// `defer_values` is set, in which case every computed node holds 0 and only constants and
// parameters carry numbers (the graph is then evaluated afterwards by the accelerator).
//
// One thread records; readers (the gradient sweep, the export) hold a `Reading` borrow, and a
// recording made while one is held is an internal fault.
class ActivationTape {
public:
    explicit ActivationTape(bool defer_values = false) : defer_values_(defer_values) {}

    bool defer_values() const noexcept { return defer_values_; }
    std::size_t size() const noexcept { return nodes_.size(); }
    const TapeNode& operator[](NodeId id) const { return nodes_[static_cast<std::size_t>(id)]; }
    double value(NodeId id) const { return nodes_[static_cast<std::size_t>(id)].value; }
    std::span<const TapeNode> nodes() const noexcept { return nodes_; }
    void reserve(std::size_t count) { nodes_.reserve(count); }

    // Empties the tape for a new recording and keeps its storage: a worker that records one window
    // after another writes into the memory its last tape already touched instead of asking the
    // allocator for tens of megabytes per window.
    void clear(bool defer_values);

    // Appends one node whose value the caller computed (ignored when values are deferred for a
    // computed opcode). Defined here, like the arithmetic recording operations below, so that the
    // stages' loops (about a million nodes per window) can record without a call per operation.
    NodeId record(TapeOpcode opcode, NodeId left, NodeId right, double value) {
        if (readers_ != 0) recorded_while_read();
        if (defer_values_ && opcode != TapeOpcode::Constant && opcode != TapeOpcode::Parameter) value = 0.0;
        nodes_.push_back(TapeNode{static_cast<std::uint64_t>(opcode), left, right, value});
        return nodes_.size() - 1;
    }

    class Reading {
    public:
        explicit Reading(const ActivationTape& tape) : tape_(tape) { ++tape_.readers_; }
        ~Reading() { --tape_.readers_; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        const ActivationTape& tape_;
    };

private:
    [[noreturn]] static void recorded_while_read();

    std::vector<TapeNode> nodes_;
    bool defer_values_;
    mutable int readers_ = 0;
};

// The value rules of the opcodes, shared by recording, the gradient sweep and the tests.
// std::fmax ignores a NaN operand, which is the floor and the maximum the operations ask for.
inline double floored_denominator(double value) { return std::fmax(value, 1e-12); }  // NaN gives 1e-12
inline double tape_max_value(double a, double b) { return std::fmax(a, b); }         // NaN gives the other

// The recording operations: each appends one node and returns its id.
inline NodeId tape_constant(ActivationTape& tape, double value) {
    return tape.record(TapeOpcode::Constant, 0, 0, value);
}
inline NodeId tape_parameter(ActivationTape& tape, std::uint64_t index, double value) {
    return tape.record(TapeOpcode::Parameter, index, 0, value);
}
inline NodeId tape_add(ActivationTape& tape, NodeId a, NodeId b) {
    return tape.record(TapeOpcode::Add, a, b, tape.value(a) + tape.value(b));
}
inline NodeId tape_mul(ActivationTape& tape, NodeId a, NodeId b) {
    return tape.record(TapeOpcode::Mul, a, b, tape.value(a) * tape.value(b));
}
inline NodeId tape_div(ActivationTape& tape, NodeId a, NodeId b) {
    return tape.record(TapeOpcode::Div, a, b, tape.value(a) / floored_denominator(tape.value(b)));
}
inline NodeId tape_max(ActivationTape& tape, NodeId a, NodeId b) {
    return tape.record(TapeOpcode::Max, a, b, tape_max_value(tape.value(a), tape.value(b)));
}
inline NodeId tape_sqrt(ActivationTape& tape, NodeId a) {
    return tape.record(TapeOpcode::Sqrt, a, 0, std::sqrt(std::fmax(tape.value(a), 1e-12)));
}
inline NodeId tape_detach(ActivationTape& tape, NodeId a) {
    return tape.record(TapeOpcode::Detach, a, 0, tape.value(a));
}
NodeId tape_tanh(ActivationTape& tape, NodeId a);
NodeId tape_exp(ActivationTape& tape, NodeId a);
NodeId tape_sin(ActivationTape& tape, NodeId a);
NodeId tape_sigmoid(ActivationTape& tape, NodeId a);

// One Parameter node per value, parameter index first_index + k, in order. Forward passes record
// all parameters first, so parameter k is node k of every tape.
NodeIds tape_parameters(ActivationTape& tape, std::span<const double> values, std::uint64_t first_index);

// One Constant node per value (32-bit values widened).
NodeIds tape_constants(ActivationTape& tape, std::span<const double> values);
NodeIds tape_constants_f32(ActivationTape& tape, std::span<const float> values);

// The stable softmax of every attention and router: the running Max of the logits, its detached
// negation as the shift, one Exp per logit, their sum from Constant 0, one Div per logit.
// An empty list is an internal fault ("softmax requires at least one logit").
NodeIds softmax_logits(ActivationTape& tape, std::span<const NodeId> logits);

// Each x[i] becomes Max(x[i], Constant 0), with a fresh Constant 0 per element.
void tape_relu_in_place(ActivationTape& tape, NodeIds& values);

}  // namespace ferrolinde::geo_st::lsttn
