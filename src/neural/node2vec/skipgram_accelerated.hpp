#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/node2vec/alias_table.hpp"
#include "neural/node2vec/node2vec_random.hpp"
#include "neural/node2vec/node2vec_walks.hpp"
#include "neural/node2vec/skipgram_schedule.hpp"

namespace ferrolinde::neural {

// Samples per accelerated training step.
inline constexpr std::size_t skipgram_minibatch_size = 128;

// Whether a fit trains on the accelerator: its selected backend is not "cpu" and its weighted
// workload, pairs x (negative samples + 1) x epochs (saturating), exceeds 16383.
bool skipgram_takes_accelerated_route(std::string_view selected, std::uint64_t pair_count,
                                      const Node2VecConfig& config) noexcept;

// The accelerated route of node2vec: each epoch's samples (every shuffled pair as (c, x, 1),
// followed by its negatives other than x as (c, n, 0)) are cut into minibatches of 128, and each
// minibatch is one AdamW step of the accelerator's scalar-graph training on the loss
// mean((sigmoid(input[c] . context[t]) - y)^2) over its samples, with both tables as one flat
// parameter list. Returns one loss per epoch: the size-weighted mean of the minibatch losses, each
// taken before its step. Fails with a NeuralError (InvalidArgument) carrying the accelerator's
// message, or "graph node index exceeds u32" when the parameter or graph indices do not fit 32
// bits. `pairs` is shuffled in place; `stream` is the fit's main stream.
std::vector<float> train_skipgram_accelerated(const accelerator::BackendSelection& backend,
                                              const Node2VecConfig& config, std::span<ContextPair> pairs,
                                              const AliasTable& negatives, Node2VecStream& stream,
                                              SkipGramTables& tables);

// The scalar graph of one minibatch: node 0 the constant 0; per sample 4 x dim nodes for the dot
// product and 5 for the squared error; then the size constant and the dividing output node.
struct SkipGramScalarGraph {
    std::vector<float> values;
    std::vector<std::uint8_t> opcodes;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    std::vector<std::uint32_t> parameter_ids;

    std::size_t output() const noexcept { return values.size() - 1; }
};

struct SkipGramSample {
    std::uint32_t centre = 0;
    std::uint32_t context = 0;
    float label = 0.0f;
};

// Rebuilds `graph` for the samples (tables of node_count rows of dim values).
void build_skipgram_scalar_graph(std::span<const SkipGramSample> samples, std::uint64_t node_count,
                                 std::uint64_t dim, SkipGramScalarGraph& graph);

}  // namespace ferrolinde::neural
