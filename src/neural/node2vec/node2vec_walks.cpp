/*
 * Turns an edge list into node2vec walks and the skip-gram context pairs they yield.
 * build_walk_graph puts each edge of non-zero weight into its source's out-list and builds, per
 * node, the sorted set of nodes linked to it in either direction, which the biased step weights
 * read. generate_walks builds one Walker, whose per-node alias columns for first-order steps are
 * computed once and then only read. It runs every walk in parallel chunks, and each walk draws
 * from its own stream seeded by its index, so the result depends on neither thread count nor
 * order. context_pair_count and context_pairs then count and list the (centre, context) pairs
 * within the window of each walk.
 */
#include "neural/node2vec/node2vec_walks.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "neural/neural_error.hpp"
#include "neural/node2vec/alias_table.hpp"
#include "neural/node2vec/node2vec_random.hpp"

namespace ferrolinde::neural {

namespace {

// Walks per parallel chunk; generate_walks keeps one failure slot per chunk, found as begin /
// kWalkGrain.
constexpr std::uint64_t kWalkGrain = 64;
constexpr std::uint64_t kNodeGrain = 1024;
// A walk checks for an interrupt every 4096 steps (a mask on its length).
constexpr std::uint64_t kStepsPerCheck = 4095;

NeighbourSets build_neighbour_sets(const std::vector<std::vector<AdjacencyEntry>>& out_edges) {
    const std::size_t nodes = out_edges.size();
    NeighbourSets sets;
    // A counting pass: each edge adds one member to its source and one to its target, counted at
    // index node + 1 so that the prefix sum below turns counts into start offsets.
    std::vector<std::uint64_t> counts(nodes + 1, 0);
    for (std::size_t source = 0; source < nodes; ++source) {
        for (const AdjacencyEntry& entry : out_edges[source]) {
            ++counts[source + 1];
            ++counts[entry.neighbor + 1];
        }
    }
    for (std::size_t node = 0; node < nodes; ++node) counts[node + 1] += counts[node];
    std::vector<std::uint32_t> members(counts.back());
    // One write cursor per node, starting at that node's offset.
    std::vector<std::uint64_t> next(counts.begin(), counts.end() - 1);
    for (std::size_t source = 0; source < nodes; ++source) {
        for (const AdjacencyEntry& entry : out_edges[source]) {
            members[next[source]++] = static_cast<std::uint32_t>(entry.neighbor);
            // Both directions are recorded, so a node's set holds its out- and in-neighbours. A
            // self-loop adds the node to its own set twice until unique removes the repeat.
            members[next[entry.neighbor]++] = static_cast<std::uint32_t>(source);
        }
    }
    // Sorted and without repeats per node, packed to the front.
    sets.offsets.assign(nodes + 1, 0);
    // Compacts in place. write never passes the start of the current node's range, because earlier
    // ranges only shrank, so nothing unread is overwritten. For example, edges 0→1 and 1→0 give
    // node 0 the members [1, 1], kept as [1].
    std::size_t write = 0;
    for (std::size_t node = 0; node < nodes; ++node) {
        const auto begin = members.begin() + static_cast<std::ptrdiff_t>(counts[node]);
        const auto end = members.begin() + static_cast<std::ptrdiff_t>(counts[node + 1]);
        std::sort(begin, end);
        const auto unique_end = std::unique(begin, end);
        for (auto member = begin; member != unique_end; ++member) members[write++] = *member;
        sets.offsets[node + 1] = write;
    }
    members.resize(write);
    members.shrink_to_fit();
    sets.members = std::move(members);
    return sets;
}

// The transition sampler of each node when the previous node does not matter (a walk's first
// step, or every step when 1/p and 1/q are both 1): the single-precision weight sum in list order
// and, when that sum is positive, the alias columns of the node's out-edges.
struct FirstOrderSamplers {
    // A prefix sum of out-degrees: node n owns the columns offsets[n] through offsets[n + 1] - 1
    // in prob and alias.
    std::vector<std::uint64_t> offsets;
    std::vector<float> sums;
    std::vector<float> prob;
    std::vector<std::uint64_t> alias;
};

FirstOrderSamplers build_first_order_samplers(const WalkGraph& graph) {
    const std::size_t nodes = graph.out_edges.size();
    FirstOrderSamplers samplers;
    samplers.offsets.assign(nodes + 1, 0);
    for (std::size_t node = 0; node < nodes; ++node) {
        samplers.offsets[node + 1] = samplers.offsets[node] + graph.out_edges[node].size();
    }
    samplers.sums.assign(nodes, 0.0f);
    samplers.prob.assign(samplers.offsets.back(), 0.0f);
    samplers.alias.assign(samplers.offsets.back(), 0);
    // Each node writes only its own sum and its own column range, so chunks never touch the same
    // slot; the scratch vectors belong to one chunk.
    base::parallel_for(nodes, kNodeGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<float> weights;
        AliasTable table;
        for (std::size_t node = begin; node < end; ++node) {
            const auto& entries = graph.out_edges[node];
            if (entries.empty()) continue;
            weights.resize(entries.size());
            // -0.0f is the exact identity of float addition, so the sum is just the weights added
            // in list order, and that fixed order fixes its rounding however the nodes are
            // chunked.
            float sum = -0.0f;
            for (std::size_t index = 0; index < entries.size(); ++index) {
                weights[index] = entries[index].weight;
                sum += weights[index];
            }
            samplers.sums[node] = sum;
            // A node without a positive sum keeps zero columns, and first_order_step then picks
            // its column uniformly.
            if (!(sum > 0.0f)) continue;
            table.rebuild(weights);
            std::copy(table.prob().begin(), table.prob().end(),
                      samplers.prob.begin() + static_cast<std::ptrdiff_t>(samplers.offsets[node]));
            std::copy(table.alias().begin(), table.alias().end(),
                      samplers.alias.begin() + static_cast<std::ptrdiff_t>(samplers.offsets[node]));
        }
    });
    return samplers;
}

// One walk's scratch space, reused for all of its steps.
struct WalkScratch {
    std::vector<float> weights;
    AliasTable table;
};

// One Walker is shared by all chunks and only read, so run is const and every changing state lives
// in the stream and scratch passed in.
class Walker {
public:
    Walker(const WalkGraph& graph, const WalkSettings& settings)
        : graph_(graph),
          settings_(settings),
          // With both factors exactly 1 the weights never depend on the previous node.
          first_order_only_(1.0f / settings.p == 1.0f && 1.0f / settings.q == 1.0f),
          samplers_(build_first_order_samplers(graph)) {}

    std::uint64_t run(std::uint64_t walk, std::span<std::uint32_t> out, WalkScratch& scratch) const {
        // The stream depends only on the walk index and the seed, so walk w draws the same values
        // on any thread.
        Node2VecStream stream(walk_stream_state(walk, settings_.seed));
        const std::uint64_t nodes = graph_.node_count();
        // Walk w starts at node w % node_count, so each node starts walks_per_node walks: with 3
        // nodes, walks 0 to 5 start at 0, 1, 2, 0, 1, 2. out must have room for walk_length nodes.
        out[0] = static_cast<std::uint32_t>(walk % nodes);
        std::uint64_t length = 1;
        while (length < settings_.walk_length) {
            // Walks are short in practice, but nothing bounds walk_length but memory.
            if ((length & kStepsPerCheck) == 0) base::check_interrupt();
            const std::uint32_t current = out[length - 1];
            const auto& entries = graph_.out_edges[current];
            const std::uint64_t degree = entries.size();
            // A node with no out-edges ends the walk early; the returned length, at least 1, is
            // what the slot records.
            if (degree == 0) break;
            std::uint64_t chosen = 0;
            // The first step has no previous node, so it is always first-order.
            if (length == 1 || first_order_only_) {
                chosen = first_order_step(current, degree, stream);
            } else {
                chosen = second_order_step(entries, out[length - 2], stream, scratch);
            }
            out[length++] = static_cast<std::uint32_t>(entries[chosen].neighbor);
        }
        return length;
    }

private:
    std::uint64_t first_order_step(std::uint32_t current, std::uint64_t degree, Node2VecStream& stream) const {
        // The column is draw % degree and is drawn before the sum is tested. Each step therefore
        // uses one draw, plus a second for the alias test only when the sum is positive.
        const std::uint64_t draw = stream.next();
        const std::uint64_t column = draw % degree;
        if (!(samplers_.sums[current] > 0.0f)) return column;
        const std::uint64_t offset = samplers_.offsets[current];
        const float unit = stream.unit();
        // Keeps the column when its probability exceeds the unit draw and otherwise takes its
        // alias; a unit of exactly 1 always takes the alias.
        return samplers_.prob[offset + column] > unit ? column : samplers_.alias[offset + column];
    }

    std::uint64_t second_order_step(const std::vector<AdjacencyEntry>& entries, std::uint32_t previous,
                                    Node2VecStream& stream, WalkScratch& scratch) const {
        // The weights depend on the previous node, so the alias table is rebuilt at every such
        // step, at a cost that grows with the degree.
        biased_transition_weights(entries, previous, settings_.p, settings_.q, graph_.neighbours, scratch.weights);
        const std::uint64_t draw = stream.next();
        const std::uint64_t column = draw % entries.size();
        float sum = -0.0f;
        for (const float weight : scratch.weights) sum += weight;
        // A non-positive or NaN sum falls back to the uniform column already drawn.
        if (!(sum > 0.0f)) return column;
        scratch.table.rebuild(scratch.weights);
        return scratch.table.sample(column, stream.unit());
    }

    const WalkGraph& graph_;
    WalkSettings settings_;
    bool first_order_only_;
    FirstOrderSamplers samplers_;
};

}  // namespace

void check_walk_edges(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                      const std::optional<std::vector<float>>& edge_weights) {
    // Weights are checked before endpoints. A NaN or infinite weight fails isfinite, and a
    // negative one fails the sign test.
    if (edge_weights) {
        if (edge_weights->size() != edges.size()) throw_invalid_argument("edge_weights length must match edge count");
        for (const float weight : *edge_weights) {
            if (!std::isfinite(weight) || weight < 0.0f) {
                throw_invalid_argument("edge_weights must be finite and non-negative");
            }
        }
    }
    for (const auto& [source, target] : edges) {
        if (source >= node_count || target >= node_count) {
            throw_invalid_argument("edge endpoint must be in [0, node_count)");
        }
    }
}

WalkGraph build_walk_graph(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                           const std::optional<std::vector<float>>& edge_weights) {
    WalkGraph graph;
    graph.out_edges.resize(node_count);
    for (std::size_t edge = 0; edge < edges.size(); ++edge) {
        const float weight = edge_weights ? (*edge_weights)[edge] : 1.0f;
        // Zero-weight edges never enter the graph, so they are neither steps nor neighbours.
        // Repeated edges stay as separate entries, each of weight 1 when no weights are given.
        if (weight == 0.0f) continue;
        graph.out_edges[edges[edge].first].push_back(AdjacencyEntry{edges[edge].second, weight});
    }
    graph.neighbours = build_neighbour_sets(graph.out_edges);
    return graph;
}

// Each walk owns stride node slots, and its length stays 0 until the walk is written.
Walks::Walks(std::uint64_t count, std::uint64_t stride)
    : stride_(stride), nodes_(count * stride), lengths_(count, 0) {}

Walks generate_walks(const WalkGraph& graph, const WalkSettings& settings) {
    const std::uint64_t count = graph.node_count() * settings.walks_per_node;
    Walks walks(count, settings.walk_length);
    const Walker walker(graph, settings);
    // One slot per chunk. A chunk stops at its first NeuralError and stores it, while the other
    // chunks run on.
    std::vector<std::exception_ptr> failures(base::chunk_count(count, kWalkGrain));
    base::parallel_for(count, kWalkGrain, [&](std::size_t begin, std::size_t end) {
        WalkScratch scratch;
        try {
            for (std::size_t walk = begin; walk < end; ++walk) {
                base::check_interrupt();
                // Each walk writes only its own slot and its own length.
                walks.set_length(walk, walker.run(walk, walks.slot(walk), scratch));
            }
        } catch (const NeuralError&) {
            failures[begin / kWalkGrain] = std::current_exception();
        }
    });
    // Rethrown in chunk order after all chunks finish, so the error that surfaces does not depend
    // on which thread failed first.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return walks;
}

std::uint64_t context_pair_count_of_length(std::uint64_t length, std::uint64_t window) noexcept {
    if (length < 2) return 0;
    // Ordered pairs of positions at distance d = 1 .. m, m = min(window, length - 1): 2 (length - d)
    // of each.
    const unsigned __int128 reach = std::min<std::uint64_t>(window, length - 1);
    // Computed in 128 bits so the products cannot overflow, then saturated to u64. For example,
    // length 5 and window 2 give reach 2 and pairs = 2 * (10 - 3) = 14: 8 at distance 1 and 6 at
    // distance 2.
    const unsigned __int128 pairs = 2 * (reach * length - reach * (reach + 1) / 2);
    return pairs > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(pairs);
}

std::uint64_t context_pair_count(const Walks& walks, std::uint64_t window) noexcept {
    std::uint64_t total = 0;
    for (std::uint64_t walk = 0; walk < walks.count(); ++walk) {
        const std::uint64_t pairs = context_pair_count_of_length(walks.walk(walk).size(), window);
        // Saturates at the u64 maximum instead of wrapping.
        if (__builtin_add_overflow(total, pairs, &total)) return std::numeric_limits<std::uint64_t>::max();
    }
    return total;
}

std::vector<ContextPair> context_pairs(const Walks& walks, std::uint64_t window) {
    std::vector<ContextPair> pairs;
    pairs.reserve(context_pair_count(walks, window));
    for (std::uint64_t index = 0; index < walks.count(); ++index) {
        base::check_interrupt();
        const std::span<const std::uint32_t> walk = walks.walk(index);
        const std::uint64_t length = walk.size();
        for (std::uint64_t centre = 0; centre < length; ++centre) {
            // The window is clipped to the walk. The test for last is written as window >= length
            // - 1 - centre so that centre + window is never formed and cannot overflow. For
            // example, length 5, window 2 and centre 0 give contexts 1 and 2.
            const std::uint64_t first = centre > window ? centre - window : 0;
            const std::uint64_t last = window >= length - 1 - centre ? length - 1 : centre + window;
            for (std::uint64_t context = first; context <= last; ++context) {
                // Pairs come out walk by walk, centre by centre and context ascending; a node
                // revisited within the window pairs with itself.
                if (context != centre) pairs.push_back(ContextPair{walk[centre], walk[context]});
            }
        }
    }
    return pairs;
}

}  // namespace ferrolinde::neural
