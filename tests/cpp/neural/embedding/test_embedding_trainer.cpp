/*
 * Tests the closed-form embedding trainer and the feature model built on it. entity_embedding_step
 * is compared with a dense Eigen solve of its rank-one system, and embedding_anchor is checked for
 * how it depends on id, seed and width. NeuralEmbeddingFeatures::train is checked for its argument
 * order, for what it learns from a grouped synthetic sample, for reproducibility across
 * worker-pool sizes, for how it treats repeated ids and for the pull of a strong prior. The model
 * tests cover fit, transform, keeping the old table when a refit fails, export and reload, and
 * agreement of the WebGPU readout with the CPU when an adapter exists.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "neural/embedding/neural_embedding_features.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// One entity step: anchor a, the entity's mean target, its support n, the bias, readout w and
// prior strength lambda, as in the system below.
struct StepCase {
    std::vector<float> anchor;
    double mean;
    double support;
    double bias;
    std::vector<float> readout;
    double lambda;
};

class EntityStep : public ::testing::TestWithParam<StepCase> {};

// The entity step solves (lambda I + n w w^T) e = lambda a + n (mean - bias) w.
TEST_P(EntityStep, SolvesTheRankOneSystem) {
    const StepCase step = GetParam();
    const auto dim = static_cast<Eigen::Index>(step.anchor.size());
    Eigen::VectorXd w(dim);
    Eigen::VectorXd a(dim);
    for (Eigen::Index index = 0; index < dim; ++index) {
        w[index] = step.readout[index];
        a[index] = step.anchor[index];
    }
    // The reference builds lambda I + n w w^T as a dense matrix and solves it with column-pivoted
    // QR, independently of how entity_embedding_step gets its answer.
    const Eigen::MatrixXd system = step.lambda * Eigen::MatrixXd::Identity(dim, dim) + step.support * w * w.transpose();
    const Eigen::VectorXd right = step.lambda * a + step.support * (step.mean - step.bias) * w;
    const Eigen::VectorXd expected = system.colPivHouseholderQr().solve(right);
    const auto actual = entity_embedding_step(step.anchor, step.mean, step.support, step.bias, step.readout, step.lambda);
    ASSERT_EQ(actual.size(), step.anchor.size());
    for (Eigen::Index index = 0; index < dim; ++index) {
        // The tolerance is relative, with a floor of 1, so entries smaller than 1 are compared to
        // an absolute 1e-6.
        EXPECT_NEAR(actual[index], expected[index], 1e-6 * std::max(1.0, std::abs(expected[index]))) << index;
    }
}

// Worked case 4: dim 1, w = 1, a = -0.1, n = 12, mean - bias = 8, lambda = 1e-3, so 12.001 e = 96
// - 0.0001 and e is about 7.9993. Case 3 has w = 0, so e equals the anchor, and case 5 with lambda
// 1e6 stays close to it.
INSTANTIATE_TEST_SUITE_P(
    NeuralEmbeddingFeatures, EntityStep,
    ::testing::Values(StepCase{{0.05f, -0.02f, 0.07f}, 2.0, 3.0, 0.5, {0.6f, -0.8f, 0.0f}, 1.0},
                      StepCase{{0.1f, 0.1f}, -4.0, 100.0, 1.0, {0.3f, 0.4f}, 0.5},
                      StepCase{{0.01f, -0.09f, 0.03f, 0.0f}, 1.0, 1.0, 0.0, {0.0f, 0.0f, 0.0f, 0.0f}, 2.0},
                      StepCase{{-0.1f}, 7.0, 12.0, -1.0, {1.0f}, 1e-3},
                      StepCase{{0.02f, 0.04f}, 3.0, 5.0, 0.2, {2.5f, -1.5f}, 1e6}));

TEST(NeuralEmbeddingFeatures, AnchorsDependOnIdSeedAndWidthOnly) {
    const auto anchor = embedding_anchor(42, default_embedding_seed, 8);
    // Anchor entries stay within 0.1 in size.
    for (const float value : anchor) EXPECT_LE(std::abs(value), 0.1f);
    const auto shorter = embedding_anchor(42, default_embedding_seed, 3);
    // A width of 3 gives the first three entries of the width-8 anchor, so width only truncates;
    // changing the seed or the id changes the values.
    EXPECT_EQ(shorter, std::vector<float>(anchor.begin(), anchor.begin() + 3));
    EXPECT_NE(embedding_anchor(42, 0, 8), anchor);
    EXPECT_NE(embedding_anchor(43, default_embedding_seed, 8), anchor);
}

// One train call: backend name, dim, prior strength, ids and targets, with the message from
// neural_error_of, which is "no error" when the call returns.
struct TrainCase {
    std::string name;
    std::string backend;
    std::uint64_t dim;
    double lambda;
    std::vector<std::uint64_t> ids;
    std::vector<float> target;
    std::string message;
};

class TrainChecks : public ::testing::TestWithParam<TrainCase> {};

TEST_P(TrainChecks, RefusedInOrder) {
    const TrainCase train = GetParam();
    EXPECT_EQ(neural_error_of([&] {
                  NeuralEmbeddingFeatures::train(train.dim, train.ids, train.target, train.lambda,
                                                 ArtifactFallbackKind::global_mean_vector(), std::nullopt, train.backend);
              }),
              train.message);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// Most rows carry more than one fault, so the message shows the check order: backend name, then
// dimension, then prior strength, then length match, then finite targets, and after the fit a
// check that the embeddings are finite. The "lengths" row has an infinite target too, yet gets the
// length message.
INSTANTIATE_TEST_SUITE_P(
    NeuralEmbeddingFeatures, TrainChecks,
    ::testing::Values(
        TrainCase{"backend_first", "nope", 0, -1.0, {1}, {},
                  "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), "
                  "metal, or webgpu"},
        TrainCase{"dim", "cpu", 0, -1.0, {1}, {}, "invalid argument: embedding dimension must be positive"},
        TrainCase{"prior_negative", "cpu", 2, -1.0, {1}, {}, "invalid argument: prior_strength must be positive and finite"},
        TrainCase{"prior_nan", "cpu", 2, std::nan(""), {1}, {}, "invalid argument: prior_strength must be positive and finite"},
        TrainCase{"prior_infinite", "cpu", 2, HUGE_VAL, {1}, {}, "invalid argument: prior_strength must be positive and finite"},
        TrainCase{"lengths", "cpu", 2, 1.0, {1, 2, 3}, {1.0f, kInf}, "invalid argument: ids and target must have the same length"},
        TrainCase{"infinite_target", "cpu", 2, 1.0, {1, 2}, {1.0f, kInf}, "invalid argument: target values must be finite"},
        TrainCase{"nan_target", "cpu", 2, 1.0, {1}, {std::nanf("")}, "invalid argument: target values must be finite"},
        // The closed-form step overflows at either end of the prior's range (anchor / 5e-324, or
        // inf / inf near the largest double): refused rather than a table of NaN.
        TrainCase{"subnormal_prior", "cpu", 2, 5e-324, {1}, {1.0f},
                  "invalid argument: embedding fit produced non-finite embeddings"},
        TrainCase{"huge_prior", "cpu", 16, 1e308, std::vector<std::uint64_t>(32, 7), std::vector<float>(32, 3.0f),
                  "invalid argument: embedding fit produced non-finite embeddings"},
        TrainCase{"large_prior", "cpu", 16, 1e300, std::vector<std::uint64_t>(32, 7), std::vector<float>(32, 3.0f),
                  "no error"},
        TrainCase{"empty", "cpu", 2, 1.0, {}, {}, "no error"}),
    [](const auto& info) { return info.param.name; });

// 40 ids in two groups of mean +1 and -1, 20 noisy samples each, ids shuffled in the input.
struct Samples {
    std::vector<std::uint64_t> ids;
    std::vector<float> target;
};

Samples grouped_samples() {
    Samples samples;
    std::uint64_t state = 11;
    // A 64-bit linear congruential step seeded with 11. state >> 11 keeps the top 53 bits, and
    // scaling by 2^-53 maps them into [0, 1).
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    for (int round = 0; round < 20; ++round) {
        for (std::uint64_t id = 0; id < 40; ++id) {
            // 17 shares no factor with 40, so each round visits all 40 ids once in a shifted
            // order. The ids run 1000, 1003, ..., 1117; for example, id 1 in round 0 gives
            // shuffled 17, entity 1051, with a target near -1.
            const std::uint64_t shuffled = (id * 17 + static_cast<std::uint64_t>(round) * 7) % 40;
            samples.ids.push_back(1000 + shuffled * 3);
            // The noise 0.2 * (u - 0.5) lies in [-0.1, 0.1), small next to the gap between the +1
            // and -1 groups.
            samples.target.push_back(static_cast<float>((shuffled % 2 == 0 ? 1.0 : -1.0) + 0.2 * (uniform() - 0.5)));
        }
    }
    return samples;
}

TEST(NeuralEmbeddingFeatures, RowsExplainTheTargets) {
    const Samples samples = grouped_samples();
    const EmbeddingTable table = NeuralEmbeddingFeatures::train(
        4, samples.ids, samples.target, 1.0, ArtifactFallbackKind::global_mean_vector(), std::nullopt, "cpu");
    ASSERT_EQ(table.rows().size(), 40u);
    // A least-squares readout of the rows (plus an intercept) recovers the group means.
    Eigen::MatrixXd design(40, 5);
    Eigen::VectorXd means(40);
    for (std::size_t row = 0; row < 40; ++row) {
        const EmbeddingRow& embedding = table.rows()[row];
        // Rows come back sorted by id, so row r is entity 1000 + 3 r and its group follows from
        // the parity of r.
        EXPECT_EQ(embedding.id, 1000 + row * 3);
        for (std::size_t column = 0; column < 4; ++column) {
            design(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(column)) = embedding.values[column];
            EXPECT_LE(std::abs(embedding.values[column]), 1.0f);
        }
        design(static_cast<Eigen::Index>(row), 4) = 1.0;
        means[static_cast<Eigen::Index>(row)] = row % 2 == 0 ? 1.0 : -1.0;
    }
    // This is a least-squares fit of the 40 group means from the four embedding columns plus the
    // intercept column; its relative residual must stay below 0.2.
    const Eigen::VectorXd fit = design * design.colPivHouseholderQr().solve(means);
    EXPECT_LT((fit - means).norm() / means.norm(), 0.2);
}

TEST(NeuralEmbeddingFeatures, TrainingIsReproducibleForAnyThreadCount) {
    const Samples samples = grouped_samples();
    // Training runs inside pools of one and of eight workers. The tables must agree bit for bit,
    // and a second one-worker run must match too, so no result may depend on how work is split
    // across threads.
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        // The table is assigned inside pool.run and moved out afterwards, so it is held in an
        // optional.
        std::optional<EmbeddingTable> table;
        pool.run([&] {
            table = NeuralEmbeddingFeatures::train(6, samples.ids, samples.target, 0.5,
                                                   ArtifactFallbackKind::zero_vector(), 99, "cpu");
        });
        return std::move(*table);
    };
    const EmbeddingTable one = run(1);
    const EmbeddingTable eight = run(8);
    EXPECT_EQ(one.rows(), eight.rows());
    EXPECT_EQ(one.metadata().checksum, eight.metadata().checksum);
    EXPECT_EQ(run(1).metadata().checksum, one.metadata().checksum);
}

TEST(NeuralEmbeddingFeatures, RepeatedIdsTrainAsOneEntity) {
    const std::vector<std::uint64_t> ids = {5, 5, 8};
    const auto train = [&](std::vector<float> target) {
        return NeuralEmbeddingFeatures::train(3, ids, target, 1.0, ArtifactFallbackKind::global_mean_vector(), 1, "cpu").rows();
    };
    // Targets 1 and 3 for id 5 train exactly like 2 and 2, the same mean over the same count;
    // moving that mean to 2.25 changes the rows.
    EXPECT_EQ(train({1.0f, 3.0f, 0.5f}), train({2.0f, 2.0f, 0.5f}));
    EXPECT_NE(train({1.0f, 3.0f, 0.5f}), train({2.0f, 2.5f, 0.5f}));
}

TEST(NeuralEmbeddingFeatures, AStrongPriorKeepsTheAnchor) {
    const std::vector<std::uint64_t> ids = {77};
    const std::vector<float> target = {100.0f};
    const EmbeddingTable table = NeuralEmbeddingFeatures::train(
        5, ids, target, 1e12, ArtifactFallbackKind::global_mean_vector(), std::nullopt, "cpu");
    const auto anchor = embedding_anchor(77, default_embedding_seed, 5);
    for (std::size_t index = 0; index < 5; ++index) EXPECT_NEAR(table.rows()[0].values[index], anchor[index], 1e-6);
}

TEST(NeuralEmbeddingFeatures, ModelSwapsTablesOnlyOnSuccess) {
    const Samples samples = grouped_samples();
    NeuralEmbeddingFeatures model(NeuralEmbeddingSettings{4, ArtifactFallbackKind::zero_vector(), -3, std::nullopt, 1.0, "cpu"});
    EXPECT_FALSE(model.is_fitted());
    const EmbeddingBlock fitted = model.fit_transform(samples.ids, samples.target);
    EXPECT_EQ(fitted.name, "neural_embedding");
    // The values are flattened to dim floats per input id, in input order.
    EXPECT_EQ(fitted.values.size(), samples.ids.size() * 4);
    EXPECT_EQ(model.transform(samples.ids).values, fitted.values);
    const std::string checksum = model.table()->metadata().checksum;
    const std::vector<float> short_target(3, 1.0f);
    // A refit that fails must leave the previous table in place, which the unchanged checksum
    // confirms.
    EXPECT_EQ(neural_error_of([&] { model.fit(samples.ids, short_target); }),
              "invalid argument: ids and target must have the same length");
    EXPECT_EQ(model.table()->metadata().checksum, checksum);
    // Unknown ids take the zero fallback; order follows the input.
    const std::vector<std::uint64_t> query = {1003, 4, 1000};
    const EmbeddingBlock block = model.transform(query);
    // Id 4 is unknown and takes the zero fallback at positions 4 to 7. Id 1000 is the smallest id,
    // so it matches rows()[0].
    EXPECT_EQ(std::vector<float>(block.values.begin() + 4, block.values.begin() + 8), std::vector<float>(4, 0.0f));
    EXPECT_EQ(std::vector<float>(block.values.begin() + 8, block.values.end()), model.table()->rows()[0].values);
    EXPECT_EQ(model.transform({}).values.size(), 0u);
}

TEST(NeuralEmbeddingFeatures, ExportAndLoad) {
    const auto folder = std::filesystem::temp_directory_path() / ("embedding_features_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const Samples samples = grouped_samples();
    // After reload, dim and fallback come back, and parent_resolution equals the parent_cell
    // level. random_state is absent, and the support prior reads 1.0 even though training used
    // different settings.
    NeuralEmbeddingFeatures model(NeuralEmbeddingSettings{3, ArtifactFallbackKind::parent_cell(5), 7, 5, 2.0, "cpu"});
    model.fit(samples.ids, samples.target);
    const std::string path = (folder / "table.json").string();
    model.export_artifact(path);
    const NeuralEmbeddingFeatures loaded = NeuralEmbeddingFeatures::from_artifact_file(path);
    EXPECT_EQ(loaded.table()->rows(), model.table()->rows());
    EXPECT_EQ(loaded.settings().dim, 3u);
    EXPECT_EQ(loaded.settings().fallback, ArtifactFallbackKind::parent_cell(5));
    EXPECT_EQ(loaded.settings().parent_resolution, std::optional<std::uint8_t>(5));
    EXPECT_FALSE(loaded.settings().random_state.has_value());
    EXPECT_EQ(loaded.settings().support_prior_strength, 1.0);
    EXPECT_EQ(loaded.settings().backend, "cpu");
    std::filesystem::remove_all(folder);
}

TEST(NeuralEmbeddingFeatures, AcceleratedReadoutAgreesWithTheCpu) {
    // The test is skipped when no WebGPU adapter is found, so it checks nothing on machines
    // without one.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 40 entities x 32 x 32 reaches the 16384 threshold, so the readout system comes from the GPU.
    const Samples samples = grouped_samples();
    const auto train = [&](const char* backend) {
        return NeuralEmbeddingFeatures::train(32, samples.ids, samples.target, 1.0,
                                              ArtifactFallbackKind::global_mean_vector(), 3, backend);
    };
    const EmbeddingTable cpu = train("cpu");
    const EmbeddingTable gpu = train("webgpu");
    for (std::size_t row = 0; row < cpu.rows().size(); ++row) {
        for (std::size_t column = 0; column < 32; ++column) {
            // Each value must agree within 1e-3, not bit for bit.
            EXPECT_NEAR(gpu.rows()[row].values[column], cpu.rows()[row].values[column], 1e-3);
        }
    }
}

}  // namespace
}  // namespace ferrolinde::neural
