/*
 * Tests the CSR diffusion and CSR row-softmax dispatches, forward and backward, on the CPU
 * selection. Independent references sweep the edges in edge order and must match the dispatch bit
 * for bit, so any change in summation order shows up as a failure. Small hand-computed graphs and
 * cancellation cases pin that order directly. The error tests list malformed tensors and check
 * that each gives one shared message on the CPU and on a GPU backend name alike, while
 * output-gradient problems get their own message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;
using Indices = std::vector<std::uint32_t>;

// --- Independent references --------------------------------------------------
// One sweep over all edges in edge order, finding each edge's row by search;
// since a row's edges are contiguous this keeps the per-row summation order.

std::size_t row_of_edge(const Indices& indptr, std::size_t edge) {
    // upper_bound finds the first offset above `edge`, and the row is the one before it, so equal
    // offsets of empty rows are skipped. For example, with indptr {0, 2, 2, 4}, edge 2 lands on
    // offset index 3 and so in row 2, not the empty row 1.
    return static_cast<std::size_t>(std::upper_bound(indptr.begin(), indptr.end(), edge) - indptr.begin()) - 1;
}

std::vector<float> reference_diffusion(const CsrCase& c) {
    const std::size_t nodes = c.indptr.size() - 1;
    // The batch count follows from the flat length: 8 values over 2 nodes x 2 channels give 2
    // batches.
    const std::size_t batches = c.values.size() / (nodes * c.channels);
    std::vector<float> out(c.values.size(), 0.0f);
    for (std::size_t b = 0; b < batches; ++b) {
        for (std::size_t e = 0; e < c.indices.size(); ++e) {
            const std::size_t r = row_of_edge(c.indptr, e);
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                // Row r collects from the node its edge reads, within the same batch and channel.
                const std::size_t target = (b * nodes + r) * c.channels + ch;
                const std::size_t source = (b * nodes + c.indices[e]) * c.channels + ch;
                // Product first, then the running sum, in the order whose rounding the test
                // compares.
                out[target] = c.weights[e] * c.values[source] + out[target];
            }
        }
    }
    return out;
}

CsrDiffusionGradients reference_diffusion_backward(const CsrCase& c) {
    const std::size_t nodes = c.indptr.size() - 1;
    const std::size_t batches = c.values.size() / (nodes * c.channels);
    // Value gradients have the shape of `values`; there is one weight gradient per edge, summed
    // over every batch and channel.
    CsrDiffusionGradients grads{std::vector<float>(c.values.size(), 0.0f), std::vector<float>(c.weights.size(), 0.0f)};
    for (std::size_t b = 0; b < batches; ++b) {
        for (std::size_t e = 0; e < c.indices.size(); ++e) {
            const std::size_t r = row_of_edge(c.indptr, e);
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                const float g = c.output_grad[(b * nodes + r) * c.channels + ch];
                const std::size_t source = (b * nodes + c.indices[e]) * c.channels + ch;
                // Each edge sends its row's gradient back to the node it read, scaled by the edge
                // weight.
                grads.values[source] = c.weights[e] * g + grads.values[source];
                grads.weights[e] = g * c.values[source] + grads.weights[e];
            }
        }
    }
    return grads;
}

std::vector<float> reference_softmax(const Indices& indptr, const std::vector<float>& logits) {
    std::vector<float> out(logits.size(), 0.0f);
    for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
        // Empty rows have no entries to fill and no maximum to take.
        if (indptr[r] == indptr[r + 1]) {
            continue;
        }
        const auto begin = logits.begin() + indptr[r];
        const auto end = logits.begin() + indptr[r + 1];
        // Subtracting the row maximum keeps each exp at most 1, so logits near 1000 do not
        // overflow.
        const float top = *std::max_element(begin, end);
        // -0.0f adds to any value without changing it, so the first term passes through exactly.
        float total = -0.0f;
        for (auto it = begin; it != end; ++it) {
            total += std::exp(*it - top);
        }
        for (std::size_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            out[e] = std::exp(logits[e] - top) / total;
        }
    }
    return out;
}

std::vector<float> reference_softmax_backward(const Indices& indptr, const std::vector<float>& weights,
                                              const std::vector<float>& output_grad) {
    std::vector<float> grad(weights.size(), 0.0f);
    for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
        float dot = -0.0f;
        for (std::size_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            // The weighted sum of the row's output gradients, taken in edge order.
            dot += weights[e] * output_grad[e];
        }
        for (std::size_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            // Each edge's gradient is its own output gradient minus the row's dot product, times
            // its weight.
            grad[e] = (output_grad[e] - dot) * weights[e];
        }
    }
    return grad;
}

// --- Diffusion -----------------------------------------------------------------

TEST(CsrDiffusion, CpuMatchesEdgeOrderSweep) {
    for (const auto& c : csr_cases()) {
        SCOPED_TRACE(c.name);
        // The backward pass is checked on the same case right after the forward pass.
        EXPECT_TRUE(same_bits(dispatch_csr_diffusion(cpu_selection(), c.indptr, c.indices, c.weights, c.channels, c.values),
                              reference_diffusion(c)));
        const auto grads =
            dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights, c.channels, c.values,
                                            c.output_grad);
        const auto expected = reference_diffusion_backward(c);
        EXPECT_TRUE(same_bits(grads.values, expected.values));
        EXPECT_TRUE(same_bits(grads.weights, expected.weights));
    }
}

TEST(CsrDiffusion, HandComputedSmallGraph) {
    const CsrCase c = csr_cases()[0];
    // Row 0: 0.5 * v1 + 2 * v2; row 1: no edges; row 2: -v0 + 0.25 v0.
    EXPECT_EQ(dispatch_csr_diffusion(cpu_selection(), c.indptr, c.indices, c.weights, 1, c.values),
              (std::vector<float>{7.0f, 0.0f, -0.75f}));
    const auto grads = dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights, 1, c.values,
                                                       c.output_grad);
    // Node 0 is read by row 2 twice (g = 0.5); nodes 1 and 2 by row 0 (g = 1);
    // row 1's gradient reaches nobody.
    EXPECT_EQ(grads.values, (std::vector<float>{-0.375f, 0.5f, 2.0f}));
    // Weight gradients are the row gradient times the value read: 1 x v1 = 2, 1 x v2 = 3, and 0.5
    // x v0 = 0.5 twice. Node 0's value gradient is -1 x 0.5 + 0.25 x 0.5 = -0.375.
    EXPECT_EQ(grads.weights, (std::vector<float>{2.0f, 3.0f, 0.5f, 0.5f}));
}

TEST(CsrDiffusion, EdgesOfARowSumInOrder) {
    // 1 + 1e8 rounds to 1e8 in f32: edge order gives 0, the reverse gives 1.
    const Indices indptr = {0, 3, 3, 3};
    const Indices indices = {0, 1, 2};
    const std::vector<float> weights = {1.0f, 1.0f, 1.0f};
    // Row 0 reads nodes 0, 1 and 2; rows 1 and 2 are empty, so the three values serve the three
    // nodes.
    const std::vector<float> values = {1.0f, 1e8f, -1e8f};
    EXPECT_EQ(dispatch_csr_diffusion(cpu_selection(), indptr, indices, weights, 1, values)[0], 0.0f);
}

TEST(CsrDiffusion, EmptyValuesGiveAnEmptyResult) {
    const CsrCase c = csr_cases()[0];
    // Zero values mean zero batches, so the result is empty while the graph itself stays valid.
    EXPECT_TRUE(dispatch_csr_diffusion(cpu_selection(), c.indptr, c.indices, c.weights, 1, {}).empty());
    const auto grads = dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights, 1, {}, {});
    EXPECT_TRUE(grads.values.empty());
    // Weight gradients keep one entry per edge, all zero, when no batch contributes.
    EXPECT_EQ(grads.weights, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
}

struct DiffusionErrorCase {
    std::string name;
    Indices indptr;
    Indices indices;
    std::vector<float> weights;
    std::size_t channels;
    std::vector<float> values;
};

TEST(CsrDiffusion, InvalidTensorsShareOneMessage) {
    // Besides malformed offsets, lengths and indices, a graph with no nodes (indptr {0}) is
    // refused, and 3 values cannot split into batches of 2 nodes x 2 channels.
    const std::vector<DiffusionErrorCase> cases = {
        {"indptr_single_zero", {0}, {}, {}, 1, {}},
        {"indptr_empty", {}, {}, {}, 1, {}},
        {"indptr_starts_at_one", {1, 2}, {0, 0}, {1.0f, 1.0f}, 1, {1.0f}},
        {"indptr_ends_below_edges", {0, 1}, {0, 0}, {1.0f, 1.0f}, 1, {1.0f}},
        {"weights_shorter_than_indices", {0, 2}, {0, 0}, {1.0f}, 1, {1.0f}},
        {"zero_channels", {0, 1}, {0}, {1.0f}, 0, {}},
        {"values_not_a_multiple", {0, 1, 1}, {0}, {1.0f}, 2, {1.0f, 2.0f, 3.0f}},
        {"decreasing_indptr", {0, 2, 1, 2}, {0, 1}, {1.0f, 1.0f}, 1, {1.0f, 1.0f, 1.0f}},
        {"index_equal_to_nodes", {0, 1, 1}, {2}, {1.0f}, 1, {1.0f, 1.0f}},
        {"nan_weight", {0, 1}, {0}, {nan_f32}, 1, {1.0f}},
        {"infinite_value", {0, 1}, {0}, {1.0f}, 1, {inf_f32}},
        // nodes x channels = 2 x 2^63 wraps to 0 in 64 bits; taken at face
        // value it would divide by zero.
        {"nodes_times_channels_overflows", {0, 0, 0}, {}, {}, std::size_t{1} << 63, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tensor message wins over the backend refusal.
        for (const char* backend : {"cpu", "rocm"}) {
            EXPECT_EQ(error_of([&] {
                          dispatch_csr_diffusion(stored_selection(backend), c.indptr, c.indices, c.weights, c.channels,
                                                 c.values);
                      }),
                      "invalid contiguous CSR diffusion tensor inputs");
            // A gradient of matching length, so only the tensor check can fail.
            const std::vector<float> grad(c.values.size(), 0.0f);
            EXPECT_EQ(error_of([&] {
                          dispatch_csr_diffusion_backward(stored_selection(backend), c.indptr, c.indices, c.weights,
                                                          c.channels, c.values, grad);
                      }),
                      "invalid contiguous CSR diffusion tensor inputs");
        }
    }
}

TEST(CsrDiffusionBackward, OutputGradientMustMatchAndBeFinite) {
    const CsrCase c = csr_cases()[0];
    // Lengths 2 and 4 against 3 values, and a NaN entry, all give this message.
    const std::string message = "CSR diffusion output gradient must be finite and match input shape";
    for (const std::vector<float>& grad :
         {std::vector<float>{1.0f, 1.0f}, std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f},
          std::vector<float>{1.0f, nan_f32, 1.0f}}) {
        EXPECT_EQ(error_of([&] {
                      dispatch_csr_diffusion_backward(cpu_selection(), c.indptr, c.indices, c.weights, 1, c.values,
                                                      grad);
                  }),
                  message);
    }
}

// --- Row softmax -----------------------------------------------------------------

TEST(CsrRowSoftmax, CpuMatchesPerRowLoop) {
    for (const auto& c : row_softmax_cases()) {
        SCOPED_TRACE(c.name);
        const auto weights = dispatch_csr_row_softmax(cpu_selection(), c.indptr, c.logits);
        EXPECT_TRUE(same_bits(weights, reference_softmax(c.indptr, c.logits)));
        // The backward reference is fed the dispatch's own weights, so this checks the backward
        // pass alone.
        EXPECT_TRUE(same_bits(dispatch_csr_row_softmax_backward(cpu_selection(), c.indptr, weights, c.output_grad),
                              reference_softmax_backward(c.indptr, weights, c.output_grad)));
    }
}

TEST(CsrRowSoftmax, SingleEdgesEqualLogitsAndEmptyRows) {
    const Indices indptr = {0, 1, 1, 3, 3};
    const auto weights = dispatch_csr_row_softmax(cpu_selection(), indptr, std::vector<float>{-7.5f, 2.0f, 2.0f});
    // A single edge gets weight 1 whatever its logit, equal logits split evenly, and the empty
    // rows 1 and 3 hold no entries.
    EXPECT_EQ(weights, (std::vector<float>{1.0f, 0.5f, 0.5f}));
    // A large logit does not overflow: the row maximum is subtracted first.
    const auto large = dispatch_csr_row_softmax(cpu_selection(), Indices{0, 2}, std::vector<float>{1000.0f, 1000.0f});
    EXPECT_EQ(large, (std::vector<float>{0.5f, 0.5f}));
    // d = 0.5 * 1 + 0.5 * 3 = 2; grad = (g - d) * w.
    const auto grad = dispatch_csr_row_softmax_backward(cpu_selection(), indptr, weights,
                                                        std::vector<float>{4.0f, 1.0f, 3.0f});
    // Row 0: d = 1 x 4 = 4, so its gradient is (4 - 4) x 1 = 0.
    EXPECT_EQ(grad, (std::vector<float>{0.0f, -0.5f, 0.5f}));
}

TEST(CsrRowSoftmaxBackward, EdgeSumRunsInOrder) {
    // 1 + 1e8 rounds to 1e8: in edge order d = 0 and grad[0] = 1 * 1.
    const std::vector<float> weights = {1.0f, 1.0f, 1.0f};
    const std::vector<float> grad_out = {1.0f, 1e8f, -1e8f};
    EXPECT_EQ(dispatch_csr_row_softmax_backward(cpu_selection(), Indices{0, 3}, weights, grad_out)[0], 1.0f);
}

TEST(CsrRowSoftmax, InvalidRowTensors) {
    const std::string message = "invalid CSR row tensor inputs";
    // Refused inputs are: no rows at all, offsets starting at 1, two values for a one-edge row,
    // decreasing offsets, and a NaN logit. The backward pass refuses the same inputs as its
    // weights.
    const std::vector<std::pair<Indices, std::vector<float>>> cases = {
        {{0}, {}},
        {{1, 1}, {1.0f}},
        {{0, 1}, {1.0f, 2.0f}},
        {{0, 2, 1, 2}, {1.0f, 2.0f}},
        {{0, 1}, {nan_f32}},
    };
    for (const auto& entry : cases) {
        const Indices& indptr = entry.first;
        const std::vector<float>& edge_values = entry.second;
        // A GPU backend name gets the same tensor message as the CPU.
        for (const char* backend : {"cpu", "cuda"}) {
            EXPECT_EQ(error_of([&] { dispatch_csr_row_softmax(stored_selection(backend), indptr, edge_values); }),
                      message);
            const std::vector<float> grad(edge_values.size(), 0.0f);
            EXPECT_EQ(error_of([&] {
                          dispatch_csr_row_softmax_backward(stored_selection(backend), indptr, edge_values, grad);
                      }),
                      message);
        }
    }
}

TEST(CsrRowSoftmaxBackward, NanGradientAndNanWeightsGiveDifferentMessages) {
    const Indices indptr = {0, 2};
    EXPECT_EQ(error_of([&] {
                  dispatch_csr_row_softmax_backward(cpu_selection(), indptr, std::vector<float>{0.5f, 0.5f},
                                                    std::vector<float>{1.0f, nan_f32});
              }),
              "CSR row-softmax output gradient must be finite and match edge shape");
    EXPECT_EQ(error_of([&] {
                  dispatch_csr_row_softmax_backward(cpu_selection(), indptr, std::vector<float>{0.5f, 0.5f},
                                                    std::vector<float>{1.0f});
              }),
              "CSR row-softmax output gradient must be finite and match edge shape");
    // A NaN among the weights gives the row-tensor message, not the output-gradient one, so the
    // weights meet the same check as the forward logits.
    EXPECT_EQ(error_of([&] {
                  dispatch_csr_row_softmax_backward(cpu_selection(), indptr, std::vector<float>{nan_f32, 0.5f},
                                                    std::vector<float>{1.0f, 1.0f});
              }),
              "invalid CSR row tensor inputs");
}

}  // namespace
}  // namespace ferrolinde::accelerator
