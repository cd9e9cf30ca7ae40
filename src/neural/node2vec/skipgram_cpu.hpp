#pragma once

#include <span>
#include <vector>

#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/node2vec/alias_table.hpp"
#include "neural/node2vec/context_pair_order.hpp"
#include "neural/node2vec/node2vec_random.hpp"
#include "neural/node2vec/node2vec_walks.hpp"
#include "neural/node2vec/skipgram_lanes.hpp"
#include "neural/node2vec/skipgram_schedule.hpp"

namespace ferrolinde::neural {

// The CPU route of node2vec: skip-gram with negative sampling by plain stochastic gradient steps,
// one pair after another in the shuffled order of each epoch. For each pair (c, x): the update of
// (c, x, 1), then one update (c, n, 0) per negative draw n other than x; each update moves input
// row c and context row t along (y - sigmoid(input[c] . context[t])) x rate, then decays both by
// (1 - rate x l2) when l2 > 0. The rate decays linearly over the pairs of the whole fit. Returns
// one loss per epoch: the summed logistic losses of the epoch's updates over the pair count.
// `pairs` is shuffled in place; `stream` is the fit's main stream. Pairs must not be empty.
// Every kernel gives the same tables and losses, as does every number of threads.
std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, std::span<ContextPair> pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables,
                                      SkipGramKernel kernel = fastest_skipgram_kernel());

// The same over the pairs of the walks as an order of labels (the fit's route: half the memory).
std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, ContextPairOrder& pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables,
                                      SkipGramKernel kernel = fastest_skipgram_kernel());

}  // namespace ferrolinde::neural
