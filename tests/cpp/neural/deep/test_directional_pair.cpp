/*
 * Exercises the directional-pair model: bucket hashing, per-architecture feature expansion, the
 * AdamW step, the shrinkage-effects fit, and the embedding network's training, early stopping,
 * unknown-id handling and CPU routing. Rows come from small builders: pair_row fills one row,
 * lane_rows makes a repeating grid of ids and linear targets, and network_options selects the
 * pair_embedding_mlp network with tiny sizes. Most tests fit an artifact with
 * deep_directional_pair_fit and then predict through deep_directional_pair_predict_artifact. The
 * fit must therefore run first, and its artifact is the only state carried between the two calls.
 * Argument and artifact refusals are tabled as parameterised cases whose messages are compared
 * whole.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deep_test_helpers.hpp"
#include "neural/deep/directional_pair_fit.hpp"
#include "neural/deep/directional_pair_network.hpp"
#include "neural/deep/directional_pair_predict.hpp"
#include "neural/deep/random_matrix.hpp"
#include "neural/deep/text_hash.hpp"

namespace ferrolinde::neural {
namespace {

using deep_testing::metal_selection;
using deep_testing::neural_error_text;

DeepDirectionalPairRow pair_row(std::string source, std::string target, std::vector<double> features,
                                std::optional<double> value) {
    // The third member is left as std::nullopt; a row without a value can be predicted but not
    // fitted.
    return DeepDirectionalPairRow{std::move(source), std::move(target), std::nullopt, std::move(features), value};
}

std::vector<DeepDirectionalPairRow> lane_rows(std::size_t count) {
    std::vector<DeepDirectionalPairRow> rows;
    const char* ids[] = {"a", "b", "c", "d"};
    for (std::size_t index = 0; index < count; ++index) {
        // x cycles -2, -1, 0, 1, 2 with period 5, while the ids cycle with periods 4 and 3, so ids
        // and x values mix across rows.
        const double x = static_cast<double>(index % 5) - 2.0;
        // Sources run a to d, but targets only a to c, since (index + 1) % 3 never reaches 3.
        // Example: index 3 is d->b with features {1, 0.5} and target 1 + 0.3 + 3 = 4.3.
        rows.push_back(pair_row(ids[index % 4], ids[(index + 1) % 3], {x, 0.5 * x},
                                1.0 + 0.3 * x + static_cast<double>(index % 4)));
    }
    return rows;
}

// Three hidden units, two-value embeddings and five buckets keep the tables small enough to check
// row by row.
DirectionalPairFitOptions network_options(std::uint64_t epochs) {
    DirectionalPairFitOptions options;
    options.architecture = "pair_embedding_mlp";
    options.epochs = epochs;
    options.hidden_dim = 3;
    options.embedding_dim = 2;
    options.pair_bucket_count = 5;
    return options;
}

TEST(DirectionalPairBucket, GlobalBucketOnlyForSmallCounts) {
    // Counts 0 and 1 leave only bucket 0. From 2 up, bucket 0 is kept apart and pairs hash into 1
    // to count − 1.
    EXPECT_EQ(pair_bucket("a", "b", 0), 0u);
    EXPECT_EQ(pair_bucket("a", "b", 1), 0u);
    EXPECT_EQ(pair_bucket("a", "b", 2), 1u);
    // The hashed key is the source and target joined by "->".
    EXPECT_EQ(pair_bucket("a", "b", 64), text_fingerprint("a->b") % 63 + 1);
}

TEST(DirectionalPairFeatures, Extensions) {
    const std::vector<DeepDirectionalPairRow> rows = {pair_row("x", "x", {-1.0, 3.0}, 1.0),
                                                      pair_row("x", "y", {}, 1.0)};
    // Five values are appended after the raw features: unit hashes of the source, the target and
    // the "->" key, then two values that are 2 and 1 here and both 0 for the featureless x->y row.
    const auto regime = expand_pair_features(rows, "pair_regime_moe");
    EXPECT_EQ(regime[0].features, (std::vector<double>{-1.0, 3.0, text_unit_hash("x"), text_unit_hash("x"),
                                                       text_unit_hash("x->x"), 2.0, 1.0}));
    EXPECT_EQ(regime[1].features[3], 0.0);
    EXPECT_EQ(regime[1].features[4], 0.0);
    auto timed = rows;
    // Seven days, in seconds.
    timed[0].timestamp = 86400 * 7;
    const auto temporal = expand_pair_features(timed, "pair_temporal_ssm");
    // Both rows fit the pattern d, sin(d/7), cos(d/7), sin(d/30) after the raw features, with d =
    // 7 here and d = 0 for the row without a timestamp.
    EXPECT_EQ(temporal[0].features, (std::vector<double>{-1.0, 3.0, 7.0, std::sin(1.0), std::cos(1.0), std::sin(7.0 / 30.0)}));
    EXPECT_EQ(temporal[1].features, (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ(expand_pair_features(rows, "pair_embedding_mlp"), rows);
}

TEST(DirectionalPairAdamW, OneStepFromFreshMoments) {
    // First step: m̂ = q and v̂ = q² up to rounding, so the update is w(1 − lr wd) − lr q / (|q| + 1e-8).
    double first = 0.0;
    double second = 0.0;
    // The expectations fix the roles: the two moments, the step correction, weight 0.5, raw
    // gradient 25, learning rate 0.1 and weight decay 0.01.
    const double updated = directional_pair_adamw_step(first, second, adamw_correction(1), 0.5, 25.0, 0.1, 0.01);
    EXPECT_EQ(first, 10.0 * (1.0 - 0.9));  // the gradient is clamped to 10
    // 0.5 × 0.999 − 0.1 × 10 / (10 + 1e-8) ≈ 0.3995.
    EXPECT_NEAR(updated, 0.5 * (1.0 - 0.001) - 0.1, 1e-9);
    const AdamWCorrection tenth = adamw_correction(10);
    // Binary exponentiation rounds differently from pow in the last bits.
    EXPECT_NEAR(tenth.first, 1.0 - std::pow(0.9, 10), 1e-15);
    EXPECT_NEAR(tenth.second, 1.0 - std::pow(0.999, 10), 1e-15);
    // Step 0 is treated as step 1, so the first correction is never 1 − 0.9⁰ = 0.
    EXPECT_EQ(adamw_correction(0).first, adamw_correction(1).first);
}

TEST(DirectionalPairShrinkage, EffectsShrinkTheFirstStageResidual) {
    // Mean 2; the pair a->b (one row, residual 3) gets 3/3, source a 3/5, target b 3/5.
    const std::vector<DeepDirectionalPairRow> rows = {pair_row("a", "b", {1.0, 7.0}, 5.0),
                                                      pair_row("c", "d", {2.0, 7.0}, 1.0),
                                                      pair_row("c", "e", {3.0, 7.0}, 0.0)};
    // Default options fit the shrinkage-effects model.
    const auto artifact = deep_directional_pair_fit(rows, DirectionalPairFitOptions{}, "cpu");
    EXPECT_EQ(artifact.architecture, "shrinkage_effects");
    EXPECT_DOUBLE_EQ(artifact.global_mean, 2.0);
    EXPECT_DOUBLE_EQ(artifact.pair_weights.at("a->b"), 1.0);
    EXPECT_DOUBLE_EQ(artifact.source_weights.at("a"), 3.0 / 5.0);
    // Source c has residuals −1 and −2. The values fit sum / (rows + 4) for sources and sum /
    // (rows + 2) for pairs: here −3 / 6.
    EXPECT_DOUBLE_EQ(artifact.source_weights.at("c"), -3.0 / 6.0);
    EXPECT_EQ(artifact.feature_weights[1], 0.0);  // a constant column
    EXPECT_EQ(artifact.schema_hash, compute_schema_hash("directional_pair", 2));
    EXPECT_EQ(artifact.embedding_dim, 0u);
    EXPECT_TRUE(artifact.source_id_map.empty());
    // An unseen pair, source and target: the intercept plus the feature term.
    const std::vector<DeepDirectionalPairRow> unseen = {pair_row("z", "y", {2.0, 7.0}, std::nullopt)};
    // {2, 7} equals each feature column's mean, so the prediction reduces to the global mean 2.
    EXPECT_DOUBLE_EQ(deep_directional_pair_predict_artifact(artifact, unseen)[0], 2.0);
    // Without features the bases are returned without calling any kernel.
    const std::vector<DeepDirectionalPairRow> bare = {pair_row("a", "b", {}, 5.0), pair_row("c", "d", {}, 1.0)};
    auto plain = deep_directional_pair_fit(bare, DirectionalPairFitOptions{}, "cpu");
    // The stored backend cannot run here, so the next call passes only if the featureless path
    // skips the kernel.
    plain.backend = metal_selection();
    // Mean 3 and residuals 2 and −2 give the global 3 plus pair a->b 2/3, source a 2/5 and target
    // b 2/5.
    EXPECT_DOUBLE_EQ(deep_directional_pair_predict_artifact(plain, bare)[0], 3.0 + 2.0 / 3.0 + 2.0 / 5.0 + 2.0 / 5.0);
}

TEST(DirectionalPairNetwork, TrainsDeterministicallyAndLeavesUnreachedRows) {
    const auto rows = lane_rows(12);
    const auto options = network_options(3);
    const auto first = deep_directional_pair_fit(rows, options, "cpu");
    // Two fits with the same rows and options compare equal as whole artifacts.
    EXPECT_EQ(first, deep_directional_pair_fit(rows, options, "cpu"));
    EXPECT_EQ(first.architecture, "pair_embedding_mlp");
    EXPECT_EQ(first.source_id_map.at("__unknown__"), 0u);
    // Four distinct sources plus the unknown row. Targets have three plus unknown, hence the
    // four-row target table below.
    EXPECT_EQ(first.source_id_map.size(), 5u);
    EXPECT_EQ(first.train_metrics.at("rows"), 12.0);
    EXPECT_EQ(first.feature_weights, (std::vector<double>{0.0, 0.0}));
    // No row reaches the "__unknown__" rows or the global bucket: they keep their initial draws.
    const double scale = 1.0 / std::sqrt(2.0);
    auto initial = [&](std::uint64_t rows_count, std::uint64_t state) {
        auto matrix = random_uniform_matrix(rows_count, 2, state, scale);
        for (auto& row : matrix)
            for (double& value : row) value *= 0.1;
        return matrix;
    };
    // Row 0 of each table is the unknown row or the global bucket, which no training row touches.
    EXPECT_EQ(first.source_embeddings[0], initial(5, 0x51)[0]);
    EXPECT_EQ(first.target_embeddings[0], initial(4, 0x71)[0]);
    EXPECT_EQ(first.pair_bucket_embeddings[0], initial(5, 0x91)[0]);
    // Training rows reach source row 1, so it has moved from its initial draw.
    EXPECT_NE(first.source_embeddings[1], initial(5, 0x51)[1]);
    // The f32 two-layer prediction follows the f64 training forward pass closely.
    const auto scores = deep_directional_pair_predict_artifact(first, rows);
    std::vector<std::size_t> all(rows.size());
    for (std::size_t index = 0; index < all.size(); ++index) all[index] = index;
    // Recomputes the f64 training-pass error over all twelve row indices.
    const double mse = pair_mean_squared_error(rows, all, pair_network_view(first), first.feature_means,
                                               first.source_id_map, first.target_id_map, first.pair_bucket_count);
    double predicted_mse = 0.0;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        predicted_mse += std::pow(scores[index] - *rows[index].target, 2) / static_cast<double>(rows.size());
    }
    // f32 rounding through the two layers stays within 1e-4 of the f64 error.
    EXPECT_NEAR(predicted_mse, mse, 1e-4);
    // The stored rmse is the square root of this same training-set error.
    EXPECT_NEAR(first.train_metrics.at("rmse"), std::sqrt(mse), 1e-15);
}

TEST(DirectionalPairNetwork, EarlyStoppingAndEpochFloor) {
    const auto rows = lane_rows(11);
    auto options = network_options(0);  // one epoch
    // An epoch count of 0 still trains one epoch, matching epochs = 1 below.
    const auto one = deep_directional_pair_fit(rows, options, "cpu");
    options.epochs = 1;
    EXPECT_EQ(deep_directional_pair_fit(rows, options, "cpu"), one);
    // With no patience, training ends after the first epoch whose monitored loss does not improve;
    // its parameters are those of a run cut at that epoch, not those of the best epoch.
    options.learning_rate = 0.5;
    options.epochs = 200;
    options.early_stopping_rounds = 0;
    const auto stopped = deep_directional_pair_fit(rows, options, "cpu");
    // High patience keeps each shorter run from stopping on its own, so it is a plain run of
    // exactly that many epochs.
    options.early_stopping_rounds = 1000;
    std::uint64_t stop_epoch = 0;
    // Finds the shortest epoch count whose artifact equals the early-stopped one; the loop ends at
    // the first match.
    for (std::uint64_t epochs = 1; epochs < 200 && stop_epoch == 0; ++epochs) {
        options.epochs = epochs;
        if (deep_directional_pair_fit(rows, options, "cpu") == stopped) stop_epoch = epochs;
    }
    EXPECT_GT(stop_epoch, 1u);
    EXPECT_LT(stop_epoch, 200u);
}

TEST(DirectionalPairNetwork, ExtendedFamilies) {
    const auto rows = lane_rows(8);
    auto options = network_options(2);
    options.architecture = "pair_regime_moe";
    const auto regime = deep_directional_pair_fit(rows, options, "cpu");
    EXPECT_EQ(regime.architecture, "pair_regime_moe");
    // Two raw features plus the five appended ones.
    EXPECT_EQ(regime.feature_means.size(), 7u);
    EXPECT_EQ(regime.train_metrics.at("expanded_feature_count"), 7.0);
    // The schema hash names the architecture and the expanded width.
    EXPECT_EQ(regime.schema_hash, compute_schema_hash("pair_regime_moe", 7));
    EXPECT_EQ(deep_directional_pair_predict_artifact(regime, rows).size(), rows.size());
    options.architecture = "pair_temporal_ssm";
    const auto temporal = deep_directional_pair_fit(rows, options, "cpu");
    // One projection entry per expanded feature: two raw plus four temporal values.
    EXPECT_EQ(temporal.dense_projection.size(), 6u);
    EXPECT_EQ(deep_directional_pair_predict_artifact(temporal, rows).size(), rows.size());
}

TEST(DirectionalPairNetwork, UnknownIdsUseTheGlobalBucket) {
    const auto rows = lane_rows(6);
    const auto artifact = deep_directional_pair_fit(rows, network_options(2), "cpu");
    auto with_unknown_source = rows;
    with_unknown_source[0].source_id = "never seen";
    auto as_unknown = rows;
    as_unknown[0].source_id = "__unknown__";
    // "__unknown__" is in the map (row 0) but its pair has a trained bucket; a missing id takes row
    // 0 and the global bucket.
    auto direct = artifact;
    // Copies the global bucket into the bucket that __unknown__->target hashes to. The spelled-out
    // id route then reproduces the missing-id route, which uses row 0 and the global bucket.
    direct.pair_bucket_embeddings[pair_bucket("__unknown__", rows[0].target_id, 5)] = artifact.pair_bucket_embeddings[0];
    // Compared as floats because prediction runs in single precision.
    EXPECT_FLOAT_EQ(static_cast<float>(deep_directional_pair_predict_artifact(artifact, with_unknown_source)[0]),
                    static_cast<float>(deep_directional_pair_predict_artifact(direct, as_unknown)[0]));
}

TEST(DirectionalPairNetwork, SmallBatchesStayOnTheCpu) {
    // K = 5d = 10 inputs and 3 hidden units: 500 rows (15000) stay on the CPU, 600 (18000) go to
    // the stored backend, which this machine cannot run.
    const auto rows = lane_rows(6);
    auto artifact = deep_directional_pair_fit(rows, network_options(1), "cpu");
    // With the projection removed and hidden rows widened to 10, featureless rows feed only the
    // embedding blocks into the network.
    artifact.dense_projection.clear();
    for (auto& weights : artifact.hidden_weights) weights.resize(10);
    artifact.backend = metal_selection();
    auto bare = lane_rows(600);
    for (auto& row : bare) row.features.clear();
    // 500 × 10 × 3 = 15000 stays under the CPU limit.
    const std::vector<DeepDirectionalPairRow> small(bare.begin(), bare.begin() + 500);
    EXPECT_EQ(deep_directional_pair_predict_artifact(artifact, small).size(), 500u);
    // 600 × 10 × 3 = 18000 goes to the stored backend and must fail.
    EXPECT_NE(neural_error_text([&] { deep_directional_pair_predict_artifact(artifact, bare); }), "no error");
}

// A name used as the test suffix, a change applied to fresh options and four rows, and the text
// expected after "invalid argument: ".
struct FitRefusal {
    const char* name;
    std::function<void(DirectionalPairFitOptions&, std::vector<DeepDirectionalPairRow>&)> change;
    const char* message;
};

class DirectionalPairFitRefusals : public ::testing::TestWithParam<FitRefusal> {};

TEST_P(DirectionalPairFitRefusals, Message) {
    auto options = network_options(1);
    auto rows = lane_rows(4);
    // Each case mutates its own fresh copies before the fit.
    GetParam().change(options, rows);
    EXPECT_EQ(neural_error_text([&] { deep_directional_pair_fit(rows, options, "cpu"); }),
              std::string("invalid argument: ") + GetParam().message);
}

// The final lambda turns each case's name into the generated test name.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectionalPairFitRefusals,
    ::testing::Values(
        FitRefusal{"architecture", [](auto& o, auto&) { o.architecture = "Pair_embedding_mlp"; },
                   "unknown directional pair architecture Pair_embedding_mlp"},
        FitRefusal{"loss", [](auto& o, auto&) { o.loss = "absolute_error"; },
                   "unknown directional pair loss absolute_error; expected squared_error"},
        FitRefusal{"no_rows", [](auto&, auto& r) { r.clear(); }, "directional pair rows cannot be empty"},
        FitRefusal{"no_target", [](auto&, auto& r) { r[2].target.reset(); },
                   "directional pair fit rows must include target values"},
        FitRefusal{"ragged", [](auto&, auto& r) { r[1].features.push_back(1.0); },
                   "all directional pair feature rows must be finite and have the same width"},
        FitRefusal{"nan_feature", [](auto&, auto& r) { r[3].features[0] = NAN; },
                   "all directional pair feature rows must be finite and have the same width"},
        FitRefusal{"ragged_shrinkage",
                   [](auto& o, auto& r) {
                       // The shrinkage fit checks width only and reports it without mentioning
                       // finiteness.
                       o.architecture = "shrinkage_effects";
                       r[1].features.push_back(1.0);
                   },
                   "all directional pair feature rows must have the same width"},
        FitRefusal{"one_bucket", [](auto& o, auto&) { o.pair_bucket_count = 1; },
                   "embedding_dim, hidden_dim, and pair_bucket_count must be positive"},
        FitRefusal{"no_hidden", [](auto& o, auto&) { o.hidden_dim = 0; },
                   "embedding_dim, hidden_dim, and pair_bucket_count must be positive"},
        FitRefusal{"negative_clip", [](auto& o, auto&) { o.gradient_clip = -1.0; },
                   "gradient_clip must be finite and non-negative"},
        FitRefusal{"nan_clip", [](auto& o, auto&) { o.gradient_clip = NAN; },
                   "gradient_clip must be finite and non-negative"}),
    [](const auto& info) { return std::string(info.param.name); });

// 2^62 buckets must be refused by the size estimate before any table is built.
TEST(DirectionalPairNetwork, AbsurdSizesAreRefusedBeforeAllocating) {
    auto options = network_options(1);
    options.pair_bucket_count = std::uint64_t{1} << 62;
    const auto text = neural_error_text([&] { deep_directional_pair_fit(lane_rows(4), options, "cpu"); });
    // rfind at position 0 returns 0 only when the text starts with the prefix; the estimate that
    // follows is not compared.
    EXPECT_EQ(text.rfind("invalid argument: directional pair network needs an estimated", 0), 0u) << text;
}

// A change applied to a freshly fitted artifact before predicting six rows, with its expected
// message.
struct ArtifactRefusal {
    const char* name;
    std::function<void(DeepDirectionalPairArtifact&)> change;
    const char* message;
};

class DirectionalPairArtifactRefusals : public ::testing::TestWithParam<ArtifactRefusal> {};

TEST_P(DirectionalPairArtifactRefusals, Message) {
    const auto rows = lane_rows(6);
    auto artifact = deep_directional_pair_fit(rows, network_options(1), "cpu");
    GetParam().change(artifact);
    EXPECT_EQ(neural_error_text([&] { deep_directional_pair_predict_artifact(artifact, rows); }),
              std::string("invalid argument: ") + GetParam().message);
}

// Id maps must index existing rows (the target table has four), the global bucket must be below
// pair_bucket_count (5 here), and the projection needs one entry per input feature.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectionalPairArtifactRefusals,
    ::testing::Values(
        ArtifactRefusal{"model_class", [](auto& a) { a.model_class = "ResponseCurveModel"; },
                        "unexpected model class: ResponseCurveModel"},
        ArtifactRefusal{"model_version", [](auto& a) { a.model_version = "2"; }, "unsupported model version: 2"},
        ArtifactRefusal{"short_hidden_row", [](auto& a) { a.hidden_weights[1].pop_back(); },
                        "invalid directional pair artifact state: hidden_weights must be non-empty rows of the "
                        "network's input width"},
        ArtifactRefusal{"no_source_rows", [](auto& a) { a.source_embeddings.clear(); },
                        "invalid directional pair artifact state: source and target embeddings must be non-empty rows "
                        "of embedding_dim values"},
        ArtifactRefusal{"few_outputs", [](auto& a) { a.output_weights.pop_back(); },
                        "invalid directional pair artifact state: hidden_biases and output_weights must hold one "
                        "value per hidden unit"},
        ArtifactRefusal{"map_beyond_table", [](auto& a) { a.target_id_map["b"] = 40; },
                        "invalid directional pair artifact state: id maps must point at embedding rows"},
        ArtifactRefusal{"global_bucket", [](auto& a) { a.pair_global_bucket = 5; },
                        "invalid directional pair artifact state: pair_global_bucket must be a bucket"},
        ArtifactRefusal{"narrow_projection", [](auto& a) { a.dense_projection.pop_back(); },
                        "directional pair rows have 2 features but the artifact projects 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectionalPairPredict, DefaultFitNeedsTargets) {
    auto rows = lane_rows(3);
    // Without an artifact, predicting first fits on the same rows, so every row needs a target.
    EXPECT_EQ(deep_directional_pair_predict(rows).size(), 3u);
    rows[1].target.reset();
    EXPECT_EQ(neural_error_text([&] { deep_directional_pair_predict(rows); }),
              "invalid argument: directional pair fit rows must include target values");
    const auto artifact = deep_directional_pair_fit(lane_rows(3), DirectionalPairFitOptions{}, "cpu");
    EXPECT_EQ(neural_error_text([&] { deep_directional_pair_predict_artifact(artifact, {}); }),
              "invalid argument: directional pair rows cannot be empty");
    auto renamed = artifact;
    // A renamed architecture does not change the scores of this shrinkage artifact.
    renamed.architecture = "shrinkage";
    EXPECT_EQ(deep_directional_pair_predict_artifact(renamed, rows), deep_directional_pair_predict_artifact(artifact, rows));
}

}  // namespace
}  // namespace ferrolinde::neural
