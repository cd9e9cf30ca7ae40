/*
 * Records layer norm, stride-2 max pooling, hash-seeded inverted dropout and the seven-branch
 * fusion onto an ActivationTape; each call appends fresh nodes and returns the ids of its outputs.
 * The fusion helpers concatenate one element's vectors from seven branch lists, run them through
 * tape_dense, then pass each output through tape_dropout, either alone or added to a residual.
 * Dropout keeps no random state: the mask bit is a pure function of seed, counter and rate, so
 * equal (seed, counter) pairs always give equal bits and callers keep them apart through the
 * counters they derive.
 */
#include "geo_st/lsttn/tape_fusion.hpp"

#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Branch b's vector at `element` follows those of branches 0 to b-1, in array order; at() faults
// when `element` is past the end of any branch.
NodeIds concatenated(const SevenBranches& branches, std::size_t element) {
    NodeIds x;
    for (const TapeVectors* branch : branches) {
        const NodeIds& part = branch->at(element);
        x.insert(x.end(), part.begin(), part.end());
    }
    return x;
}

}  // namespace

NodeIds tape_layer_norm(ActivationTape& tape, std::span<const NodeId> x, NodeId gain_base) {
    const std::size_t n = x.size();
    // With an empty x both loops record nothing and y is empty, but the constants, epsilon and
    // Sqrt are still recorded.
    const NodeId inverse = tape_constant(tape, 1.0 / static_cast<double>(n));
    NodeId mean = tape_constant(tape, 0.0);
    for (const NodeId value : x) {
        const NodeId part = tape_mul(tape, value, inverse);
        mean = tape_add(tape, mean, part);
    }
    NodeId variance = tape_constant(tape, 0.0);
    for (const NodeId value : x) {
        // A fresh -1 and its Mul are recorded for every element rather than shared, so the negated
        // mean appears n times here and n more times in the output loop.
        const NodeId minus_one = tape_constant(tape, -1.0);
        const NodeId negated = tape_mul(tape, mean, minus_one);
        const NodeId deviation = tape_add(tape, value, negated);
        const NodeId square = tape_mul(tape, deviation, deviation);
        const NodeId part = tape_mul(tape, square, inverse);
        variance = tape_add(tape, variance, part);
    }
    const NodeId epsilon = tape_constant(tape, 1e-5);
    const NodeId spread = tape_sqrt(tape, tape_add(tape, variance, epsilon));
    NodeIds y;
    y.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const NodeId minus_one = tape_constant(tape, -1.0);
        const NodeId negated = tape_mul(tape, mean, minus_one);
        const NodeId centred = tape_add(tape, x[j], negated);
        const NodeId scaled = tape_div(tape, centred, spread);
        // gamma_j is the parameter node gain_base + j and beta_j is gain_base + n + j, by the rule
        // that a parameter's node id is its flat index.
        const NodeId gained = tape_mul(tape, scaled, gain_base + j);
        y.push_back(tape_add(tape, gained, gain_base + n + j));
    }
    return y;
}

TapeVectors tape_max_pool_stride2(ActivationTape& tape, const TapeVectors& sequence, std::size_t outputs) {
    TapeVectors pooled;
    pooled.reserve(outputs);
    const std::size_t length = sequence.size();
    for (std::size_t q = 0; q < outputs; ++q) {
        // Windows overlap by one step. Example: length 5 with 3 outputs gives q=0 over steps 0..1,
        // q=1 over 1..3 and q=2 over 3..4.
        const std::size_t first = q == 0 ? 0 : 2 * q - 1;
        // The length == 0 branch keeps length - 1 from wrapping; the check below then rejects it.
        const std::size_t last = std::min(2 * q + 1, length == 0 ? 0 : length - 1);
        FL_ENSURE(length != 0 && first <= last && first < length, "nonempty LSTTN max-pool window");
        // The running vector starts as a copy of the first step, so the output width is that
        // step's width; a later step shorter than it faults in at().
        NodeIds running = sequence[first];
        for (std::size_t step = first + 1; step <= last; ++step) {
            for (std::size_t index = 0; index < running.size(); ++index) {
                running[index] = tape_max(tape, running[index], sequence[step].at(index));
            }
        }
        pooled.push_back(std::move(running));
    }
    return pooled;
}

// Example: rate 0.3 rounds to threshold 3000, so a counter is kept when h mod 10000 is at least
// 3000; a rate of 0 or below keeps every counter, and a rate that rounds to 10000 or more keeps
// none.
bool dropout_keeps(std::uint64_t seed, std::uint64_t counter, double rate) {
    std::uint64_t h = seed ^ (counter * 0x9E3779B97F4A7C15ULL);
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    // round() takes halves away from zero; the clamp keeps the conversion defined.
    const double scaled = std::round(10000.0 * rate);
    std::uint64_t threshold = 0;
    if (scaled >= 18446744073709551615.0) {
        threshold = std::numeric_limits<std::uint64_t>::max();
    } else if (scaled > 0.0) {
        threshold = static_cast<std::uint64_t>(scaled);
    }
    return h % 10000 >= threshold;
}

NodeId tape_dropout(ActivationTape& tape, NodeId node, std::uint64_t seed, std::uint64_t counter, bool training,
                    double rate) {
    if (!training) return node;
    if (dropout_keeps(seed, counter, rate)) {
        // A rate of 1 or above is never kept by dropout_keeps, so this division only runs for
        // rates below 1.
        const NodeId scale = tape_constant(tape, 1.0 / (1.0 - rate));
        return tape_mul(tape, node, scale);
    }
    return tape_constant(tape, 0.0);
}

NodeIds residual_dropout(ActivationTape& tape, std::span<const NodeId> y, std::span<const NodeId> residual,
                         std::uint64_t stream, std::uint64_t steps, std::uint64_t counter_base, bool training) {
    // Stream lands in bit 48 and up, steps in the bits below, so streams under 2^16 with steps
    // under 2^48 never share a seed.
    const std::uint64_t seed = (stream << 48) ^ steps;
    const std::size_t count = std::min(y.size(), residual.size());
    NodeIds out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Counters run counter_base + index, so callers space their bases by at least the output
        // width to keep neighbouring calls on distinct counters.
        const NodeId dropped = tape_dropout(tape, y[index], seed, counter_base + index, training, 0.3);
        out.push_back(tape_add(tape, dropped, residual[index]));
    }
    return out;
}

NodeIds fuse_seven_branches(ActivationTape& tape, const SevenBranches& branches, std::size_t node, NodeId base,
                            std::uint64_t block, std::size_t hidden, std::uint64_t steps, bool training) {
    const NodeIds x = concatenated(branches, node);
    // Each block's dense layer holds H(7H + 1) parameters (7H·H weights, then H biases), so block
    // b starts b·H(7H + 1) past base. Example: H = 4, block 2 starts at base + 232.
    NodeIds y = tape_dense(tape, x, base + block * hidden * (7 * hidden + 1), 7 * hidden, hidden);
    // Block goes in bit 40 and up; the counter index + node·H stays distinct across nodes while y
    // has H entries.
    const std::uint64_t seed = (block << 40) ^ steps;
    for (std::size_t index = 0; index < y.size(); ++index) {
        y[index] = tape_dropout(tape, y[index], seed, index + node * hidden, training, 0.3);
    }
    return y;
}

NodeIds fuse_seven_branches_residual(ActivationTape& tape, const SevenBranches& branches, std::size_t element,
                                     std::size_t position, std::size_t count, NodeId base, std::size_t hidden,
                                     std::span<const NodeId> residual, std::uint64_t stream, std::uint64_t steps,
                                     bool training) {
    const NodeIds x = concatenated(branches, element);
    const NodeIds y = tape_dense(tape, x, base, 7 * hidden, hidden);
    // The base (position·count + element)·H gives each element at each position its own run of H
    // counters. Example: count 10, position 2, element 3, H 4 gives 92.
    return residual_dropout(tape, y, residual, stream, steps, (position * count + element) * hidden, training);
}

}  // namespace ferrolinde::geo_st::lsttn
