/*
 * Supplies the arithmetic blocks the forward stages compose. Weights are never recorded here: they
 * are addressed as node ids at fixed offsets from a base that the caller has already recorded.
 * tape_dense lays a map out input-major, W[k][o] at base + k·out + o with bias o at base + in·out
 * + o. tape_dense_output_major stores each output row with its bias last, at a stride of n+1. The
 * remaining helpers combine existing ids into sums, means, normalisations and masks, or record
 * feature constants. gather_at_index and slice_columns only rearrange ids and record nothing.
 */
#include "geo_st/lsttn/tape_blocks.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace ferrolinde::geo_st::lsttn {

// Only min(in, x.size()) inputs are multiplied, but the bias offset always uses in. Example: in 2,
// out 3, base 100 puts W[1][2] at node 105 and bias 2 at node 108. A call records 2·out·used
// nodes.
NodeIds tape_dense(ActivationTape& tape, std::span<const NodeId> x, NodeId base, std::size_t in, std::size_t out) {
    const std::size_t used = std::min(in, x.size());
    NodeIds y;
    y.reserve(out);
    for (std::size_t o = 0; o < out; ++o) {
        // The accumulator starts at the bias node, so no Constant 0 is needed.
        NodeId acc = base + in * out + o;
        for (std::size_t k = 0; k < used; ++k) {
            const NodeId product = tape_mul(tape, base + k * out + o, x[k]);
            acc = tape_add(tape, acc, product);
        }
        y.push_back(acc);
    }
    return y;
}

// The step range is inclusive; first > last yields an empty list. Every step reuses the same
// hidden×hidden weights.
TapeVectors tape_dense_over_time(ActivationTape& tape, const TapeGrid& grid, std::size_t node, std::size_t first,
                                 std::size_t last, NodeId base, std::size_t hidden) {
    TapeVectors out;
    for (std::size_t step = first; step <= last; ++step) {
        out.push_back(tape_dense(tape, grid.at(step).at(node), base, hidden, hidden));
    }
    return out;
}

TapeVectors tape_dense_over_list(ActivationTape& tape, const TapeVectors& list, std::size_t begin, std::size_t end,
                                 NodeId base, std::size_t hidden) {
    TapeVectors out;
    out.reserve(end - begin);
    for (std::size_t index = begin; index < end; ++index) {
        out.push_back(tape_dense(tape, list.at(index), base, hidden, hidden));
    }
    return out;
}

TapeVectors tape_dense_over_row(ActivationTape& tape, const TapeGrid& grid, std::size_t row, std::size_t begin,
                                std::size_t end, NodeId base, std::size_t hidden) {
    return tape_dense_over_list(tape, grid.at(row), begin, end, base, hidden);
}

// Only weight rows [begin, end) are applied, so y[i] is output row begin + i. Example: n 4, base
// 0, row 2 reads weights at nodes 10–13 and its bias at node 14.
NodeIds tape_dense_output_major(ActivationTape& tape, std::span<const NodeId> x, std::size_t n, NodeId base,
                                std::size_t begin, std::size_t end) {
    FL_ENSURE(x.size() >= n, "an output-major LSTTN map reads fewer inputs than it has weights");
    NodeIds y;
    y.reserve(end - begin);
    for (std::size_t row = begin; row < end; ++row) {
        const NodeId start = base + row * (n + 1);
        NodeId acc = start + n;
        for (std::size_t k = 0; k < n; ++k) {
            const NodeId product = tape_mul(tape, start + k, x[k]);
            acc = tape_add(tape, acc, product);
        }
        y.push_back(acc);
    }
    return y;
}

// Only the last stage feeds the head: ReLU, a hidden×hidden map at base_a, ReLU, then a map at
// base_b.
NodeIds node_head_mlp(ActivationTape& tape, const TapeGrid& stages, std::size_t node, NodeId base_a, NodeId base_b,
                      std::size_t hidden) {
    FL_ENSURE(!stages.empty(), "an LSTTN node head reads at least one stage");
    const NodeIds activated = relu_elements(tape, stages.back().at(node));
    NodeIds inner = tape_dense(tape, activated, base_a, hidden, hidden);
    tape_relu_in_place(tape, inner);
    return tape_dense(tape, inner, base_b, hidden, hidden);
}

// Records Constant 0 first, so an empty operand still yields a node whose value is 0.
NodeId tape_dot(ActivationTape& tape, std::span<const NodeId> a, std::span<const NodeId> b) {
    NodeId acc = tape_constant(tape, 0.0);
    const std::size_t terms = std::min(a.size(), b.size());
    for (std::size_t index = 0; index < terms; ++index) {
        const NodeId product = tape_mul(tape, a[index], b[index]);
        acc = tape_add(tape, acc, product);
    }
    return acc;
}

// With no lists the Constant 0 is divided by the floored 0, which is 1e-12, giving 0.
NodeIds tape_mean_lists(ActivationTape& tape, const TapeGrid& lists, std::size_t node, std::size_t count) {
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        NodeId acc = tape_constant(tape, 0.0);
        for (const TapeVectors& list : lists) acc = tape_add(tape, acc, list.at(node).at(index));
        const NodeId length = tape_constant(tape, static_cast<double>(lists.size()));
        out.push_back(tape_div(tape, acc, length));
    }
    return out;
}

// The added term is a node id, not a value. Example: period 7, slot 9, stride 16, offset 200 picks
// phase 2, so index 0 adds node 232.
NodeIds tape_mean_periodic_tanh(ActivationTape& tape, const TapeGrid& lists, std::size_t node, std::size_t count,
                                NodeId offset, std::uint64_t slot, std::uint64_t period, std::uint64_t stride) {
    FL_ENSURE(period != 0, "an LSTTN periodic mean needs a nonzero period");
    const NodeIds means = tape_mean_lists(tape, lists, node, count);
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const NodeId sum = tape_add(tape, means[index], index + offset + (slot % period) * stride);
        out.push_back(tape_tanh(tape, sum));
    }
    return out;
}

// Truncates to the shorter list.
NodeIds tape_add_lists(ActivationTape& tape, std::span<const NodeId> x, std::span<const NodeId> y) {
    const std::size_t count = std::min(x.size(), y.size());
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) out.push_back(tape_add(tape, x[index], y[index]));
    return out;
}

// Weights or values beyond the shorter of the two lists are ignored. Each value vector must hold
// at least count entries.
NodeIds tape_weighted_sum(ActivationTape& tape, std::span<const NodeId> weights, const TapeVectors& values,
                          std::size_t count) {
    const std::size_t terms = std::min(weights.size(), values.size());
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        NodeId acc = tape_constant(tape, 0.0);
        for (std::size_t term = 0; term < terms; ++term) {
            const NodeId product = tape_mul(tape, weights[term], values[term].at(index));
            acc = tape_add(tape, acc, product);
        }
        out.push_back(acc);
    }
    return out;
}

// Computes (a·s[i] + Σ_t weights[t]·values[t][i]) / denominator over every weight. Each Add puts
// the product on the left and the running sum on the right.
NodeIds tape_linear_attention_output(ActivationTape& tape, NodeId a, std::span<const NodeId> s,
                                     std::span<const NodeId> weights, const TapeVectors& values, NodeId denominator) {
    NodeIds out;
    out.reserve(s.size());
    for (std::size_t index = 0; index < s.size(); ++index) {
        NodeId acc = tape_mul(tape, a, s[index]);
        for (std::size_t term = 0; term < weights.size(); ++term) {
            const NodeId product = tape_mul(tape, weights[term], values.at(term).at(index));
            acc = tape_add(tape, product, acc);
        }
        out.push_back(tape_div(tape, acc, denominator));
    }
    return out;
}

// weights is indexed by absolute edge number and x by the edge's target node. A row with no edges
// yields count Constant 0s.
NodeIds tape_csr_aggregate(ActivationTape& tape, std::span<const std::uint64_t> indptr,
                           std::span<const std::uint64_t> indices, std::span<const NodeId> weights,
                           const TapeVectors& x, std::size_t row, std::size_t count) {
    const std::uint64_t begin = indptr[row];
    const std::uint64_t end = indptr[row + 1];
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        NodeId acc = tape_constant(tape, 0.0);
        for (std::uint64_t edge = begin; edge < end; ++edge) {
            const NodeId product = tape_mul(tape, weights[edge], x.at(indices[edge]).at(index));
            acc = tape_add(tape, acc, product);
        }
        out.push_back(acc);
    }
    return out;
}

// The 1e-12 seed keeps the square root positive. A zero vector gets norm 1e-6 and maps to zeros;
// [3, 4] gives norm ≈ 5 and [0.6, 0.8].
NodeIds tape_l2_normalize(ActivationTape& tape, std::span<const NodeId> x) {
    NodeId sum = tape_constant(tape, 1e-12);
    for (const NodeId value : x) {
        const NodeId square = tape_mul(tape, value, value);
        sum = tape_add(tape, sum, square);
    }
    const NodeId norm = tape_sqrt(tape, sum);
    NodeIds out;
    out.reserve(x.size());
    for (const NodeId value : x) out.push_back(tape_div(tape, value, norm));
    return out;
}

// Unlike tape_relu_in_place, returns new ids and leaves the input untouched; a NaN element becomes
// 0.
NodeIds relu_elements(ActivationTape& tape, std::span<const NodeId> x) {
    NodeIds out;
    out.reserve(x.size());
    for (const NodeId value : x) {
        const NodeId zero = tape_constant(tape, 0.0);
        out.push_back(tape_max(tape, value, zero));
    }
    return out;
}

// The copies carry the same values, but no gradient flows back through them.
NodeIds detach_elements(ActivationTape& tape, std::span<const NodeId> x) {
    NodeIds out;
    out.reserve(x.size());
    for (const NodeId value : x) out.push_back(tape_detach(tape, value));
    return out;
}

// Positions start at origin + 1. A period of 0 is treated as 1, which gives sin(2π·integer), about
// 0. Example: p1 4, origin 0, step 0 gives sin(π/2) = 1. The results are constants, so no gradient
// flows through them.
std::vector<std::pair<NodeId, NodeId>> step_sine_pair(ActivationTape& tape, std::uint64_t origin, std::size_t steps,
                                                      std::uint64_t p1, std::uint64_t p2) {
    constexpr double kTwoPi = 6.283185307179586;
    const double first_period = static_cast<double>(std::max<std::uint64_t>(p1, 1));
    const double second_period = static_cast<double>(std::max<std::uint64_t>(p2, 1));
    std::vector<std::pair<NodeId, NodeId>> out;
    out.reserve(steps);
    for (std::size_t step = 0; step < steps; ++step) {
        const double position = static_cast<double>(origin + step + 1);
        const NodeId first = tape_constant(tape, std::sin(position * kTwoPi / first_period));
        const NodeId second = tape_constant(tape, std::sin(position * kTwoPi / second_period));
        out.emplace_back(first, second);
    }
    return out;
}

// Example: n 4 and a[i] 2 give 0.5. Pairs follow a's length, with n 0 treated as 1.
std::vector<std::pair<NodeId, NodeId>> scaled_degree_pair(ActivationTape& tape, std::span<const double> a,
                                                          std::span<const double> b, std::uint64_t n) {
    const double scale = static_cast<double>(std::max<std::uint64_t>(n, 1));
    std::vector<std::pair<NodeId, NodeId>> out;
    out.reserve(a.size());
    for (std::size_t index = 0; index < a.size(); ++index) {
        const NodeId first = tape_constant(tape, a[index] / scale);
        const NodeId second = tape_constant(tape, b[index] / scale);
        out.emplace_back(first, second);
    }
    return out;
}

// Records nothing; at() throws if any list is shorter than index + 1.
TapeVectors gather_at_index(const TapeGrid& lists, std::size_t index) {
    TapeVectors out;
    out.reserve(lists.size());
    for (const TapeVectors& list : lists) out.push_back(list.at(index));
    return out;
}

// Copies the ids of each vector's columns [start, end) without recording any node, and faults if
// any vector is too short.
TapeVectors slice_columns(const TapeVectors& vectors, std::size_t start, std::size_t end) {
    TapeVectors out;
    out.reserve(vectors.size());
    for (const NodeIds& vector : vectors) {
        FL_ENSURE(start <= end && end <= vector.size(), "an LSTTN column slice lies outside its vector");
        out.emplace_back(vector.begin() + static_cast<std::ptrdiff_t>(start),
                         vector.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

}  // namespace ferrolinde::geo_st::lsttn
