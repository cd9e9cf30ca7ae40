#include "neural/graphsage/graphsage_backward.hpp"

#include <vector>

#include "accelerator/operations.hpp"
#include "base/error.hpp"

namespace ferrolinde::neural {

void apply_weight_update(std::vector<float>& weights, const std::vector<float>& gradient,
                         const GraphSageUpdate& update) {
    for (std::size_t index = 0; index < weights.size(); ++index) {
        const float weight = weights[index];
        const float step = (update.l2_regularization * weight + gradient[index]) * update.learning_rate;
        weights[index] = weight - step;
    }
}

void apply_bias_update(std::vector<float>& bias, const std::vector<float>& gradient, const GraphSageUpdate& update) {
    for (std::size_t output = 0; output < bias.size(); ++output) {
        bias[output] = bias[output] - gradient[output] * update.learning_rate;
    }
}

FloatRowList graphsage_backward_step(GraphSageLayer& layer, const GraphSageLayerTrace& trace,
                                     const FloatRowList& output_gradient, const NeighbourLists& lists,
                                     const accelerator::BackendSelection& backend, const GraphSageUpdate& update,
                                     InputGradient input_gradient) {
    const std::size_t inputs = layer.in_dim;
    const std::size_t outputs = layer.out_dim;
    const std::size_t row_count = trace.input.size();
    FL_ENSURE(trace.pre_activation.size() == row_count && trace.neighbor_means.size() == row_count &&
                  output_gradient.size() == row_count && lists.node_count() == row_count,
              "a backward step needs one trace row, gradient row and neighbour list per node");
    const bool want_input = input_gradient == InputGradient::Compute;
    const bool accelerated =
        backend.selected != "cpu" && saturating_workload(row_count, inputs) >= kGraphSageAcceleratedWorkload;

    std::vector<float> self_gradient(inputs * outputs, 0.0F);
    std::vector<float> neigh_gradient(inputs * outputs, 0.0F);
    std::vector<float> bias_gradient(outputs, 0.0F);
    FloatRowList input_rows(want_input ? row_count : 0, std::vector<float>(inputs, 0.0F));
    FloatRowList mean_gradient(want_input && accelerated ? row_count : 0, std::vector<float>(inputs, 0.0F));
    const std::vector<float>& self_weight = layer.self_weight;
    const std::vector<float>& neigh_weight = layer.neigh_weight;

    for (std::size_t node = 0; node < row_count; ++node) {
        const std::vector<float>& pre_activation = trace.pre_activation[node];
        const std::vector<float>& own = trace.input[node];
        const std::vector<float>& mean = trace.neighbor_means[node];
        const auto neighbours = lists.of(node);
        for (std::size_t output = 0; output < outputs; ++output) {
            if (pre_activation[output] <= 0.0F) continue;  // the ReLU passes no gradient here
            const float grad = output_gradient[node][output];
            bias_gradient[output] = bias_gradient[output] + grad;
            for (std::size_t input = 0; input < inputs; ++input) {
                const std::size_t at = input * outputs + output;
                self_gradient[at] = self_gradient[at] + own[input] * grad;
                neigh_gradient[at] = neigh_gradient[at] + mean[input] * grad;
                if (want_input) {
                    input_rows[node][input] = input_rows[node][input] + self_weight[at] * grad;
                    if (accelerated) mean_gradient[node][input] = mean_gradient[node][input] + neigh_weight[at] * grad;
                }
            }
            if (want_input && !accelerated && !neighbours.empty()) {
                // d mean_i / d x_j = 1 / deg(i) for every neighbour j of i.
                const float share = 1.0F / static_cast<float>(neighbours.size());
                for (const std::uint64_t neighbour : neighbours) {
                    std::vector<float>& target = input_rows[neighbour];
                    for (std::size_t input = 0; input < inputs; ++input) {
                        const float through_mean = neigh_weight[input * outputs + output] * grad;
                        target[input] = target[input] + through_mean * share;
                    }
                }
            }
        }
    }

    if (want_input && accelerated) {
        const RowMeanCsr csr = row_mean_csr(lists);
        const std::vector<float> features = flatten_rows(trace.input, inputs);
        const std::vector<float> flat_gradient = flatten_rows(mean_gradient, inputs);
        const accelerator::CsrDiffusionGradients back = with_accelerator_errors([&] {
            return accelerator::dispatch_csr_diffusion_backward(backend, csr.offsets, csr.columns, csr.values, inputs,
                                                                features, flat_gradient);
        });
        for (std::size_t node = 0; node < row_count; ++node) {
            std::vector<float>& target = input_rows[node];
            for (std::size_t input = 0; input < inputs; ++input) {
                target[input] = target[input] + back.values[node * inputs + input];
            }
        }
    }

    apply_weight_update(layer.self_weight, self_gradient, update);
    apply_weight_update(layer.neigh_weight, neigh_gradient, update);
    apply_bias_update(layer.bias, bias_gradient, update);
    return input_rows;
}

}  // namespace ferrolinde::neural
