// The Metal layer of a build without Metal: every path reports the missing
// device, the empty cases need no device, failed context creation leaves the
// thread's cell empty, and the host-side planning the kernels rely on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "accelerator/error.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/metal/metal_runtime.hpp"
#include "accelerator/metal/metal_sources.hpp"
#include "accelerator/operations.hpp"
#include "cases.hpp"

namespace ferrolinde::accelerator::testing {
namespace {

using namespace metal_detail;

// Shorthand for the stored metal selection, which this build cannot serve.
BackendSelection metal() { return stored_selection("metal"); }

// Returns the message of an AcceleratorError; other exception types propagate, and "<no error>"
// turns a call that did not throw into a visible mismatch.
std::string message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const AcceleratorError& error) {
        return error.what();
    }
    return "<no error>";
}

// A named call, so a failing expectation reports which operation misbehaved.
struct MetalCall {
    std::string name;
    std::function<void()> call;
};

// Builds one call per operation from the first case of each family; the lambdas capture the cases
// by value, so they stay valid after this function returns.
std::vector<MetalCall> every_operation() {
    const auto dense = dense_cases().front();
    const auto affine = affine_cases().front();
    const auto pair = pair_cases().front();
    const auto pairwise = pairwise_cases().front();
    const auto csr = csr_cases().front();
    const auto row = row_softmax_cases().front();
    const auto adamw = adamw_cases().front();
    const auto norm = layer_norm_cases().front();
    const auto graph = scalar_graph_cases().front();
    const auto mlp = tanh_mlp_cases().front();
    return {
        {"dense", [=] { dispatch_dense_layer(metal(), dense.features, dense.weights, dense.biases); }},
        {"pairwise", [=] { dispatch_pairwise_squared_distances(metal(), pairwise.left, pairwise.right); }},
        {"affine",
         [=] { dispatch_affine_scores(metal(), affine.features, affine.means, affine.weights, affine.intercepts); }},
        {"pair_scoring", [=] { dispatch_pair_sigmoid_scores(metal(), pair.embeddings, pair.pairs); }},
        {"probe", [] { metal_vector_add_report(stored_selection("metal"), 16); }},
        {"csr_diffusion",
         [=] { dispatch_csr_diffusion(metal(), csr.indptr, csr.indices, csr.weights, csr.channels, csr.values); }},
        {"csr_diffusion_backward",
         [=] {
             dispatch_csr_diffusion_backward(metal(), csr.indptr, csr.indices, csr.weights, csr.channels, csr.values,
                                             csr.output_grad);
         }},
        {"csr_row_softmax", [=] { dispatch_csr_row_softmax(metal(), row.indptr, row.logits); }},
        {"csr_row_softmax_backward",
         [=] { dispatch_csr_row_softmax_backward(metal(), row.indptr, row.logits, row.output_grad); }},
        {"adamw",
         [=] {
             // The captured case is const inside the lambda, so the in-place parameters and
             // moments are copied into local vectors first.
             auto p = adamw.parameters, m = adamw.first_moment, v = adamw.second_moment;
             dispatch_adamw_step(metal(), p, m, v, adamw.gradients, adamw.step, adamw.learning_rate,
                                 adamw.weight_decay);
         }},
        {"layer_norm", [=] { dispatch_layer_norm(metal(), norm.values, norm.rows, norm.width, norm.gamma, norm.beta); }},
        {"scalar_graph",
         [=] { dispatch_scalar_graph(metal(), graph.initial_values, graph.opcodes, graph.left, graph.right); }},
        {"scalar_graph_training",
         [=] {
             auto p = graph.parameters, m = graph.first_moment, v = graph.second_moment;
             dispatch_scalar_graph_train_step(metal(), graph.initial_values, graph.opcodes, graph.left, graph.right,
                                              graph.parameter_ids, graph.loss, p, m, v, graph.step,
                                              graph.learning_rate, graph.weight_decay);
         }},
        {"tanh_mlp_training",
         [=] {
             auto parameters = mlp.parameters;
             dispatch_train_tanh_mlp(metal(), mlp.inputs, mlp.targets, mlp.hidden_size, mlp.epochs,
                                     mlp.learning_rate, parameters);
         }},
    };
}

// The null platform and the false device confirm there is no Metal here before each operation is
// checked for the same message.
TEST(MetalWithoutDevice, EveryOperationReportsTheMissingDevice) {
    EXPECT_EQ(metal_platform(), nullptr);
    EXPECT_FALSE(static_cast<bool>(system_default_device()));
    for (const auto& operation : every_operation()) {
        EXPECT_EQ(message_of(operation.call), "no Metal device is available") << operation.name;
    }
}

// The in-place arguments must compare equal after the throw, so the device check has to fail
// before anything is written.
TEST(MetalWithoutDevice, InPlaceStateIsLeftUntouched) {
    const auto c = adamw_cases().back();
    auto p = c.parameters, m = c.first_moment, v = c.second_moment;
    EXPECT_THROW(dispatch_adamw_step(metal(), p, m, v, c.gradients, c.step, c.learning_rate, c.weight_decay),
                 AcceleratorError);
    EXPECT_EQ(p, c.parameters);
    EXPECT_EQ(m, c.first_moment);
    EXPECT_EQ(v, c.second_moment);

    const auto graph = scalar_graph_cases().back();
    auto gp = graph.parameters, gm = graph.first_moment, gv = graph.second_moment;
    EXPECT_THROW(dispatch_scalar_graph_train_step(metal(), graph.initial_values, graph.opcodes, graph.left,
                                                  graph.right, graph.parameter_ids, graph.loss, gp, gm, gv, graph.step,
                                                  graph.learning_rate, graph.weight_decay),
                 AcceleratorError);
    EXPECT_EQ(gp, graph.parameters);
    EXPECT_EQ(gm, graph.first_moment);
    EXPECT_EQ(gv, graph.second_moment);
}

// Each call below has no work, and each returns without reaching the device.
TEST(MetalWithoutDevice, EmptyWorkNeedsNoDevice) {
    const Rows ragged{{1.0F, 2.0F}, {nan_f32}};
    // No pairs, so the ragged, NaN-holding table is not checked.
    EXPECT_TRUE(dispatch_pair_sigmoid_scores(metal(), ragged, {}).empty());
    const std::vector<std::uint32_t> indptr{0, 1, 1};
    const std::vector<std::uint32_t> indices{1};
    const std::vector<float> weights{2.0F};
    // Two rows and one edge, with one channel and no values.
    EXPECT_TRUE(dispatch_csr_diffusion(metal(), indptr, indices, weights, 1, {}).empty());
    const auto gradients = dispatch_csr_diffusion_backward(metal(), indptr, indices, weights, 1, {}, {});
    EXPECT_TRUE(gradients.values.empty());
    // Even without values, the backward pass returns one weight gradient per edge, here a single
    // zero.
    EXPECT_EQ(gradients.weights, std::vector<float>{0.0F});
    // Two rows with no edges, so there are no logits to normalize.
    const std::vector<std::uint32_t> no_edges{0, 0, 0};
    EXPECT_TRUE(dispatch_csr_row_softmax(metal(), no_edges, {}).empty());
    EXPECT_TRUE(dispatch_csr_row_softmax_backward(metal(), no_edges, {}, {}).empty());
}

// Each family is tried twice, and after each failure the cell must be neither borrowed nor filled,
// so the next call tries again instead of finding a leftover or locked cell.
TEST(MetalWithoutDevice, FailedContextCreationLeavesTheCellEmptyForARetry) {
    for (const KernelFamily family : {KernelFamily::Affine, KernelFamily::Dense, KernelFamily::PairScoring,
                                      KernelFamily::ScalarGraph, KernelFamily::ScalarGraphTraining}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(message_of([&] { with_metal_context(family, [](KernelContext&) { return 0; }); }),
                      "no Metal device is available");
            const ContextCell& cell = context_cell(family);
            EXPECT_FALSE(cell.borrowed);
            EXPECT_FALSE(cell.context.has_value());
        }
    }
    // Building a module on its own also needs a device.
    EXPECT_EQ(message_of([] { build_metal_module(kLayerNormSource, "layer_norm"); }), "no Metal device is available");
}

TEST(MetalSources, EachSourceDefinesItsKernels) {
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> sources = {
        {kAffineSource, {"affine_scores_f32"}},
        {kDenseSource, {"dense_layer_f32"}},
        {kPairScoringSource, {"pair_sigmoid_scores_f32"}},
        {kVectorAddSource, {"vector_add_f32"}},
        {kTanhMlpSource, {"train_tanh_mlp_f32"}},
        {kLayerNormSource, {"layer_norm"}},
        {kAdamwSource, {"adamw"}},
        {kScalarGraphSource, {"evaluate_scalar_graph_f32"}},
        {kScalarGraphTrainingSource,
         {"evaluate_scalar_graph_f32", "backward_scalar_graph_f32", "gather_parameter_gradients_f32",
          "adamw_scalar_graph_f32"}},
        {kCsrDiffusionSource, {"csr_diffusion_f32"}},
        {kCsrEdgeGradSource, {"csr_edge_grad_f32"}},
        {kCsrSoftmaxSource, {"csr_softmax"}},
        {kCsrSoftmaxBackwardSource, {"csr_softmax_backward"}},
    };
    // Each source must include the Metal standard library and define exactly the listed kernels,
    // counted by occurrences of "kernel void ".
    for (const auto& [source, kernels] : sources) {
        EXPECT_NE(source.find("#include <metal_stdlib>"), std::string_view::npos);
        EXPECT_NE(source.find("using namespace metal;"), std::string_view::npos);
        std::size_t defined = 0;
        // Searching again from at + 1 finds the next occurrence without counting the same one
        // twice.
        for (std::size_t at = source.find("kernel void "); at != std::string_view::npos;
             at = source.find("kernel void ", at + 1)) {
            ++defined;
        }
        EXPECT_EQ(defined, kernels.size());
        for (const auto& kernel : kernels) {
            EXPECT_NE(source.find("kernel void " + kernel + "("), std::string_view::npos) << kernel;
        }
    }
    // The backward kernel passes nothing on from a node with a zero adjoint,
    // so an overflow off the loss path (0 x inf) stays out of the gradients,
    // as in the CPU and WebGPU steps.
    const std::string_view training = kScalarGraphTrainingSource;
    const std::size_t backward = training.find("kernel void backward_scalar_graph_f32(");
    // The pattern includes the newline and eight-space indent, so reformatting the kernel source
    // fails this test.
    const std::size_t skip = training.find("if (g == 0.0f) {\n        return;\n    }", backward);
    ASSERT_NE(skip, std::string_view::npos);
    // The early return must sit after the start of the backward kernel and before its opcode
    // switch.
    EXPECT_LT(skip, training.find("switch (opcodes[node])", backward));
}

// --- Host-side planning -------------------------------------------------------

TEST(MetalPlanning, ScalarGraphLevels) {
    // 0, 1: leaves; 2 = 0 + 1 (level 1); 3 = tanh(2) (level 2) with an
    // unread right operand beyond the graph; 4 = 1 * 3 (level 3); 5 = exp(0)
    // (level 1); 6 = max(5, 2) (level 2).
    const std::vector<std::uint8_t> opcodes{0, 1, 2, 5, 3, 6, 10};
    const std::vector<std::uint32_t> left{0, 0, 0, 2, 1, 0, 5};
    const std::vector<std::uint32_t> right{0, 0, 1, 999, 3, 0, 2};
    const LevelSchedule plan = plan_scalar_graph_levels(opcodes, left, right);
    // Leaves are not scheduled, so level 0 counts 0; levels 1, 2 and 3 hold 2, 2 and 1 nodes.
    EXPECT_EQ(plan.counts, (std::vector<std::uint32_t>{0, 2, 2, 1}));
    // The offsets are the exclusive prefix sums of the counts, giving where each level starts in
    // the schedule.
    EXPECT_EQ(plan.offsets, (std::vector<std::uint32_t>{0, 0, 2, 4}));
    // Nodes are grouped by level, in index order within a level: level 1 holds 2 and 5, level 2
    // holds 3 and 6, level 3 holds 4.
    EXPECT_EQ(plan.schedule, (std::vector<std::uint32_t>{2, 5, 3, 6, 4}));

    const LevelSchedule leaves = plan_scalar_graph_levels(std::vector<std::uint8_t>{0, 1},
                                                          std::vector<std::uint32_t>{0, 0},
                                                          std::vector<std::uint32_t>{0, 0});
    // A graph of leaves alone keeps only the level-0 count and schedules nothing.
    EXPECT_EQ(leaves.counts, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(leaves.schedule.empty());
}

TEST(MetalPlanning, TransposedAdjacencyAndEdgeRows) {
    // Row 0 reads nodes 1 and 2; row 1 has no edges; row 2 reads node 0 twice.
    const std::vector<std::uint32_t> indptr{0, 2, 2, 4};
    const std::vector<std::uint32_t> indices{1, 2, 0, 0};
    const std::vector<float> weights{0.5F, 2.0F, -1.0F, 0.25F};
    const TransposedCsr transposed = transpose_csr(indptr, indices, weights);
    // Row j of the transpose lists the rows that read node j: node 0 is read twice by row 2, and
    // nodes 1 and 2 once each by row 0.
    EXPECT_EQ(transposed.indptr, (std::vector<std::uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(transposed.indices, (std::vector<std::uint32_t>{2, 2, 0, 0}));
    // The weights move with their edges: -1 and 0.25 from row 2, then 0.5, then 2.
    EXPECT_EQ(transposed.weights, (std::vector<float>{-1.0F, 0.25F, 0.5F, 2.0F}));
    // One entry per edge gives the row owning it; the empty row 1 owns no edges.
    EXPECT_EQ(csr_edge_rows(indptr), (std::vector<std::uint32_t>{0, 0, 2, 2}));
}

TEST(MetalPlanning, DiffusionOverTheTransposeIsTheValueGradient) {
    // The backward path computes the value gradient as a forward diffusion
    // of the output gradient over the transposed adjacency.
    for (const auto& c : csr_cases()) {
        const TransposedCsr transposed = transpose_csr(c.indptr, c.indices, c.weights);
        const auto through_transpose = dispatch_csr_diffusion(cpu_selection(), transposed.indptr, transposed.indices,
                                                              transposed.weights, c.channels, c.output_grad);
        const auto backward = dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights,
                                                              c.channels, c.values, c.output_grad);
        ASSERT_EQ(through_transpose.size(), backward.values.size()) << c.name;
        for (std::size_t index = 0; index < backward.values.size(); ++index) {
            // A tolerance rather than equal bits, since the two paths may add terms in a different
            // order.
            EXPECT_NEAR(through_transpose[index], backward.values[index], 1e-6F) << c.name << " at " << index;
        }
    }
}

TEST(MetalPlanning, IntegerPowerBySquaring) {
    // 0.5^10 is exactly 1/1024, so the comparison is exact.
    EXPECT_EQ(integer_power(0.5F, 10), 1.0F / 1024.0F);
    EXPECT_EQ(integer_power(0.9F, 1), 0.9F);
    // A zero exponent gives exactly 1.
    EXPECT_EQ(integer_power(0.9F, 0), 1.0F);
    EXPECT_EQ(integer_power(0.999F, 2), 0.999F * 0.999F);
    // The result must equal 0.999 * (0.999 * 0.999) in f32; float multiplication is not
    // associative, so this pins the grouping of the products.
    EXPECT_EQ(integer_power(0.999F, 3), 0.999F * (0.999F * 0.999F));
}

}  // namespace
}  // namespace ferrolinde::accelerator::testing
