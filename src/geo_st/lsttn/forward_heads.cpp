// The expert graphons of spatial_shift_graphon_mo_e and the three forecast heads. Expert banks and
// routers are output-major: output r of a bank at s reads the weights P[s + (H+1)r + d] and the bias
// P[s + (H+1)r + H].

#include <cmath>

#include "geo_st/lsttn/forward_stages.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// Router logits: one output-major row per expert applied to x.
NodeIds router_logits(Context& context, NodeId base, const NodeIds& x) {
    // Returns one logit per expert, read from context.experts output-major rows at base, each
    // applied to the hidden entries of x.
    return tape_dense_output_major(context.tape, x, context.hidden, base, 0, context.experts);
}

// bias + sum of weight_d · x_d for one output-major row.
NodeId output_row(Context& context, NodeId row_start, const NodeIds& x) {
    ActivationTape& tape = context.tape;
    // Starts from the bias at row_start + hidden, then adds weight_u · x_u in unit order. x must
    // hold at least hidden entries.
    NodeId acc = row_start + context.hidden;
    for (std::size_t unit = 0; unit < context.hidden; ++unit) {
        const NodeId product = tape_mul(tape, row_start + unit, x[unit]);
        acc = tape_add(tape, acc, product);
    }
    return acc;
}

// The logistic noise of one graphon edge sample: a function of (steps, expert, node, other, unit)
// only, so a fixed state gives the same graph and each training step resamples it.
double graphon_noise(std::uint64_t steps, std::uint64_t expert, std::uint64_t node, std::uint64_t other,
                     std::uint64_t unit) {
    // The seeds combine steps, expert, other, node and unit by multiplications and XORs, and two
    // xor-shift and multiply rounds then scramble z. Any change to these constants or their order
    // gives different samples for the same state.
    const std::uint64_t expert_seed = expert * 0x9E3779B97F4A7C15ULL ^ steps;
    const std::uint64_t pair_seed = other * 0x94D049BB133111EBULL ^ expert_seed;
    // Unsigned arithmetic wraps modulo 2^64, so the subtraction is well defined, and unit 0
    // contributes 0.
    const std::uint64_t unit_counter = std::uint64_t{0} - unit * 0x291702AF9595A56DULL;
    std::uint64_t z = pair_seed ^ unit_counter ^ (node * 0xBF58476D1CE4E5B9ULL);
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    // 53 random bits, centred in their cell so u never reaches 0 or 1.
    const double u = (static_cast<double>((z >> 11) ^ (z >> 42)) + 0.5) * 0x1p-53;
    // log(u / (1 - u)) maps u = 0.5 to 0. The smallest possible u, 0.5·2^-53, gives about -37.4,
    // so the noise is always finite.
    return std::log(u / (1.0 - u));
}

// x_e = temporal + the graphon state, whose nodes enter through Detach copies in a held-out step.
NodeIds expert_input(Context& context, const NodeIds& temporal, const NodeIds& graphon) {
    // Both branches give the element-wise sum of two hidden-length lists. Only held_out_active
    // decides whether the graphon enters as Detach copies.
    const NodeIds state = context.input.held_out_active ? detach_elements(context.tape, graphon) : graphon;
    return tape_add_lists(context.tape, temporal, state);
}

}  // namespace

// For one target node, each expert sums over every node, the target included, a relaxed edge
// sample times spatial[other] for each unit. The cost is experts·nodes·hidden iterations of ten
// tape nodes each.
TapeVectors expert_graphons(Context& context, std::size_t node, const TapeVectors& temporal,
                            const TapeVectors& spatial, NodeId zero) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    const std::size_t nodes = context.nodes;
    // Block 28 holds one scalar coordinate per expert and node, at expert·nodes + node. Block 29
    // holds one offset per expert and unit, at expert·hidden + unit.
    const NodeId coordinates = context.block(28);
    const NodeId offsets = context.block(29);
    const std::uint64_t steps = context.state.steps;
    // Every slot starts at the caller's zero node and accumulates from there, so with 0 nodes each
    // graphon stays all zero.
    TapeVectors graphons(context.experts, NodeIds(hidden, zero));
    for (std::size_t expert = 0; expert < context.experts; ++expert) {
        for (std::size_t other = 0; other < nodes; ++other) {
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                // The affinity is the product of the two nodes' coordinates in this expert; for
                // example, 0.5 and -2 give -1.
                const NodeId affinity =
                    tape_mul(tape, coordinates + expert * nodes + node, coordinates + expert * nodes + other);
                const NodeId offset = tape_add(tape, affinity, offsets + expert * hidden + unit);
                const NodeId logit = tape_add(tape, offset, temporal[node][unit]);
                const NodeId noise = tape_constant(tape, graphon_noise(steps, expert, node, other, unit));
                const NodeId two = tape_constant(tape, 2.0);
                // A binary relaxed sample at temperature 0.5.
                const NodeId noisy = tape_add(tape, logit, noise);
                // For example, logit 0 with noise 0 gives an edge weight of 0.5, and logit 1 with
                // noise 0 gives sigmoid(2) ≈ 0.88.
                const NodeId edge = tape_sigmoid(tape, tape_mul(tape, two, noisy));
                const NodeId message = tape_mul(tape, edge, spatial[other][unit]);
                graphons[expert][unit] = tape_add(tape, graphons[expert][unit], message);
            }
        }
    }
    return graphons;
}

// The temporal and spatial states are routed separately, each with its own softmax over experts
// and its own expert bank. Each horizon's prediction is the mean of the two gated sums.
NodeIds heterogeneous_head(Context& context, const NodeIds& temporal, const NodeIds& spatial,
                           std::vector<NodeIds>& gate_lists) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    const std::size_t horizons = context.horizons;
    const NodeIds temporal_logits = router_logits(context, context.block(12), temporal);
    const NodeIds spatial_logits = router_logits(context, context.block(13), spatial);
    const NodeIds temporal_gates = softmax_logits(tape, temporal_logits);
    const NodeIds spatial_gates = softmax_logits(tape, spatial_logits);
    // The temporal gates are pushed before the spatial ones, so every call adds two lists to
    // gate_lists in that order.
    gate_lists.push_back(temporal_gates);
    gate_lists.push_back(spatial_gates);
    // Block 15 is the temporal bank and block 14 the spatial bank; graphon_head also reads block
    // 15.
    const NodeId temporal_bank = context.block(15);
    const NodeId spatial_bank = context.block(14);
    NodeIds predictions;
    predictions.reserve(horizons);
    for (std::size_t step = 0; step < horizons; ++step) {
        NodeId temporal_sum = tape_constant(tape, 0.0);
        NodeId spatial_sum = tape_constant(tape, 0.0);
        for (std::size_t expert = 0; expert < context.experts; ++expert) {
            // Expert e at horizon s uses row e·horizons + s, and each row is hidden + 1 long. For
            // example, hidden 4, 3 horizons, expert 1 and step 2 give offset 5·5 = 25, with the
            // bias at 29.
            const NodeId row = (hidden + 1) * (expert * horizons + step);
            NodeId temporal_output = temporal_bank + row + hidden;
            NodeId spatial_output = spatial_bank + row + hidden;
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                const NodeId temporal_product = tape_mul(tape, temporal_bank + row + unit, temporal[unit]);
                temporal_output = tape_add(tape, temporal_output, temporal_product);
                const NodeId spatial_product = tape_mul(tape, spatial_bank + row + unit, spatial[unit]);
                spatial_output = tape_add(tape, spatial_output, spatial_product);
            }
            const NodeId temporal_part = tape_mul(tape, temporal_gates[expert], temporal_output);
            temporal_sum = tape_add(tape, temporal_sum, temporal_part);
            const NodeId spatial_part = tape_mul(tape, spatial_gates[expert], spatial_output);
            spatial_sum = tape_add(tape, spatial_sum, spatial_part);
        }
        const NodeId half = tape_constant(tape, 0.5);
        // Halving the summed outputs averages the two routed forecasts.
        predictions.push_back(tape_mul(tape, half, tape_add(tape, temporal_sum, spatial_sum)));
    }
    return predictions;
}

// Each expert's gate comes from the block-12 router applied to temporal plus that expert's own
// graphon, so every expert sees a different input. The horizon outputs use the block-15 row layout
// shared with heterogeneous_head.
NodeIds graphon_head(Context& context, const NodeIds& temporal, const TapeVectors& graphons) {
    ActivationTape& tape = context.tape;
    const std::size_t hidden = context.hidden;
    const std::size_t horizons = context.horizons;
    const NodeId router = context.block(12);
    const NodeId bank = context.block(15);
    const ForwardInput& input = context.input;
    NodeIds logits;
    logits.reserve(context.experts);
    for (std::size_t expert = 0; expert < context.experts; ++expert) {
        const NodeIds x = expert_input(context, temporal, graphons[expert]);
        NodeId logit = output_row(context, router + (hidden + 1) * expert, x);
        // Adding -30 scales that expert's softmax weight by about e^-30 ≈ 9.4e-14 relative to the
        // others.
        if (input.held_out_active && expert == input.held_out_environment) {
            // The held-out expert is all but switched off in this step.
            logit = tape_add(tape, logit, tape_constant(tape, -30.0));
        }
        logits.push_back(logit);
    }
    const NodeIds gates = softmax_logits(tape, logits);
    NodeIds predictions;
    predictions.reserve(horizons);
    for (std::size_t step = 0; step < horizons; ++step) {
        NodeId acc = tape_constant(tape, 0.0);
        for (std::size_t expert = 0; expert < context.experts; ++expert) {
            // The expert input is rebuilt for every horizon. In a held-out step, each call
            // therefore appends fresh Detach copies and sum nodes.
            const NodeIds x = expert_input(context, temporal, graphons[expert]);
            const NodeId output = output_row(context, bank + (hidden + 1) * (expert * horizons + step), x);
            const NodeId part = tape_mul(tape, gates[expert], output);
            acc = tape_add(tape, acc, part);
        }
        predictions.push_back(acc);
    }
    return predictions;
}

// Horizon s reads the row at block 30 + (hidden + 1)·s, giving an unrouted linear forecast.
// decoder_input must hold hidden entries.
NodeIds plain_head(Context& context, const NodeIds& decoder_input) {
    const NodeId head = context.block(30);
    NodeIds predictions;
    predictions.reserve(context.horizons);
    for (std::size_t step = 0; step < context.horizons; ++step) {
        predictions.push_back(output_row(context, head + (context.hidden + 1) * step, decoder_input));
    }
    return predictions;
}

}  // namespace ferrolinde::geo_st::lsttn::forward
