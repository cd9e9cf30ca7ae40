// The lane layer of the neural panel: lane ids, fallback keys, the hashed features and embeddings,
// the fit's tables and swap on success, and forecasts independent of the worker count.

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "neural/forecasting/lane_keys.hpp"
#include "neural/forecasting/lane_panel.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

using testing::daily_frame;
using testing::error_of;
using testing::series_rows;

using Split = std::optional<std::pair<std::string, std::string>>;

// A colon anywhere wins over an arrow: "A->B:C" splits at the colon even though the arrow comes
// first. Both sides may be empty, as in ":". An id with neither separator, including "A-B", does
// not split.
TEST(LaneKeys, SplitAtTheFirstColonElseTheFirstArrow) {
    const std::vector<std::pair<std::string, Split>> cases = {
        {"A:B", Split{{"A", "B"}}},       {"A->B", Split{{"A", "B"}}},   {"A:B->C", Split{{"A", "B->C"}}},
        {"A->B:C", Split{{"A->B", "C"}}}, {":", Split{{"", ""}}},       {"A::B", Split{{"A", ":B"}}},
        {"AB", std::nullopt},             {"", std::nullopt},           {"A-B", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split_lane_id(text), expected) << text;
}

TEST(LaneKeys, FallbackKeysAndHashes) {
    // Keys run from the specific pair to "global". An id that does not split has only the global
    // key.
    EXPECT_EQ(lane_fallback_keys("A->B"),
              (std::vector<std::string>{"pair:A:B", "origin_parent:A", "destination_parent:B", "origin:A",
                                        "destination:B", "global"}));
    EXPECT_EQ(lane_fallback_keys("AB"), (std::vector<std::string>{"global"}));
    // The empty string hashes to the FNV-1a 64-bit offset basis. The fraction takes the hash
    // modulo 10000 over 10000: 1469598103934665603 ends in 5603, so 0.5603.
    EXPECT_EQ(lane_text_hash(""), 1469598103934665603ULL);
    EXPECT_EQ(lane_hash_fraction(""), 0.5603);
    // One FNV-1a step by hand: XOR the byte, then multiply.
    EXPECT_EQ(lane_text_hash("a"), (1469598103934665603ULL ^ 0x61ULL) * 0x100000001b3ULL);
    // The values are the origin fraction, the destination fraction, their difference (origin minus
    // destination), and the given lane value passed through.
    const std::vector<double> features = lane_feature_values("", "x", 4.5);
    EXPECT_EQ(features[0], 0.5603);
    EXPECT_EQ(features[1], static_cast<double>(lane_text_hash("x") % 10000) / 10000.0);
    EXPECT_EQ(features[2], 0.5603 + static_cast<double>(lane_text_hash("x") % 10000) / -10000.0);
    EXPECT_EQ(features[3], 4.5);
}

TEST(LaneKeys, EmbeddingsFollowTheirFormula) {
    // h = (start * 16777619) ^ byte per byte, finalised by SplitMix64's mixer, x = h + 1,
    // value i = sin(((i + 1) x) 0.037) 0.01 100.
    std::uint64_t h = ((7ULL * 16777619ULL) ^ 'o') * 16777619ULL ^ 'k';
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    const double x = static_cast<double>(h) + 1.0;
    const std::vector<double> values = lane_hash_embedding("ok", 7, 3);
    ASSERT_EQ(values.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(values[i], std::sin(((i + 1) * x) * 0.037) * 0.01 * 100.0);
    // The seed enters the hash, so one id gets different vectors under different seeds.
    EXPECT_NE(lane_hash_embedding("X", 0, 2), lane_hash_embedding("X", 0xd057, 2));
}

// One changed character changes the vector, wherever it stands: 10,000 ids that each differ from a
// base id in exactly one character (100 positions, the last included, times 100 characters) get
// 10,000 distinct vectors under each of the three seeds the lane fit uses. Before the hash was
// finalised, ids differing in their last character shared one vector.
TEST(LaneKeys, IdsDifferingInOneCharacterGetDistinctEmbeddings) {
    std::string base;
    // The base is "abc...z" repeated to 100 characters. Replacement bytes 0x80 to 0xE3 never occur
    // in it, so each of the 100 x 100 edits yields a distinct id.
    for (int position = 0; position < 100; ++position) base.push_back(static_cast<char>('a' + position % 26));
    // These seeds are the ones the fitted tables use for origins (0), destinations (0xd057) and
    // lanes (0x1a9e).
    for (const std::uint64_t start : {0ULL, 0xd057ULL, 0x1a9eULL}) {
        std::set<std::vector<double>> vectors;
        for (std::size_t position = 0; position < base.size(); ++position) {
            for (int replacement = 0; replacement < 100; ++replacement) {
                std::string id = base;
                id[position] = static_cast<char>(0x80 + replacement);
                vectors.insert(lane_hash_embedding(id, start, 8));
            }
        }
        EXPECT_EQ(vectors.size(), 10000u) << start;
    }
    EXPECT_NE(lane_hash_embedding("STORE7", 0, 8), lane_hash_embedding("STORE8", 0, 8));
    EXPECT_NE(lane_hash_embedding("DC1:STORE7", 0x1a9e, 8), lane_hash_embedding("DC1:STORE8", 0x1a9e, 8));
}

// Three lags, three epochs, one hidden layer of 3 and quantiles 0.2 and 0.8; create adds the
// median 0.5.
NeuralPanelConfig lane_config() {
    NeuralPanelConfig config = testing::cpu_config();
    config.n_lags = 3;
    config.epochs = 3;
    config.quantiles = {0.2, 0.8};
    config.ar_layers = {3};
    return config;
}

// Each lane gets 20 daily rows of level + sin(t / 3), with levels 1, 3, 5 and so on in the order
// the lanes are given.
core::ForecastFrame lane_frame(const std::vector<std::string>& lanes) {
    std::vector<std::vector<core::ForecastRow>> series;
    double level = 1.0;
    for (const std::string& lane : lanes) {
        series.push_back(series_rows(lane, 20, [level](int t) { return level + std::sin(t / 3.0); }));
        level += 2.0;
    }
    return daily_frame(std::move(series));
}

TEST(LanePanel, ConstructionAndGeneratedNames) {
    EXPECT_EQ(error_of([] { LaneNeuralPanelForecaster::create(lane_config(), 0); }),
              "invalid argument: embedding_dim must be positive");
    // For an embedding size of 1 there is one name per embedding table and then four graph
    // features, seven in all.
    EXPECT_EQ(generated_lane_feature_names(1),
              (std::vector<std::string>{"lane_origin_embedding_0", "lane_destination_embedding_0", "lane_embedding_0",
                                        "lane_graph_origin_hash", "lane_graph_destination_hash",
                                        "lane_graph_direction_hash_delta", "lane_graph_observed_lane_mean"}));
    const LaneNeuralPanelForecaster lane = LaneNeuralPanelForecaster::create(lane_config(), 2);
    EXPECT_EQ(lane.config().quantiles, (std::vector<double>{0.2, 0.5, 0.8}));
    EXPECT_EQ(error_of([&] { lane.predict_for_lanes(0, {}); }),
              "invalid input: LaneNeuralPanelForecaster must be fit before predict_for_lanes");
    // quantiles_json_for_lanes checks the horizon, then the lane list, then the fit; its fit
    // message names NeuralPanelForecaster.
    EXPECT_EQ(error_of([&] { lane.quantiles_json_for_lanes(0, {"A:B"}); }),
              "invalid input: forecast horizon must be positive");
    EXPECT_EQ(error_of([&] { lane.quantiles_json_for_lanes(1, {}); }),
              "invalid input: series_ids must contain at least one lane");
    EXPECT_EQ(error_of([&] { lane.quantiles_json_for_lanes(1, {"A:B"}); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
}

TEST(LanePanel, TablesOfAFitAndAFailedFitKeepsThePreviousModel) {
    LaneNeuralPanelForecaster lane = LaneNeuralPanelForecaster::create(lane_config(), 2);
    lane.fit(lane_frame({"A:B", "A:C", "A->B"}));
    const LaneTables& tables = lane.tables();
    // All three lanes start at "A", giving one origin, and end at "B" or "C", giving two
    // destinations. The lane table keys by the full id, so "A:B" and "A->B" stay apart.
    EXPECT_EQ(tables.origin_embeddings.size(), 1u);
    EXPECT_EQ(tables.destination_embeddings.size(), 2u);
    EXPECT_EQ(tables.lane_embeddings.size(), 3u);
    EXPECT_EQ(tables.origin_embeddings.at("A"), lane_hash_embedding("A", 0, 2));
    EXPECT_EQ(tables.destination_embeddings.at("B"), lane_hash_embedding("B", 0xd057, 2));
    EXPECT_EQ(tables.lane_embeddings.at("A:B"), lane_hash_embedding("A:B", 0x1a9e, 2));
    EXPECT_NE(tables.lane_embeddings.at("A:B"), tables.lane_embeddings.at("A->B"));
    // Lane means 1, 3 and 5 for A:B, A:C and A->B (the sines over the same days add the same
    // amount to each) around the panel mean 3.
    const double shift = tables.graph_directional_features.at("A:B").at("observed_lane_mean") - 1.0;
    // With lane means 1, 3 and 5 around 3, the biases are -0.1, 0 and +0.1.
    EXPECT_NEAR(tables.lane_biases.at("A:B"), (1.0 - 3.0) / 1.0 * 0.05, 1e-12);
    EXPECT_NEAR(tables.lane_biases.at("A:C"), 0.0, 1e-12);
    EXPECT_NEAR(tables.lane_biases.at("A->B"), (5.0 - 3.0) / 1.0 * 0.05, 1e-12);
    EXPECT_NEAR(tables.graph_directional_features.at("A->B").at("observed_lane_mean"), 5.0 + shift, 1e-12);
    // A fitted lane named twice (A:B and A->B) is served by both.
    EXPECT_EQ(lane.lane_fallback_forecast("A:B"), (std::vector<std::string>{"A->B", "A:B"}));
    EXPECT_EQ(lane.lane_fallback_forecast("A:C"), (std::vector<std::string>{"A:C"}));
    EXPECT_EQ(lane.lane_fallback_forecast("Z:Y"), (std::vector<std::string>{"A->B", "A:B", "A:C"}));

    const core::ForecastResult before = lane.predict(2);
    const std::string metadata_before = json::to_text(lane.metadata_json());
    // A series without a separator is refused, and the metadata text and forecasts stay those of
    // the first fit.
    EXPECT_EQ(error_of([&] { lane.fit(lane_frame({"A:B", "AB"})); }),
              "invalid input: lane neural panel expects series_id='origin:destination', got 'AB'");
    EXPECT_EQ(json::to_text(lane.metadata_json()), metadata_before);
    EXPECT_EQ(lane.predict(2).predictions(), before.predictions());
}

TEST(LanePanel, ForecastsDoNotDependOnThePoolSize) {
    LaneNeuralPanelForecaster lane = LaneNeuralPanelForecaster::create(lane_config(), 3);
    std::vector<std::string> lanes;
    // Forty lanes over five origins o0 to o4 and destinations d0 to d39. The requests mix a known
    // origin with a new destination, a new origin with a known destination, a wholly unknown lane
    // and a fitted lane.
    for (int index = 0; index < 40; ++index) lanes.push_back("o" + std::to_string(index % 5) + ":d" + std::to_string(index));
    const core::ForecastFrame frame = lane_frame(lanes);
    std::vector<std::string> requested = {"o1:new", "new:d3", "x:y", "o2:d7"};
    std::vector<core::ForecastPrediction> one;
    std::vector<core::ForecastPrediction> eight;
    for (auto [pool, out] : {std::pair{1, &one}, std::pair{8, &eight}}) {
        base::WorkerPool(pool).run([&, target = out] {  // clang 14 cannot capture a structured binding
            // Each run copies the unfitted forecaster, so both pools fit from the same start.
            LaneNeuralPanelForecaster model = lane;
            model.fit(frame);
            *target = model.predict_for_lanes(3, requested).predictions();
        });
    }
    EXPECT_EQ(one, eight);
    // Four requested lanes times horizon 3.
    EXPECT_EQ(one.size(), 12u);
}

}  // namespace
}  // namespace ferrolinde::neural
