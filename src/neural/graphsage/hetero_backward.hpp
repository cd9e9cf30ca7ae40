#pragma once

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_backward.hpp"
#include "neural/graphsage/hetero_forward.hpp"
#include "neural/graphsage/hetero_graph.hpp"

namespace ferrolinde::neural {

// Back-propagates `output_gradient` (the loss gradient of the layer's output, one row per node)
// through one relation-typed layer of the forward pass traced in `trace` (through its ReLU when it
// had one), then updates the layer with the step of the GraphSAGE trainers and the layer's moments
// (self, relation 0, …, bias). Returns the gradient of the layer's input rows when asked (the
// incoming gradient of the layer below), formed with the weights from before the update. Rows,
// outputs, inputs and relations are visited in order on the calling thread, so the sums are the
// same on every run. Each relation's path goes back through its mean by scattering into the
// neighbours' rows on the CPU, or, when a non-CPU backend is selected and rows × relations × in_dim
// is large, through one CSR diffusion backward call over the block-diagonal matrix of all
// relations.
FloatRowList hetero_graphsage_backward_step(HeteroGraphSageLayer& layer, const HeteroGraphSageLayerTrace& trace,
                                            const FloatRowList& output_gradient, const RelationNeighbourLists& table,
                                            const accelerator::BackendSelection& backend,
                                            const GraphSageUpdate& update, LayerMoments& moments,
                                            InputGradient input_gradient);

}  // namespace ferrolinde::neural
