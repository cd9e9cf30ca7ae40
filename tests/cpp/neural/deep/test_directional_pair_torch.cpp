// The directional-pair network's training against torch (tests/fixtures/torch/directional_pair_adamw.json):
// one row step from the seeded initial parameters, and three rows over two shuffled epochs with the
// output error clipped, against per-row torch autograd of the squared error and torch.optim.AdamW
// (decoupled decay on every parameter it steps). Each embedding row is its own torch tensor, so
// rows no sample reaches keep their initial values and each row counts its own steps.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "neural/deep/directional_pair_training.hpp"
#include "torch_fixture.hpp"

namespace {

using namespace ferrolinde::neural;
using torch_fixture::Value;

// Fatal on a row-count mismatch; ASSERT returns only from this helper, so the caller still checks
// the remaining parameters.
void expect_matrix(const DeepMatrix& actual, const Value& expected, const std::string& what) {
    const auto rows = torch_fixture::rows(expected);
    ASSERT_EQ(actual.size(), rows.size()) << what;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // Absolute tolerance 1e-12 per element; the label names the parameter and the row.
        torch_fixture::expect_close(actual[row], rows[row], 1e-12, what + " row " + std::to_string(row));
    }
}

// The parameter is an index into the fixture's cases array.
class DirectionalPairTorch : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DirectionalPairTorch, TrainedParametersMatchTorchAdamW) {
    // The function-local static loads the fixture once and shares it across both cases.
    static const Value fixture = torch_fixture::load("directional_pair_adamw.json");
    // .at throws if the fixture has fewer cases than the range below.
    const Value& entry = torch_fixture::at(fixture, "cases").as_array().at(GetParam());
    const std::string name = torch_fixture::at(entry, "name").as_string();
    DirectionalPairFitOptions options;
    // Every size and optimiser setting comes from the case, so the run repeats the torch
    // configuration.
    options.seed = torch_fixture::count(entry, "seed");
    options.embedding_dim = torch_fixture::count(entry, "embedding_dim");
    options.pair_bucket_count = torch_fixture::count(entry, "pair_bucket_count");
    options.hidden_dim = torch_fixture::count(entry, "hidden_dim");
    options.epochs = torch_fixture::count(entry, "epochs");
    options.learning_rate = torch_fixture::number(torch_fixture::at(entry, "learning_rate"));
    options.weight_decay = torch_fixture::number(torch_fixture::at(entry, "weight_decay"));
    options.gradient_clip = torch_fixture::number(torch_fixture::at(entry, "gradient_clip"));
    std::vector<DeepDirectionalPairRow> rows;
    for (const Value& row : torch_fixture::at(entry, "rows").as_array()) {
        // The third member is left as std::nullopt; each fixture row carries its own target.
        rows.push_back({torch_fixture::at(row, "source_id").as_string(),
                        torch_fixture::at(row, "target_id").as_string(), std::nullopt,
                        torch_fixture::numbers(torch_fixture::at(row, "features")),
                        torch_fixture::number(torch_fixture::at(row, "target"))});
    }

    const DeepDirectionalPairArtifact trained = train_directional_pair(rows, options);

    const double intercept = torch_fixture::number(torch_fixture::at(entry, "intercept"));
    // The tolerance is 1e-12 × (1 + |intercept|), so a large intercept is held to a relative bound
    // and a small one to an absolute bound.
    EXPECT_NEAR(trained.intercept, intercept, 1e-12 * (1.0 + std::abs(intercept))) << name;
    const auto list = [&](std::string_view key) { return torch_fixture::numbers(torch_fixture::at(entry, key)); };
    torch_fixture::expect_close(trained.output_weights, list("output_weights"), 1e-12, name + " output weights");
    torch_fixture::expect_close(trained.hidden_biases, list("hidden_biases"), 1e-12, name + " hidden biases");
    expect_matrix(trained.hidden_weights, torch_fixture::at(entry, "hidden_weights"), name + " hidden weights");
    expect_matrix(trained.dense_projection, torch_fixture::at(entry, "dense_projection"), name + " projection");
    expect_matrix(trained.source_embeddings, torch_fixture::at(entry, "source_embeddings"), name + " sources");
    expect_matrix(trained.target_embeddings, torch_fixture::at(entry, "target_embeddings"), name + " targets");
    expect_matrix(trained.pair_bucket_embeddings, torch_fixture::at(entry, "pair_bucket_embeddings"),
                  name + " buckets");
}

// Runs cases 0 and 1 of the fixture.
INSTANTIATE_TEST_SUITE_P(Cases, DirectionalPairTorch, ::testing::Range<std::size_t>(0, 2));

}  // namespace
