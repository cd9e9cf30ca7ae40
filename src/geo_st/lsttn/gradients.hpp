#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/lsttn/tape.hpp"

namespace ferrolinde::geo_st::lsttn {

// The reverse sweep: the gradient of node `loss` with respect to every flat parameter (one entry per
// parameter, `parameter_count` of them). Every node is visited from the last to the first; Detach
// and Constant pass nothing, Max sends its whole adjoint to the left operand on ties, and Div and
// Sqrt differentiate their floored forms. The tape must hold its values (not deferred).
std::vector<double> tape_gradients(const ActivationTape& tape, NodeId loss, std::uint64_t parameter_count);

// The same sweep into buffers the caller keeps between tapes: `adjoint` is resized to the tape and
// zeroed, `gradient` (one entry per parameter) is zeroed and then filled.
void tape_gradients_into(const ActivationTape& tape, NodeId loss, std::vector<double>& adjoint,
                         std::span<double> gradient);

// The accelerator's scalar-graph arrays of a tape, one entry per node in tape order. Node ids and
// parameter indices must fit the arrays' 32-bit widths: a larger tape is refused with InvalidFrame
// "graph node index exceeds u32" instead of being narrowed.
struct ScalarGraphArrays {
    std::vector<float> initial_values;
    std::vector<std::uint8_t> opcodes;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    std::vector<std::int32_t> parameter_ids;  // -1 for every node that is not a Parameter
};

ScalarGraphArrays tape_to_scalar_graph(const ActivationTape& tape);

}  // namespace ferrolinde::geo_st::lsttn
