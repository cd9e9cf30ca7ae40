/*
 * Tests GraphWaveNet feature extraction and the forecaster built on it. The feature tests use a
 * three-node chain and a window whose rows count upwards, so each expected value traces back to
 * one window row and one neighbour. They cover the row read at each dilation level, reads past the
 * start of the window, and the workload size at which a selected accelerator is used. The forecast
 * tests cover fitting, a refusal that leaves the previous fit intact, the root mean squared error
 * score, and the JSON object and array forms with their error texts.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_wavenet.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::cpu_backend;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// Builds a config with the given lookback and level count on the CPU backend; the other fields
// keep their defaults.
GraphWaveNetConfig config_of(std::uint64_t lookback, std::uint64_t depth) {
    GraphWaveNetConfig config;
    config.lookback = lookback;
    config.dilation_depth = depth;
    config.backend = cpu_backend();
    return config;
}

// Window row r holds 10·r + node at every node; the graph is the chain 0 -> 1 -> 2.
Rows counting_window(std::size_t rows) {
    Rows window;
    for (std::size_t row = 0; row < rows; ++row) {
        window.push_back({10.0 * static_cast<double>(row), 10.0 * static_cast<double>(row) + 1, 10.0 * static_cast<double>(row) + 2});
    }
    return window;
}

// With indptr {0, 1, 2, 2}, node 0 → 1 and node 1 → 2, node 2 has no edge, and both weights are 1.
const CsrAdjacency kChain{{0, 1, 2, 2}, {1, 2}, {1.0, 1.0}};

TEST(GraphWaveNetFeatures, DefaultLevelsReadRowsSevenSixAndFour) {
    const GraphWaveNetConfig config = config_of(8, 3);
    const ComputeBackendSelection cpu = cpu_backend();
    const DiffusionGraph graph(kChain, cpu);
    const Rows window = counting_window(8);
    const std::vector<double> features = graph_wavenet_features(config, window, graph);
    // Each node gets 3 + 4 × 3 = 15 values: three leading ones, then a block of four per level.
    ASSERT_EQ(features.size(), 3u * 15u);
    const double* node0 = features.data();
    EXPECT_EQ(node0[0], 70.0);
    EXPECT_EQ(node0[1], 71.0);  // the value of node 1, which node 0 points to
    EXPECT_EQ(node0[2], 1.0);
    // Level rows 7, 6 and 4 with predecessors 6, 5 and 3; positions 4 and 5 repeat 0 and 1.
    const double lagged[3] = {70.0, 60.0, 40.0};
    for (std::size_t level = 0; level < 3; ++level) {
        EXPECT_EQ(node0[4 + 4 * level], lagged[level]);
        EXPECT_EQ(node0[5 + 4 * level], lagged[level] + 1.0);
        EXPECT_EQ(node0[6 + 4 * level], 10.0);
        // The expectations show the layout of a level block: offset 6 is the step difference (row
        // minus its predecessor, 10 here), and offset 3 is tanh(own + neighbour) times the
        // logistic of that difference. At level 0 this is tanh(70 + 71) · σ(10).
        EXPECT_EQ(node0[3 + 4 * level], std::tanh(2 * lagged[level] + 1.0) * (1.0 / (1.0 + std::exp(-10.0))));
    }
    // Node 2 has no outgoing edge: every diffusion is 0.
    EXPECT_EQ(features[30 + 1], 0.0);
    EXPECT_EQ(features[30 + 5], 0.0);
}

TEST(GraphWaveNetFeatures, LevelsPastTheWindowReadRowZero) {
    const ComputeBackendSelection cpu = cpu_backend();
    const DiffusionGraph graph(kChain, cpu);
    // L = 1: every level reads row 0 with no difference, so every gate is one half.
    const std::vector<double> one = graph_wavenet_features(config_of(1, 2), counting_window(1), graph);
    ASSERT_EQ(one.size(), 3u * 11u);
    EXPECT_EQ(one[3], 0.5 * std::tanh(1.0 + 0.0));
    EXPECT_EQ(one[6], 0.0);
    EXPECT_EQ(one[7], 0.5 * std::tanh(1.0 + 0.0));
    // Seventy levels: 2^k overflows 64 bits from level 64 on and still reads row 0.
    const std::vector<double> deep = graph_wavenet_features(config_of(3, 70), counting_window(3), graph);
    EXPECT_EQ(deep[4 + 4 * 69], 0.0);
    EXPECT_EQ(deep[4 + 4 * 1], 10.0);  // offset 2 in a window of 3 reads row 1
    EXPECT_EQ(deep[4 + 4 * 2], 0.0);   // offset 4 reads row 0
}

TEST(GraphWaveNetFeatures, AcceleratedFromNTimesC16384) {
    GraphWaveNetConfig config = config_of(2, 3);  // C = 4 channels
    config.backend = geo_st_test::cuda_backend();
    // The switch point is nodes × C = 16384. At 4095 × 4 = 16380 the call stays on the CPU path
    // and returns, while 4096 × 4 = 16384 goes to CUDA and is refused in this build.
    for (const std::size_t nodes : {4095u, 4096u}) {
        // An indptr of all zeros gives a graph with no edges, so only the size decides the path.
        const CsrAdjacency empty{std::vector<std::uint64_t>(nodes + 1, 0), {}, {}};
        const DiffusionGraph graph(empty, config.backend);
        const Rows window(2, std::vector<double>(nodes, 1.0));
        EXPECT_EQ(error_text([&] { graph_wavenet_features(config, window, graph); }),
                  nodes == 4096 ? geo_st_test::kCudaRefusal : "ok");
    }
    // The CPU never leaves the plain path.
    config.backend = cpu_backend();
    const CsrAdjacency empty{std::vector<std::uint64_t>(100001, 0), {}, {}};
    const DiffusionGraph graph(empty, config.backend);
    // With the CPU selected, even 100000 nodes, far past the switch point, stay on the plain path.
    EXPECT_EQ(error_text([&] { graph_wavenet_features(config, Rows(2, std::vector<double>(100000, 1.0)), graph); }), "ok");
}

TEST(GraphWaveNetForecast, FitAndPredict) {
    const GraphTemporalFrame frame = geo_st_test::ring_frame(20, 4, 3);
    // The model is fitted inside worker pools of 1 and 8 threads, and the two results must match.
    geo_st_test::expect_same_in_pools_of_1_and_8<GraphWaveNetForecaster>([&] {
        GraphWaveNetForecaster model = GraphWaveNetForecaster::create(config_of(8, 3));
        model.fit(frame);
        return model;
    });
    GraphWaveNetForecaster model = GraphWaveNetForecaster::create(config_of(8, 3));
    // T = L + H is refused; L + H + 1 trains on two origins.
    EXPECT_EQ(error_text([&] { model.fit(geo_st_test::ring_frame(11, 4, 3)); }),
              invalid_frame("target length must exceed lookback plus horizon"));
    EXPECT_FALSE(model.is_fitted());
    model.fit(geo_st_test::ring_frame(12, 4, 3));
    EXPECT_EQ(model.weights.size(), 3u);
    EXPECT_EQ(model.predict(5).size(), 5u);

    // A failed fit keeps the previous model whole.
    const GraphWaveNetForecaster before = model;
    GraphTemporalFrameParts overflow = geo_st_test::ring_parts(14, 4, 2);
    for (auto& row : overflow.target) row.assign(4, -1.7e308);
    // Targets of −1.7e308 lie near the lowest finite double, which drives the fit to non-finite
    // coefficients.
    EXPECT_EQ(error_text([&] { model.fit(GraphTemporalFrame::create(overflow)); }),
              invalid_frame("fit produced non-finite coefficients"));
    // Equality with the copy taken before the call shows that the failed fit assigned nothing.
    EXPECT_EQ(model, before);
}

TEST(GraphWaveNetForecast, ScoreIsTheRootMeanSquaredError) {
    GraphWaveNetForecaster model = GraphWaveNetForecaster::create(config_of(4, 2));
    // Scoring before fit raises NotFit, whose text carries no invalid-frame prefix.
    EXPECT_EQ(error_text([&] { model.score({{1.0}}); }), "model must be fit before prediction");
    model.fit(geo_st_test::ring_frame(20, 3, 2));
    // After fitting, an empty block of actuals and rows of unequal width are refused as invalid
    // frames.
    EXPECT_EQ(error_text([&] { model.score({}); }), invalid_frame("prediction horizon must be positive"));
    EXPECT_EQ(error_text([&] { model.score({{1.0, 2.0, 3.0}, {1.0}}); }),
              invalid_frame("prediction and actual rows must have the same width"));
    const Rows forecast = model.predict(2);
    const Rows actual{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    double sum = 0.0;
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t node = 0; node < 3; ++node) sum += std::pow(forecast[row][node] - actual[row][node], 2);
    }
    // The score is the square root of the summed squared error over 2 rows × 3 nodes, divided by
    // 6.
    EXPECT_DOUBLE_EQ(model.score(actual), std::sqrt(sum / 6.0));
}

TEST(GraphWaveNetJson, FormsAndDefaults) {
    const GraphWaveNetForecaster unfitted = GraphWaveNetForecaster::create(config_of(8, 3));
    // An unfitted model writes every field: default hyperparameters, empty vectors, horizon 0,
    // null adjacency, mean 0 and scale 1.
    EXPECT_EQ(unfitted.to_json(),
              R"({"config":{"lookback":8,"dilation_depth":3,"hidden_size":8,"epochs":120,"learning_rate":0.02,)"
              R"("ridge":0.0001,"backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}},"node_ids":[],)"
              R"("frequency":"","horizon":0,"adjacency":null,"weights":[],"intercepts":[],"history":[],)"
              R"("target_mean":0.0,"target_scale":1.0})");
    GraphWaveNetForecaster model = GraphWaveNetForecaster::create(config_of(4, 2));
    model.fit(geo_st_test::ring_frame(20, 3, 2));
    // A fitted model survives a write-then-read round trip unchanged.
    EXPECT_EQ(GraphWaveNetForecaster::from_json(model.to_json()), model);

    // The array forms: a config of six values takes the default backend.
    const std::string arrays = R"([[8,3,8,120,0.02,2],["a"],"D",1,null,[[1]],[0],[[0.5]],0,1])";
    const GraphWaveNetForecaster read = GraphWaveNetForecaster::from_json(arrays);
    // The sixth config value is the ridge, so 2 is read as 2.0.
    EXPECT_EQ(read.config.ridge, 2.0);
    EXPECT_EQ(read.config.backend, default_compute_backend_selection());
    EXPECT_FALSE(read.is_fitted());  // no adjacency
    // The config struct has 7 elements, of which six are accepted, with the backend left at its
    // default; five are refused.
    EXPECT_EQ(error_text([&] { GraphWaveNetForecaster::from_json(R"([[8,3,8,120,0.02],[],"",0,null,[],[],[],0,1])"); }),
              "serialization error: invalid length 5, expected struct GraphWaveNetConfig with 7 elements at line 1 "
              "column 17");
    // Integer fields reject a float even when its value is whole.
    EXPECT_EQ(error_text([&] { GraphWaveNetForecaster::from_json(R"({"config":{"lookback":8.0}})"); }),
              "serialization error: invalid type: floating point `8.0`, expected usize at line 1 column 25");
    // The object form needs lookback even when other keys are present.
    EXPECT_EQ(error_text([&] { GraphWaveNetForecaster::from_json(R"({"config":{"ridge":1}})"); }),
              "serialization error: missing field `lookback` at line 1 column 21");
    EXPECT_EQ(error_text([&] { GraphWaveNetForecaster::from_json("5"); }),
              "serialization error: invalid type: integer `5`, expected struct GraphWaveNetForecaster at line 1 column 1");
}

}  // namespace
}  // namespace ferrolinde::geo_st
