#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/error.hpp"
#include "neural/graphsage/graphsage_config.hpp"
#include "neural/graphsage/neighbour_lists.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

// Rows of 32-bit floats; node i's row at position i.
using FloatRowList = std::vector<std::vector<float>>;

// Below this many multiply-adds a kernel stays on the CPU whatever backend is selected.
inline constexpr std::uint64_t kGraphSageAcceleratedWorkload = 16384;

// Nodes (or pairs) of the trainers' sequential loops between two interrupt checks: a few
// microseconds of work each, so a check comes well within every tenth of a second.
inline constexpr std::size_t kInterruptRows = 1024;

// a × b × c, saturating at 2^64 - 1 (an overflowing workload counts as large).
std::uint64_t saturating_workload(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) noexcept;

// What the last layer of an encoder does with its dense output; every other layer applies a ReLU.
// Embeddings are scored by dot products, so the last layer is linear: a ReLU there would keep
// every score ≥ 0, every link probability ≥ 0.5, and the negative pairs of the link objective
// could then only be pushed towards zero by shrinking (and killing) the output units. Encoders
// read from artifacts written before the last layer became linear keep their ReLU output, so that
// their stored weights give the embeddings they were trained for.
enum class OutputActivation : bool { Linear, Relu };

// Whether a layer's dense output goes through a ReLU.
enum class LayerActivation : bool { Identity, Relu };

// The activation of layer `layer` of `layer_count` under `output`.
inline LayerActivation layer_activation(std::size_t layer, std::size_t layer_count, OutputActivation output) {
    return layer + 1 < layer_count || output == OutputActivation::Relu ? LayerActivation::Relu
                                                                        : LayerActivation::Identity;
}

// What one layer of a forward pass keeps for the backward pass.
struct GraphSageLayerTrace {
    FloatRowList pre_activation;  // rows × out_dim, the dense output before the activation
    FloatRowList neighbor_means;  // rows × in_dim
    FloatRowList input;           // rows × in_dim, the layer's input rows
    LayerActivation activation = LayerActivation::Relu;
};

struct GraphSageForwardPass {
    FloatRowList output;                      // the last layer's output rows (the input rows without layers)
    std::vector<GraphSageLayerTrace> traces;  // one per layer when asked for, in layer order
};

enum class KeepTraces : bool { No, Yes };

// Runs the layers over `rows` on `lists` (one list per row). Each layer takes the mean of the
// neighbours' rows, concatenates each node's own row with it and applies one dense step with the
// weights [self_weight; neigh_weight], then a ReLU on every layer but the last, whose activation
// `output` gives. Means and ReLUs run per row on the worker pool, so the result does not depend
// on its size. Accelerator failures become InvalidArgument with the accelerator's text.
GraphSageForwardPass graphsage_forward(FloatRowList rows, std::span<const GraphSageLayer> layers,
                                       const NeighbourLists& lists, const accelerator::BackendSelection& backend,
                                       KeepTraces keep_traces, OutputActivation output);

// One layer's dense step over each node's own row joined with its neighbour block, then the
// layer's activation. The joined rows are built per row on the worker pool and dropped after the
// single dense call. `weights` holds the self block, then the neighbour blocks; `joined_width`,
// the joined row's width, and `out_dim` weigh the backend choice (graphsage_dense_backend).
struct DenseStep {
    FloatRowList pre_activation;
    FloatRowList activated;  // the ReLU of pre_activation, or a copy of it for an identity layer
};
DenseStep graphsage_dense_step(const FloatRowList& rows, const FloatRowList& means, std::span<const float> weights,
                               std::span<const float> bias, std::uint64_t joined_width, std::uint64_t out_dim,
                               const accelerator::BackendSelection& backend, LayerActivation activation);

// The mean of each node's neighbours' rows (width `width`), computed on the CPU when `backend`
// is "cpu" or the workload rows × width is small, else by the accelerator's CSR diffusion over
// the row-mean matrix.
FloatRowList graphsage_neighbour_means(const FloatRowList& rows, std::size_t width, const NeighbourLists& lists,
                                       const accelerator::BackendSelection& backend);

// Adds the mean of the rows of `list` into `mean` (one value per entry of `mean`): each row j of
// the list, in list order, times 1 / |list| as a single-precision reciprocal, one multiplication
// then one addition per value, over the values row j has. An empty list adds nothing.
void add_neighbour_mean(const FloatRowList& rows, std::span<const std::uint64_t> list, std::span<float> mean);

// The backend of one dense step over rows × inputs × outputs multiply-adds: `backend` itself when
// it is the CPU or the step is large, else a fresh "cpu" selection for the dense operation.
accelerator::BackendSelection graphsage_dense_backend(const accelerator::BackendSelection& backend,
                                                      std::uint64_t rows, std::uint64_t inputs,
                                                      std::uint64_t outputs);

// max(v, 0) of every value (a NaN becomes 0), rows mapped on the worker pool in order.
FloatRowList relu_rows(const FloatRowList& rows);

// The row-mean matrix of `lists` in the accelerator's CSR form: row offsets, column ids and the
// values 1 / degree. A graph beyond 32-bit ids or entry counts is refused ("graph node index
// exceeds u32", "graph edge count exceeds u32").
struct RowMeanCsr {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> columns;
    std::vector<float> values;
};
RowMeanCsr row_mean_csr(const NeighbourLists& lists);

// Refuses a sparse matrix the accelerator's 32-bit ids and offsets cannot carry: more than 2^32
// rows ("graph node index exceeds u32") or more than 2^32 − 1 entries ("graph edge count exceeds
// u32").
void ensure_csr_fits_u32(std::uint64_t row_count, std::uint64_t entry_count);

// Flattens rows of `width` values into one row-major buffer, and cuts one back.
std::vector<float> flatten_rows(const FloatRowList& rows, std::size_t width);
FloatRowList cut_rows(const std::vector<float>& flat, std::size_t row_count, std::size_t width);

// Runs an accelerator call and rethrows its failure as InvalidArgument with the same text.
template <class Call>
decltype(auto) with_accelerator_errors(Call&& call) {
    try {
        return call();
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

}  // namespace ferrolinde::neural
