/*
 * Tests the relation-typed graph builders. HeteroGraphSageGraph keeps its edges as given and
 * builds, per source node and relation, a sorted list of distinct targets; it refuses bad counts,
 * node ids and relations in a fixed order. ensure_csr_fits_u32 bounds node and edge counts so ids
 * fit in 32 bits. HinSageGraph adds a type per node and one (source type, relation, target type)
 * triple per relation, and checks every edge against its relation's triple. to_hetero_graph turns
 * it into a HeteroGraphSageGraph, with optional per-relation caps on each node's targets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hinsage_graph.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;
using Ids = std::vector<std::uint64_t>;

// Copies the list into a vector so EXPECT_EQ can compare and print it.
Ids list_of(const RelationNeighbourLists& lists, std::size_t node, std::uint64_t relation) {
    const auto list = lists.of(node, relation);
    return Ids(list.begin(), list.end());
}

TEST(HeteroGraph, ListsPerNodeAndRelationKeepEveryEdge) {
    const std::vector<HeteroTypedEdge> edges = {{0, 2, 1}, {0, 1, 1}, {0, 2, 1}, {1, 0, 0}};
    const auto graph = HeteroGraphSageGraph::create(3, 2, edges);
    const auto& lists = graph.neighbors();
    EXPECT_EQ(lists.node_count(), 3u);
    EXPECT_EQ(lists.relation_count(), 2u);
    EXPECT_EQ(list_of(lists, 0, 0), Ids{});
    // Node 0's relation-1 targets 2, 1, 2 come back as {1, 2}: sorted, with the repeat dropped,
    // while edges() still holds all four edges in their order.
    EXPECT_EQ(list_of(lists, 0, 1), (Ids{1, 2}));
    EXPECT_EQ(list_of(lists, 1, 0), Ids{0});
    EXPECT_EQ(list_of(lists, 1, 1), Ids{});
    EXPECT_EQ(list_of(lists, 2, 0), Ids{});
    EXPECT_EQ(list_of(lists, 2, 1), Ids{});
    EXPECT_EQ(graph.edges(), edges);

    // Relation by relation, ids shifted by relation × node_count: the block-diagonal form.
    const NeighbourLists blocks = lists.relation_major_blocks();
    // Block row = relation × 3 + node: node 1's relation-0 list {0} is row 1, and node 0's
    // relation-1 targets 1, 2 are row 3, shifted to 4, 5.
    EXPECT_EQ(blocks.to_lists(), (std::vector<Ids>{{}, {0}, {}, {4, 5}, {}, {}}));

    // One node and one relation is the smallest graph accepted.
    const auto single = HeteroGraphSageGraph::create(1, 1, {});
    EXPECT_EQ(list_of(single.neighbors(), 0, 0), Ids{});
    EXPECT_EQ(hetero_typed_edge_text({1, 0, 7}), "HeteroTypedEdge { source: 1, target: 0, relation: 7 }");
}

struct GraphRefusal {
    std::uint64_t node_count;
    std::uint64_t relation_count;
    std::vector<HeteroTypedEdge> edges;
    std::string message;
};

TEST(HeteroGraph, RefusalsInOrder) {
    // {5, 7, 9} reports the source before the target and node ids before the relation; {1, 7, 9}
    // then reaches the target. The last case, 2^40 nodes × 2^30 relations, fails a size estimate,
    // and only its prefix is compared.
    const std::vector<GraphRefusal> cases = {
        {0, 0, {{9, 9, 9}}, "node_count must be positive for a heterogeneous graph"},
        {1, 0, {}, "relation_count must be positive for a heterogeneous graph"},
        {3, 2, {{0, 1, 0}, {0, 3, 0}}, "node id 3 exceeds graph size 3"},
        {3, 2, {{0, 1, 2}}, "relation id 2 exceeds relation count 2"},
        {3, 2, {{5, 7, 9}}, "node id 5 exceeds graph size 3"},
        {3, 2, {{1, 7, 9}}, "node id 7 exceeds graph size 3"},
        {1ULL << 40, 1ULL << 30, {},
         "a graph of node_count 1099511627776 and relation_count 1073741824 needs an estimated more than 2^64 bytes"},
    };
    for (const GraphRefusal& refusal : cases) {
        const std::string text = neural_error_of(
            [&] { HeteroGraphSageGraph::create(refusal.node_count, refusal.relation_count, refusal.edges); });
        EXPECT_EQ(text.substr(0, 18 + refusal.message.size()), "invalid argument: " + refusal.message);
    }
}

TEST(HeteroGraph, AcceleratedMatricesStayWithin32BitIds) {
    // 2^32 nodes (ids up to 2^32 − 1) are accepted but 2^32 + 1 are not, while edges must number
    // below 2^32.
    EXPECT_EQ(neural_error_of([] { ensure_csr_fits_u32(1ULL << 32, (1ULL << 32) - 1); }), "no error");
    EXPECT_EQ(neural_error_of([] { ensure_csr_fits_u32((1ULL << 32) + 1, 0); }),
              "invalid argument: graph node index exceeds u32");
    EXPECT_EQ(neural_error_of([] { ensure_csr_fits_u32(2, 1ULL << 32); }),
              "invalid argument: graph edge count exceeds u32");
}

struct HinSageRefusal {
    Ids node_types;
    std::uint64_t node_type_count;
    std::uint64_t relation_count;
    std::vector<EdgeTypeTriple> triples;
    std::vector<HeteroTypedEdge> edges;
    std::string message;
};

TEST(HinSageGraph, RefusalsInOrder) {
    const std::vector<EdgeTypeTriple> schema = {{0, 0, 1}, {1, 1, 0}};
    // The triple's middle element is the relation id, and its ends are node types. Node types are
    // checked before the triples: in the fifth case the triple's 5 is out of range too, yet type 2
    // is reported.
    const std::vector<HinSageRefusal> cases = {
        {{}, 0, 0, {}, {}, "node_types must be non-empty for a HinSAGE graph"},
        {{0}, 0, 0, {}, {}, "node_type_count must be positive for a HinSAGE graph"},
        {{0}, 2, 0, {}, {}, "relation_count must be positive for a hetero model"},
        {{0}, 2, 3, schema, {}, "edge_type_triples length must match relation_count"},
        {{0, 2}, 2, 2, {{0, 0, 5}, {1, 1, 0}}, {}, "node type id 2 exceeds node_type_count 2"},
        {{0, 1}, 2, 2, {{0, 0, 2}, {1, 1, 0}}, {}, "edge_type_triples contain out-of-range node type ids"},
        {{0, 1}, 2, 2, {{0, 5, 1}, {1, 1, 0}}, {}, "relation id 5 exceeds relation count 2"},
        {{0, 1}, 2, 2, schema, {{0, 1, 0}, {2, 0, 0}}, "node id 2 exceeds graph size 2"},
        {{0, 1}, 2, 2, schema, {{0, 3, 0}}, "node id 3 exceeds graph size 2"},
        {{0, 1}, 2, 2, schema, {{0, 1, 2}}, "relation id 2 exceeds relation count 2"},
        {{0, 1}, 2, 2, schema, {{0, 1, 0}, {1, 0, 0}},
         "edge HeteroTypedEdge { source: 1, target: 0, relation: 0 } does not match relation type triple (0, 0, 1)"},
        // Both middle elements are in range, so the schema passes; triple 0 names relation 1.
        {{0, 1}, 2, 2, {{0, 1, 1}, {0, 0, 1}}, {{0, 1, 0}},
         "edge HeteroTypedEdge { source: 0, target: 1, relation: 0 } does not match relation type triple (0, 1, 1)"},
    };
    for (const HinSageRefusal& refusal : cases) {
        EXPECT_EQ(neural_error_of([&] {
                      HinSageGraph::create(refusal.node_types, refusal.node_type_count, refusal.relation_count,
                                           refusal.triples, refusal.edges);
                  }),
                  "invalid argument: " + refusal.message);
    }
    // Node 0 of type 0 and node 1 of type 1 fit both triples: 0→1 under relation 0 and 1→0 under
    // relation 1.
    const auto graph = HinSageGraph::create({0, 1}, 2, 2, schema, {{0, 1, 0}, {1, 0, 1}});
    EXPECT_EQ(graph.node_count(), 2u);
    EXPECT_EQ(graph.edge_type_triples(), schema);
}

TEST(HinSageGraph, CapsKeepTheSmallestIdsAndBecomeThePositivePairs) {
    // Node 0 of type 0 with relation-0 targets 9, 4, 7, 4 and relation-1 targets 3, 1.
    Ids types(10, 1);
    types[0] = 0;
    const std::vector<EdgeTypeTriple> schema = {{0, 0, 1}, {0, 1, 1}};
    const std::vector<HeteroTypedEdge> edges = {{0, 9, 0}, {0, 4, 0}, {0, 3, 1}, {0, 7, 0}, {0, 4, 0}, {0, 1, 1}};
    const auto graph = HinSageGraph::create(types, 2, 2, schema, edges);

    // A cap of 2 on relation 0 keeps the two smallest distinct targets, 4 and 7. A cap of 0 on
    // relation 1 keeps all of its distinct targets, sorted as 1, 3. The output lists edges by
    // relation, then by target.
    const Ids caps = {2, 0};
    const auto capped = graph.to_hetero_graph(caps);
    EXPECT_EQ(capped.edges(), (std::vector<HeteroTypedEdge>{{0, 4, 0}, {0, 7, 0}, {0, 1, 1}, {0, 3, 1}}));
    EXPECT_EQ(list_of(capped.neighbors(), 0, 0), (Ids{4, 7}));

    // No caps: every edge, repeats included; caps of 0 keep every distinct pair once.
    EXPECT_EQ(graph.to_hetero_graph({}).edges(), edges);
    const Ids no_caps = {0, 0};
    // Uncapped but deduplicated, relation 0 has targets 9, 4, 7 and relation 1 has 3, 1: five
    // pairs.
    EXPECT_EQ(graph.to_hetero_graph(no_caps).edges().size(), 5u);

    // One entry for two relations is neither empty nor one per relation.
    const Ids one_cap = {5};
    EXPECT_EQ(neural_error_of([&] { graph.to_hetero_graph(one_cap); }),
              "invalid argument: neighbor_samples must be empty or have one entry per relation");
}

}  // namespace
}  // namespace ferrolinde::neural
