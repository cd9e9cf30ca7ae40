// The graph neural operator: the diffusion with its implicit self-loop, the blend, the order of
// the input checks, and its synthetic benchmark.

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"
#include "neural/operator/graph_neural_operator.hpp"
#include "neural/operator/operator_benchmark.hpp"

namespace ferrolinde::neural {
namespace {

std::string error_of(const std::function<void()>& call) { return testing::neural_error_of(call, "ok"); }

GraphNeuralOperatorSettings settings(double smoothing, double scale) {
    return resolve_operator_backend("cpu", smoothing, scale);
}

const FieldRows kCoordinates = {{0.0, 0.0}, {0.25, 0.5}, {0.5, 1.0}};

TEST(GraphNeuralOperator, WithoutSmoothingOrPositionTheForecastIsTheRow) {
    const FieldRows field = {{1.0, -2.0, 3.5}};
    const GraphNeuralOperatorOutput output = graph_neural_operator(settings(0.0, 0.0), field, kCoordinates, {}, {});
    EXPECT_EQ(output.future_field, field);
    EXPECT_EQ(output.residual_field, (FieldRows{{0.0, 0.0, 0.0}}));
    EXPECT_EQ(output.uncertainty_field, (FieldRows{{1e-9, 1e-9, 1e-9}}));
    EXPECT_EQ(output.metadata.at("backend_selected"), "cpu");
    EXPECT_EQ(output.metadata.at("outputs"), "future_field,residual_field,uncertainty_field");
}

TEST(GraphNeuralOperator, DiffusionBlendMomentumAndExogenousRows) {
    // Node 2 is reached only by an edge of weight -2 from node 0 (value 1) and holds 0 itself.
    const std::vector<OperatorEdge> edges = {{0, 2, -2.0}};
    // Nodes 0 and 1 receive no edge and come back unchanged, so only node 2's value is moved by
    // the diffusion.
    EXPECT_EQ(operator_field_diffusion({1.0, 5.0, 0.0}, edges, 3), (std::vector<double>{1.0, 5.0, -2.0 / 3.0}));

    // Three time rows over the same three nodes; the single exogenous row covers only row 0, so
    // rows 1 and 2 get no exogenous term.
    const FieldRows field = {{1.0, 5.0, 0.0}, {2.0, 4.0, 1.0}, {2.5, 4.0, 0.5}};
    const FieldRows exogenous = {{10.0, 10.0, 10.0}};
    const GraphNeuralOperatorOutput output =
        graph_neural_operator(settings(0.3, 0.2), field, kCoordinates, edges, exogenous);
    // With tau = 2π the positional term is 0.25 at node 0 (sin 0 + 0.25·cos 0) and 0.75 at node 1
    // (sin π/2 + 0.25·cos π).
    constexpr double tau = 2.0 * std::numbers::pi;
    for (std::size_t t = 0; t < field.size(); ++t) {
        const std::vector<double> diffused = operator_field_diffusion(field[t], edges, 3);
        // Row 0 has no predecessor and uses itself, so its momentum x − previous is zero.
        const std::vector<double>& previous = field[t == 0 ? 0 : t - 1];
        for (std::size_t v = 0; v < 3; ++v) {
            const double x = field[t][v];
            const double e = t < exogenous.size() ? 0.05 * exogenous[t][v] : 0.0;
            const double positional = std::sin(tau * kCoordinates[v][0]) + 0.25 * std::cos(tau * kCoordinates[v][1]);
            // The row plus its momentum is weighted by 1 − smoothing, the diffused value by
            // smoothing, the positional term by the coordinate scale, and the scaled exogenous
            // value is added. For row 0, node 0: 0.5 + (1·0.7 + 1·0.3) + 0.25·0.2 = 1.55.
            const double expected = e + (((x + (x - previous[v])) * (1.0 - 0.3) + diffused[v] * 0.3) + positional * 0.2);
            // Exact equality rather than a tolerance: the operator must reproduce this expression
            // bit for bit.
            EXPECT_EQ(output.future_field[t][v], expected);
            EXPECT_EQ(output.residual_field[t][v], expected - x);
            // Uncertainty is the distance between the forecast and the plain diffusion, plus a
            // 1e-9 floor, which is why the undiffused case above reports exactly 1e-9.
            EXPECT_EQ(output.uncertainty_field[t][v], std::fabs(expected - diffused[v]) + 1e-9);
        }
    }
}

// One set of inputs to graph_neural_operator_predict and the text expected after the "invalid
// argument: " prefix.
struct RefusalCase {
    double smoothing;
    double scale;
    FieldRows field;
    FieldRows coordinates;
    std::vector<OperatorEdge> edges;
    FieldRows exogenous;
    std::string message;
};

class OperatorRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Each case breaks one check and passes all checks before it. The message therefore shows the
// order of the checks. For example, scale −3 with an empty field reports the field, because the
// scale only has to be finite.
TEST_P(OperatorRefusals, FirstFailingCheckDecides) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(error_of([&] {
                  // The predict entry takes field, coordinates, edges, smoothing, scale and
                  // exogenous rows in this order, which differs from the order of the case's
                  // fields.
                  graph_neural_operator_predict(c.field, c.coordinates, c.edges, c.smoothing, c.scale, c.exogenous,
                                                std::nullopt);
              }),
              "invalid argument: " + c.message);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// One time row over two nodes, paired below with kTwo, whose two coordinate rows match that width.
const FieldRows kRow = {{1.0, 2.0}};
const FieldRows kTwo = {{0.0, 0.0}, {1.0, 1.0}};

// The cases follow the order of the checks: smoothing, coordinate scale, field shape and values,
// coordinates, edges, exogenous rows, and last the finiteness of the output. 1.0000001 is refused
// even though it is barely above 1. Edge target 2 is out of range for a two-node field. Momentum
// turns 1e308 into 1e308 + 2e308, which overflows. The infinite angle makes sin produce NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorRefusals,
    ::testing::Values(
        RefusalCase{1.0000001, 0.0, {}, {}, {}, {}, "smoothing must be finite and between 0 and 1"},
        RefusalCase{kNaN, 0.0, {}, {}, {}, {}, "smoothing must be finite and between 0 and 1"},
        RefusalCase{0.5, kNaN, {}, {}, {}, {}, "coordinate_scale must be finite"},
        RefusalCase{0.5, -3.0, {}, {}, {}, {}, "field_values must contain at least one row"},
        RefusalCase{0.5, 0.0, {{}}, {}, {}, {}, "field_values must contain at least one column"},
        RefusalCase{0.5, 0.0, {{1.0, 2.0}, {1.0}}, {}, {}, {}, "field_values must have a fixed width"},
        RefusalCase{0.5, 0.0, {{1.0, kNaN}}, {}, {}, {}, "field_values must contain only finite values"},
        RefusalCase{0.5, 0.0, kRow, {{0.0, 0.0}}, {}, {}, "coordinates row count must match field node width"},
        RefusalCase{0.5, 0.0, kRow, {{0.5}, {0.0, 0.0}}, {}, {}, "coordinates must be finite with at least two columns"},
        RefusalCase{0.5, 0.0, kRow, kTwo, {{0, 2, 1.0}}, {}, "edge source and target must reference field nodes"},
        RefusalCase{0.5, 0.0, kRow, kTwo, {{0, 1, kNaN}}, {}, "edge weights must be finite"},
        RefusalCase{0.5, 0.0, kRow, kTwo, {}, {{1.0}}, "exogenous_fields node width must match field_values"},
        RefusalCase{0.5, 0.0, kRow, kTwo, {}, {{1.0, 2.0}, {1.0}}, "exogenous_fields must have a fixed width"},
        // Finite inputs whose forecast overflows (momentum on 1e308, a position of 2π·1e308).
        RefusalCase{0.5, 0.0, {{-1e308, 0.0}, {1e308, 0.0}}, kTwo, {}, {}, "graph neural operator produced non-finite values"},
        RefusalCase{0.5, 1.0, kRow, {{1e308, 0.0}, {1.0, 1.0}}, {}, {}, "graph neural operator produced non-finite values"}));

// With no smoothing and no position, future equals the row and the residual is zero. The
// uncertainty depends on the edge's diffusion, so only the text before it is pinned.
TEST(GraphNeuralOperator, PredictWritesCompactJson) {
    const std::string text = graph_neural_operator_predict({{1.0, 2.0}}, kTwo, {{0, 1, 0.5}}, 0.0, 0.0, {}, std::nullopt);
    // rfind at position 0 matches only at the start. This checks the key order and that the text
    // has no spaces.
    EXPECT_EQ(text.rfind(R"({"future_field":[[1.0,2.0]],"residual_field":[[0.0,0.0]],"uncertainty_field":[[)", 0), 0u);
    const json::Value value = json::parse(text);
    EXPECT_EQ(value.find("metadata")->find("backend_requested")->as_string(), "cpu");
    EXPECT_EQ(value.find("metadata")->find("model_class")->as_string(), "GraphNeuralOperator");
}

// Two calls must return identical text. The operator fits the benchmark's synthetic rule to within
// 1e-12, while the pointwise baseline keeps a fixed error.
TEST(OperatorBenchmark, TheOperatorReproducesItsOwnRule) {
    const std::string text = neural_operator_synthetic_benchmark();
    EXPECT_EQ(text, neural_operator_synthetic_benchmark());
    const json::Value value = json::parse(text);
    EXPECT_LT(value.find("operator_rmse")->as_float(), 1e-12);
    EXPECT_EQ(value.find("pointwise_mlp_rmse")->as_float(), 0.1237592607828301);
    EXPECT_GT(value.find("improvement")->as_float(), 0.0);
}

}  // namespace
}  // namespace ferrolinde::neural
