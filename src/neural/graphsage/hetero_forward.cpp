/*
 * Runs the forward pass of relation-typed GraphSAGE layers. It first checks that every layer has
 * one weight block per relation and that every neighbour id lies below the row count. Each layer
 * then builds per-node relation means, either with a parallel CPU loop or with one accelerator
 * diffusion over a block-diagonal matrix whose input is the rows stacked once per relation via
 * stacked_rows. It joins the self and relation weight blocks into one buffer for
 * graphsage_dense_step, optionally moves the means, input and pre-activation into a trace, and
 * feeds the activated rows to the next layer.
 */
#include "neural/graphsage/hetero_forward.hpp"

#include <algorithm>
#include <utility>

#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Rows per task of the per-row maps (see the homogeneous forward pass).
constexpr std::size_t kRowGrain = 64;

// Every id is bounded by the row count so that neither the CPU mean nor the diffusion can index
// past `rows`.
void check_table_within(const RelationNeighbourLists& table, std::size_t row_count) {
    FL_ENSURE(table.node_count() == row_count, "the neighbour table must hold one entry per row");
    for (const std::uint64_t id : table.slots().ids()) {
        FL_ENSURE(id < row_count, "a neighbour id must be below the row count");
    }
}

}  // namespace

std::vector<float> stacked_rows(const FloatRowList& rows, std::size_t width, std::uint64_t copies) {
    const std::vector<float> once = flatten_rows(rows, width);
    std::vector<float> stacked;
    // Example: 3 rows of width 2 with 2 copies give 12 floats, the 6 flattened values followed by
    // the same 6 again, reserved in one allocation.
    stacked.reserve(once.size() * copies);
    for (std::uint64_t copy = 0; copy < copies; ++copy) stacked.insert(stacked.end(), once.begin(), once.end());
    return stacked;
}

FloatRowList hetero_neighbour_means(const FloatRowList& rows, std::size_t width, const RelationNeighbourLists& table,
                                    const accelerator::BackendSelection& backend) {
    const std::size_t row_count = rows.size();
    const std::uint64_t relations = table.relation_count();
    // Example: 100 rows × 3 relations × width 64 = 19200 ≥ 16384, so a non-CPU backend runs the
    // diffusion; at width 32 (9600) the CPU loop runs.
    if (backend.selected != "cpu" &&
        saturating_workload(row_count, relations, width) >= kGraphSageAcceleratedWorkload) {
        ensure_csr_fits_u32(saturating_workload(row_count, relations), table.slots().entry_count());
        const RowMeanCsr csr = row_mean_csr(table.relation_major_blocks());
        const std::vector<float> input = stacked_rows(rows, width, relations);
        const std::vector<float> flat = with_accelerator_errors([&] {
            return accelerator::dispatch_csr_diffusion(backend, csr.offsets, csr.columns, csr.values, width, input);
        });
        // Output row r × N + i is the mean of node i under relation r.
        FloatRowList means(row_count, std::vector<float>(relations * width));
        // The flat result is relation-major, so it is regrouped per node. With N = 100, node 5's
        // relation-2 mean is flat row 205 and lands at [2 × width, 3 × width) of means[5].
        for (std::uint64_t relation = 0; relation < relations; ++relation) {
            for (std::size_t node = 0; node < row_count; ++node) {
                const auto from = flat.begin() + static_cast<std::ptrdiff_t>((relation * row_count + node) * width);
                std::copy(from, from + static_cast<std::ptrdiff_t>(width),
                          means[node].begin() + static_cast<std::ptrdiff_t>(relation * width));
            }
        }
        return means;
    }
    FloatRowList means(row_count);
    // Each task fills only its own nodes' rows of `means`, so tasks never write the same row. A
    // node with an empty list under a relation keeps zeros in that block.
    base::parallel_for(row_count, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            std::vector<float> mean(relations * width, 0.0F);
            for (std::uint64_t relation = 0; relation < relations; ++relation) {
                add_neighbour_mean(rows, table.of(node, relation),
                                   std::span<float>(mean).subspan(relation * width, width));
            }
            means[node] = std::move(mean);
        }
    });
    return means;
}

HeteroGraphSageForwardPass hetero_graphsage_forward(FloatRowList rows, std::span<const HeteroGraphSageLayer> layers,
                                                    const RelationNeighbourLists& table,
                                                    const accelerator::BackendSelection& backend,
                                                    KeepTraces keep_traces, OutputActivation output) {
    HeteroGraphSageForwardPass pass;
    // Empty rows or no layers return the input as the output with no traces, before the
    // relation-count and table checks run.
    if (rows.empty() || layers.empty()) {
        pass.output = std::move(rows);
        return pass;
    }
    const std::uint64_t relations = table.relation_count();
    for (const HeteroGraphSageLayer& layer : layers) {
        // Every layer is checked before any layer runs, so a mismatch fails without any means
        // being computed.
        if (layer.relation_weights.size() != relations) {
            throw_invalid_argument("relation count must match hetero neighbor tensor");
        }
    }
    check_table_within(table, rows.size());
    FloatRowList current = std::move(rows);
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const HeteroGraphSageLayer& layer = layers[index];
        const LayerActivation activation = layer_activation(index, layers.size(), output);
        const std::size_t width = layer.in_dim;
        FloatRowList means = hetero_neighbour_means(current, width, table, backend);

        // The self block, then the relation blocks in relation order, as one buffer: each layer
        // is a single dense call whatever its relation count.
        std::vector<float> weights;
        weights.reserve(layer.self_weight.size() * (relations + 1));
        weights.insert(weights.end(), layer.self_weight.begin(), layer.self_weight.end());
        for (const std::vector<float>& block : layer.relation_weights) {
            weights.insert(weights.end(), block.begin(), block.end());
        }
        // The joined width is (relations + 1) × in_dim, the self row followed by each relation
        // mean; for example width 16 with 2 relations gives 48 inputs per row for the backend
        // choice.
        auto [pre_activation, activated] =
            graphsage_dense_step(current, means, weights, layer.bias, saturating_workload(relations + 1, width),
                                 layer.out_dim, backend, activation);
        // Keeping traces moves the layer's input, means and pre-activation into the trace; without
        // them these are dropped when the iteration ends, and `current` is always replaced by the
        // activated rows.
        if (keep_traces == KeepTraces::Yes) {
            pass.traces.push_back(HeteroGraphSageLayerTrace{std::move(pre_activation), std::move(means),
                                                            std::move(current), activation});
        }
        current = std::move(activated);
    }
    pass.output = std::move(current);
    return pass;
}

}  // namespace ferrolinde::neural
