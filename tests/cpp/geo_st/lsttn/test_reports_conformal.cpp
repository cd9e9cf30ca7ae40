/*
 * Checks the split-conformal intervals of the LSTTN forecaster, the order in which bad calibration
 * input is refused, and two per-model reports, the parameter inventory and the edge diagnostics.
 * The conformal cases call lsttn_conformal_intervals directly on one-node, one-step columns, so
 * each expected radius can be traced by hand. The other tests fit a small model and then overwrite
 * its adjacency, owner mask or parameter slices. That way each report value follows from a few
 * chosen numbers.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_reports.hpp"
#include "geo_st/lsttn/conformal.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// One step of one node per origin: the residuals are |actual - 0|.
std::vector<geo_st::Rows> column(const std::vector<double>& values) {
    // Each value becomes its own origin, a Rows of one horizon step holding one node, so n values
    // give calibration arrays of shape [n, 1, 1].
    std::vector<geo_st::Rows> out;
    for (const double value : values) out.push_back({{value}});
    return out;
}

// One table row: the absolute residuals, the miscoverage alpha, and the radius and calibration
// coverage that lsttn_conformal_intervals must report for them.
struct ConformalCase {
    std::vector<double> residuals;
    double alpha;
    double radius;
    double coverage;
};

class LsttnConformal : public ::testing::TestWithParam<ConformalCase> {};

TEST_P(LsttnConformal, RadiusAndCoverage) {
    const ConformalCase& c = GetParam();
    // The median column is all zeros, so each residual is the actual value itself. The forecast is
    // a single cell of 10, so the interval must be 10 plus or minus the radius.
    const auto radii = lsttn_conformal_intervals(column(c.residuals), column(std::vector<double>(c.residuals.size(), 0.0)),
                                                 {{10.0}}, c.alpha);
    EXPECT_EQ(radii.radius_by_horizon, std::vector<double>{c.radius});
    EXPECT_EQ(radii.calibration_coverage_by_horizon, std::vector<double>{c.coverage});
    EXPECT_EQ(radii.calibration_count_by_horizon, std::vector<std::uint64_t>{c.residuals.size()});
    EXPECT_EQ(radii.lower, (geo_st::Rows{{10.0 - c.radius}}));
    EXPECT_EQ(radii.upper, (geo_st::Rows{{10.0 + c.radius}}));
    EXPECT_EQ(radii.median, (geo_st::Rows{{10.0}}));
}

// In every row the radius is the k-th smallest residual, with k = ceil((n + 1)(1 - alpha)) capped
// at n. Coverage is the share of residuals not above the radius. For example, nine residuals 1 to
// 9 with alpha 0.2 give k = ceil(10 × 0.8) = 8 and radius 8, with 8 of 9 residuals at most 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LsttnConformal,
    ::testing::Values(ConformalCase{{3.0}, 0.1, 3.0, 1.0},                               // k = ceil(1.8) = 2, index 0
                      ConformalCase{{9, 1, 8, 2, 7, 3, 6, 4, 5}, 0.2, 8.0, 8.0 / 9.0},  // k = 8
                      ConformalCase{{9, 1, 8, 2, 7, 3, 6, 4, 5}, 0.01, 9.0, 1.0},       // k = 10, capped
                      // 1 - 0.7 is 0.30000000000000004, so k = ceil(3.0000000000000004) = 4.
                      ConformalCase{{9, 1, 8, 2, 7, 3, 6, 4, 5}, 0.7, 4.0, 4.0 / 9.0},
                      ConformalCase{{1, 2, 2, 2}, 0.5, 2.0, 1.0}));  // ties at the radius count

// Each call breaks one rule, in the order the checks run. Argument checks come first: alpha
// strictly inside (0, 1), equal actual and median origin counts, at least one origin, and a
// non-empty forecast. Then come the forecast matrix, calibration shape against that matrix, and
// finally finiteness of the calibration values.
TEST(LsttnConformalRefusals, InOrder) {
    const std::string arguments = invalid_frame(
        "conformal calibration requires matching non-empty held-out actual and median arrays with alpha in (0, 1)");
    const std::string forecast = invalid_frame("forecast median must be a finite non-empty horizon by node matrix");
    const std::string shape = invalid_frame("calibration arrays must have shape [origins, forecast_horizon, nodes]");
    const std::string finite = invalid_frame("calibration actual and median values must be finite");
    const auto refusal = [](const std::vector<geo_st::Rows>& actual, const std::vector<geo_st::Rows>& median,
                            const geo_st::Rows& rows, double alpha) {
        return error_text([&] { lsttn_conformal_intervals(actual, median, rows, alpha); });
    };
    const auto one = column({1.0});
    EXPECT_EQ(refusal(one, one, {{1.0}}, 0.0), arguments);
    EXPECT_EQ(refusal(one, one, {{1.0}}, 1.0), arguments);
    EXPECT_EQ(refusal(one, one, {{1.0}}, std::nan("")), arguments);
    EXPECT_EQ(refusal(one, column({1.0, 2.0}), {{1.0}}, 0.1), arguments);
    EXPECT_EQ(refusal({}, {}, {{1.0}}, 0.1), arguments);
    // An empty forecast is an argument error, while a forecast holding one empty row, below, is a
    // forecast error.
    EXPECT_EQ(refusal(one, one, {}, 0.1), arguments);
    EXPECT_EQ(refusal(one, one, {{}}, 0.1), forecast);
    EXPECT_EQ(refusal(one, one, {{1.0}, {1.0, 2.0}}, 0.1), forecast);
    EXPECT_EQ(refusal(one, one, {{INFINITY}}, 0.1), forecast);
    // Calibration with two steps against a one-step forecast; a NaN with the right shapes.
    EXPECT_EQ(refusal({{{1.0}, {1.0}}}, {{{1.0}, {1.0}}}, {{1.0}}, 0.1), shape);
    EXPECT_EQ(refusal(one, column({std::nan("")}), {{1.0}}, 0.1), finite);
}

// A fitted model: errors of `predict` come before any calibration check.
TEST(LsttnConformalRefusals, PredictionErrorsFirst) {
    PaperGraphTransformerForecaster model =
        PaperGraphTransformerForecaster::create(lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal));
    // Before fit, a call with empty calibration and alpha 0 reports only that the model is
    // unfitted. A zero horizon, though, is refused even before the fit check.
    EXPECT_EQ(error_text([&] { model.predict_conformal(2, {}, {}, 0.0); }), "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { model.predict_conformal(0, {}, {}, 0.0); }),
              invalid_frame("prediction horizon must be positive"));
    model.fit(lsttn_test::frame(10, 3, 2));
    // Four origins of three steps by three nodes serve as both actual and median, so every
    // residual is 0. The radius is therefore 0 at each horizon, and each horizon counts 4 origins
    // × 3 nodes = 12 residuals.
    const std::vector<geo_st::Rows> calibration(4, geo_st::Rows(3, std::vector<double>(3, 1.0)));
    const auto radii = model.predict_conformal(3, calibration, calibration, 0.1);
    EXPECT_EQ(radii.median, model.predict(3));
    EXPECT_EQ(radii.radius_by_horizon, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(radii.calibration_count_by_horizon, (std::vector<std::uint64_t>{12, 12, 12}));
}

PaperGraphTransformerForecaster fitted_model(std::size_t nodes) {
    PaperGraphTransformerForecaster model =
        PaperGraphTransformerForecaster::create(lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal));
    model.fit(lsttn_test::frame(10, nodes, 2));
    return model;
}

TEST(LsttnInventory, SharedThenLocalRows) {
    const PaperGraphTransformerForecaster model = fitted_model(3);
    EXPECT_EQ(error_text([] {
                  PaperGraphTransformerForecaster::create(
                      lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal))
                      .parameter_inventory();
              }),
              "model must be fit before prediction");
    const auto rows = model.parameter_inventory();
    ASSERT_EQ(rows.size(), 9u);
    const std::vector<std::string> names{"input_time",      "attention", "routing_temporal", "periodic_fusion", "decoder",
                                         "local_0",         "local_1",   "local_2",          "local_3"};
    const std::uint64_t h = 4, n = 3, e = 2;
    // With h = 4, n = 3 and e = 2 the local segment lengths are 2·4·4 = 32, 4, 180 and 6. n is the
    // node count of fitted_model(3), so only these rows depend on the number of nodes.
    const std::vector<std::uint64_t> local_sizes{2 * h * (n + 1), n + 1, 60 * n, n * e};
    const LsttnParameterLayout layout = model.trainable_state->layout();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        EXPECT_EQ(row.name, names[index]);
        ASSERT_EQ(row.shape.size(), 1u);
        EXPECT_EQ(row.byte_size, 8 * row.shape[0]);
        // The first five rows are shared segments and the last four local ones, and optimizer
        // ownership must agree with parameter ownership.
        const bool shared = index < 5;
        EXPECT_EQ(row.ownership, shared ? geo_st::ParameterOwnership::Shared : geo_st::ParameterOwnership::Local);
        EXPECT_EQ(row.optimizer_ownership, row.ownership);
        EXPECT_EQ(row.node_count_dependent, !shared);
        if (!shared) {
            EXPECT_EQ(row.shape[0], local_sizes[index - 5]);
        }
        EXPECT_EQ(row.hash.size(), 16u);
    }
    // The hash is the SipHash of the slice's bytes, no length prefix.
    SipHash13 hasher;
    // The input_time row spans layout entries 0 to 3. Each double is fed to SipHash13 in order,
    // and the 64-bit digest is printed as 16 zero-padded lowercase hex digits.
    for (std::uint64_t at = layout[0]; at < layout[3]; ++at) hasher.write_f64(model.trainable_state->parameters[at]);
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(hasher.finish()));
    EXPECT_EQ(rows[0].hash, expected);
    // rfind with start 0 can only match at the beginning, so this checks that the JSON opens with
    // the first row's name, shape and byte_size.
    EXPECT_EQ(geo_st::parameter_inventory_json(rows).rfind(
                  R"([{"name":"input_time","shape":[)" + std::to_string(rows[0].shape[0]) + R"(],"byte_size":)", 0),
              0u);

    // A model of four nodes that holds the same shared segments hashes them alike.
    PaperGraphTransformerForecaster larger = fitted_model(4);
    // Each shared segment is located in its own model's layout, then copied from its range in the
    // three-node model to its range in the four-node model.
    const auto source = shared_segment_ranges(layout);
    const auto target = shared_segment_ranges(larger.trainable_state->layout());
    for (std::size_t segment = 0; segment < 5; ++segment) {
        std::copy(model.trainable_state->parameters.begin() + static_cast<std::ptrdiff_t>(source[segment].range.start),
                  model.trainable_state->parameters.begin() + static_cast<std::ptrdiff_t>(source[segment].range.end),
                  larger.trainable_state->parameters.begin() + static_cast<std::ptrdiff_t>(target[segment].range.start));
    }
    const auto larger_rows = larger.parameter_inventory();
    for (std::size_t index = 0; index < 5; ++index) EXPECT_EQ(larger_rows[index].hash, rows[index].hash);
    // local_0 has length 2h(n + 1): 32 with three nodes and 40 with four, so its hash must differ.
    EXPECT_NE(larger_rows[5].hash, rows[5].hash);
}

TEST(LsttnEdgeDiagnostics, ByHand) {
    PaperGraphTransformerForecaster model = fitted_model(3);
    EXPECT_EQ(error_text([] {
                  PaperGraphTransformerForecaster::create(
                      lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal))
                      .edge_diagnostics();
              }),
              "model must be fit before prediction");
    // Row 0 holds weights 2 and -2 (sources 1 and 2); row 1 holds 3 from source 0; row 2 holds -1
    // from source 0.
    model.adjacency = geo_st::CsrAdjacency{{0, 2, 3, 4}, {1, 2, 0, 0}, {2.0, -2.0, 3.0, -1.0}};
    TrainableGraphTransformerState& state = *model.trainable_state;
    const LsttnParameterLayout layout = state.layout();
    // Zeroing layout[20] up to layout[22] first means only the three values set below feed the
    // adaptive scores.
    std::fill(state.parameters.begin() + static_cast<std::ptrdiff_t>(layout[20]),
              state.parameters.begin() + static_cast<std::ptrdiff_t>(layout[22]), 0.0);
    state.parameters[layout[20] + 0] = 1.0;        // target 0
    state.parameters[layout[21] + 10 * 1] = 2.0;   // source 1: score 2
    state.parameters[layout[21] + 10 * 2] = -3.0;  // source 2: score max(0, -3) = 0
    const auto rows = model.edge_diagnostics();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].source, 1u);
    EXPECT_EQ(rows[0].target, 0u);
    // Forward diffusion divides each weight by the absolute sum of its target's row: 2 / (|2| +
    // |-2|) = 0.5 and -2 / 4 = -0.5.
    EXPECT_EQ(rows[0].forward_diffusion, 0.5);
    EXPECT_EQ(rows[1].forward_diffusion, -0.5);
    // Backward diffusion divides by the absolute sum over the source's edges. Source 0 sends 3 and
    // -1, so 3 / 4 = 0.75 and -1 / 4 = -0.25.
    EXPECT_EQ(rows[2].backward_diffusion, 0.75);
    EXPECT_EQ(rows[3].backward_diffusion, -0.25);
    EXPECT_EQ(rows[0].learned_adaptive_contribution, 2.0);
    EXPECT_EQ(rows[1].learned_adaptive_contribution, 0.0);
    // Attention is a softmax of the scores over a target's edges: scores 2 and 0 give e^2 / (e^2 +
    // 1) = 1 / (1 + e^-2). Target 1 has one edge, so its weight is 1.
    EXPECT_DOUBLE_EQ(rows[0].normalized_attention, 1.0 / (1.0 + std::exp(-2.0)));
    EXPECT_DOUBLE_EQ(rows[1].normalized_attention, std::exp(-2.0) / (1.0 + std::exp(-2.0)));
    EXPECT_EQ(rows[2].normalized_attention, 1.0);
    // Expected sensitivity per step is the absolute sum of five parameters starting at layout[30]
    // + 5 × step, and every edge reports the same vector.
    std::vector<double> sensitivity(2, 0.0);
    for (std::size_t step = 0; step < 2; ++step) {
        for (std::size_t m = 0; m <= 4; ++m) sensitivity[step] += std::abs(state.parameters[layout[30] + step * 5 + m]);
    }
    for (const auto& row : rows) EXPECT_EQ(row.horizon_sensitivity, sensitivity);
    // Targets the model does not own give no rows.
    model.owner_mask = {false, true, false};
    const auto owned = model.edge_diagnostics();
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].target, 1u);
    model.owner_mask = {false, false, false};
    EXPECT_TRUE(model.edge_diagnostics().empty());
    EXPECT_EQ(geo_st::edge_diagnostics_json(model.edge_diagnostics()), "[]");
}

}  // namespace
