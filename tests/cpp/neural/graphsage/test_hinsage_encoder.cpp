/*
 * Tests the HinSAGE encoder, which holds an inner relation-typed heterogeneous GraphSAGE encoder
 * together with a schema of edge-type triples. Create refuses bad arguments, and the checks report
 * in a fixed order. Graphs whose schema differs from the encoder's are refused. A per-relation
 * neighbour cap must act exactly like removing the extra edges. A failed fit leaves the fitted
 * state and its artifact unchanged. Link embeddings are checked for their row layout, their
 * refusals and their independence from the worker-pool size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "graphsage_test_helpers.hpp"
#include "hetero_test_helpers.hpp"
#include "neural/graphsage/hinsage_encoder.hpp"

namespace ferrolinde::neural {
namespace {

using testing::feature_rows;
using testing::hinsage_cpu_config;
using testing::neural_error_of;

// A two-relation schema over two node types, with relation ids 0 and 1 in order; it passes every
// schema check in the cases below.
const std::vector<EdgeTypeTriple> kSchema = {{0, 0, 1}, {1, 1, 0}};

// The arguments of one create call and the message its refusal must carry.
struct CreateRefusal {
    std::uint64_t input_dim;
    std::uint64_t node_type_count;
    std::vector<EdgeTypeTriple> triples;
    std::vector<std::uint64_t> hidden_dims;
    std::vector<std::uint64_t> neighbor_samples;
    std::string message;
};

// Each case clears the earlier failure and leaves the next one, so the list shows the order of the
// checks. The first case breaks nearly every argument yet reports only node_type_count. The last
// case's neighbor_samples {5, 0} passes the per-relation length check and reaches the
// input-dimension check.
TEST(HinSageEncoder, CreateRefusesInOrder) {
    const std::vector<CreateRefusal> cases = {
        {0, 0, {}, {0}, {1}, "node_type_count must be positive for a HinSAGE encoder"},
        {0, 2, {}, {0}, {1}, "edge_type_triples must be non-empty for a HinSAGE encoder"},
        {0, 2, {{0, 1, 0}, {1, 0, 1}}, {0}, {1}, "edge_type_triples relation ids must be zero-based and ordered"},
        {0, 2, {{0, 0, 2}}, {0}, {1, 1}, "edge_type_triples contain out-of-range node type ids"},
        {0, 2, kSchema, {0}, {1}, "hidden_dims must contain only positive values"},
        {0, 2, kSchema, {4}, {5}, "neighbor_samples must be empty or have one entry per relation"},
        {0, 2, kSchema, {4}, {5, 0}, "input feature dimension must be positive"},
    };
    for (const CreateRefusal& refusal : cases) {
        HinSageConfig config = hinsage_cpu_config(refusal.hidden_dims);
        // Set after building the config, so each case controls the sample caps independently of
        // the hidden dims.
        config.neighbor_samples = refusal.neighbor_samples;
        EXPECT_EQ(neural_error_of([&] {
                      HinSageEncoder::create(config, refusal.input_dim, refusal.node_type_count, refusal.triples);
                  }),
                  "invalid argument: " + refusal.message);
    }
    HinSageConfig config = hinsage_cpu_config({4});
    // An unknown backend name is refused at create, with a message that names dense propagation.
    config.backend.selected = "abacus";
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::create(config, 3, 2, kSchema); }),
              "invalid argument: backend abacus does not implement GraphSAGE dense propagation");

    const auto encoder = HinSageEncoder::create(hinsage_cpu_config({4}), 3, 2, kSchema);
    EXPECT_EQ(encoder.relation_count(), 2u);
    EXPECT_EQ(encoder.inner().relation_count(), 2u);
    // The inner encoder runs on the heterogeneous config converted from the HinSAGE config.
    EXPECT_EQ(encoder.inner().config(), hinsage_cpu_config({4}).to_hetero_config());
    // The inner weights come from the same seed as a relation-typed encoder's would.
    EXPECT_EQ(encoder.inner().layers(),
              HeteroGraphSageEncoder::create(hinsage_cpu_config({4}).to_hetero_config(), 3, 2).layers());
}

// Each graph below differs from the encoder in one schema property: node type count, then relation
// count, then the triples. The last graph matches the schema, but its features have width 3
// instead of the encoder's input_dim of 2.
TEST(HinSageEncoder, GraphsOfAnotherSchemaAreRefused) {
    const auto encoder = HinSageEncoder::create(hinsage_cpu_config({4}), 2, 2, kSchema);
    const FloatRowList rows = feature_rows(2, 2);
    const auto three_types = HinSageGraph::create({0, 1}, 3, 2, kSchema, {});
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(three_types, rows); }),
              "invalid argument: HinSAGE graph node_type_count does not match encoder");
    const auto one_relation = HinSageGraph::create({0, 1}, 2, 1, {{0, 0, 1}}, {});
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(one_relation, rows); }),
              "invalid argument: HinSAGE graph relation_count does not match encoder");
    const auto other_triples = HinSageGraph::create({0, 1}, 2, 2, {{0, 0, 1}, {0, 1, 0}}, {});
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(other_triples, rows); }),
              "invalid argument: HinSAGE graph edge_type_triples do not match encoder");
    const auto good = HinSageGraph::create({0, 1}, 2, 2, kSchema, {{0, 1, 0}});
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(good, feature_rows(2, 3)); }),
              "invalid argument: row 0 has width 3, expected 2");
}

TEST(HinSageEncoder, CapsLimitAggregationAndTrainingPairs) {
    // Node 0 (type 0) has relation-0 neighbours 8 and 3; a cap of 1 keeps node 3 only.
    std::vector<std::uint64_t> types(9, 1);
    types[0] = 0;
    const std::vector<EdgeTypeTriple> schema = {{0, 0, 1}};
    const auto graph = HinSageGraph::create(types, 2, 1, schema, {{0, 8, 0}, {0, 3, 0}});
    const auto only_three = HinSageGraph::create(types, 2, 1, schema, {{0, 3, 0}});
    const FloatRowList rows = feature_rows(9, 3);
    HinSageConfig config = hinsage_cpu_config({4}, 2);
    config.neighbor_samples = {1};
    auto capped = HinSageEncoder::create(config, 3, 2, schema);
    config.neighbor_samples = {};
    auto plain = HinSageEncoder::create(config, 3, 2, schema);
    // The capped encoder on the full graph must equal the uncapped encoder on the graph that keeps
    // only the edge to node 3.
    EXPECT_EQ(capped.encode_graph(graph, rows), plain.encode_graph(only_three, rows));
    // The dropped edge changes the uncapped result, so the equality above is not vacuous.
    EXPECT_NE(plain.encode_graph(graph, rows), plain.encode_graph(only_three, rows));
    // Fitting, the loss curve and feature-only encoding also match, so the cap applies to training
    // pairs as well as to aggregation.
    EXPECT_EQ(capped.fit(graph, rows), plain.fit(only_three, rows));
    EXPECT_EQ(capped.loss_curve(), plain.loss_curve());
    EXPECT_EQ(capped.encode(rows), plain.encode(rows));
}

TEST(HinSageEncoder, AFailedFitLeavesTheEncoderWhole) {
    HinSageConfig config = hinsage_cpu_config({4}, 2);
    auto encoder = HinSageEncoder::create(config, 2, 2, kSchema);
    const auto graph = HinSageGraph::create({0, 1, 0}, 2, 2, kSchema, {{0, 1, 0}, {1, 2, 1}});
    // A successful fit first, so there is a fitted state that the failing fits below could damage.
    encoder.fit(graph, feature_rows(3, 2));
    const std::string fitted = encoder.to_artifact_json();
    const auto other = HinSageGraph::create({0, 1, 0}, 3, 2, kSchema, {});
    EXPECT_EQ(neural_error_of([&] { encoder.fit(other, feature_rows(3, 2)); }),
              "invalid argument: HinSAGE graph node_type_count does not match encoder");
    EXPECT_EQ(neural_error_of([&] { encoder.fit(graph, feature_rows(2, 2)); }),
              "invalid argument: expected 3 rows of features, got 2");
    // Both refused fits left the serialised state byte-identical.
    EXPECT_EQ(encoder.to_artifact_json(), fitted);
    // The saved artifact reloads into an encoder that encodes like the live one and keeps its loss
    // curve and schema.
    const HinSageEncoder loaded = HinSageEncoder::from_artifact_json(fitted);
    EXPECT_EQ(loaded.encode_graph(graph, feature_rows(3, 2)), encoder.encode_graph(graph, feature_rows(3, 2)));
    EXPECT_EQ(loaded.loss_curve(), encoder.loss_curve());
    EXPECT_EQ(loaded.edge_type_triples(), kSchema);
}

TEST(HinSageEncoder, LinkEmbeddingsJoinThePairsRows) {
    const FloatRowList rows = {{1.0F, 2.0F}, {3.0F, 5.0F}};
    const std::vector<GraphSageEdge> pair = {{0, 1}};
    // For rows a = {1, 2} and b = {3, 5}, the output row is a, then b, then |a − b| = {2, 3}, then
    // a × b = {3, 10}: four times the embedding width.
    EXPECT_EQ(HinSageEncoder::link_embeddings(rows, pair), (FloatRowList{{1, 2, 3, 5, 2, 3, 3, 10}}));
    EXPECT_EQ(HinSageEncoder::link_embeddings(rows, {}), FloatRowList{});

    // Only the first bad pair in order is reported: {3, 0} fails on its source before {0, 2} is
    // reached.
    const std::vector<GraphSageEdge> out_of_range = {{0, 1}, {3, 0}, {0, 2}};
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::link_embeddings(rows, out_of_range); }),
              "invalid argument: node id 3 exceeds graph size 2");
    // The target end of a pair is range-checked as well.
    const std::vector<GraphSageEdge> target_out = {{0, 2}};
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::link_embeddings(rows, target_out); }),
              "invalid argument: node id 2 exceeds graph size 2");
    // The embedding table is validated even when there are no pairs: an empty table, zero-width
    // rows and ragged rows are each refused.
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::link_embeddings({}, {}); }),
              "invalid argument: embeddings must be non-empty with positive width");
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::link_embeddings({{}, {}}, {}); }),
              "invalid argument: embeddings must be non-empty with positive width");
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::link_embeddings({{1.0F}, {1.0F, 2.0F}}, {}); }),
              "invalid argument: embedding rows must have consistent width");

    // Many pairs on the pool: the same rows in pair order for any pool size.
    const FloatRowList embeddings = feature_rows(50, 3);
    std::vector<GraphSageEdge> pairs;
    // Pair k joins node k % 50 to node (7k) % 50, so sources and targets differ and a swapped or
    // misplaced row shows.
    for (std::uint64_t pair = 0; pair < 2000; ++pair) pairs.emplace_back(pair % 50, (pair * 7) % 50);
    FloatRowList one;
    FloatRowList eight;
    base::WorkerPool(1).run([&] { one = HinSageEncoder::link_embeddings(embeddings, pairs); });
    base::WorkerPool(8).run([&] { eight = HinSageEncoder::link_embeddings(embeddings, pairs); });
    EXPECT_EQ(one, eight);
    ASSERT_EQ(one.size(), 2000u);
    // With width 3, column 3 is the first value of the target row. For pair 1999 the target is
    // 13993 % 50 = 43.
    EXPECT_EQ(one[1999][3], embeddings[(1999 * 7) % 50][0]);
}

}  // namespace
}  // namespace ferrolinde::neural
