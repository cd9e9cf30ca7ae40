/*
 * Checks node2vec walk generation and context-pair counting against definitions recomputed
 * independently here. The statistical test rebuilds the biased transition probabilities from the
 * raw edge list and compares them with transition frequencies from many seeded walks. Other tests
 * cover: identical walks for different worker counts; walk start order, early stops and dropped
 * zero weights; context pairs and their closed-form count; the order in which input checks refuse
 * bad edges; and a sampler refusal when a transition weight overflows. Every graph goes through
 * build_walk_graph before generate_walks, and context_pairs reads the Walks that generate_walks
 * returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/parallel.hpp"
#include "neural/node2vec/node2vec_walks.hpp"
#include "node2vec_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// A small directed graph with weights, a parallel edge, a self-loop and a sink (node 5).
struct WeightedGraph {
    std::uint64_t nodes = 6;
    // The pair {1, 3} appears twice (weights 0.25 and 0.75), so expected_transitions must merge
    // them. Node 5 is reached only through 4 -> 5 and has no out-edges.
    std::vector<Node2VecEdge> edges = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {0, 2}, {2, 3}, {3, 2}, {3, 4},
                                       {4, 3}, {4, 0}, {1, 3}, {1, 3}, {2, 2}, {4, 5}, {0, 3}};
    // Each weight belongs to the edge at the same index, so this list must stay as long as the
    // edge list.
    std::vector<float> weights = {1.0f, 2.0f, 1.5f, 1.0f, 0.5f, 3.0f, 1.0f, 2.0f,
                                  1.0f, 1.0f, 0.25f, 0.75f, 0.5f, 0.5f, 1.0f};
};

// The node2vec transition probabilities from `current` after `previous`, straight from the
// definition: weight x (1/p back, 1 to a neighbour of previous, 1/q away), normalised.
std::map<std::uint64_t, double> expected_transitions(const WeightedGraph& graph, std::optional<std::uint64_t> previous,
                                                     std::uint64_t current, double p, double q) {
    // Neighbours of previous are collected in both directions. For previous 0 that gives {1, 2, 3}
    // from its out-edges and {1, 4} from edges into it, so {1, 2, 3, 4}.
    std::set<std::uint64_t> previous_neighbours;
    if (previous) {
        for (const auto& [source, target] : graph.edges) {
            if (source == *previous) previous_neighbours.insert(target);
            if (target == *previous) previous_neighbours.insert(source);
        }
    }
    std::map<std::uint64_t, double> weights;
    double total = 0.0;
    for (std::size_t edge = 0; edge < graph.edges.size(); ++edge) {
        const auto [source, target] = graph.edges[edge];
        if (source != current) continue;
        double factor = 1.0;
        // Example with p = 0.25 and q = 4, from current 1 after previous 0. Edge 1->0 weighs 2 x 4
        // = 8, edge 1->2 weighs 1.5, and the two 1->3 edges weigh 0.25 + 0.75 = 1. After
        // normalising by 10.5 the probabilities are 0.762, 0.143 and 0.095. Without a previous
        // node, every factor stays 1.
        if (previous) factor = target == *previous ? 1.0 / p : previous_neighbours.contains(target) ? 1.0 : 1.0 / q;
        // The += adds parallel edges into one target, so walks cannot tell the two 1->3 edges
        // apart.
        weights[target] += graph.weights[edge] * factor;
        total += graph.weights[edge] * factor;
    }
    // The total is never zero here, because the function is only called for contexts that were
    // observed with a next step.
    for (auto& [target, weight] : weights) weight /= total;
    return weights;
}

struct WalkCase {
    float p;
    float q;
};

class TransitionFrequencies : public ::testing::TestWithParam<WalkCase> {};

// Every observed (previous, current) -> next transition against the formula, by a chi-square test
// over all contexts (Wilson-Hilferty z below 4, a p-value of about 3e-5; the seed is fixed).
TEST_P(TransitionFrequencies, FollowTheBiasedWalkFormula) {
    const WalkCase settings = GetParam();
    const WeightedGraph graph;
    const WalkGraph walk_graph = build_walk_graph(graph.nodes, graph.edges, graph.weights);
    // These settings give 3000 rounds over the 6 start nodes, walks of at most 12 nodes, and seed
    // 99.
    const Walks walks = generate_walks(walk_graph, WalkSettings{3000, 12, settings.p, settings.q, 99});
    // Keys are (previous or -1, current), and each maps the next node to how often it followed.
    std::map<std::pair<std::int64_t, std::uint64_t>, std::map<std::uint64_t, double>> counts;
    for (std::uint64_t index = 0; index < walks.count(); ++index) {
        const auto walk = walks.walk(index);
        for (std::size_t step = 1; step < walk.size(); ++step) {
            // The value -1 marks a walk's first step, which has no previous node and so no p/q
            // bias.
            const std::int64_t previous = step >= 2 ? static_cast<std::int64_t>(walk[step - 2]) : -1;
            counts[{previous, walk[step - 1]}][walk[step]] += 1.0;
        }
        // A walk can only stop early at a node with no out-edges, and node 5 is the only such node
        // here.
        if (walk.size() < 12) {
            EXPECT_EQ(walk.back(), 5u) << "only the sink ends a walk early";
        }
    }
    double statistic = 0.0;
    double freedom = 0.0;
    for (const auto& [context, observed] : counts) {
        const auto [previous, current] = context;
        const auto previous_node = previous < 0 ? std::nullopt : std::optional<std::uint64_t>(previous);
        const auto expected = expected_transitions(graph, previous_node, current, settings.p, settings.q);
        double total = 0.0;
        for (const auto& [next, count] : observed) total += count;
        // A next node outside the expected support would add nothing to the statistic, so it is
        // flagged on its own.
        for (const auto& [next, count] : observed) EXPECT_TRUE(expected.contains(next)) << current << "->" << next;
        for (const auto& [next, probability] : expected) {
            const double mean = total * probability;
            const double count = observed.contains(next) ? observed.at(next) : 0.0;
            // This is Pearson's term (O - E)^2 / E, summed over every expected next node,
            // including those never observed.
            statistic += (count - mean) * (count - mean) / mean;
        }
        // Each context gives its number of possible next nodes minus one. A node with a single
        // out-target, such as 3 from 2 via 3 -> 2 and 3 -> 4 after some previous, still counts
        // when it has several targets.
        freedom += static_cast<double>(expected.size()) - 1.0;
    }
    // The guard requires enough free contexts for the normal approximation below to be meaningful.
    ASSERT_GT(freedom, 20.0);
    // By Wilson-Hilferty, the cube root of chi-square divided by k is close to normal, with mean 1
    // - 2/(9k) and variance 2/(9k).
    const double z = (std::cbrt(statistic / freedom) - (1.0 - 2.0 / (9.0 * freedom))) / std::sqrt(2.0 / (9.0 * freedom));
    EXPECT_LT(z, 4.0) << "chi-square " << statistic << " on " << freedom << " degrees of freedom";
}

INSTANTIATE_TEST_SUITE_P(Node2VecWalks, TransitionFrequencies,
                         ::testing::Values(WalkCase{1.0f, 1.0f}, WalkCase{0.25f, 4.0f}, WalkCase{4.0f, 0.25f},
                                           WalkCase{2.0f, 0.5f}));

TEST(Node2VecWalks, SameWalksForAnyThreadCount) {
    const WeightedGraph graph;
    const WalkGraph walk_graph = build_walk_graph(graph.nodes, graph.edges, graph.weights);
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::vector<std::vector<std::uint32_t>> walks;
        // Walks are generated inside the pool and then copied out. Equal results for 1 and 8
        // workers mean the walks depend only on the seed, not on scheduling.
        pool.run([&] {
            const Walks result = generate_walks(walk_graph, WalkSettings{200, 10, 0.5f, 2.0f, 5});
            for (std::uint64_t index = 0; index < result.count(); ++index) {
                walks.emplace_back(result.walk(index).begin(), result.walk(index).end());
            }
        });
        return walks;
    };
    EXPECT_EQ(run(1), run(8));
}

TEST(Node2VecWalks, StartsRoundsEndsAtSinksAndDropsZeroWeights) {
    // 0 -> 1 weighs 0 (dropped, -0 included), so node 0 has no out-edges; 2 -> 3 -> 2 cycles.
    const std::vector<Node2VecEdge> edges = {{0, 1}, {0, 2}, {2, 3}, {3, 2}};
    const std::vector<float> weights = {0.0f, -0.0f, 1.0f, 1.0f};
    // Node 1 has no out-edges either, because the graph lists none for it.
    const WalkGraph graph = build_walk_graph(4, edges, weights);
    EXPECT_TRUE(graph.out_edges[0].empty());
    const Walks walks = generate_walks(graph, WalkSettings{2, 5, 1.0f, 1.0f, 3});
    ASSERT_EQ(walks.count(), 8u);
    for (std::uint64_t index = 0; index < walks.count(); ++index) EXPECT_EQ(walks.walk(index)[0], index % 4);
    // Walks from nodes 0 and 1 stop at once, because neither node has an out-edge left.
    EXPECT_EQ(walks.walk(0).size(), 1u);
    EXPECT_EQ(walks.walk(1).size(), 1u);
    const std::vector<std::uint32_t> cycle(walks.walk(2).begin(), walks.walk(2).end());
    // Each node on the 2-3 cycle has one out-edge, so the walk is forced for all 5 nodes.
    EXPECT_EQ(cycle, (std::vector<std::uint32_t>{2, 3, 2, 3, 2}));
}

TEST(Node2VecWalks, ContextPairsInOrderAndCountedInClosedForm) {
    const std::vector<Node2VecEdge> edges = {{0, 1}, {1, 2}, {2, 0}};
    // With no weights given, every edge counts equally. From each node on the 3-cycle the walk is
    // forced, so the result does not depend on the seed.
    const WalkGraph graph = build_walk_graph(3, edges, std::nullopt);
    const Walks walks = generate_walks(graph, WalkSettings{1, 4, 1.0f, 1.0f, 0});
    // Walk 0 is 0 1 2 0: with window 1 the pairs (j, k) are (0,1) (1,0) (1,2) (2,1) (2,3) (3,2).
    const auto pairs = context_pairs(walks, 1);
    // The total is 3 walks (starting at 0, 1 and 2) x 6 pairs each.
    ASSERT_EQ(pairs.size(), 18u);
    const std::vector<ContextPair> first = {pairs.begin(), pairs.begin() + 6};
    EXPECT_EQ(first, (std::vector<ContextPair>{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 0}, {0, 2}}));
    // Window 7 is longer than a walk of 4 nodes, so every other position in the walk counts.
    for (std::uint64_t window : {1u, 2u, 3u, 7u}) EXPECT_EQ(context_pairs(walks, window).size(), context_pair_count(walks, window));
    // Per walk of L nodes: sum over j of min(L, j + W + 1) - max(0, j - W) - 1.
    for (std::uint64_t length = 0; length < 30; ++length) {
        for (std::uint64_t window = 1; window < 12; ++window) {
            std::uint64_t count = 0;
            for (std::uint64_t j = 0; j < length; ++j) {
                // Example with L = 4 and W = 1: the positions give 1 + 2 + 2 + 1 = 6, which
                // matches the six pairs listed above.
                count += std::min(length, j + window + 1) - (j > window ? j - window : 0) - 1;
            }
            EXPECT_EQ(context_pair_count_of_length(length, window), count) << length << " " << window;
        }
    }
    // With the largest window, j + W + 1 would wrap around in 64 bits. The count must still come
    // out as every other position, 5 x 4 = 20.
    EXPECT_EQ(context_pair_count_of_length(5, ~std::uint64_t{0}), 20u);
}

TEST(Node2VecWalks, RefusalsInOrder) {
    const std::vector<Node2VecEdge> edges = {{0, 1}, {1, 3}};
    const auto check = [&](std::optional<std::vector<float>> weights) {
        // neural_error_of returns the message of the error that the check raises.
        return neural_error_of([&] { check_walk_edges(3, edges, weights); });
    };
    // Each case breaks one rule and leaves the later ones broken too. The expected message
    // therefore shows which check runs first: length, then weight values, then endpoints.
    EXPECT_EQ(check(std::vector<float>{1.0f}), "invalid argument: edge_weights length must match edge count");
    EXPECT_EQ(check(std::vector<float>{1.0f, -1.0f}), "invalid argument: edge_weights must be finite and non-negative");
    EXPECT_EQ(check(std::vector<float>{NAN, 1.0f}), "invalid argument: edge_weights must be finite and non-negative");
    EXPECT_EQ(check(std::vector<float>{INFINITY, 1.0f}), "invalid argument: edge_weights must be finite and non-negative");
    // The value -0 passes the non-negative check, so the edge 1 -> 3, which is out of range for 3
    // nodes, is what gets reported.
    EXPECT_EQ(check(std::vector<float>{1.0f, -0.0f}), "invalid argument: edge endpoint must be in [0, node_count)");
    // Without weights the weight checks are skipped, and the endpoint check is reached directly.
    EXPECT_EQ(check(std::nullopt), "invalid argument: edge endpoint must be in [0, node_count)");
}

TEST(Node2VecWalks, OverflowingTransitionWeightsFailTheSampler) {
    // 1/q is infinite for a subnormal q, so stepping away from the previous node weighs infinity.
    const std::vector<Node2VecEdge> edges = {{0, 1}, {1, 2}, {1, 0}};
    // The walk 0 -> 1 then sees edge 1 -> 2. Node 2 is not a neighbour of previous node 0, so that
    // step takes the 1/q factor.
    const WalkGraph graph = build_walk_graph(3, edges, std::nullopt);
    EXPECT_EQ(neural_error_of([&] { generate_walks(graph, WalkSettings{1, 4, 1.0f, 1e-45f, 0}); }),
              "invalid argument: alias sampler weights must be finite and non-negative");
}

}  // namespace
}  // namespace ferrolinde::neural
