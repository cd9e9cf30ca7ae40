// Every WebGPU path against its CPU path on the shared case tables plus
// workloads above the 16384-element gate and the empty cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "cases.hpp"
#include "test_webgpu_support.hpp"

namespace ferrolinde::accelerator::testing {
namespace {

// The opt-in must precede the once-per-process device probe.
const bool software_adapter_opt_in = [] {
    // The lambda initialises a namespace-scope constant, so it runs during static initialisation,
    // before any test. When kWithoutOptInChild is set the opt-in is skipped; otherwise setenv with
    // overwrite 0 keeps any value already present.
    if (std::getenv(kWithoutOptInChild) == nullptr) {
        setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    }
    return true;
}();

// Resolves the backend by name, as the other suites do for "cpu" and "rocm".
BackendSelection webgpu() { return stored_selection("webgpu"); }

// Workloads above the accelerated dispatch threshold, where callers really
// route work to the GPU.
std::vector<DenseCase> large_dense_cases() {
    // The first case has 256*80 = 20480 outputs from 64-wide rows; the second has 17000*3 = 51000
    // input values feeding one output.
    return {{"rows_256_in_64_out_80", filled_rows(256, 64, 101), filled(64 * 80, 102), filled(80, 103)},
            {"rows_17000_in_3_out_1", filled_rows(17000, 3, 104), filled(3, 105), filled(1, 106)}};
}

TEST(WebGpuRows, DenseMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = dense_cases();
    // The large cases are moved onto the end of the shared table, so each one runs through the
    // same CPU comparison loop.
    for (auto& large : large_dense_cases()) {
        cases.push_back(std::move(large));
    }
    for (const auto& c : cases) {
        const auto expected = dispatch_dense_layer(cpu_selection(), c.features, c.weights, c.biases);
        const auto actual = dispatch_dense_layer(webgpu(), c.features, c.weights, c.biases);
        expect_close(actual, expected, 1e-5F, c.name);
    }
}

TEST(WebGpuRows, PairwiseDistancesMatchCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = pairwise_cases();
    // 300 by 60 rows of width 9: 18000 distances.
    cases.push_back({"left_300_right_60", filled_rows(300, 9, 111), filled_rows(60, 9, 112)});
    for (const auto& c : cases) {
        const auto expected = dispatch_pairwise_squared_distances(cpu_selection(), c.left, c.right);
        const auto actual = dispatch_pairwise_squared_distances(webgpu(), c.left, c.right);
        expect_close(actual, expected, 1e-5F, c.name);
        // Besides matching the CPU within tolerance, every GPU distance must also be non-negative.
        for (const auto& row : actual) {
            for (const float distance : row) {
                EXPECT_GE(distance, 0.0F) << c.name;
            }
        }
    }
    // Empty sides never reach a backend.
    const Rows left = filled_rows(3, 2, 113);
    const auto empty_right = dispatch_pairwise_squared_distances(webgpu(), left, Rows{});
    // The result keeps one row per left row, each of them empty.
    ASSERT_EQ(empty_right.size(), 3U);
    EXPECT_TRUE(empty_right[0].empty());
}

TEST(WebGpuRows, AffineMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = affine_cases();
    DoubleRowsValue large;
    // The float rows are widened to double, the element type the affine dispatch takes.
    for (const auto& row : filled_rows(17000, 8, 121)) {
        large.emplace_back(row.begin(), row.end());
    }
    const auto means = filled(8, 122);
    const auto weights = filled(8, 123);
    // One intercept per row: 17000 of them, while means and weights match the width of 8.
    const auto intercepts = filled(17000, 124);
    cases.push_back({"rows_17000", large, {means.begin(), means.end()}, {weights.begin(), weights.end()},
                     {intercepts.begin(), intercepts.end()}});
    for (const auto& c : cases) {
        const auto expected = dispatch_affine_scores(cpu_selection(), c.features, c.means, c.weights, c.intercepts);
        const auto actual = dispatch_affine_scores(webgpu(), c.features, c.means, c.weights, c.intercepts);
        expect_close(actual, expected, 1e-5, c.name);
    }
}

TEST(WebGpuRows, AffineSingleColumnIsF32Arithmetic) {
    FERROLINDE_REQUIRE_WEBGPU();
    const DoubleRowsValue features{{0.3}};
    const std::vector<double> means{0.1}, weights{0.7}, intercepts{1.9};
    // Computed wholly in float. The exact equality with its widened value shows the WebGPU path
    // rounds in f32, not in double.
    const float expected = 1.9F + (0.3F - 0.1F) * 0.7F;
    const auto scores = dispatch_affine_scores(webgpu(), features, means, weights, intercepts);
    ASSERT_EQ(scores.size(), 1U);
    EXPECT_EQ(scores[0], static_cast<double>(expected));
}

TEST(WebGpuRows, PairScoresMatchCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = pair_cases();
    std::vector<NodePair> many;
    for (std::uint64_t pair = 0; pair < 17000; ++pair) {
        // 17000 pairs over 50 nodes: pair 10, for example, joins node 10 to node (73 % 50) = 23.
        many.emplace_back(pair % 50, (pair * 7 + 3) % 50);
    }
    cases.push_back({"pairs_17000", filled_rows(50, 16, 131), many});
    for (const auto& c : cases) {
        const auto expected = dispatch_pair_sigmoid_scores(cpu_selection(), c.embeddings, c.pairs);
        const auto actual = dispatch_pair_sigmoid_scores(webgpu(), c.embeddings, c.pairs);
        expect_close(actual, expected, 1e-6, c.name);
    }
    const auto orthogonal = dispatch_pair_sigmoid_scores(webgpu(), pair_cases()[0].embeddings, pair_cases()[0].pairs);
    // A score of exactly 0.5 is sigmoid(0), so these pairs must have a dot product of exactly
    // zero.
    EXPECT_EQ(orthogonal, (std::vector<double>{0.5, 0.5}));
}

TEST(WebGpuRows, EmptyPairListNeedsNoDevice) {
    // Runs with or without a device: nothing reaches it.
    const Rows ragged{{1.0F, 2.0F}, {nan_f32}};
    // The embeddings are both ragged and hold a NaN, so an empty result shows the empty pair list
    // returns before any embedding check rejects them.
    EXPECT_TRUE(dispatch_pair_sigmoid_scores(webgpu(), ragged, {}).empty());
}

TEST(WebGpuProbe, VectorAddReport) {
    FERROLINDE_REQUIRE_WEBGPU();
    const DispatchReport report = vector_dispatch_report("webgpu", 4096);
    EXPECT_EQ(report.requested, "webgpu");
    EXPECT_EQ(report.selected, "webgpu");
    EXPECT_EQ(report.operation, "vector_add_f32");
    EXPECT_EQ(report.len, 4096U);
    EXPECT_EQ(report.checksum, 16773120.0);
    EXPECT_EQ(report.expected_checksum, 16773120.0);
    EXPECT_TRUE(report.accelerated);
    EXPECT_GE(report.elapsed_ms, 0.0);

    // A requested length of 0 is reported as length 1 with a zero checksum, and it still counts as
    // accelerated.
    const DispatchReport single = vector_dispatch_report("webgpu", 0);
    EXPECT_EQ(single.len, 1U);
    EXPECT_EQ(single.checksum, 0.0);
    EXPECT_EQ(single.expected_checksum, 0.0);
    EXPECT_TRUE(single.accelerated);
}

// --- Sparse graph operations -------------------------------------------------

CsrCase large_csr_case() {
    // 3 batches x 2000 nodes x 3 channels = 18000 values, above the gate.
    std::vector<std::uint32_t> indptr{0};
    std::vector<std::uint32_t> indices;
    // Node n gets n % 5 edges, so every five nodes add 0+1+2+3+4 = 10 edges: 4000 edges over 2000
    // nodes. indptr holds the running totals and ends with 2001 entries.
    for (std::uint32_t node = 0; node < 2000; ++node) {
        for (std::uint32_t edge = 0; edge < node % 5; ++edge) {
            indices.push_back((node * 13 + edge * 101) % 2000);
        }
        indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    const std::size_t length = 3 * 2000 * 3;
    // One weight per edge; values and output gradients each hold 18000 entries, which with 2000
    // nodes and 3 channels makes the three batches.
    return {"three_batches_2000_nodes", indptr, indices, filled(indices.size(), 141), 3, filled(length, 142),
            filled(length, 143)};
}

TEST(WebGpuCsr, DiffusionAndBackwardMatchCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = csr_cases();
    cases.push_back(large_csr_case());
    for (const auto& c : cases) {
        const auto expected = dispatch_csr_diffusion(cpu_selection(), c.indptr, c.indices, c.weights, c.channels, c.values);
        const auto actual = dispatch_csr_diffusion(webgpu(), c.indptr, c.indices, c.weights, c.channels, c.values);
        expect_close(actual, expected, 1e-5F, c.name + " diffusion");

        // The backward pass returns a gradient for the values and one for the edge weights, and
        // each is compared separately.
        const auto expected_grad = dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights,
                                                                   c.channels, c.values, c.output_grad);
        const auto actual_grad = dispatch_csr_diffusion_backward(webgpu(), c.indptr, c.indices, c.weights,
                                                                 c.channels, c.values, c.output_grad);
        expect_close(actual_grad.values, expected_grad.values, 1e-5F, c.name + " value gradient");
        expect_close(actual_grad.weights, expected_grad.weights, 1e-5F, c.name + " weight gradient");
    }
}

TEST(WebGpuCsr, EmptyTensorsGiveEmptyResults) {
    FERROLINDE_REQUIRE_WEBGPU();
    // Two nodes and one edge from node 0 to node 1.
    const std::vector<std::uint32_t> indptr{0, 1, 1};
    const std::vector<std::uint32_t> indices{1};
    const std::vector<float> weights{2.0F};
    EXPECT_TRUE(dispatch_csr_diffusion(webgpu(), indptr, indices, weights, 2, {}).empty());
    // With no batches there are no value gradients, but the weight gradient still has one entry
    // per edge, set to zero.
    const auto no_batches = dispatch_csr_diffusion_backward(webgpu(), indptr, indices, weights, 2, {}, {});
    EXPECT_TRUE(no_batches.values.empty());
    EXPECT_EQ(no_batches.weights, std::vector<float>{0.0F});

    // A graph without edges: zero output, zero value gradient, no edge gradient.
    const std::vector<std::uint32_t> bare{0, 0, 0};
    // One channel over two nodes gives a single batch.
    const std::vector<float> values{1.0F, 2.0F};
    EXPECT_EQ(dispatch_csr_diffusion(webgpu(), bare, {}, {}, 1, values), (std::vector<float>{0.0F, 0.0F}));
    const auto bare_grad = dispatch_csr_diffusion_backward(webgpu(), bare, {}, {}, 1, values, values);
    EXPECT_EQ(bare_grad.values, (std::vector<float>{0.0F, 0.0F}));
    EXPECT_TRUE(bare_grad.weights.empty());

    // Two rows, neither with an edge: there are no logits, so the softmax and its backward are
    // both empty.
    const std::vector<std::uint32_t> rows_without_edges{0, 0, 0};
    EXPECT_TRUE(dispatch_csr_row_softmax(webgpu(), rows_without_edges, {}).empty());
    EXPECT_TRUE(dispatch_csr_row_softmax_backward(webgpu(), rows_without_edges, {}, {}).empty());
}

TEST(WebGpuCsr, RowSoftmaxAndBackwardMatchCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = row_softmax_cases();
    std::vector<std::uint32_t> indptr{0};
    for (std::uint32_t row = 0; row < 2200; ++row) {
        // Row r gets (7r) % 17 edges; the assertion below checks that the total edge count exceeds
        // 16384.
        indptr.push_back(indptr.back() + (row * 7) % 17);
    }
    cases.push_back({"edges_above_gate", indptr, filled(indptr.back(), 151, -8.0F, 8.0F), filled(indptr.back(), 152)});
    ASSERT_GT(indptr.back(), 16384U);
    for (const auto& c : cases) {
        const auto expected = dispatch_csr_row_softmax(cpu_selection(), c.indptr, c.logits);
        const auto actual = dispatch_csr_row_softmax(webgpu(), c.indptr, c.logits);
        expect_close(actual, expected, 1e-6F, c.name + " softmax");
        // Both backends get the CPU softmax output, so the backward pass is compared apart from
        // any forward difference.
        const auto expected_grad = dispatch_csr_row_softmax_backward(cpu_selection(), c.indptr, expected, c.output_grad);
        const auto actual_grad = dispatch_csr_row_softmax_backward(webgpu(), c.indptr, expected, c.output_grad);
        expect_close(actual_grad, expected_grad, 1e-6F, c.name + " backward");
    }
    // Rows of the lowest finite logits still normalise.
    const float lowest = std::numeric_limits<float>::lowest();
    const auto extreme = dispatch_csr_row_softmax(webgpu(), std::vector<std::uint32_t>{0, 2, 3},
                                                  std::vector<float>{lowest, lowest, lowest});
    // exp of the lowest float underflows to zero; the exact 0.5 and 1.0 show equal logits give a
    // uniform row whatever their size. The row ranges {0, 2, 3} make rows of two and one entries.
    EXPECT_EQ(extreme, (std::vector<float>{0.5F, 0.5F, 1.0F}));
    // One row, two equal logits; gradient (1, 0) gives (0.25, -0.25).
    const std::vector<std::uint32_t> one_row{0, 2};
    const auto halves = dispatch_csr_row_softmax(webgpu(), one_row, std::vector<float>{0.0F, 0.0F});
    EXPECT_EQ(halves, (std::vector<float>{0.5F, 0.5F}));
    // Each gradient is s_i (g_i - sum_j s_j g_j): the weighted sum is 0.5, so 0.5 * (1 - 0.5) =
    // 0.25 and 0.5 * (0 - 0.5) = -0.25.
    EXPECT_EQ(dispatch_csr_row_softmax_backward(webgpu(), one_row, halves, std::vector<float>{1.0F, 0.0F}),
              (std::vector<float>{0.25F, -0.25F}));
}

// --- Optimiser, normalisation, training --------------------------------------

TEST(WebGpuTraining, LayerNormMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = layer_norm_cases();
    // 130 rows of width 128 make 16640 values.
    cases.push_back({"rows_130_width_128", filled(130 * 128, 161, -4.0F, 4.0F), 130, 128, filled(128, 162),
                     filled(128, 163)});
    for (const auto& c : cases) {
        const auto expected = dispatch_layer_norm(cpu_selection(), c.values, c.rows, c.width, c.gamma, c.beta);
        const auto actual = dispatch_layer_norm(webgpu(), c.values, c.rows, c.width, c.gamma, c.beta);
        expect_close(actual, expected, 1e-5F, c.name);
    }
    // A row of zeros gives exactly beta.
    const auto zeros = dispatch_layer_norm(webgpu(), std::vector<float>(3, 0.0F), 1, 3,
                                           std::vector<float>{2.0F, 3.0F, 4.0F}, std::vector<float>{0.5F, -1.0F, 7.0F});
    // Every normalised value of a zero row is 0, so gamma drops out. The exact match also requires
    // the zero variance not to produce a NaN.
    EXPECT_EQ(zeros, (std::vector<float>{0.5F, -1.0F, 7.0F}));
}

TEST(WebGpuTraining, AdamWMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = adamw_cases();
    // 20000 parameters, each moment and gradient the same length.
    cases.push_back({"parameters_20000", filled(20000, 171), filled(20000, 172, -0.1F, 0.1F),
                     filled(20000, 173, 0.0F, 0.01F), filled(20000, 174), 12, 0.002F, 0.01F});
    for (const auto& c : cases) {
        // The step updates parameters and both moments in place, so each backend starts from its
        // own copies.
        auto cpu_p = c.parameters, cpu_m = c.first_moment, cpu_v = c.second_moment;
        dispatch_adamw_step(cpu_selection(), cpu_p, cpu_m, cpu_v, c.gradients, c.step, c.learning_rate, c.weight_decay);
        auto gpu_p = c.parameters, gpu_m = c.first_moment, gpu_v = c.second_moment;
        dispatch_adamw_step(webgpu(), gpu_p, gpu_m, gpu_v, c.gradients, c.step, c.learning_rate, c.weight_decay);
        // The device's floating-point pow of the bias corrections may differ
        // from the host's integer power in the last places.
        expect_close(gpu_p, cpu_p, 1e-5F, c.name + " parameters");
        expect_close(gpu_m, cpu_m, 1e-5F, c.name + " first moment");
        expect_close(gpu_v, cpu_v, 1e-5F, c.name + " second moment");
    }
}

TEST(WebGpuTraining, TanhMlpMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    auto cases = tanh_mlp_cases();
    // Hidden 1, input 1: four parameters (W, b1, w2, b2).
    cases.push_back({"one_by_one", {{0.5F}, {-1.0F}}, {1.0F, -0.5F}, 1, 5, 0.1F, {0.3F, -0.2F, 0.4F, 0.1F}});
    // Just inside the software adapter's loop budget: 280 sequential updates.
    cases.push_back({"rows_280", filled_rows(280, 6, 184), filled(280, 185), 8, 1, 0.01F,
                     filled(8 * 6 + 2 * 8 + 1, 186, -0.3F, 0.3F)});
    // The software adapter skips this case; the same workload appears in long_loop_cases, where
    // that adapter must refuse it.
    if (!webgpu_software_adapter()) {
        // 3000 rows of 6 inputs: above the gate, 6000 sequential updates.
        cases.push_back({"rows_3000", filled_rows(3000, 6, 181), filled(3000, 182), 8, 2, 0.01F,
                         filled(8 * 6 + 2 * 8 + 1, 183, -0.3F, 0.3F)});
    }
    for (const auto& c : cases) {
        auto cpu_parameters = c.parameters;
        dispatch_train_tanh_mlp(cpu_selection(), c.inputs, c.targets, c.hidden_size, c.epochs, c.learning_rate,
                                cpu_parameters);
        auto gpu_parameters = c.parameters;
        dispatch_train_tanh_mlp(webgpu(), c.inputs, c.targets, c.hidden_size, c.epochs, c.learning_rate,
                                gpu_parameters);
        // Each update starts from the previous result, so differences can carry forward; the
        // tolerance is 1e-4 here against 1e-5 in the single-pass comparisons.
        expect_close(gpu_parameters, cpu_parameters, 1e-4F, c.name);
    }
}

TEST(WebGpuTraining, TanhMlpRefusesEpochCountsBeyond32Bits) {
    FERROLINDE_REQUIRE_WEBGPU();
    // 2^32 + 1 epochs would travel as 1 epoch in the 32-bit record.
    const Rows inputs{{0.5F}};
    const std::vector<float> targets{1.0F};
    const std::vector<float> start{0.3F, -0.2F, 0.4F, 0.1F};
    auto parameters = start;
    try {
        // A thrown AcceleratorError is expected; an exception of any other type would escape the
        // handler and fail the test.
        dispatch_train_tanh_mlp(webgpu(), inputs, targets, 1, (std::size_t{1} << 32) + 1, 0.1F, parameters);
        ADD_FAILURE() << "no error";
    } catch (const AcceleratorError& error) {
        EXPECT_STREQ(error.what(), "WebGPU tanh-MLP training runs at most 4294967295 epochs in one call");
    }
    // The refusal must come before any parameter is written.
    EXPECT_EQ(parameters, start);
}

// --- Scalar graphs -------------------------------------------------------------

TEST(WebGpuScalarGraph, EvaluationMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    for (const auto& c : scalar_graph_cases()) {
        const auto expected = dispatch_scalar_graph(cpu_selection(), c.initial_values, c.opcodes, c.left, c.right);
        const auto actual = dispatch_scalar_graph(webgpu(), c.initial_values, c.opcodes, c.left, c.right);
        expect_close(actual, expected, 1e-5F, c.name);
    }
    // Maximum keeps its left operand when the right one is NaN, as on the
    // host: node 5 is inf + (-inf).
    const auto with_nan = dispatch_scalar_graph(webgpu(), std::vector<float>{100.0F, -1.0F, 2.0F, 0, 0, 0, 0},
                                                std::vector<std::uint8_t>{0, 0, 0, 6, 3, 2, 10},
                                                std::vector<std::uint32_t>{0, 0, 0, 0, 3, 3, 2},
                                                std::vector<std::uint32_t>{0, 0, 0, 0, 1, 4, 5});
    ASSERT_EQ(with_nan.size(), 7U);
    EXPECT_TRUE(std::isnan(with_nan[5]));
    EXPECT_EQ(with_nan[6], 2.0F);
    // One constant node returns its value.
    EXPECT_EQ(dispatch_scalar_graph(webgpu(), std::vector<float>{2.5F}, std::vector<std::uint8_t>{0},
                                    std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{0}),
              std::vector<float>{2.5F});
}

TEST(WebGpuScalarGraph, TrainingStepMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    for (const auto& c : scalar_graph_cases()) {
        auto cpu_p = c.parameters, cpu_m = c.first_moment, cpu_v = c.second_moment;
        const float cpu_loss = dispatch_scalar_graph_train_step(cpu_selection(), c.initial_values, c.opcodes, c.left,
                                                                c.right, c.parameter_ids, c.loss, cpu_p, cpu_m, cpu_v,
                                                                c.step, c.learning_rate, c.weight_decay);
        auto gpu_p = c.parameters, gpu_m = c.first_moment, gpu_v = c.second_moment;
        const float gpu_loss = dispatch_scalar_graph_train_step(webgpu(), c.initial_values, c.opcodes, c.left,
                                                                c.right, c.parameter_ids, c.loss, gpu_p, gpu_m, gpu_v,
                                                                c.step, c.learning_rate, c.weight_decay);
        // Absolute tolerance of 1e-5 while |loss| is at most 1, relative above that.
        EXPECT_NEAR(gpu_loss, cpu_loss, 1e-5F * std::max(1.0F, std::fabs(cpu_loss))) << c.name;
        expect_close(gpu_p, cpu_p, 1e-5F, c.name + " parameters");
        expect_close(gpu_m, cpu_m, 1e-5F, c.name + " first moment");
        expect_close(gpu_v, cpu_v, 1e-5F, c.name + " second moment");
    }
}

// 20000 nodes (above the gate, inside the software adapter's loop budget):
// a chain cycling through every operation, kept bounded by the squashing
// steps so that rounding differences do not grow along it.
ScalarGraphCase long_chain_case() {
    namespace op = scalar_opcode;
    ScalarGraphCase c;
    c.name = "chain_20000";
    // Leaves: constants 0.9, -0.5, 1.1, then parameters 0 and 1.
    c.initial_values = {0.9F, -0.5F, 1.1F, 0.0F, 0.0F};
    c.opcodes = {op::constant, op::constant, op::constant, op::parameter, op::parameter};
    c.left = {0, 0, 0, 0, 0};
    c.right = {0, 0, 0, 0, 0};
    c.parameter_ids = {0, 0, 0, 0, 1};
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> cycle = {
        {op::multiply, 0}, {op::add, 3},      {op::tanh, 0},    {op::divide, 2}, {op::exp, 0},  {op::tanh, 0},
        {op::maximum, 1},  {op::sigmoid, 0}, {op::sqrt, 0},    {op::sine, 0},   {op::copy, 0}, {op::add, 4}};
    for (std::uint32_t node = 5; node < 20000; ++node) {
        // Node n applies cycle entry n % 12 to node n - 1. Unary entries carry 0, while add,
        // divide and maximum read leaf 3 or 4, leaf 2 (1.1) or leaf 1 (-0.5).
        const auto& [code, other] = cycle[node % cycle.size()];
        c.initial_values.push_back(0.0F);
        c.opcodes.push_back(code);
        c.left.push_back(node - 1);
        c.right.push_back(other);
        c.parameter_ids.push_back(0);
    }
    // The loss is the final node of the chain.
    c.loss = 19999;
    c.parameters = {0.1F, -0.2F};
    c.first_moment = {0.0F, 0.0F};
    c.second_moment = {0.0F, 0.0F};
    // Step 2 from zero moments.
    c.step = 2;
    c.learning_rate = 0.01F;
    c.weight_decay = 0.05F;
    return c;
}

TEST(WebGpuScalarGraph, LongChainMatchesCpu) {
    FERROLINDE_REQUIRE_WEBGPU();
    const ScalarGraphCase c = long_chain_case();
    const auto expected = dispatch_scalar_graph(cpu_selection(), c.initial_values, c.opcodes, c.left, c.right);
    // Plain evaluation is compared before the training step.
    const auto actual = dispatch_scalar_graph(webgpu(), c.initial_values, c.opcodes, c.left, c.right);
    expect_close(actual, expected, 1e-5F, c.name);

    auto cpu_p = c.parameters, cpu_m = c.first_moment, cpu_v = c.second_moment;
    const float cpu_loss = dispatch_scalar_graph_train_step(cpu_selection(), c.initial_values, c.opcodes, c.left,
                                                            c.right, c.parameter_ids, c.loss, cpu_p, cpu_m, cpu_v,
                                                            c.step, c.learning_rate, c.weight_decay);
    auto gpu_p = c.parameters, gpu_m = c.first_moment, gpu_v = c.second_moment;
    const float gpu_loss = dispatch_scalar_graph_train_step(webgpu(), c.initial_values, c.opcodes, c.left, c.right,
                                                            c.parameter_ids, c.loss, gpu_p, gpu_m, gpu_v, c.step,
                                                            c.learning_rate, c.weight_decay);
    EXPECT_NEAR(gpu_loss, cpu_loss, 1e-5F);
    // The gradient reaches both parameters through the chain.
    EXPECT_GT(std::fabs(cpu_m[0]), 1e-6F);
    EXPECT_GT(std::fabs(cpu_m[1]), 1e-6F);
    expect_close(gpu_p, cpu_p, 1e-5F, "parameters");
    expect_close(gpu_m, cpu_m, 1e-5F, "first moment");
    expect_close(gpu_v, cpu_v, 1e-5F, "second moment");
}

TEST(WebGpuScalarGraph, MultiplyOfTwoParametersGetsCrossGradients) {
    FERROLINDE_REQUIRE_WEBGPU();
    // x = 2 and y = 3 feed a multiply that is the loss: gradients 3 and 2, so
    // the first moments become 0.3 and 0.2 at step 1 from zero.
    std::vector<float> parameters{2.0F, 3.0F}, first{0.0F, 0.0F}, second{0.0F, 0.0F};
    const float loss = dispatch_scalar_graph_train_step(
        webgpu(), std::vector<float>{0.0F, 0.0F, 0.0F}, std::vector<std::uint8_t>{1, 1, 3},
        std::vector<std::uint32_t>{0, 0, 0}, std::vector<std::uint32_t>{0, 0, 1}, std::vector<std::uint32_t>{0, 1, 0},
        2, parameters, first, second, 1, 0.01F, 0.0F);
    EXPECT_EQ(loss, 6.0F);
    EXPECT_NEAR(first[0], 0.3F, 1e-7F);
    EXPECT_NEAR(first[1], 0.2F, 1e-7F);
    EXPECT_NEAR(parameters[0], 2.0F - 0.01F, 1e-5F);
    EXPECT_NEAR(parameters[1], 3.0F - 0.01F, 1e-5F);
}

TEST(WebGpuScalarGraph, WeightDecayIsDecoupled) {
    FERROLINDE_REQUIRE_WEBGPU();
    // loss = (3p - 2)^2 at p = 0.25: gradient -7.5. From m = 0.1, v = 0.2 at
    // step 2 with lr 0.05 and decay 0.1: m = -0.66, v = 0.25605 (the decay
    // stays out of the moments) and p = 0.25 - (0.1 * 0.25 + m / 0.19 /
    // (sqrt(v / 0.001999) + 1e-8)) * 0.05 = 0.2640962.
    std::vector<float> parameters{0.25F}, first{0.1F}, second{0.2F};
    const float loss = dispatch_scalar_graph_train_step(
        webgpu(), std::vector<float>{0.0F, 3.0F, -2.0F, 0.0F, 0.0F, 0.0F}, std::vector<std::uint8_t>{1, 0, 0, 3, 2, 3},
        std::vector<std::uint32_t>{0, 0, 0, 0, 3, 4}, std::vector<std::uint32_t>{0, 0, 0, 1, 2, 4},
        std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0}, 5, parameters, first, second, 2, 0.05F, 0.1F);
    EXPECT_NEAR(loss, 1.5625F, 1e-6F);
    EXPECT_NEAR(first[0], -0.66F, 1e-6F);
    EXPECT_NEAR(second[0], 0.25605F, 1e-6F);
    EXPECT_NEAR(parameters[0], 0.2640962F, 1e-6F);

    // With no gradient at all the parameters only shrink by lr * decay * p
    // and the moments stay zero.
    std::vector<float> idle{0.5F, -2.0F}, idle_first{0.0F, 0.0F}, idle_second{0.0F, 0.0F};
    // The loss node 0 is the constant 1.0, so no parameter lies on the loss path; nodes 1 and 2
    // are parameters 0 and 1.
    dispatch_scalar_graph_train_step(webgpu(), std::vector<float>{1.0F, 0.0F, 0.0F}, std::vector<std::uint8_t>{0, 1, 1},
                                     std::vector<std::uint32_t>{0, 0, 0}, std::vector<std::uint32_t>{0, 0, 0},
                                     std::vector<std::uint32_t>{0, 0, 1}, 0, idle, idle_first, idle_second, 1, 0.1F,
                                     0.2F);
    EXPECT_NEAR(idle[0], 0.5F - 0.1F * 0.2F * 0.5F, 1e-7F);
    EXPECT_NEAR(idle[1], -2.0F + 0.1F * 0.2F * 2.0F, 1e-7F);
    EXPECT_EQ(idle_first, (std::vector<float>{0.0F, 0.0F}));
    EXPECT_EQ(idle_second, (std::vector<float>{0.0F, 0.0F}));
}

TEST(WebGpuScalarGraph, OverflowOffTheLossPathDoesNotPoisonGradients) {
    FERROLINDE_REQUIRE_WEBGPU();
    // Node 2 = exp(100) overflows to +inf; the products 3 and 5 read it but
    // only node 4 = p * p is the loss. Their zero adjoints pass nothing on.
    std::vector<float> parameters{1.0F}, first{0.0F}, second{0.0F};
    const float loss = dispatch_scalar_graph_train_step(
        webgpu(), std::vector<float>{0.0F, 100.0F, 0.0F, 0.0F, 0.0F, 0.0F},
        std::vector<std::uint8_t>{1, 0, 6, 3, 3, 3}, std::vector<std::uint32_t>{0, 0, 1, 0, 0, 0},
        std::vector<std::uint32_t>{0, 0, 0, 2, 0, 2}, std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0}, 4, parameters,
        first, second, 1, 0.01F, 0.0F);
    EXPECT_EQ(loss, 1.0F);
    // The gradient of p*p at 1 is 2, and the first moment takes 0.1 of it. A zero adjoint times
    // the infinite operand would give 0 * inf = NaN.
    EXPECT_EQ(first[0], 2.0F * 0.1F);
    EXPECT_TRUE(std::isfinite(parameters[0]));
}

// --- Work beyond the software adapter's loop limit -------------------------------

std::string message_of(const std::function<void()>& body) {
    // Returns the message of an AcceleratorError, or "<no error>" if the body returns normally;
    // exceptions of other types propagate.
    try {
        body();
    } catch (const AcceleratorError& error) {
        return error.what();
    }
    return "<no error>";
}

struct LongLoopCase {
    std::string name;
    std::function<void()> gpu;  // compares with the CPU itself when it runs
};

std::vector<LongLoopCase> long_loop_cases() {
    std::vector<LongLoopCase> cases;
    cases.push_back({"tanh_mlp_3000_rows", [] {
                         // 3000 rows over 2 epochs: 6000 sequential updates.
                         const Rows inputs = filled_rows(3000, 6, 191);
                         const auto targets = filled(3000, 192);
                         const auto start = filled(8 * 6 + 2 * 8 + 1, 193, -0.3F, 0.3F);
                         auto cpu = start, gpu = start;
                         dispatch_train_tanh_mlp(cpu_selection(), inputs, targets, 8, 2, 0.01F, cpu);
                         dispatch_train_tanh_mlp(webgpu(), inputs, targets, 8, 2, 0.01F, gpu);
                         expect_close(gpu, cpu, 1e-4F, "tanh_mlp_3000_rows");
                     }});
    cases.push_back({"scalar_graph_chain_70000", [] {
                         // value[i] = value[i - 1] + 1 after two leaves of 1.
                         const std::size_t count = 70000;
                         std::vector<float> values(count, 0.0F);
                         values[0] = values[1] = 1.0F;
                         // Opcode 2 adds node n - 1 to node 1, so node 2 = 2 and node n = n. The
                         // last node is 69999, which a float holds exactly.
                         std::vector<std::uint8_t> opcodes(count, 2);
                         opcodes[0] = opcodes[1] = 0;
                         std::vector<std::uint32_t> left(count, 0), right(count, 1);
                         for (std::uint32_t node = 2; node < count; ++node) {
                             left[node] = node - 1;
                         }
                         const auto result = dispatch_scalar_graph(webgpu(), values, opcodes, left, right);
                         EXPECT_EQ(result.back(), static_cast<float>(count - 1));
                     }});
    cases.push_back({"row_softmax_70000_rows", [] {
                         // indptr[r] = r gives 70000 rows of one edge each, and the softmax of a
                         // single logit is exactly 1.
                         std::vector<std::uint32_t> indptr(70001);
                         for (std::uint32_t row = 0; row <= 70000; ++row) {
                             indptr[row] = row;
                         }
                         const auto logits = filled(70000, 194);
                         const auto result = dispatch_csr_row_softmax(webgpu(), indptr, logits);
                         EXPECT_EQ(result, std::vector<float>(70000, 1.0F));
                     }});
    cases.push_back({"csr_backward_40000_edges", [] {
                         std::vector<std::uint32_t> indptr{0}, indices;
                         // Two edges per node: 40000 edges over 20000 nodes, with one channel and
                         // 20000 values making a single batch.
                         for (std::uint32_t node = 0; node < 20000; ++node) {
                             indices.push_back((node * 7 + 1) % 20000);
                             indices.push_back((node * 13 + 5) % 20000);
                             indptr.push_back(static_cast<std::uint32_t>(indices.size()));
                         }
                         const auto weights = filled(indices.size(), 195);
                         const auto values = filled(20000, 196);
                         const auto grad = filled(20000, 197);
                         const auto expected = dispatch_csr_diffusion_backward(cpu_selection(), indptr, indices,
                                                                               weights, 1, values, grad);
                         const auto actual =
                             dispatch_csr_diffusion_backward(webgpu(), indptr, indices, weights, 1, values, grad);
                         expect_close(actual.values, expected.values, 1e-5F, "value gradient");
                         expect_close(actual.weights, expected.weights, 1e-5F, "weight gradient");
                     }});
    return cases;
}

// A software adapter would cut these loops short and return wrong numbers;
// it refuses them instead. Any other adapter runs them and must agree.
TEST(WebGpuLongLoops, RefusedOnTheSoftwareAdapterCorrectElsewhere) {
    FERROLINDE_REQUIRE_WEBGPU();
    for (const auto& c : long_loop_cases()) {
        // On the software adapter each body must end in a loop refusal recognised by
        // is_loop_refusal. Anywhere else the body runs directly, and any AcceleratorError it
        // throws fails the test.
        if (webgpu_software_adapter()) {
            const std::string message = message_of(c.gpu);
            EXPECT_TRUE(is_loop_refusal(message)) << c.name << ": " << message;
        } else {
            c.gpu();
        }
    }
}

}  // namespace
}  // namespace ferrolinde::accelerator::testing
