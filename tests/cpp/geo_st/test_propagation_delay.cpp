/*
 * Tests the delay-aware graph features and the DelayAwareGraphTransformer forecaster. The feature
 * tests use a history whose rows count upwards, so each expected value traces back to one delayed
 * row. They cover normalisation by the sum of absolute incoming weights, reads clamped to row 0,
 * self loops, refused inputs and the edge count at which CUDA is chosen. The forecaster tests
 * cover the order of config checks, the history length a fit needs, constant targets, rounding of
 * forecasts, edge delay sensitivity, and the JSON forms with their serialization errors.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/delay_features.hpp"
#include "geo_st/graph_reports.hpp"
#include "geo_st/propagation_delay.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::cpu_backend;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

using Edges = std::vector<DirectedEdge>;
using Values = std::vector<double>;
using Delays = std::vector<std::uint64_t>;

DelayAwareGraphConfig config_with(Delays prior = {}, double ridge = 0.000001) {
    // Builds a config with horizon 1 on the CPU backend, the given delay prior, and a small
    // default ridge.
    return DelayAwareGraphConfig{1, std::move(prior), ridge, cpu_backend()};
}

// Row t holds 10·t + node.
Rows counting_history(std::size_t rows, std::size_t nodes) {
    Rows history(rows, std::vector<double>(nodes));
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t node = 0; node < nodes; ++node) history[row][node] = 10.0 * static_cast<double>(row) + static_cast<double>(node);
    }
    return history;
}

TEST(DelayFeatures, DelayedWeightedAverages) {
    const Rows history = counting_history(7, 3);
    const ComputeBackendSelection cpu = cpu_backend();
    // All delays 1 at t = 5: the in-weight-normalised average of row 5.
    EXPECT_EQ(delay_aware_graph_features(history, Edges{{0, 2}, {1, 2}}, Values{1.0, 3.0}, Delays{1, 1}, 5, cpu),
              (Values{0.0, 0.0, (50.0 * 1.0 + 51.0 * 3.0) / 4.0}));
    // A delay past t + 1 reads row 0; weights 2 and −2 divide by 4.
    EXPECT_EQ(delay_aware_graph_features(history, Edges{{0, 1}, {2, 1}}, Values{2.0, -2.0}, Delays{9, 2}, 5, cpu),
              (Values{0.0, (0.0 * 2.0 + 42.0 * -2.0) / 4.0, 0.0}));
    // A self loop of delay 1 brings the node's own value at step t.
    EXPECT_EQ(delay_aware_graph_features(history, Edges{{1, 1}}, Values{0.5}, Delays{1}, 3, cpu), (Values{0.0, 31.0, 0.0}));
    // Inputs that disagree are refused, never read out of bounds.
    EXPECT_EQ(error_text([&] { delay_aware_graph_features(history, Edges{{0, 5}}, Values{1.0}, Delays{1}, 2, cpu); }),
              invalid_frame("edge endpoint exceeds node count"));
    EXPECT_EQ(error_text([&] { delay_aware_graph_features(history, Edges{{0, 1}}, Values{}, Delays{1}, 2, cpu); }),
              invalid_frame("edges, edge weights and delays must have the same length"));
    // At t = 9, delay 1 reads row 9 of a 7-row history and is refused; only reads before row 0 are
    // clamped.
    EXPECT_EQ(error_text([&] { delay_aware_graph_features(history, Edges{{0, 1}}, Values{1.0}, Delays{1}, 9, cpu); }),
              invalid_frame("edge delay reads beyond the history"));
}

TEST(DelayFeatures, AcceleratedFrom16384Edges) {
    const ComputeBackendSelection cuda = geo_st_test::cuda_backend();
    const Rows history = counting_history(3, 4);
    // 16383 edges stay on the CPU path, while 16384 go to CUDA and are refused in this build.
    for (const std::size_t count : {16383u, 16384u}) {
        const Edges edges(count, DirectedEdge{0, 1});
        const Values weights(count, 1.0);
        const Delays delays(count, 1);
        EXPECT_EQ(error_text([&] { delay_aware_graph_features(history, edges, weights, delays, 1, cuda); }),
                  count == 16384 ? geo_st_test::kCudaRefusal : "ok");
        // The CPU takes the plain path at any size.
        EXPECT_EQ(delay_aware_graph_features(history, edges, weights, delays, 1, cpu_backend())[1], 10.0);
    }
}

// One case holds the config values for a create call and the expected message, or nullptr when
// create should succeed.
struct CreateCase {
    std::uint64_t horizon;
    Delays prior;
    double ridge;
    const char* message;
};

class DelayCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(DelayCreate, ChecksInOrder) {
    const CreateCase& c = GetParam();
    const std::string text =
        error_text([&] { DelayAwareGraphTransformer::create(DelayAwareGraphConfig{c.horizon, c.prior, c.ridge, cpu_backend()}); });
    EXPECT_EQ(text, c.message ? invalid_frame(c.message) : "ok");
}

// Horizon is checked before ridge, and ridge before the prior, as the cases with several bad
// values show. A ridge of −0.0 passes, while NaN fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DelayCreate,
    ::testing::Values(CreateCase{1, {}, 0.0, nullptr}, CreateCase{1, {}, -0.0, nullptr}, CreateCase{3, {1, 2}, 5.0, nullptr},
                      CreateCase{0, {0}, -1.0, "horizon must be positive"},
                      CreateCase{1, {0}, -1.0, "ridge must be finite and non-negative"},
                      CreateCase{1, {}, std::numeric_limits<double>::quiet_NaN(), "ridge must be finite and non-negative"},
                      CreateCase{1, {1, 0}, 0.0, "edge_delay_prior values must be positive"}));

// Builds a validated two-node frame with timestamps 0, 1, … and row t taken from value(t). The
// graph has edges 0 → 1 with weight 1 and 1 → 0 with weight 2.
GraphTemporalFrame two_node_frame(std::size_t times, std::vector<double> (*value)(std::size_t)) {
    GraphTemporalFrameParts parts;
    parts.node_ids = {"a", "b"};
    for (std::size_t time = 0; time < times; ++time) {
        parts.timestamps.push_back(static_cast<std::int64_t>(time));
        parts.target.push_back(value(time));
    }
    parts.adjacency = CsrAdjacency{{0, 1, 2}, {1, 0}, {1.0, 2.0}};
    parts.horizon = 1;
    parts.frequency = "D";
    return GraphTemporalFrame::create(std::move(parts));
}

std::vector<double> wavy(std::size_t time) {
    const double t = static_cast<double>(time);
    return {std::sin(t) + 0.1 * t, std::cos(0.5 * t)};
}

TEST(DelayForecast, FitNeedsMoreRowsThanTheLongestDelayPlusHorizon) {
    // T = 6, horizon 1: delays up to 4 fit.
    const GraphTemporalFrame frame = two_node_frame(6, wavy);
    DelayAwareGraphTransformer model = DelayAwareGraphTransformer::create(config_with({4, 1}));
    model.fit(frame);
    // The fit takes the edges and weights from the frame's CSR adjacency in row order.
    EXPECT_EQ(model.edges, (Edges{{0, 1}, {1, 0}}));
    EXPECT_EQ(model.edge_weights, (Values{1.0, 2.0}));
    // The third coefficient is the one that edge_delay_sensitivity reports as the graph signal
    // coefficient.
    EXPECT_EQ(model.coefficients.size(), 3u);
    DelayAwareGraphTransformer longer = DelayAwareGraphTransformer::create(config_with({5, 1}));
    // With T = 6 and horizon 1, a delay of 5 is refused because 6 must exceed 5 + 1, while 4 + 1 =
    // 5 fits.
    EXPECT_EQ(error_text([&] { longer.fit(frame); }),
              invalid_frame("target length must exceed maximum edge delay plus horizon"));
    DelayAwareGraphTransformer mismatched = DelayAwareGraphTransformer::create(config_with({1, 2, 3}));
    // A prior of three delays for two edges passes create but is refused at fit, and the model
    // stays unfitted.
    EXPECT_EQ(error_text([&] { mismatched.fit(frame); }), invalid_frame("edge_delay_prior must match edge count"));
    EXPECT_FALSE(mismatched.is_fitted());
    // predict works on a copy of the history.
    EXPECT_EQ(model.predict(3), model.predict(3));
    // Forecasts made in pools of 1 and 8 threads must match.
    geo_st_test::expect_same_in_pools_of_1_and_8<Rows>([&] { return model.predict(4); });
}

TEST(DelayForecast, ConstantTargetsAndRounding) {
    DelayAwareGraphTransformer model = DelayAwareGraphTransformer::create(config_with());
    model.fit(two_node_frame(8, [](std::size_t) { return std::vector<double>{5.0, 5.0}; }));
    // Constant targets of 5 fit all-zero coefficients, so each forecast repeats the mean.
    EXPECT_EQ(model.coefficients, (Values{0.0, 0.0, 0.0}));
    EXPECT_EQ(model.predict(2), (Rows{{5.0, 5.0}, {5.0, 5.0}}));
    // A forecast of 0.1 + 0.2 in target units comes back as 0.3.
    DelayAwareGraphTransformer shifted = model;
    shifted.target_mean = 0.1;
    shifted.coefficients = {0.2, 0.0, 0.0};
    shifted.target_scale = 1.0;
    // Exact equality only holds because the forecast is rounded at 10^−12; the raw sum 0.1 + 0.2
    // is not 0.3 in binary doubles.
    EXPECT_EQ(shifted.predict(1)[0][0], 0.3);
    // A value so large that scaling it by 10^12 overflows keeps its own value instead of becoming infinite.
    shifted.target_mean = 1e300;
    EXPECT_EQ(shifted.predict(1)[0][0], 1e300);
}

TEST(DelayForecast, EdgeDelaySensitivity) {
    DelayAwareGraphTransformer model = DelayAwareGraphTransformer::create(config_with({2, 2}));
    EXPECT_EQ(model.edge_delay_sensitivity(), EdgeDelaySensitivity{});  // no edges, a prior of two: no counts
    model.fit(two_node_frame(8, wavy));
    const EdgeDelaySensitivity sensitivity = model.edge_delay_sensitivity();
    EXPECT_EQ(sensitivity.graph_signal_coefficient, model.coefficients[2]);
    // Each delay is paired with the number of edges that use it, and both edges have delay 2,
    // which gives {2, 2}.
    EXPECT_EQ(sensitivity.delay_counts, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));
    // A NaN coefficient is written as null, and each count pair as a two-element array.
    EXPECT_EQ(edge_delay_sensitivity_json(EdgeDelaySensitivity{std::nan(""), {{1, 3}, {4, 1}}}),
              R"({"graph_signal_coefficient":null,"delay_counts":[[1,3],[4,1]]})");
}

TEST(DelayJson, EveryKeyRequiredAndPairsOfIntegers) {
    DelayAwareGraphTransformer model = DelayAwareGraphTransformer::create(config_with({}, 0.5));
    // Unfitted JSON still lists every key, with empty vectors, mean 0 and scale 1.
    EXPECT_EQ(model.to_json(),
              R"({"config":{"horizon":1,"edge_delay_prior":[],"ridge":0.5,"backend":{"requested":"cpu","selected":"cpu",)"
              R"("available":["cpu"]}},"node_ids":[],"frequency":"","edges":[],"edge_weights":[],"coefficients":[],)"
              R"("history":[],"target_mean":0.0,"target_scale":1.0})");
    model.fit(two_node_frame(8, wavy));
    EXPECT_EQ(DelayAwareGraphTransformer::from_json(model.to_json()), model);
    // In the array form, the config is horizon, prior, ridge, and the backend as [requested,
    // selected, available].
    const std::string config = R"([1,[],0.5,["cpu","cpu",["cpu"]]])";
    // Wraps an edges literal in an otherwise valid array-form model and returns "ok" or the error
    // text.
    const auto read = [&](const std::string& edges) {
        return error_text([&] {
            DelayAwareGraphTransformer::from_json("[" + config + R"(,["a","b"],"D",)" + edges + R"(,[],[],[],0,1])");
        });
    };
    EXPECT_EQ(read("[[0,1]]"), "ok");
    // Each edge must be exactly two integers. One value gives a length error, three values give
    // trailing characters, and a float index gives a type error, each with its column.
    EXPECT_EQ(read("[[2]]"), "serialization error: invalid length 1, expected a tuple of size 2 at line 1 column 52");
    EXPECT_EQ(read("[[2,5,7]]"), "serialization error: trailing characters at line 1 column 55");
    EXPECT_EQ(read("[[2.0,5]]"), "serialization error: invalid type: floating point `2.0`, expected usize at line 1 column 53");
    // Here the array form must carry all four config elements, backend included.
    EXPECT_EQ(error_text([&] { DelayAwareGraphTransformer::from_json(R"({"config":[1,[],0.5]})"); }),
              "serialization error: invalid length 3, expected struct DelayAwareGraphConfig with 4 elements at line 1 "
              "column 20");
    // A null prior is refused, so an empty list is the way to give no delays.
    EXPECT_EQ(error_text([&] { DelayAwareGraphTransformer::from_json(R"({"config":{"horizon":1,"edge_delay_prior":null}})"); }),
              "serialization error: invalid type: null, expected a sequence at line 1 column 46");
}

}  // namespace
}  // namespace ferrolinde::geo_st
