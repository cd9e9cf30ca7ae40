#pragma once

#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"

namespace ferrolinde::neural {

// What one relation-typed layer of a forward pass keeps for the backward pass.
struct HeteroGraphSageLayerTrace {
    FloatRowList pre_activation;  // rows × out_dim, the dense output before the activation
    // Per node, its relation means one after the other: relation r at [r × in_dim, (r + 1) × in_dim).
    FloatRowList neighbor_means;
    FloatRowList input;  // rows × in_dim, the layer's input rows
    LayerActivation activation = LayerActivation::Relu;
};

struct HeteroGraphSageForwardPass {
    FloatRowList output;                            // the last layer's output rows (the input rows without layers)
    std::vector<HeteroGraphSageLayerTrace> traces;  // one per layer when asked for, in layer order
};

// Runs the relation-typed layers over `rows` on `table` (one entry per row). Each layer averages
// each node's neighbours per relation, joins the node's own row with its relation means, applies
// one dense step with the weights [self; relation 0; …], then a ReLU on every layer but the last,
// whose activation `output` gives (see OutputActivation). A layer whose count of
// relation blocks differs from the table's relation count fails with "relation count must match
// hetero neighbor tensor". Means and ReLUs run per row on the worker pool, so the result does not
// depend on its size. Accelerator failures become InvalidArgument with the accelerator's text.
HeteroGraphSageForwardPass hetero_graphsage_forward(FloatRowList rows, std::span<const HeteroGraphSageLayer> layers,
                                                    const RelationNeighbourLists& table,
                                                    const accelerator::BackendSelection& backend,
                                                    KeepTraces keep_traces, OutputActivation output);

// The relation means of every node (rows of relation_count × width values, relation-major within
// a row): on the CPU when `backend` is "cpu" or rows × relations × width is small, else by one CSR
// diffusion over the block-diagonal row-mean matrix of all relations with the rows stacked once
// per relation. That matrix carries 32-bit ids, so relations × rows beyond them are refused
// ("graph node index exceeds u32", "graph edge count exceeds u32").
FloatRowList hetero_neighbour_means(const FloatRowList& rows, std::size_t width, const RelationNeighbourLists& table,
                                    const accelerator::BackendSelection& backend);

// `rows` flattened row-major (each cut or padded to `width`), repeated `copies` times: the input of
// the block-diagonal sparse product.
std::vector<float> stacked_rows(const FloatRowList& rows, std::size_t width, std::uint64_t copies);

}  // namespace ferrolinde::neural
