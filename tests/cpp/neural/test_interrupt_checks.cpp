// Every trainer of the neural library checks for an interrupt inside its loops: run under a scope
// whose poll asks to stop at the first check, each one unwinds by base::Interrupted instead of
// running to its end, and the same call outside a scope completes (so the throw comes from a
// check, not from a failure).

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "neural/forecasting/panel_fixtures.hpp"
#include "neural/deep/directional_pair_fit.hpp"
#include "neural/deep/event_outcome.hpp"
#include "neural/deep/response_curve.hpp"
#include "neural/deep/service_residual.hpp"
#include "neural/deep/temporal_entity.hpp"
#include "neural/embedding/neural_embedding_features.hpp"
#include "neural/forecasting/lane_panel.hpp"
#include "neural/forecasting/nbeats.hpp"
#include "neural/forecasting/nhits.hpp"
#include "neural/node2vec/node2vec_config.hpp"
#include "neural/node2vec/node2vec_encoder.hpp"
#include "neural/operator/graph_neural_operator.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::daily_frame;
using testing::series_rows;
using testing::two_series_frame;

// A poll that always answers yes, so the first check inside a scope stops the run.
bool stop_now() { return true; }

// Pins an operation to the CPU backend.
accelerator::BackendSelection cpu(accelerator::AcceleratorOperation operation) {
    return accelerator::select_backend_for_operation("cpu", operation);
}

// Deterministic two-column rows: sin(row) and 0.5 x (row % 4), which cycles through 0, 0.5, 1 and
// 1.5.
std::vector<std::vector<double>> feature_rows(int count) {
    std::vector<std::vector<double>> rows;
    for (int row = 0; row < count; ++row) rows.push_back({std::sin(row), 0.5 * (row % 4)});
    return rows;
}

// The name becomes the test-name suffix; run builds its inputs and trains once.
struct Trainer {
    std::string name;
    std::function<void()> run;
};

// The test calls each lambda twice, so every call builds its own fresh inputs.
std::vector<Trainer> trainers() {
    return {
        {"neural_panel",
         [] {
             NeuralPanelConfig config = cpu_config();
             config.n_lags = 3;
             config.epochs = 2;
             NeuralPanelForecaster::create(config).fit(two_series_frame());
         }},
        {"lane_panel",
         [] {
             NeuralPanelConfig config = cpu_config();
             config.n_lags = 3;
             config.epochs = 2;
             const auto value = [](int t) { return 1.0 + 0.1 * t; };
             // Two 30-day lanes share the same linear series 1.0 + 0.1 t.
             LaneNeuralPanelForecaster::create(config, 2).fit(
                 daily_frame({series_rows("A:B", 30, value), series_rows("B:C", 30, value)}));
         }},
        {"nbeats",
         [] {
             NBeatsForecaster::create({cpu(accelerator::AcceleratorOperation::Dense), 3, 4, 2, 0.01})
                 .fit(two_series_frame());
         }},
        {"nhits",
         [] {
             NHiTSForecaster::create({cpu(accelerator::AcceleratorOperation::Dense), 4, 4, 2, 0.01, 2})
                 .fit(two_series_frame());
         }},
        {"node2vec",
         [] {
             Node2VecConfig config = default_node2vec_config();
             config.dim = 4;
             std::vector<Node2VecEdge> edges;
             // A 12-node ring: node 11 links back to 0.
             for (std::uint64_t node = 0; node < 12; ++node) edges.emplace_back(node, (node + 1) % 12);
             Node2VecEncoder::create(config, "cpu").fit(12, edges, std::nullopt);
         }},
        {"embedding",
         [] {
             // Ids 1 and 2 appear twice and id 3 once; the targets are parallel to the ids.
             const std::vector<std::uint64_t> ids{1, 2, 3, 1, 2};
             const std::vector<float> target{1.0f, 2.0f, 3.0f, 1.5f, 2.5f};
             NeuralEmbeddingFeatures::train(3, ids, target, 1.0, ArtifactFallbackKind::zero_vector(), std::nullopt,
                                            "cpu");
         }},
        {"response_curve",
         [] {
             std::vector<DeepResponseRow> rows;
             for (int row = 0; row < 12; ++row) {
                 rows.push_back({{std::sin(row), 0.5 * (row % 4)}, static_cast<double>(row % 6), 0.1 * row, {}, {}});
             }
             deep_response_curve_fit(rows, "continuous", std::nullopt, "cpu");
         }},
        {"event_outcome",
         [] {
             // Eight labels, four of each class, parallel to the eight feature rows.
             const std::vector<double> labels{0, 1, 0, 1, 1, 0, 0, 1};
             deep_event_outcome_fit(feature_rows(8), labels, "cpu");
         }},
        {"service_residual",
         [] {
             std::vector<DeepServiceResidualRow> rows;
             for (int row = 0; row < 8; ++row) rows.push_back({1.0 + row, 1.5 + row * 0.9, {std::sin(row)}});
             deep_service_residual_fit(rows, "cpu");
         }},
        {"temporal_entity",
         [] {
             std::vector<std::vector<double>> panel;
             for (int t = 0; t < 12; ++t) panel.push_back({std::sin(0.5 * t), std::cos(0.3 * t)});
             deep_temporal_entity_fit(panel, 3, 2, "cpu");
         }},
        {"directional_pair",
         [] {
             std::vector<DeepDirectionalPairRow> rows;
             for (int row = 0; row < 16; ++row) {
                 // Sources cycle s0..s3 and targets t0..t2, so the pairs repeat every 12 rows.
                 rows.push_back({"s" + std::to_string(row % 4), "t" + std::to_string(row % 3), std::nullopt,
                                 {0.1 * row}, 0.2 * (row % 5)});
             }
             DirectionalPairFitOptions options;
             options.architecture = "pair_embedding_mlp";
             options.epochs = 3;
             deep_directional_pair_fit(rows, options, "cpu");
         }},
        {"graph_neural_operator",
         [] {
             const FieldRows field{{1.0, 2.0, 3.0}, {1.5, 2.5, 3.5}};
             const FieldRows coordinates{{0.0, 0.0}, {0.5, 0.1}, {1.0, 0.2}};
             // Three nodes, matching the three coordinate rows, joined in a chain 0-1-2 with unit
             // weights.
             const std::vector<OperatorEdge> edges{{0, 1, 1.0}, {1, 2, 1.0}};
             graph_neural_operator(resolve_operator_backend("cpu", 0.3, 0.1), field, coordinates, edges, {});
         }},
    };
}

class TrainerInterrupts : public ::testing::TestWithParam<Trainer> {};

TEST_P(TrainerInterrupts, StopsAtItsFirstCheckAndCompletesOutsideAScope) {
    const Trainer& trainer = GetParam();
    {
        // The scope ends at the closing brace, so the run after it sees no scope installed.
        const base::InterruptScope scope(&stop_now, std::chrono::nanoseconds(0));
        EXPECT_THROW(trainer.run(), base::Interrupted);
        // Confirms the throw was raised by this scope's poll.
        EXPECT_TRUE(scope.interrupted());
    }
    EXPECT_NO_THROW(trainer.run());
}

// gtest requires parameter names to be unique and made only of letters, digits and underscores,
// which every Trainer name must keep.
INSTANTIATE_TEST_SUITE_P(Neural, TrainerInterrupts, ::testing::ValuesIn(trainers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrolinde::neural
