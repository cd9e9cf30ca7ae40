/*
 * Builds the fixed input tables for each accelerator operation, along with the helpers that make
 * them. A seeded generator fills the larger cases, so every run of a table yields the same numbers
 * and no fixture files are needed. `stored_selection` wraps a backend name as is, without choosing
 * a backend anew. Each table function builds its cases on each call, so a test may change a
 * returned case without affecting later calls. `operation_calls` pairs each AcceleratorOperation
 * with a call that runs that operation's dispatch on the first case of its table.
 */
#pragma once

// Input tables of the accelerator operations, shared by the CPU tests and the
// tests that compare another backend with the CPU. Every `*_cases()` table
// holds valid inputs only; the error tables live with the CPU tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"

namespace ferrolinde::accelerator::testing {

using Rows = std::vector<std::vector<float>>;
using DoubleRowsValue = std::vector<std::vector<double>>;

// Quiet NaN and infinity are used only by the error cases in the test files; no table here
// contains them.
inline constexpr float nan_f32 = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf_f32 = std::numeric_limits<float>::infinity();
inline constexpr double nan_f64 = std::numeric_limits<double>::quiet_NaN();

// A selection as a stored model would carry it: the backend text as is, no
// re-selection.
inline BackendSelection stored_selection(std::string selected) {
    // The same text fills the first two fields and the third holds only "cpu", so a test can pass
    // a name such as "rocm" or "cuda" and see what the dispatch does with it as stored.
    return BackendSelection{selected, selected, {"cpu"}};
}

// The selection that every reference comparison runs on.
inline BackendSelection cpu_selection() { return stored_selection("cpu"); }

// Deterministic values in [low, high) (a small LCG), so that larger cases
// need no fixture files.
inline std::vector<float> filled(std::size_t count, std::uint32_t seed, float low = -1.0f, float high = 1.0f) {
    std::vector<float> values(count);
    // The seed is scrambled by a multiplicative hash before the first step, so neighbouring seeds
    // such as 5 and 6 start far apart; all arithmetic wraps modulo 2^32, and seed 0 still starts
    // from 12345.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& value : values) {
        // One LCG step per value; the same seed always yields the same sequence.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state, divided by 2^24, give a unit value in [0, 1) that a float
        // holds exactly, since its significand has 24 bits.
        const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
        // Scaled into the range: with the defaults, unit 0 gives -1 and unit 0.5 gives 0.
        value = low + (high - low) * unit;
    }
    return values;
}

inline Rows filled_rows(std::size_t rows, std::size_t width, std::uint32_t seed, float low = -1.0f, float high = 1.0f) {
    Rows result;
    for (std::size_t row = 0; row < rows; ++row) {
        // Each row gets its own seed, seed * 131 + row, so the rows of one table differ; rows of
        // seeds s and s + 1 would share a seed only from row 131 on, which no table here reaches.
        result.push_back(filled(width, seed * 131u + static_cast<std::uint32_t>(row), low, high));
    }
    return result;
}

// --- Row operations ---------------------------------------------------------

struct AffineCase {
    std::string name;
    DoubleRowsValue features;
    // One mean and one weight per feature column.
    std::vector<double> means;
    std::vector<double> weights;
    // One intercept per row, as in each case below: two rows carry two intercepts, forty rows
    // carry forty.
    std::vector<double> intercepts;
};

inline std::vector<AffineCase> affine_cases() {
    std::vector<AffineCase> cases;
    cases.push_back({"single_column", {{2.0}, {-1.5}}, {0.5}, {3.0}, {1.0, -2.0}});
    cases.push_back({"three_columns", {{1.0, 2.0, 3.0}, {0.0, -1.0, 4.0}, {9.0, 9.0, 9.0}},
                     {0.5, 1.0, -1.0}, {0.25, -2.0, 1.5}, {0.0, 1.0, -3.0}});
    // Widening each generated float to double is exact, so the wide case's values are the
    // generator's floats unchanged.
    DoubleRowsValue wide;
    const Rows source = filled_rows(40, 17, 5);
    for (const auto& row : source) {
        wide.emplace_back(row.begin(), row.end());
    }
    const auto means = filled(17, 6);
    const auto weights = filled(17, 7);
    const auto intercepts = filled(40, 8);
    cases.push_back({"forty_by_seventeen", wide, {means.begin(), means.end()}, {weights.begin(), weights.end()},
                     {intercepts.begin(), intercepts.end()}});
    return cases;
}

// Weights are stored input-major. With two inputs and three outputs, entries 0 to 2 hold input 0's
// weights to outputs 0, 1 and 2, and entries 3 to 5 hold input 1's. The output count equals the
// bias count.
struct DenseCase {
    std::string name;
    Rows features;
    std::vector<float> weights;  // inputs x outputs, input-major
    std::vector<float> biases;
};

inline std::vector<DenseCase> dense_cases() {
    std::vector<DenseCase> cases;
    cases.push_back({"one_input", {{2.0f}, {-0.5f}}, {3.0f}, {1.0f}});
    cases.push_back({"two_by_three", {{1.0f, 2.0f}, {-1.0f, 0.5f}, {0.0f, 0.0f}},
                     {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f}, {0.5f, -0.5f, 0.0f}});
    // Nine rows and three outputs do not fill whole 8 x 8 GPU workgroups.
    cases.push_back({"nine_rows_three_outputs", filled_rows(9, 4, 11), filled(12, 12), filled(3, 13)});
    // 33 rows of width 65 against 65 x 19 weights and 19 biases, giving 19 outputs.
    cases.push_back({"wide", filled_rows(33, 65, 21), filled(65 * 19, 22), filled(19, 23)});
    return cases;
}

// Left and right rows share one width in every case.
struct PairwiseCase {
    std::string name;
    Rows left;
    Rows right;
};

inline std::vector<PairwiseCase> pairwise_cases() {
    std::vector<PairwiseCase> cases;
    // Integer coordinates keep every squared distance exact: (3, 4) to (0, 0) is 25, to (1, 1) it
    // is 4 + 9 = 13, and to itself 0.
    cases.push_back({"integer_points", {{0.0f, 0.0f}, {3.0f, 4.0f}}, {{0.0f, 0.0f}, {1.0f, 1.0f}, {3.0f, 4.0f}}});
    // Identical single rows, whose difference is zero in every coordinate.
    cases.push_back({"equal_rows", {{0.1f, 0.7f, -0.3f}}, {{0.1f, 0.7f, -0.3f}}});
    cases.push_back({"random", filled_rows(12, 5, 31), filled_rows(7, 5, 32)});
    return cases;
}

// Each NodePair names two rows of `embeddings` by index; a pair may name the same row twice.
struct PairCase {
    std::string name;
    Rows embeddings;
    std::vector<NodePair> pairs;
};

inline std::vector<PairCase> pair_cases() {
    std::vector<PairCase> cases;
    // The two embeddings are at right angles, and the pair is listed in both orders.
    cases.push_back({"orthogonal", {{1.0f, 0.0f}, {0.0f, 1.0f}}, {{0, 1}, {1, 0}}});
    cases.push_back({"self_and_cross", {{0.5f, -1.0f, 2.0f}, {1.0f, 1.0f, 1.0f}, {-2.0f, 0.0f, 0.25f}},
                     {{0, 0}, {0, 1}, {2, 1}, {1, 2}}});
    std::vector<NodePair> many;
    for (std::uint64_t pair = 0; pair < 70; ++pair) {
        // Both indices fall in [0, 9), matching the nine embedding rows. Pair 0 gives (0, 2) and
        // pair 1 gives (1, 7). Every pair with pair % 9 == 4 names one row twice; for example,
        // pair 4 gives (4, 4).
        many.emplace_back(pair % 9, (pair * 5 + 2) % 9);
    }
    cases.push_back({"seventy_pairs", filled_rows(9, 6, 41), many});
    return cases;
}

// --- Sparse graph operations -------------------------------------------------

struct CsrCase {
    std::string name;
    // Row offsets, one more than the node count; row r owns edges indptr[r] up to, but not
    // including, indptr[r + 1].
    std::vector<std::uint32_t> indptr;
    // The node each edge reads from, one per edge.
    std::vector<std::uint32_t> indices;
    // One weight per edge.
    std::vector<float> weights;
    std::size_t channels;
    std::vector<float> values;       // batches x nodes x channels
    std::vector<float> output_grad;  // same shape as values
};

inline std::vector<CsrCase> csr_cases() {
    std::vector<CsrCase> cases;
    // Node 1 has no edges; node 2 reads node 0 twice.
    cases.push_back({"three_nodes_one_channel", {0, 2, 2, 4}, {1, 2, 0, 0}, {0.5f, 2.0f, -1.0f, 0.25f}, 1,
                     {1.0f, 2.0f, 3.0f}, {1.0f, -1.0f, 0.5f}});
    // Two batches of two nodes with two channels give 2 x 2 x 2 = 8 values; node 0 reads node 1,
    // and node 1 reads nodes 0 and 1.
    cases.push_back({"two_batches_two_channels", {0, 1, 3}, {1, 0, 1}, {1.5f, -0.5f, 2.0f}, 2,
                     {1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.0f, 0.5f, 0.25f},
                     {0.1f, 0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, -0.8f}});
    std::vector<std::uint32_t> indptr{0};
    std::vector<std::uint32_t> indices;
    for (std::uint32_t node = 0; node < 20; ++node) {
        // Node n gets n % 4 edges, so the counts cycle 0, 1, 2, 3 and the twenty nodes hold 5 x 6
        // = 30 edges; node 3, for example, reads nodes 1, 4 and 7.
        for (std::uint32_t edge = 0; edge < node % 4; ++edge) {
            indices.push_back((node * 7 + edge * 3) % 20);
        }
        // Appending the running total after each node gives 21 offsets running from 0 to 30.
        indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    // Three batches of twenty nodes with three channels each.
    const std::size_t length = 3 * 20 * 3;
    cases.push_back({"three_batches_twenty_nodes", indptr, indices, filled(indices.size(), 51), 3,
                     filled(length, 52), filled(length, 53)});
    return cases;
}

// `indptr` splits the edge logits into rows, and `output_grad` has one entry per edge.
struct RowSoftmaxCase {
    std::string name;
    std::vector<std::uint32_t> indptr;
    std::vector<float> logits;
    std::vector<float> output_grad;
};

inline std::vector<RowSoftmaxCase> row_softmax_cases() {
    std::vector<RowSoftmaxCase> cases;
    // Row 0 has one edge, row 1 has none, row 2 has two equal logits, and row 3 has a logit of 30
    // beside -2 and 0.
    cases.push_back({"rows_with_and_without_edges", {0, 1, 1, 3, 6}, {4.0f, 1.0f, 1.0f, -2.0f, 0.0f, 30.0f},
                     {1.0f, 0.5f, -0.5f, 2.0f, 0.0f, -1.0f}});
    std::vector<std::uint32_t> indptr{0};
    for (std::uint32_t row = 0; row < 30; ++row) {
        // Row r gets (r * 3) % 7 edges, cycling 0, 3, 6, 2, 5, 1, 4. Four full cycles of 21 edges,
        // plus rows 28 and 29 with 0 and 3 edges, give 87 edges.
        indptr.push_back(indptr.back() + (row * 3) % 7);
    }
    // 87 logits in [-5, 5) and 87 gradients in the default range [-1, 1).
    cases.push_back({"thirty_rows", indptr, filled(indptr.back(), 61, -5.0f, 5.0f), filled(indptr.back(), 62)});
    return cases;
}

// --- Optimiser and normalisation ---------------------------------------------

struct AdamWCase {
    std::string name;
    std::vector<float> parameters;
    std::vector<float> first_moment;
    std::vector<float> second_moment;
    std::vector<float> gradients;
    // Step count for bias correction; the tests accept values from 1 through 2147483647.
    std::uint64_t step;
    float learning_rate;
    float weight_decay;
};

inline std::vector<AdamWCase> adamw_cases() {
    std::vector<AdamWCase> cases;
    // Zero moments at step 1, with one zero gradient so that one parameter sees no update.
    cases.push_back({"first_step", {1.0f, -2.0f, 0.5f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
                     {0.5f, -0.25f, 0.0f}, 1, 0.01f, 0.0f});
    // Second moments are drawn from [0, 0.01), so none is negative.
    cases.push_back({"step_five_with_decay", filled(64, 71), filled(64, 72, -0.1f, 0.1f), filled(64, 73, 0.0f, 0.01f),
                     filled(64, 74), 5, 0.001f, 0.01f});
    // A negative weight decay is valid input, as EdgeValuesThatPass also checks with -3.
    cases.push_back({"late_step_negative_decay", filled(17, 75), filled(17, 76, -0.1f, 0.1f),
                     filled(17, 77, 0.0f, 0.01f), filled(17, 78), 1000, 0.003f, -0.02f});
    return cases;
}

// `values` holds `rows` rows of `width` entries each, and `gamma` and `beta` carry one entry per
// column.
struct LayerNormCase {
    std::string name;
    std::vector<float> values;
    std::size_t rows;
    std::size_t width;
    std::vector<float> gamma;
    std::vector<float> beta;
};

inline std::vector<LayerNormCase> layer_norm_cases() {
    std::vector<LayerNormCase> cases;
    // The second row is constant zero, so its mean is zero and every deviation from the mean is
    // zero.
    cases.push_back({"two_rows", {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f}, 2, 3, {1.0f, 0.5f, 2.0f}, {0.0f, 1.0f, -1.0f}});
    cases.push_back({"random", filled(7 * 33, 81, -3.0f, 3.0f), 7, 33, filled(33, 82), filled(33, 83)});
    return cases;
}

// --- Scalar graphs ------------------------------------------------------------

struct ScalarGraphCase {
    std::string name;
    std::vector<float> initial_values;
    // One opcode per node; `left` and `right` give each node's operand node indices, and unused
    // operands are 0.
    std::vector<std::uint8_t> opcodes;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    // Training state: one parameter id per node, the loss node, the optimiser.
    std::vector<std::uint32_t> parameter_ids;
    // Index of the node whose value is the loss.
    std::size_t loss;
    // Parameter values in id order, matching the initial values of the parameter nodes.
    std::vector<float> parameters;
    std::vector<float> first_moment;
    std::vector<float> second_moment;
    std::uint64_t step;
    float learning_rate;
    float weight_decay;
};

inline std::vector<ScalarGraphCase> scalar_graph_cases() {
    namespace op = scalar_opcode;
    std::vector<ScalarGraphCase> cases;
    // loss = (tanh(w * x + b) - t)^2 with parameters w (0) and b (1).
    cases.push_back({"squared_error_of_tanh_unit",
                     {0.8f, 0.3f, -0.1f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 0.0f},
                     {op::constant, op::parameter, op::parameter, op::multiply, op::add, op::tanh, op::constant,
                      op::add, op::multiply, op::copy},
                     {0, 0, 0, 0, 3, 4, 0, 5, 7, 8},
                     {0, 0, 0, 1, 2, 0, 0, 6, 7, 0},
                     {0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
                     9, {0.3f, -0.1f}, {0.0f, 0.0f}, {0.0f, 0.0f}, 1, 0.05f, 0.0f});
    // Every operation once, over two parameters; loss is the last node.
    cases.push_back({"every_opcode",
                     {1.5f, 0.7f, -0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                     {op::constant, op::parameter, op::parameter, op::add, op::multiply, op::divide, op::tanh,
                      op::exp, op::sqrt, op::sine, op::sigmoid, op::maximum, op::copy, op::add},
                     {0, 0, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 6},
                     {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     13, {0.7f, -0.4f}, {0.01f, -0.02f}, {0.001f, 0.002f}, 3, 0.01f, 0.1f});
    return cases;
}

// --- Tanh MLP -----------------------------------------------------------------

struct TanhMlpCase {
    std::string name;
    Rows inputs;
    // One target per input row.
    std::vector<float> targets;
    std::size_t hidden_size;
    std::size_t epochs;
    float learning_rate;
    std::vector<float> parameters;  // hidden * width + 2 * hidden + 1
};

inline std::vector<TanhMlpCase> tanh_mlp_cases() {
    std::vector<TanhMlpCase> cases;
    // 3 x 2 + 2 x 3 + 1 = 13 parameters for width 2 and three hidden units.
    cases.push_back({"two_inputs_three_units", {{0.5f, -1.0f}, {1.0f, 0.25f}, {-0.5f, 0.5f}}, {0.2f, -0.4f, 0.9f}, 3,
                     4, 0.05f, filled(3 * 2 + 2 * 3 + 1, 91, -0.5f, 0.5f)});
    // 8 x 6 + 2 x 8 + 1 = 65 parameters for 25 rows of width 6.
    cases.push_back({"random", filled_rows(25, 6, 92), filled(25, 93), 8, 3, 0.01f,
                     filled(8 * 6 + 2 * 8 + 1, 94, -0.3f, 0.3f)});
    return cases;
}

// --- Every operation entry, run once on its first valid case ----------------

struct OperationCall {
    AcceleratorOperation operation;
    // Runs the operation once on the given selection; any result is discarded.
    std::function<void(const BackendSelection&)> run;
};

// Every call rebuilds its table and takes entry 0, so each run starts from the same inputs.
inline std::vector<OperationCall> operation_calls() {
    using Op = AcceleratorOperation;
    std::vector<OperationCall> calls;
    calls.push_back({Op::Affine, [](const BackendSelection& s) {
                         const auto c = affine_cases()[0];
                         dispatch_affine_scores(s, c.features, c.means, c.weights, c.intercepts);
                     }});
    calls.push_back({Op::Dense, [](const BackendSelection& s) {
                         const auto c = dense_cases()[0];
                         dispatch_dense_layer(s, c.features, c.weights, c.biases);
                     }});
    calls.push_back({Op::PairScoring, [](const BackendSelection& s) {
                         const auto c = pair_cases()[0];
                         dispatch_pair_sigmoid_scores(s, c.embeddings, c.pairs);
                     }});
    calls.push_back({Op::PairwiseDistance, [](const BackendSelection& s) {
                         const auto c = pairwise_cases()[0];
                         dispatch_pairwise_squared_distances(s, c.left, c.right);
                     }});
    calls.push_back({Op::CsrDiffusion, [](const BackendSelection& s) {
                         const auto c = csr_cases()[0];
                         dispatch_csr_diffusion(s, c.indptr, c.indices, c.weights, c.channels, c.values);
                     }});
    calls.push_back({Op::CsrDiffusionBackward, [](const BackendSelection& s) {
                         const auto c = csr_cases()[0];
                         dispatch_csr_diffusion_backward(s, c.indptr, c.indices, c.weights, c.channels, c.values,
                                                         c.output_grad);
                     }});
    calls.push_back({Op::CsrRowSoftmax, [](const BackendSelection& s) {
                         const auto c = row_softmax_cases()[0];
                         dispatch_csr_row_softmax(s, c.indptr, c.logits);
                     }});
    calls.push_back({Op::CsrRowSoftmaxBackward, [](const BackendSelection& s) {
                         const auto c = row_softmax_cases()[0];
                         dispatch_csr_row_softmax_backward(s, c.indptr, c.output_grad, c.output_grad);
                     }});
    calls.push_back({Op::AdamW, [](const BackendSelection& s) {
                         // The copy is not const because dispatch_adamw_step updates its parameter
                         // and moment vectors in place.
                         auto c = adamw_cases()[0];
                         dispatch_adamw_step(s, c.parameters, c.first_moment, c.second_moment, c.gradients, c.step,
                                             c.learning_rate, c.weight_decay);
                     }});
    calls.push_back({Op::LayerNorm, [](const BackendSelection& s) {
                         const auto c = layer_norm_cases()[0];
                         dispatch_layer_norm(s, c.values, c.rows, c.width, c.gamma, c.beta);
                     }});
    calls.push_back({Op::ScalarGraph, [](const BackendSelection& s) {
                         const auto c = scalar_graph_cases()[0];
                         dispatch_scalar_graph(s, c.initial_values, c.opcodes, c.left, c.right);
                     }});
    calls.push_back({Op::ScalarGraphTraining, [](const BackendSelection& s) {
                         auto c = scalar_graph_cases()[0];
                         dispatch_scalar_graph_train_step(s, c.initial_values, c.opcodes, c.left, c.right,
                                                          c.parameter_ids, c.loss, c.parameters, c.first_moment,
                                                          c.second_moment, c.step, c.learning_rate, c.weight_decay);
                     }});
    calls.push_back({Op::TanhMlpTraining, [](const BackendSelection& s) {
                         auto c = tanh_mlp_cases()[0];
                         dispatch_train_tanh_mlp(s, c.inputs, c.targets, c.hidden_size, c.epochs, c.learning_rate,
                                                 c.parameters);
                     }});
    return calls;
}

}  // namespace ferrolinde::accelerator::testing
