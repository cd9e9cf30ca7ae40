/*
 * Records and applies one masked-reconstruction pretraining step. A window of rows is cut into
 * patches, and a seeded shuffle picks which patches are hidden. For each node, the visible patches
 * are embedded and passed through four encoder layers. They are then joined with mask tokens at
 * the hidden positions and go through one decoder layer, whose outputs a linear head maps back to
 * the hidden values. Nodes are processed in chunks, each on a fresh tape that first records all
 * parameters, and the chunks' gradients are summed before a single AdamW step. The hidden patches
 * and the loss normaliser depend only on state.steps and the window, so every chunk shares them;
 * the dropout seeds also mix in the node and layer.
 */
#include "geo_st/lsttn/pretrain.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/adamw.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/tape_attention.hpp"
#include "geo_st/lsttn/tape_fusion.hpp"
#include "geo_st/lsttn/tape_size.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Shared rate of the embedding and residual dropouts. The threshold of 1000 out of 10000 in
// attention_dropout matches it, and its keep scale is 1 / (1 - 0.1).
constexpr double kDropoutRate = 0.1;

// The attention weight of key k for query q in head a, kept (scaled by 1/0.9) or dropped, by a hash
// of the position and the seed.
NodeId attention_dropout(ActivationTape& tape, NodeId weight, std::uint64_t key, std::uint64_t query,
                         std::uint64_t keys, std::uint64_t heads, std::uint64_t head, std::uint64_t seed) {
    // Mixes the flat position (key, query, head) with the seed so each attention weight gets its
    // own deterministic keep-or-drop draw; the same seed and position always give the same choice.
    std::uint64_t x = ((key + query * keys) * heads + head) * 0x9e3779b97f4a7c15ULL ^ seed ^ 0x6a09e667f3bcc909ULL;
    x ^= x << 13;
    x ^= x >> 7;
    // Drops the weight when the final xorshift value modulo 10000 falls below 1000, about one
    // weight in ten. A dropped weight becomes a constant 0, so no gradient flows back through it.
    if ((x ^ (x << 17)) % 10000 < 1000) return tape_constant(tape, 0.0);
    return tape_mul(tape, weight, tape_constant(tape, 1.1111111111111112));
}

// The body of one query token of an encoder layer.
NodeIds tape_encoder_token(ActivationTape& tape, const TapeVectors& tokens, const TapeVectors& q, const TapeVectors& k,
                           const TapeVectors& v, std::size_t query, const EncoderLayerOffsets& offsets,
                           std::size_t hidden, std::size_t heads, std::uint64_t seed) {
    // Each query attends to every token, itself included; there is no causal mask.
    const std::size_t count = tokens.size();
    NodeIds attended(hidden, 0);
    for (std::size_t head = 0; head < heads; ++head) {
        // Each head scores only its own column range of q and k and writes its output into the
        // same columns of attended.
        const std::size_t begin = head_begin(head, hidden, heads);
        const std::size_t end = head_end(head, hidden, heads);
        // Scaled dot-product attention: scores are multiplied by one over the square root of the
        // head width, e.g. 0.5 for a head of 4 columns.
        const NodeId scale = tape_constant(tape, 1.0 / std::sqrt(static_cast<double>(end - begin)));
        NodeIds logits;
        logits.reserve(count);
        for (std::size_t key = 0; key < count; ++key) {
            NodeId score = tape_constant(tape, 0.0);
            for (std::size_t column = begin; column < end; ++column) {
                score = tape_add(tape, score, tape_mul(tape, q[query][column], k[key][column]));
            }
            logits.push_back(tape_mul(tape, scale, score));
        }
        // Dropout comes after the softmax, so the kept weights of a row no longer sum to exactly
        // one.
        NodeIds weights = softmax_logits(tape, logits);
        for (std::size_t key = 0; key < count; ++key) {
            weights[key] = attention_dropout(tape, weights[key], key, query, count, heads, head, seed);
        }
        const NodeIds out = tape_weighted_sum(tape, weights, slice_columns(v, begin, end), end - begin);
        std::copy(out.begin(), out.end(), attended.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    // Post-norm block: the attention output is projected, dropped out, added to the input token,
    // then normalised with the first gamma and beta.
    const NodeIds y = tape_dense(tape, attended, offsets.output, hidden, hidden);
    NodeIds x1(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        // The position unit + query * hidden is unique per element of this layer. The feed-forward
        // branch below xors the seed with a constant so that its mask differs from this one at the
        // same positions.
        const NodeId dropped = tape_dropout(tape, y[unit], seed, unit + query * hidden, true, kDropoutRate);
        x1[unit] = tape_add(tape, tokens[query][unit], dropped);
    }
    x1 = tape_layer_norm(tape, x1, offsets.norms);
    NodeIds f = tape_dense(tape, x1, offsets.feed_forward, hidden, 4 * hidden);
    tape_relu_in_place(tape, f);
    // The second dense starts past W1 and b1. With hidden 8, W1 is 8 x 32 and b1 has 32 entries,
    // so it starts 4*64 + 32 = 288 past offsets.feed_forward.
    const NodeIds g =
        tape_dense(tape, f, offsets.feed_forward + 4 * hidden * hidden + 4 * hidden, 4 * hidden, hidden);
    NodeIds x2(hidden);
    for (std::size_t unit = 0; unit < hidden; ++unit) {
        const NodeId dropped =
            tape_dropout(tape, g[unit], seed ^ 0xa5a5a5a5a5a5a5a5ULL, unit + query * hidden, true, kDropoutRate);
        x2[unit] = tape_add(tape, x1[unit], dropped);
    }
    // norms + 2 * hidden skips the first gamma and beta to reach the second norm's parameters.
    return tape_layer_norm(tape, x2, offsets.norms + 2 * hidden);
}

// Each kind of slice is packed layer after layer. An attention projection takes hidden*(hidden+1)
// values per layer, a feed-forward block hidden*(8*hidden+5), and a norm set 4*hidden. For hidden
// 8 and layer 2, the query slice starts 2*8*9 = 144 past layout[5].
EncoderLayerOffsets encoder_offsets(const LsttnParameterLayout& layout, std::uint64_t hidden, std::uint64_t layer) {
    const std::uint64_t projection = layer * hidden * (hidden + 1);
    return EncoderLayerOffsets{layout[5] + projection,
                               layout[6] + projection,
                               layout[7] + projection,
                               layout[37] + projection,
                               layout[35] + layer * hidden * (8 * hidden + 5),
                               layout[36] + 4 * hidden * layer};
}

}  // namespace

// Deterministic in steps: the same step always hides the same patches, and every node and chunk of
// a window shares them.
std::vector<std::uint64_t> masked_patches(std::uint64_t steps, std::uint64_t patches) {
    std::vector<std::uint64_t> order(patches);
    for (std::uint64_t index = 0; index < patches; ++index) order[index] = index;
    std::uint64_t x = steps ^ 0x9e3779b97f4a7c15ULL;
    // Fisher-Yates shuffle driven by a xorshift generator: position k swaps with an index drawn
    // from 0..k.
    for (std::uint64_t k = patches; k-- > 1;) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(order[k], order[x % (k + 1)]);
    }
    // Keeping a prefix of the shuffle gives distinct indices, and sorting them lets the caller
    // test membership with binary_search.
    order.resize(masked_patch_count(patches));
    std::sort(order.begin(), order.end());
    return order;
}

TapeVectors tape_encoder_layer(ActivationTape& tape, const TapeVectors& tokens, const EncoderLayerOffsets& offsets,
                               std::size_t hidden, std::size_t heads, std::uint64_t seed) {
    const std::size_t count = tokens.size();
    // Keys and values for all tokens are projected up front because each query token reads every
    // token's key and value.
    const TapeVectors q = tape_dense_over_list(tape, tokens, 0, count, offsets.query, hidden);
    const TapeVectors k = tape_dense_over_list(tape, tokens, 0, count, offsets.key, hidden);
    const TapeVectors v = tape_dense_over_list(tape, tokens, 0, count, offsets.value, hidden);
    TapeVectors out;
    out.reserve(count);
    // Output tokens stay in input order; the decoder relies on this to find the hidden patches'
    // outputs by index.
    for (std::size_t query = 0; query < count; ++query) {
        out.push_back(tape_encoder_token(tape, tokens, q, k, v, query, offsets, hidden, heads, seed));
    }
    return out;
}

double lsttn_pretrain_masked_patches(TrainableGraphTransformerState& state, std::span<const std::vector<double>> rows,
                                     const ComputeBackendSelection& backend, double learning_rate, double weight_decay) {
    const std::uint64_t length = rows.size();
    const std::uint64_t width = patch_width(state.periodicity);
    // Example: with a patch width of 12, a window of 96 rows gives 8 patches, of which
    // masked_patch_count hides 6 and leaves 2 visible.
    if (length % width != 0) {
        throw_invalid_frame(fmt::format("LSTTN long-history window length {} must be divisible by patch width {}",
                                        length, width));
    }
    const std::uint64_t patches = length / width;
    // With one patch, masked_patch_count returns 0, leaving nothing to reconstruct.
    if (patches < 2) throw_invalid_frame("LSTTN masked-subseries pretraining requires at least two patches");
    FL_ENSURE(state.hidden > 0, "LSTTN pretraining needs a hidden width");

    const LsttnParameterLayout layout = state.layout();
    const std::size_t hidden = static_cast<std::size_t>(state.hidden);
    const std::size_t heads = static_cast<std::size_t>(state.attention_heads);
    const std::size_t nodes = static_cast<std::size_t>(state.nodes);
    // Patch positions wrap modulo this count, so a history with more patches than the context
    // window reuses position rows.
    const std::uint64_t positions = patch_count(state.context_window, width);
    const double normalized_zero = state.normalized_zero;
    // Values within 1e-12 of normalized_zero count as unobserved; they are left out of both the
    // loss and its normaliser.
    const auto observed = [&](double value) { return std::abs(value - normalized_zero) > 1e-12; };

    const std::vector<std::uint64_t> hidden_patches = masked_patches(state.steps, patches);
    std::vector<std::uint64_t> visible_patches;
    for (std::uint64_t patch = 0; patch < patches; ++patch) {
        if (!std::binary_search(hidden_patches.begin(), hidden_patches.end(), patch)) visible_patches.push_back(patch);
    }
    std::uint64_t observed_count = 0;
    for (const std::uint64_t patch : hidden_patches) {
        for (std::uint64_t k = 0; k < width; ++k) {
            // at() bounds-checks each row against the node count. The count covers every node of
            // the window rather than one chunk, so each chunk's loss is already a share of the
            // window mean.
            for (std::size_t node = 0; node < nodes; ++node) observed_count += observed(rows[width * patch + k].at(node));
        }
    }
    // The floor of 1 avoids dividing by zero when every hidden value is unobserved; the loss is
    // then 0.
    observed_count = std::max<std::uint64_t>(observed_count, 1);

    // Every backend takes the CPU path: a tape per chunk of 16 nodes, gradients by the reverse
    // sweep, one optimizer step per window.
    const std::size_t chunk = std::max<std::size_t>(std::min<std::size_t>(kPretrainNodeChunk, nodes), 1);
    const std::size_t parameter_count = state.parameters.size();
    std::vector<double> accumulated(parameter_count, 0.0);
    double total = 0.0;
    const double root = std::sqrt(static_cast<double>(hidden));
    const std::uint64_t steps = state.steps;
    const NodeId projection = layout[34];
    const NodeId position_table = layout[32];
    const NodeId head = layout[33];
    for (std::size_t first = 0; first < nodes; first += chunk) {
        // A new tape per chunk bounds the recorded activations to chunk_nodes nodes, and reserve
        // sizes it from the pretraining tape shape.
        ActivationTape tape(false);
        const std::size_t chunk_nodes = std::min(nodes, first + chunk) - first;
        tape.reserve(static_cast<std::size_t>(pretraining_tape_nodes(
            PretrainingTapeShape{parameter_count, hidden, heads, width, patches, chunk_nodes})));
        // Parameters are recorded first, from node 0, and the layout offsets below are used
        // directly as node ids on the basis that parameter i is tape node i.
        tape_parameters(tape, state.parameters, 0);
        NodeId loss = tape_constant(tape, 0.0);
        const NodeId inverse_count = tape_constant(tape, 1.0 / static_cast<double>(observed_count));
        for (std::size_t node = first; node < std::min(nodes, first + chunk); ++node) {
            // One node's encoder and decoder passes are the unit of work of a pretraining step.
            base::check_interrupt();
            TapeVectors tokens;
            for (const std::uint64_t patch : visible_patches) {
                NodeIds token(hidden);
                for (std::size_t unit = 0; unit < hidden; ++unit) {
                    // Starts from the patch projection's bias, stored after its width x hidden
                    // weights. Each of the patch's width values then adds weight row k, column
                    // unit.
                    NodeId e = projection + width * hidden + unit;
                    for (std::uint64_t k = 0; k < width; ++k) {
                        const NodeId value = tape_constant(tape, rows[width * patch + k][node]);
                        e = tape_add(tape, e, tape_mul(tape, projection + k * hidden + unit, value));
                    }
                    e = tape_add(tape, e, position_table + (patch % positions) * hidden + unit);
                    // After the position row is added, the embedding is scaled by sqrt(hidden),
                    // e.g. by 4 for hidden 16.
                    e = tape_mul(tape, e, tape_constant(tape, root));
                    token[unit] = tape_dropout(tape, e, node ^ steps, unit + patch * hidden, true, kDropoutRate);
                }
                tokens.push_back(std::move(token));
            }
            for (std::uint64_t layer = 0; layer < 4; ++layer) {
                // Each of the four layers gets its own seed by xoring in the layer index, so their
                // dropout masks differ.
                tokens = tape_encoder_layer(tape, tokens, encoder_offsets(layout, hidden, layer), hidden, heads,
                                            (std::uint64_t{node} << 16) ^ steps ^ layer);
            }
            const NodeId scale = tape_constant(tape, root);
            TapeVectors decoder_tokens;
            for (const NodeIds& token : tokens) {
                // Encoded visible tokens are projected for the decoder and scaled by sqrt(hidden),
                // like the mask tokens below.
                NodeIds projected = tape_dense(tape, token, layout[38], hidden, hidden);
                for (NodeId& value : projected) value = tape_mul(tape, value, scale);
                decoder_tokens.push_back(std::move(projected));
            }
            for (const std::uint64_t patch : hidden_patches) {
                NodeIds token(hidden);
                for (std::size_t unit = 0; unit < hidden; ++unit) {
                    // A hidden patch's decoder input is the learned mask token plus its position
                    // row, so it carries where the patch is but none of its values.
                    NodeId t = tape_add(tape, layout[31] + unit, position_table + (patch % positions) * hidden + unit);
                    t = tape_dropout(tape, t, (std::uint64_t{node} << 32) ^ steps, unit + patch * hidden, true,
                                     kDropoutRate);
                    token[unit] = tape_mul(tape, t, scale);
                }
                decoder_tokens.push_back(std::move(token));
            }
            // The decoder is one encoder-style layer whose six slices are layout entries 39 to 44.
            const EncoderLayerOffsets decoder{layout[39], layout[40], layout[41],
                                              layout[42], layout[43], layout[44]};
            const TapeVectors decoded = tape_encoder_layer(tape, decoder_tokens, decoder, hidden, heads,
                                                           (std::uint64_t{node} << 48) ^ steps);
            for (std::size_t masked = 0; masked < hidden_patches.size(); ++masked) {
                // Visible tokens come first in decoder_tokens, so the output for the masked-th
                // hidden patch sits at visible_patches.size() + masked.
                const NodeIds& h = decoded[visible_patches.size() + masked];
                const std::uint64_t patch = hidden_patches[masked];
                for (std::uint64_t m = 0; m < width; ++m) {
                    const double target = rows[width * patch + m][node];
                    if (!observed(target)) continue;
                    // The head holds width rows of hidden weights followed by width biases; output
                    // m is its bias plus row m dotted with h.
                    NodeId prediction = head + width * hidden + m;
                    for (std::size_t unit = 0; unit < hidden; ++unit) {
                        prediction = tape_add(tape, prediction, tape_mul(tape, head + m * hidden + unit, h[unit]));
                    }
                    const NodeId negated = tape_constant(tape, -target);
                    const NodeId error = tape_add(tape, prediction, negated);
                    const NodeId units = tape_constant(tape, state.target_scale);
                    const NodeId scaled = tape_mul(tape, error, units);
                    const NodeId square = tape_mul(tape, scaled, scaled);
                    const NodeId smoothing = tape_constant(tape, 1e-12);
                    // sqrt(e*e + 1e-12) is a smooth absolute value with a finite slope at zero.
                    // Example: prediction 0.5, target 0.2 and target_scale 10 give e = 3, adding
                    // about 3 / observed_count.
                    const NodeId absolute = tape_sqrt(tape, tape_add(tape, square, smoothing));
                    loss = tape_add(tape, loss, tape_mul(tape, inverse_count, absolute));
                }
            }
        }
        // total sums the chunk losses, each already divided by the window-wide observed_count,
        // giving the window's loss before the update.
        total += tape.value(loss);
        const std::vector<double> gradient = tape_gradients(tape, loss, parameter_count);
        // Gradients are summed across chunks because each tape holds only its own nodes' loss
        // terms.
        for (std::size_t index = 0; index < parameter_count; ++index) accumulated[index] += gradient[index];
    }
    // One optimizer step per window, taken only after every chunk has contributed.
    lsttn_adamw_step(state, accumulated, backend, learning_rate, weight_decay);
    return total;
}

}  // namespace ferrolinde::geo_st::lsttn
