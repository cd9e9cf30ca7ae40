/*
 * Checks the STAEformer read-out pieces on a fixed CPU backend. window_attention is a
 * softmax-weighted summary of a window, and the feature rows place per-node values before
 * head-by-head attention terms. A CUDA selection refuses large node-by-window inputs. Fitting must
 * be identical across pool sizes, keep the old model on failure and round-trip through JSON.
 * Attention parameters that miss a head are refused by predict and by from_json.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/staeformer.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::cpu_backend;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// A fixed CPU backend keeps results independent of the machine's accelerators.
STAEformerConfig default_config() {
    STAEformerConfig config;
    config.backend = cpu_backend();
    return config;
}

using Values = std::vector<double>;

TEST(WindowAttention, SoftmaxWeightedSummaries) {
    EXPECT_DOUBLE_EQ(window_attention(Values{0, 1}, Values{1, 1}, Values{0, 0}), 0.6816997421945262);
    // With queries and keys all zero every score ties, so the weights are equal and the result is
    // the mean (1 + 2) / 2.
    EXPECT_EQ(window_attention(Values{1, 2}, Values{0, 0}, Values{0, 0}), 1.5);
    // Only the first two window entries meet a query entry.
    EXPECT_DOUBLE_EQ(window_attention(Values{2, -1, 4}, Values{0.5, 0.5}, Values{0, 0, 0}), 1.3181480361993192);
    // The weights sum to one, so a constant window returns its value whatever the queries and
    // keys.
    EXPECT_DOUBLE_EQ(window_attention(Values{3.25, 3.25, 3.25}, Values{0.3, -2, 1}, Values{0.1, 0.2, -0.4}), 3.25);
    // An empty window or empty queries give negative zero; EXPECT_EQ cannot tell it from 0.0,
    // hence the sign check.
    for (const double empty : {window_attention(Values{}, Values{1}, Values{1}), window_attention(Values{1}, Values{}, Values{1})}) {
        EXPECT_EQ(empty, 0.0);
        EXPECT_TRUE(std::signbit(empty));
    }
}

TEST(StaeformerFeatures, RowLayoutAndNodesWithoutNeighbours) {
    STAEformerForecaster model = STAEformerForecaster::create(default_config());
    model.temporal_queries = Rows{{0.2, -0.1, 0.4}, {1.0, 0.5, -0.5}};
    model.temporal_keys = Rows{{0.0, 0.1, 0.2}, {-0.3, 0.0, 0.3}};
    model.spatial_weights = {0.5, 0.75};
    // Two heads give seven values per node: three leading entries, then an own and a neighbour
    // attention term for each head.
    model.config.attention_heads = 2;
    // Node 0 reads node 1 with weight 1; node 1 has no entries.
    const CsrAdjacency graph{{0, 1, 1}, {1}, {1.0}};
    const ComputeBackendSelection cpu = cpu_backend();
    const Rows window{{1.0, 2.0}, {3.0, -1.0}, {0.5, 4.0}};
    const std::vector<double> features = staeformer_features(model, window, DiffusionGraph(graph, cpu));
    // Two nodes × (3 + 2 heads × 2) = 14 values.
    ASSERT_EQ(features.size(), 2u * 7u);
    const Values own0{1.0, 3.0, 0.5};
    const Values neighbours0{2.0, -1.0, 4.0};
    // Index 1 is the neighbour aggregate: node 1's latest value 4.0 at edge weight 1.
    EXPECT_EQ(Values(features.begin(), features.begin() + 3), (Values{0.5, 4.0, 1.0}));
    EXPECT_EQ(features[3], window_attention(own0, model.temporal_queries[0], model.temporal_keys[0]));
    // Neighbour attention terms are scaled by the head's spatial weight, 0.5 for head 0 and 0.75
    // for head 1 below.
    EXPECT_EQ(features[4], window_attention(neighbours0, model.temporal_queries[0], model.temporal_keys[0]) * 0.5);
    EXPECT_EQ(features[6], window_attention(neighbours0, model.temporal_queries[1], model.temporal_keys[1]) * 0.75);
    // Node 1: a zero neighbour aggregate and zeros at every neighbour position.
    EXPECT_EQ(features[7 + 1], 0.0);
    EXPECT_EQ(features[7 + 4], 0.0);
    EXPECT_EQ(features[7 + 6], 0.0);
}

// With a CUDA selection and a window of 8 rows, 2047 nodes (16376 values) still succeed, while
// 2048 nodes reach 16384 and get the helpers' CUDA refusal.
TEST(StaeformerFeatures, AcceleratedFromNTimesW16384) {
    STAEformerConfig config = default_config();
    config.backend = geo_st_test::cuda_backend();
    config.attention_heads = 1;
    STAEformerForecaster model = STAEformerForecaster::create(config);
    model.temporal_queries = Rows{{0.1}};
    model.temporal_keys = Rows{{0.1}};
    model.spatial_weights = {1.0};
    for (const std::size_t nodes : {2047u, 2048u}) {
        const CsrAdjacency empty{std::vector<std::uint64_t>(nodes + 1, 0), {}, {}};
        const Rows window(8, std::vector<double>(nodes, 0.5));
        EXPECT_EQ(error_text([&] { staeformer_features(model, window, DiffusionGraph(empty, model.config.backend)); }),
                  nodes == 2048 ? geo_st_test::kCudaRefusal : "ok");
    }
}

TEST(StaeformerForecast, FitPredictScore) {
    const GraphTemporalFrame frame = geo_st_test::ring_frame(20, 4, 3);
    geo_st_test::expect_same_in_pools_of_1_and_8<STAEformerForecaster>([&] {
        STAEformerForecaster model = STAEformerForecaster::create(default_config());
        model.fit(frame);
        return model;
    });
    STAEformerForecaster model = STAEformerForecaster::create(default_config());
    // This frame is too short for the configured lookback plus horizon, so fit refuses it.
    EXPECT_EQ(error_text([&] { model.fit(geo_st_test::ring_frame(11, 4, 3)); }),
              invalid_frame("target length must exceed lookback plus horizon"));
    model.fit(frame);
    EXPECT_EQ(model.temporal_queries.size(), 4u);
    EXPECT_EQ(model.temporal_queries[0][0], 0.07969324583277755);
    EXPECT_EQ(model.temporal_keys[0][0], -0.01971673642500627);
    // The fitted spatial weights rise by 0.25 per head across the four heads.
    EXPECT_EQ(model.spatial_weights, (std::vector<double>{0.5, 0.75, 1.0, 1.25}));
    // Four heads give 3 + 2 × 4 = 11 features per node, hence 11 coefficients.
    EXPECT_EQ(model.weights[0].size(), 11u);
    EXPECT_EQ(error_text([&] { model.score({}); }), invalid_frame("actual horizon cannot be empty"));
    EXPECT_EQ(error_text([&] { model.score({{1.0}}); }), invalid_frame("prediction and actual rows must have the same width"));
    EXPECT_EQ(STAEformerForecaster::from_json(model.to_json()), model);

    // A failed fit keeps the previous model, attention parameters included.
    const STAEformerForecaster before = model;
    GraphTemporalFrameParts overflow = geo_st_test::ring_parts(14, 3, 2);
    // Targets near the largest double make the fit overflow, which must be refused without
    // touching the model.
    for (auto& row : overflow.target) row.assign(3, 1.7e308);
    EXPECT_EQ(error_text([&] { model.fit(GraphTemporalFrame::create(overflow)); }),
              invalid_frame("fit produced non-finite coefficients"));
    EXPECT_EQ(model, before);

    // Attention parameters that do not cover every head end in an orderly error.
    STAEformerForecaster short_heads = before;
    // Three spatial weights for four heads: predict and from_json report the same state error,
    // from_json with the serialization prefix.
    short_heads.spatial_weights.pop_back();
    EXPECT_EQ(error_text([&] { short_heads.predict(1); }),
              invalid_frame("invalid STAEformer state: spatial_weights must hold one value per head"));
    EXPECT_EQ(error_text([&] { STAEformerForecaster::from_json(short_heads.to_json()); }),
              "serialization error: invalid STAEformer state: spatial_weights must hold one value per head");
}

TEST(StaeformerJson, ArrayFormsAndMissingKeys) {
    // The array form lists 13 values; the six-number config array carries no backend, which
    // therefore defaults.
    const std::string arrays = R"([[8,4,8,120,0.02,0.0001],[],"",0,null,[],[],[],[],[],[],0,1])";
    const STAEformerForecaster read = STAEformerForecaster::from_json(arrays);
    EXPECT_EQ(read.config.backend, default_compute_backend_selection());
    // One value short is refused with the record's element count.
    EXPECT_EQ(error_text([&] { STAEformerForecaster::from_json(R"([[8,4,8,120,0.02,0.0001],[],"",0,null,[],[],[],[],[],[],0])"); }),
              "serialization error: invalid length 12, expected struct STAEformerForecaster with 13 elements at line 1 "
              "column 58");
    STAEformerForecaster model = STAEformerForecaster::create(default_config());
    model.fit(geo_st_test::ring_frame(16, 3, 2));
    std::string text = model.to_json();
    // Cuts the temporal_keys pair out of the compact text; only the message prefix is checked
    // because the column depends on the text length.
    const std::size_t start = text.find(R"(,"temporal_keys":)");
    const std::size_t stop = text.find(R"(,"spatial_weights":)");
    text.erase(start, stop - start);
    EXPECT_EQ(error_text([&] { STAEformerForecaster::from_json(text); }).rfind(
                  "serialization error: missing field `temporal_keys` at line 1 column ", 0),
              0u);
}

}  // namespace
}  // namespace ferrolinde::geo_st
