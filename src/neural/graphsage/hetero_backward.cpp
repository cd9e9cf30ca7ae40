/*
 * Back-propagates one relation-typed GraphSAGE layer and updates its weights in place. A single
 * sequential pass over nodes and outputs, gated by the traced ReLU, accumulates the gradients of
 * the self weight, the relation blocks and the bias. The input gradient takes the self path
 * directly and reaches the relation paths either by scattering through each mean on the CPU or by
 * collecting per-mean gradients for one accelerator CSR diffusion backward call. Every read of the
 * weights happens before the Adam-style updates at the end, so the returned input gradient uses
 * the old weights.
 */
#include "neural/graphsage/hetero_backward.hpp"

#include <algorithm>
#include <vector>

#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"

namespace ferrolinde::neural {

FloatRowList hetero_graphsage_backward_step(HeteroGraphSageLayer& layer, const HeteroGraphSageLayerTrace& trace,
                                            const FloatRowList& output_gradient, const RelationNeighbourLists& table,
                                            const accelerator::BackendSelection& backend,
                                            const GraphSageUpdate& update, LayerMoments& moments,
                                            InputGradient input_gradient) {
    const std::size_t inputs = layer.in_dim;
    const std::size_t outputs = layer.out_dim;
    const std::size_t row_count = trace.input.size();
    const std::uint64_t relations = table.relation_count();
    FL_ENSURE(trace.pre_activation.size() == row_count && trace.neighbor_means.size() == row_count &&
                  output_gradient.size() == row_count && table.node_count() == row_count,
              "a backward step needs one trace row, gradient row and neighbour entry per node");
    // Blocks beyond the smaller count are neither read nor updated.
    const std::size_t blocks = std::min<std::uint64_t>(relations, layer.relation_weights.size());
    const bool want_input = input_gradient == InputGradient::Compute;
    const bool gated = trace.activation == LayerActivation::Relu;
    // Example: 100 rows × 3 relations × 64 inputs = 19200 ≥ 16384 multiply-adds, so a non-CPU
    // backend takes the diffusion path; with 32 inputs (9600) the scatter runs on the CPU.
    const bool accelerated = backend.selected != "cpu" &&
                             saturating_workload(row_count, relations, inputs) >= kGraphSageAcceleratedWorkload;

    std::vector<float> self_gradient(inputs * outputs, 0.0F);
    std::vector<std::vector<float>> relation_gradients(blocks, std::vector<float>(inputs * outputs, 0.0F));
    std::vector<float> bias_gradient(outputs, 0.0F);
    // With no input gradient requested this list has zero rows, nothing is written into it and the
    // step returns it empty.
    FloatRowList input_rows(want_input ? row_count : 0, std::vector<float>(inputs, 0.0F));
    // Accelerated mode: per node the gradient of each relation mean, relation after relation.
    FloatRowList mean_gradient(want_input && accelerated ? row_count : 0,
                               std::vector<float>(relations * inputs, 0.0F));
    const std::vector<float>& self_weight = layer.self_weight;

    // Nodes, outputs and relations are walked in a fixed order on one thread so the float sums
    // repeat exactly; an interrupt is checked at nodes 0, 1024, 2048 and so on.
    for (std::size_t node = 0; node < row_count; ++node) {
        if (node % kInterruptRows == 0) base::check_interrupt();
        const std::vector<float>& pre_activation = trace.pre_activation[node];
        const std::vector<float>& own = trace.input[node];
        const std::vector<float>& means = trace.neighbor_means[node];
        for (std::size_t output = 0; output < outputs; ++output) {
            if (gated && pre_activation[output] <= 0.0F) continue;  // the ReLU passes no gradient here
            const float grad = output_gradient[node][output];
            bias_gradient[output] = bias_gradient[output] + grad;
            for (std::size_t input = 0; input < inputs; ++input) {
                // Weight matrices are stored row-major as in_dim × out_dim, so entry (input,
                // output) sits at input × outputs + output in every block and in its gradient.
                const std::size_t at = input * outputs + output;
                self_gradient[at] = self_gradient[at] + own[input] * grad;
                if (want_input) input_rows[node][input] = input_rows[node][input] + self_weight[at] * grad;
            }
            for (std::size_t relation = 0; relation < blocks; ++relation) {
                const auto neighbours = table.of(node, relation);
                if (neighbours.empty()) continue;  // a zero mean: nothing flows either way
                const std::vector<float>& weights = layer.relation_weights[relation];
                std::vector<float>& gradient = relation_gradients[relation];
                // d mean / d x_j = 1 / |list| for every neighbour j of the list.
                const float share = 1.0F / static_cast<float>(neighbours.size());
                for (std::size_t input = 0; input < inputs; ++input) {
                    const std::size_t at = input * outputs + output;
                    // The relation block's weight gradient uses the traced mean of that relation,
                    // which sits at [relation × inputs, (relation + 1) × inputs) of the node's
                    // mean row.
                    gradient[at] = gradient[at] + means[relation * inputs + input] * grad;
                    if (!want_input) continue;
                    const float through_mean = weights[at] * grad;
                    // The accelerated path only sums the gradient reaching the mean, leaving the
                    // spread to the neighbours to the diffusion backward below.
                    if (accelerated) {
                        float& target = mean_gradient[node][relation * inputs + input];
                        target = target + through_mean;
                    } else {
                        // Example: a list of 4 neighbours and a gradient of 0.8 through the mean
                        // adds 0.2 to each of the four neighbours' input rows.
                        const float scattered = through_mean * share;
                        for (const std::uint64_t neighbour : neighbours) {
                            input_rows[neighbour][input] = input_rows[neighbour][input] + scattered;
                        }
                    }
                }
            }
        }
    }

    if (want_input && accelerated) {
        // The stacked matrix has relations × rows rows, so the 32-bit limits are checked before
        // the CSR and the stacked features are built.
        ensure_csr_fits_u32(saturating_workload(row_count, relations), table.slots().entry_count());
        const RowMeanCsr csr = row_mean_csr(table.relation_major_blocks());
        const std::vector<float> features = stacked_rows(trace.input, inputs, relations);
        // Relation-major, like the matrix: row r × N + i holds node i's gradient for relation r.
        std::vector<float> flat_gradient(relations * row_count * inputs);
        for (std::uint64_t relation = 0; relation < relations; ++relation) {
            for (std::size_t node = 0; node < row_count; ++node) {
                const auto from = mean_gradient[node].begin() + static_cast<std::ptrdiff_t>(relation * inputs);
                std::copy(from, from + static_cast<std::ptrdiff_t>(inputs),
                          flat_gradient.begin() + static_cast<std::ptrdiff_t>((relation * row_count + node) * inputs));
            }
        }
        const accelerator::CsrDiffusionGradients back = with_accelerator_errors([&] {
            return accelerator::dispatch_csr_diffusion_backward(backend, csr.offsets, csr.columns, csr.values, inputs,
                                                                features, flat_gradient);
        });
        // The relation blocks of the input gradient summed onto zeros in relation order, then
        // added into the self path's gradient.
        for (std::size_t node = 0; node < row_count; ++node) {
            // Relations are summed onto zeros per node in relation order before touching
            // input_rows, which already holds the self path's gradient.
            std::vector<float> summed(inputs, 0.0F);
            for (std::uint64_t relation = 0; relation < relations; ++relation) {
                const std::size_t base = (relation * row_count + node) * inputs;
                for (std::size_t input = 0; input < inputs; ++input) {
                    summed[input] = summed[input] + back.values[base + input];
                }
            }
            for (std::size_t input = 0; input < inputs; ++input) {
                input_rows[node][input] = input_rows[node][input] + summed[input];
            }
        }
    }

    // Moments in the layer's order: self, every relation block the layer holds, bias.
    const std::size_t held = layer.relation_weights.size();
    // Slot 0 is the self weight, slots 1 to held are the relation blocks, and slot held + 1 is the
    // bias. With 3 held blocks and a table of 2 relations there are 5 slots, slots 1 and 2 are
    // updated, slot 3 is left as it was, and the bias uses slot 4.
    moments.resize(held + 2);
    apply_weight_update(layer.self_weight, moments[0], self_gradient, update);
    for (std::size_t relation = 0; relation < blocks; ++relation) {
        apply_weight_update(layer.relation_weights[relation], moments[1 + relation], relation_gradients[relation],
                            update);
    }
    apply_bias_update(layer.bias, moments[held + 1], bias_gradient, update);
    return input_rows;
}

}  // namespace ferrolinde::neural
