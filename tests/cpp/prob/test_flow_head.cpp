/*
 * Tests the conditional flow head: its JSON artifact writer and reader, the linear scoring step,
 * and the ridge fit with its Gauss–Jordan solver. The writer emits fields in a fixed order, with
 * metadata in key order and the backend selection last. The reader takes the object or the
 * positional array form, ignores unknown keys, and keeps the last value of a repeated metadata
 * key. It also reads integers as doubles and refuses malformed text with a message that starts
 * with the problem and contains " at line ". Scoring and the ridge normal equations go to the
 * stored accelerator from 16384 products; the unreachable Metal selection turns that into a
 * refusal.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prob/flow_fit.hpp"
#include "prob/flow_head.hpp"
#include "prob_test_helpers.hpp"

namespace ferrolinde::prob {
namespace {

using testing::refusal;

// Covers a negative weight, an exact zero, a value small enough to test plain decimal output, and
// metadata inserted out of key order.
ConditionalFlowDistributionHead sample_head() {
    ConditionalFlowDistributionHead head;
    head.quantiles = {0.1, 0.5, 0.9};
    head.sample_count = 4;
    head.location_weights = {0.5, -1.25, 2.0};
    head.scale_weights = {0.1, 0.0, 1e-3};
    head.residual_scale = 1.75;
    head.metadata = {{"b", "2"}, {"a", "1"}};
    head.backend = cpu_backend_selection();
    return head;
}

TEST(FlowHeadArtifact, RoundTripsInFieldOrder) {
    const auto head = sample_head();
    const std::string text = write_flow_head_artifact(head);
    // Whole values are written with ".0" and 1e-3 as 0.001, while metadata comes out as a then b.
    const std::string fixed =
        "{\"quantiles\":[0.1,0.5,0.9],\"sample_count\":4,\"location_weights\":[0.5,-1.25,2.0],"
        "\"scale_weights\":[0.1,0.0,0.001],\"residual_scale\":1.75,\"metadata\":{\"a\":\"1\",\"b\":\"2\"},"
        "\"backend\":{\"requested\":\"cpu\",\"selected\":\"cpu\",\"available\":[\"cpu\"";
    // The comparison stops after "cpu" in the available list, and only the closing brackets of the
    // tail are checked, so the rest of that list is not pinned.
    EXPECT_EQ(text.substr(0, fixed.size()), fixed);
    EXPECT_EQ(text.substr(text.size() - 3), "]}}");
    EXPECT_EQ(read_flow_head_artifact(text), head);
}

TEST(FlowHeadArtifact, ReaderAcceptsOtherOrdersExtraKeysAndDefaults) {
    const auto head = sample_head();
    const std::string shuffled =
        "{\"metadata\":{\"b\":\"x\",\"a\":\"1\",\"b\":\"2\"},\"extra\":[{\"deep\":null}],\"residual_scale\":1.75,"
        "\"scale_weights\":[0.1,0,0.001],\"location_weights\":[0.5,-1.25,2],\"sample_count\":4,"
        "\"quantiles\":[0.1,0.5,0.9]} \n";
    EXPECT_EQ(read_flow_head_artifact(shuffled), head);
    // The positional form matches fields by index; six elements are accepted without the backend,
    // while five are refused below.
    const std::string array_form = "[[0.1,0.5,0.9],4,[0.5,-1.25,2.0],[0.1,0.0,0.001],1.75,{\"a\":\"1\",\"b\":\"2\"}]";
    EXPECT_EQ(read_flow_head_artifact(array_form), head);
    // Empty weight lists and a zero sample count are accepted; the integer 1 becomes 1.0.
    const auto integer_scale = read_flow_head_artifact(
        "{\"quantiles\":[],\"sample_count\":0,\"location_weights\":[],\"scale_weights\":[],\"residual_scale\":1,"
        "\"metadata\":{}}");
    EXPECT_EQ(integer_scale.residual_scale, 1.0);
}

struct ArtifactRefusal {
    const char* text;
    const char* message_start;
};

class FlowHeadArtifactRefusals : public ::testing::TestWithParam<ArtifactRefusal> {};

TEST_P(FlowHeadArtifactRefusals, NameTheProblemAndPosition) {
    const std::string message = refusal([] { read_flow_head_artifact(GetParam().text); });
    // rfind from position 0 makes this a prefix test, so the message may continue with its
    // position.
    EXPECT_EQ(message.rfind(GetParam().message_start, 0), 0u) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
}

// A repeated struct field is refused even though repeated metadata keys are not. The backend may
// be absent, but when present its requested field is required. A positional eighth element counts
// as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowHeadArtifactRefusals,
    ::testing::Values(
        ArtifactRefusal{"{\"quantiles\":[],\"quantiles\":[]}", "duplicate field `quantiles`"},
        ArtifactRefusal{"{\"quantiles\":[],\"sample_count\":1,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0}",
                        "missing field `metadata`"},
        ArtifactRefusal{"{\"quantiles\":[],\"location_weights\":[],\"residual_scale\":1.0,\"metadata\":{}}",
                        "missing field `sample_count`"},
        ArtifactRefusal{"[[],1,[],[],1.0]",
                        "invalid length 5, expected struct ConditionalFlowDistributionHead with 7 elements"},
        ArtifactRefusal{"[[],1,[],[],1.0,{},{\"requested\":\"cpu\",\"selected\":\"cpu\",\"available\":[]},8]",
                        "trailing characters"},
        ArtifactRefusal{"{\"quantiles\":[],\"sample_count\":2.5,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0,\"metadata\":{}}",
                        "invalid type: floating point `2.5`, expected usize"},
        ArtifactRefusal{"{\"quantiles\":[],\"sample_count\":-1,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0,\"metadata\":{}}",
                        "invalid value: integer `-1`, expected usize"},
        ArtifactRefusal{"{\"quantiles\":[null],\"sample_count\":1,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0,\"metadata\":{}}",
                        "invalid type: null, expected f64"},
        ArtifactRefusal{"{\"quantiles\":[],\"sample_count\":1,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0,\"metadata\":{\"a\":1}}",
                        "invalid type: integer `1`, expected a string"},
        ArtifactRefusal{"{\"quantiles\":[],\"sample_count\":1,\"location_weights\":[],\"scale_weights\":[],"
                        "\"residual_scale\":1.0,\"metadata\":{},\"backend\":{\"selected\":\"cpu\"}}",
                        "missing field `requested`"},
        ArtifactRefusal{"\"head\"", "invalid type: string \"head\", expected struct ConditionalFlowDistributionHead"},
        ArtifactRefusal{"[[],1,[],[],1.0,{}] x", "trailing characters"}));

TEST(FlowHeadLinearScores, RefusalsAndValues) {
    const auto cpu = cpu_backend_selection();
    const std::vector<std::vector<double>> rows{{1.0, 2.0}, {-1.0, 0.5}};
    // The first weight acts as the intercept: 0.5 + 2·1 - 1·2 = 0.5 and 0.5 + 2·(-1) - 1·0.5 = -2.
    EXPECT_EQ(linear_scores(rows, std::vector<double>{0.5, 2.0, -1.0}, cpu), (std::vector<double>{0.5, -2.0}));
    EXPECT_EQ(refusal([&] { linear_scores(rows, std::vector<double>{}, cpu); }), "linear weights must be non-empty");
    // One weight means width 0 against rows of width 2.
    EXPECT_EQ(refusal([&] { linear_scores(rows, std::vector<double>{1.0}, cpu); }),
              "feature width must match fitted flow artifact");
    const std::vector<std::vector<double>> zero_width{{}, {}};
    // Rows of width 0 take a different refusal from the width mismatch above.
    EXPECT_EQ(refusal([&] { linear_scores(zero_width, std::vector<double>{1.0}, cpu); }),
              "affine score means and weights must have the same nonzero width");
}

TEST(FlowHeadLinearScores, StoredAcceleratorUsedFrom16384Products) {
    const auto metal = testing::unreachable_accelerator();
    const std::vector<double> weights{0.0, 1.0};
    // With one feature per row the product count equals the row count, so 16383 rows stay on the
    // CPU.
    const std::vector<std::vector<double>> below(16383, std::vector<double>{1.0});
    EXPECT_EQ(linear_scores(below, weights, metal).size(), 16383u);
    const std::vector<std::vector<double>> at(16384, std::vector<double>{1.0});
    EXPECT_NE(refusal([&] { linear_scores(at, weights, metal); }), "");
}

TEST(FlowHeadRidge, NormalEquationsMoveToTheAcceleratorFrom16384Products) {
    const auto metal = testing::unreachable_accelerator();
    const std::vector<std::vector<double>> rows(114, std::vector<double>(11, 0.5));
    const std::vector<double> targets(114, 1.0);
    // Rows of width 11 have 12 augmented components: 100 · 144 = 14400 stays on the CPU,
    // 114 · 144 = 16416 reaches the (here unreachable) accelerator.
    EXPECT_EQ(fit_ridge_weights(std::span(rows).first(100), targets, metal).size(), 12u);
    EXPECT_NE(refusal([&] { fit_ridge_weights(rows, targets, metal); }), "");
}

TEST(FlowHeadRidge, GaussJordanPivotsAndSkipsSingularColumns) {
    // The solution 1.5, 1.5, 2 satisfies 3+2 = 5, 1.5+1.5 = 3 and 3+2 = 5. The zero leading entry
    // of the first row forces a row swap before elimination.
    const auto solution = gauss_jordan_solve({{0.0, 2.0, 1.0}, {1.0, 1.0, 0.0}, {2.0, 0.0, 1.0}}, {5.0, 3.0, 5.0});
    ASSERT_EQ(solution.size(), 3u);
    EXPECT_NEAR(solution[0], 1.5, 1e-12);
    EXPECT_NEAR(solution[1], 1.5, 1e-12);
    EXPECT_NEAR(solution[2], 2.0, 1e-12);
    // A zero column is left alone: its right-hand side entry stays as elimination left it.
    EXPECT_EQ(gauss_jordan_solve({{2.0, 0.0}, {0.0, 0.0}}, {4.0, 7.0}), (std::vector<double>{2.0, 7.0}));
}

TEST(FlowHeadRidge, ASingleRowStillSolves) {
    const std::vector<std::vector<double>> rows{{2.0, -1.0}};
    const std::vector<double> targets{3.0};
    // One row against three unknowns leaves the system underdetermined; the test only requires
    // every weight to be finite.
    for (const double weight : fit_ridge_weights(rows, targets, cpu_backend_selection())) {
        EXPECT_TRUE(std::isfinite(weight));
    }
}

}  // namespace
}  // namespace ferrolinde::prob
