/*
 * Tests for the deep temporal-entity forecaster: the attention pool on its own, the shapes a fit
 * leaves in its artifact, how prediction rolls past the trained horizon, and the argument and
 * artifact checks with their exact messages. Every fit runs on a synthetic panel from wave_panel,
 * with rows as time steps and columns as entities, on the CPU backend. The refusal tests are
 * tables: each row builds a bad panel or breaks a fitted artifact, and the caught message must
 * match word for word, so the rows also pin down which check fires first.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deep_test_helpers.hpp"
#include "neural/deep/random_matrix.hpp"
#include "neural/deep/temporal_entity.hpp"

namespace ferrolinde::neural {
namespace {

using deep_testing::metal_selection;
using deep_testing::neural_error_text;

// Each column is a phase-shifted wave on its own offset, sin(0.4 t + e) + 0.1 e; for t = 0, e = 1
// that is sin(1) + 0.1, about 0.94. Nothing is random, so repeated fits see identical data.
std::vector<std::vector<double>> wave_panel(std::size_t rows, std::size_t entities) {
    std::vector<std::vector<double>> panel(rows, std::vector<double>(entities));
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::size_t e = 0; e < entities; ++e) {
            panel[t][e] = std::sin(0.4 * static_cast<double>(t) + static_cast<double>(e)) + 0.1 * static_cast<double>(e);
        }
    }
    return panel;
}

// The expected value weights each series value by exp(tanh(query * value + key)) and normalises.
// Only as many positions as the query has take part, so the third value 3.0 and key 0.3 drop out,
// and an empty query gives exactly 0.
TEST(TemporalEntityAttention, PoolIsASoftmaxAverage) {
    const std::vector<double> series = {1.0, 2.0, 3.0};
    const std::vector<double> query = {0.5, -0.5};
    const std::vector<double> key = {0.1, 0.2, 0.3};
    const double s0 = std::tanh(0.5 * 1.0 + 0.1);
    const double s1 = std::tanh(-0.5 * 2.0 + 0.2);
    const double expected = (std::exp(s0) * 1.0 + std::exp(s1) * 2.0) / (std::exp(s0) + std::exp(s1));
    EXPECT_NEAR(attention_pool(series, query, key), expected, 1e-15);
    EXPECT_EQ(attention_pool(series, {}, key), 0.0);
}

TEST(TemporalEntityFit, ShapesHeadsAndWindow) {
    const auto panel = wave_panel(9, 3);
    const auto artifact = deep_temporal_entity_fit(panel, 1, 2, "cpu");
    EXPECT_EQ(artifact.attention_heads, 2u);  // lookback 1: two heads, seven features
    // One decoder matrix per horizon step, each with one row per entity of 2 * attention_heads + 3
    // values, here 2 * 2 + 3 = 7.
    EXPECT_EQ(artifact.decoder_weights.size(), 2u);
    EXPECT_EQ(artifact.decoder_weights[1][2].size(), 7u);
    // last_window keeps the final lookback rows of the panel, here only the last one.
    EXPECT_EQ(artifact.last_window, std::vector<std::vector<double>>(panel.end() - 1, panel.end()));
    // The queries are a uniform draw of heads by lookback from a constant seed, so two fits on the
    // same panel agree exactly.
    EXPECT_EQ(artifact.attention_queries, random_uniform_matrix(2, 1, 0x17c9aa7f9e3779b9ULL, 1.0));
    // Lookback 12 with horizon 3 gives six heads and decoder rows of 2 * 6 + 3 = 15 values.
    const auto wide = deep_temporal_entity_fit(wave_panel(30, 2), 12, 3, "cpu");
    EXPECT_EQ(wide.attention_heads, 6u);
    EXPECT_EQ(wide.decoder_weights[0][0].size(), 15u);
    // The smallest panel: T = L + Hz + 1 gives two windows.
    EXPECT_EQ(deep_temporal_entity_fit(wave_panel(6, 2), 3, 2, "cpu").intercepts.size(), 2u);
}

TEST(TemporalEntityFit, ConstantPanelStaysSolvable) {
    const std::vector<std::vector<double>> panel(8, std::vector<double>(2, 4.0));
    // Every column of the panel is the same constant, yet the fit must still return, and its
    // two-step forecast must stay within 1e-3 of the level 4.0.
    const auto artifact = deep_temporal_entity_fit(panel, 3, 1, "cpu");
    const auto forecast = deep_temporal_entity_predict(artifact, 2);
    for (const auto& row : forecast) {
        for (const double value : row) EXPECT_NEAR(value, 4.0, 1e-3);
    }
}

TEST(TemporalEntityPredict, RollsForwardAndReusesTheLastDecoder) {
    const auto panel = wave_panel(20, 3);
    auto artifact = deep_temporal_entity_fit(panel, 4, 2, "cpu");
    // A requested horizon of 0 falls back to the stored horizon of 2.
    EXPECT_EQ(deep_temporal_entity_predict(artifact, 0).size(), 2u);
    // Five steps exceed the trained horizon of 2, so prediction must continue from its own
    // forecasts.
    const auto five = deep_temporal_entity_predict(artifact, 5);
    ASSERT_EQ(five.size(), 5u);
    // Step 0 uses decoder 0, every later step decoder 1: replacing decoder 0 by decoder 1 changes
    // the first step only (and, through the window, the later ones).
    auto second_only = artifact;
    // Copying decoder 1 over decoder 0 can only alter step 0, so comparing first rows shows which
    // decoder step 0 reads.
    second_only.decoder_weights[0] = second_only.decoder_weights[1];
    EXPECT_NE(deep_temporal_entity_predict(second_only, 1)[0], five[0]);
    // The stored intercepts do not enter prediction.
    auto shifted = artifact;
    for (auto& row : shifted.intercepts)
        for (double& value : row) value += 100.0;
    EXPECT_EQ(deep_temporal_entity_predict(shifted, 5), five);
    // A small panel stays on the CPU whatever the stored selection.
    artifact.backend = metal_selection();
    // The comparison is exact, so the same CPU arithmetic must run despite the stored Metal
    // selection.
    EXPECT_EQ(deep_temporal_entity_predict(artifact, 5), five);
}

// One refused fit: a name used as the test suffix, the panel's row count (two entities each),
// lookback, horizon, and the message after the invalid-argument prefix.
struct PanelRefusal {
    const char* name;
    std::size_t rows;
    std::uint64_t lookback;
    std::uint64_t horizon;
    const char* message;
};

class TemporalEntityFitRefusals : public ::testing::TestWithParam<PanelRefusal> {};

TEST_P(TemporalEntityFitRefusals, Message) {
    const auto& param = GetParam();
    const auto panel = wave_panel(param.rows, 2);
    EXPECT_EQ(neural_error_text([&] { deep_temporal_entity_fit(panel, param.lookback, param.horizon, "cpu"); }),
              std::string("invalid argument: ") + param.message);
}

// The "lookback" row also breaks the lookback-plus-horizon rule, yet gets the lookback message, so
// that check runs first. "exactly_enough" has 6 = 4 + 2 rows, one short of the minimum T = L + Hz
// + 1.
INSTANTIATE_TEST_SUITE_P(Table, TemporalEntityFitRefusals,
                         ::testing::Values(PanelRefusal{"empty", 0, 2, 1, "panel matrix must be non-empty"},
                                           PanelRefusal{"no_lookback", 6, 0, 1, "lookback and horizon must be positive"},
                                           PanelRefusal{"no_horizon", 6, 2, 0, "lookback and horizon must be positive"},
                                           PanelRefusal{"lookback", 6, 6, 1, "panel history must exceed lookback"},
                                           PanelRefusal{"exactly_enough", 6, 4, 2,
                                                        "panel history must exceed lookback plus horizon"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A row with an extra value and a NaN entry get the same message, so one check covers both width
// and finiteness.
TEST(TemporalEntityFit, RaggedOrNonFinitePanel) {
    auto panel = wave_panel(6, 2);
    panel[3].push_back(1.0);
    EXPECT_EQ(neural_error_text([&] { deep_temporal_entity_fit(panel, 2, 1, "cpu"); }),
              "invalid argument: panel rows must be finite and have the same width");
    panel = wave_panel(6, 2);
    panel[2][1] = NAN;
    EXPECT_EQ(neural_error_text([&] { deep_temporal_entity_fit(panel, 2, 1, "cpu"); }),
              "invalid argument: panel rows must be finite and have the same width");
}

struct ArtifactRefusal {
    const char* name;
    // Breaks a freshly fitted artifact (12 by 3 panel, lookback 3, horizon 2) before prediction is
    // asked for three steps.
    std::function<void(DeepTemporalEntityArtifact&)> change;
    const char* message;
};

class TemporalEntityArtifactRefusals : public ::testing::TestWithParam<ArtifactRefusal> {};

TEST_P(TemporalEntityArtifactRefusals, Message) {
    auto artifact = deep_temporal_entity_fit(wave_panel(12, 3), 3, 2, "cpu");
    GetParam().change(artifact);
    EXPECT_EQ(neural_error_text([&] { deep_temporal_entity_predict(artifact, 3); }),
              std::string("invalid argument: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemporalEntityArtifactRefusals,
    ::testing::Values(
        ArtifactRefusal{"model_class", [](auto& a) { a.model_class = "EventOutcomeModel"; },
                        "unexpected model class: EventOutcomeModel"},
        ArtifactRefusal{"model_version", [](auto& a) { a.model_version = "1.0"; }, "unsupported model version: 1.0"},
        ArtifactRefusal{"window", [](auto& a) { a.last_window.pop_back(); },
                        "temporal entity artifact last window does not match lookback"},
        ArtifactRefusal{"window_width", [](auto& a) { a.last_window[1].pop_back(); },
                        "invalid temporal entity artifact state: last_window rows must hold entity_count finite values"},
        ArtifactRefusal{"fewer_keys", [](auto& a) { a.attention_keys.pop_back(); },
                        "invalid temporal entity artifact state: attention queries and keys must be attention_heads "
                        "rows of lookback finite values"},
        ArtifactRefusal{"decoder_rows", [](auto& a) { a.decoder_weights[1].pop_back(); },
                        "invalid temporal entity artifact state: decoder_weights must be horizon matrices of "
                        "entity_count rows of 2 attention_heads + 3 finite values"},
        ArtifactRefusal{"no_decoders",
                        [](auto& a) {
                            // With the decoders gone and horizon also 0, the positivity message is
                            // the one reported.
                            a.decoder_weights.clear();
                            a.horizon = 0;
                        },
                        "invalid temporal entity artifact state: lookback, horizon and entity_count must be positive"},
        ArtifactRefusal{"scale", [](auto& a) { a.residual_scales[0] = -1.0; },
                        "invalid temporal entity artifact state: residual_scales must be entity_count finite "
                        "non-negative values"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemporalEntityPredict, HugeHorizonIsRefusedBeforeAllocating) {
    const auto artifact = deep_temporal_entity_fit(wave_panel(12, 3), 3, 2, "cpu");
    // A horizon of 2^60 must be refused on a size estimate before any forecast storage is
    // reserved. Only the prefix is compared, because the estimated figure follows it.
    const auto text = neural_error_text([&] { deep_temporal_entity_predict(artifact, std::uint64_t{1} << 60); });
    EXPECT_EQ(text.rfind("invalid argument: temporal entity forecast needs an estimated", 0), 0u) << text;
}

}  // namespace
}  // namespace ferrolinde::neural
