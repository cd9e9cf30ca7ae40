/*
 * Runs the GraphSAGE forward pass: per layer, each node's neighbour rows are averaged, the node's
 * own row and that mean are joined, one dense call applies the layer's combined weights and bias,
 * and a ReLU follows where the layer's activation says. Means and dense steps run on the CPU with
 * parallel row tasks unless another backend is selected and the work reaches
 * kGraphSageAcceleratedWorkload. In that case the means go through a CSR diffusion kernel fed by
 * `row_mean_csr`, `flatten_rows` and `cut_rows`. With traces kept, each layer's input, means and
 * pre-activation values are stored for the backward step.
 */
#include "neural/graphsage/graphsage_forward.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::neural {

namespace {

// Rows per task of the per-row maps: enough work per task to pay for its scheduling at the
// smallest widths, small enough to spread a few thousand rows over every worker.
constexpr std::size_t kRowGrain = 64;

// The largest u32 value, used as the bound for CSR offsets and column ids.
constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();

// Every neighbour id later indexes a row directly, so a list count that differs from the row
// count, or an id at or above it, fails here instead of reading out of range.
void check_lists_within(const NeighbourLists& lists, std::size_t row_count) {
    FL_ENSURE(lists.node_count() == row_count, "the neighbour lists must hold one list per row");
    for (const std::uint64_t id : lists.ids()) {
        FL_ENSURE(id < row_count, "a neighbour id must be below the row count");
    }
}

}  // namespace

// Small steps go to the CPU even when another backend is selected.
accelerator::BackendSelection graphsage_dense_backend(const accelerator::BackendSelection& backend,
                                                      std::uint64_t rows, std::uint64_t inputs,
                                                      std::uint64_t outputs) {
    // The rows × inputs × outputs product decides the backend: 1000 rows, 32 inputs and 16 outputs
    // give 512000, and a product below the threshold sends the step to the CPU backend.
    if (backend.selected == "cpu" || saturating_workload(rows, inputs, outputs) >= kGraphSageAcceleratedWorkload) {
        return backend;
    }
    return with_accelerator_errors(
        [] { return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense); });
}

// Adds into `mean` instead of overwriting it, so the caller passes a zeroed row; an empty list
// leaves that row at zero.
void add_neighbour_mean(const FloatRowList& rows, std::span<const std::uint64_t> list, std::span<float> mean) {
    if (list.empty()) return;
    // One reciprocal per list, then a multiply and an add per value, neighbours in list order:
    // the same sums as the CSR kernel's weighted rows.
    const float share = 1.0F / static_cast<float>(list.size());
    for (const std::uint64_t neighbour : list) {
        const std::vector<float>& source = rows[neighbour];
        // Covers only the shorter of the two widths, so a shorter source row contributes to its
        // leading values only.
        const std::size_t count = std::min(source.size(), mean.size());
        for (std::size_t value = 0; value < count; ++value) {
            const float term = source[value] * share;
            mean[value] = mean[value] + term;
        }
    }
}

FloatRowList relu_rows(const FloatRowList& rows) {
    FloatRowList activated(rows.size());
    base::parallel_for(rows.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            // Activates a copy, so the pre-activation rows survive for the trace.
            std::vector<float> row(rows[node]);
            // A NaN fails the comparison and becomes 0 like any non-positive value.
            for (float& value : row) value = value > 0.0F ? value : 0.0F;
            activated[node] = std::move(row);
        }
    });
    return activated;
}

std::uint64_t saturating_workload(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    std::uint64_t product = 0;
    // On overflow the maximum is returned, so an oversized workload still compares as above any
    // threshold.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_mul_overflow(product, c, &product)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return product;
}

// 2^32 rows are allowed because their ids 0 to 2^32 − 1 all fit in u32, while the entry count must
// fit because the last offset equals it.
void ensure_csr_fits_u32(std::uint64_t row_count, std::uint64_t entry_count) {
    // Column ids are the low 32 bits of the node ids, so larger graphs are refused, not wrapped.
    if (row_count > kU32Limit + 1) throw_invalid_argument("graph node index exceeds u32");
    if (entry_count > kU32Limit) throw_invalid_argument("graph edge count exceeds u32");
}

// Node i's entries sit between offsets[i] and offsets[i + 1], each weighted 1 / list length: a
// node with 3 neighbours gets three entries of weight 1/3, and a node with none repeats the
// previous offset.
RowMeanCsr row_mean_csr(const NeighbourLists& lists) {
    ensure_csr_fits_u32(lists.node_count(), lists.entry_count());
    RowMeanCsr csr;
    csr.offsets.reserve(lists.node_count() + 1);
    csr.columns.reserve(lists.entry_count());
    csr.values.reserve(lists.entry_count());
    csr.offsets.push_back(0);
    for (std::size_t node = 0; node < lists.node_count(); ++node) {
        const auto list = lists.of(node);
        const float weight = list.empty() ? 0.0F : 1.0F / static_cast<float>(list.size());
        for (const std::uint64_t neighbour : list) {
            csr.columns.push_back(static_cast<std::uint32_t>(neighbour));
            csr.values.push_back(weight);
        }
        csr.offsets.push_back(static_cast<std::uint32_t>(csr.columns.size()));
    }
    return csr;
}

// Every row takes exactly `width` slots: shorter rows are padded with zeros and longer ones are
// cut.
std::vector<float> flatten_rows(const FloatRowList& rows, std::size_t width) {
    std::vector<float> flat(rows.size() * width, 0.0F);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::size_t count = std::min(rows[row].size(), width);
        std::copy_n(rows[row].begin(), count, flat.begin() + static_cast<std::ptrdiff_t>(row * width));
    }
    return flat;
}

// Splits a row-major buffer back into `row_count` rows of `width` values.
FloatRowList cut_rows(const std::vector<float>& flat, std::size_t row_count, std::size_t width) {
    FL_ENSURE(flat.size() == row_count * width, "a flat buffer must hold whole rows");
    FloatRowList rows(row_count);
    for (std::size_t row = 0; row < row_count; ++row) {
        const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(row * width);
        rows[row].assign(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return rows;
}

FloatRowList graphsage_neighbour_means(const FloatRowList& rows, std::size_t width, const NeighbourLists& lists,
                                       const accelerator::BackendSelection& backend) {
    const std::size_t row_count = rows.size();
    // The accelerator path is taken only for a backend other than the CPU and a rows × width
    // workload at or above the threshold.
    if (backend.selected != "cpu" && saturating_workload(row_count, width) >= kGraphSageAcceleratedWorkload) {
        const RowMeanCsr csr = row_mean_csr(lists);
        const std::vector<float> flat = flatten_rows(rows, width);
        const std::vector<float> means = with_accelerator_errors([&] {
            return accelerator::dispatch_csr_diffusion(backend, csr.offsets, csr.columns, csr.values, width, flat);
        });
        return cut_rows(means, row_count, width);
    }
    // Each node's mean is independent of the others, so row ranges are computed in parallel, each
    // task writing only its own slots.
    FloatRowList means(row_count);
    base::parallel_for(row_count, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            std::vector<float> mean(width, 0.0F);
            add_neighbour_mean(rows, lists.of(node), mean);
            means[node] = std::move(mean);
        }
    });
    return means;
}

DenseStep graphsage_dense_step(const FloatRowList& rows, const FloatRowList& means, std::span<const float> weights,
                               std::span<const float> bias, std::uint64_t joined_width, std::uint64_t out_dim,
                               const accelerator::BackendSelection& backend, LayerActivation activation) {
    const std::size_t row_count = rows.size();
    FloatRowList joined(row_count);
    base::parallel_for(row_count, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            std::vector<float> row;
            row.reserve(rows[node].size() + means[node].size());
            // The own row comes first and the mean second, matching the weight buffer of self then
            // neighbour weights: with in_dim 3 and out_dim 2, joined input 4 reads weights[4 × 2 +
            // o], which is neigh_weight[1 × 2 + o].
            row.insert(row.end(), rows[node].begin(), rows[node].end());
            row.insert(row.end(), means[node].begin(), means[node].end());
            joined[node] = std::move(row);
        }
    });
    const accelerator::BackendSelection step_backend =
        graphsage_dense_backend(backend, row_count, joined_width, out_dim);
    DenseStep step;
    step.pre_activation = with_accelerator_errors(
        [&] { return accelerator::dispatch_dense_layer(step_backend, joined, weights, bias); });
    // The joined rows are released before activation, so they are not held alongside both result
    // copies.
    joined = FloatRowList();
    // For a linear layer the activated rows are a copy of the pre-activation rows.
    step.activated = activation == LayerActivation::Relu ? relu_rows(step.pre_activation) : step.pre_activation;
    return step;
}

GraphSageForwardPass graphsage_forward(FloatRowList rows, std::span<const GraphSageLayer> layers,
                                       const NeighbourLists& lists, const accelerator::BackendSelection& backend,
                                       KeepTraces keep_traces, OutputActivation output) {
    GraphSageForwardPass pass;
    // No rows or no layers give the input back unchanged with no traces, before the lists are
    // checked.
    if (rows.empty() || layers.empty()) {
        pass.output = std::move(rows);
        return pass;
    }
    check_lists_within(lists, rows.size());
    FloatRowList current = std::move(rows);
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const GraphSageLayer& layer = layers[index];
        // The activation is chosen from the layer's position in the stack and the requested output
        // activation.
        const LayerActivation activation = layer_activation(index, layers.size(), output);
        // Each layer reads `in_dim` values per row from the current rows, so the means are
        // computed at that width.
        const std::size_t width = layer.in_dim;
        FloatRowList means = graphsage_neighbour_means(current, width, lists, backend);

        // One weight buffer per layer, so that the layer is a single dense call.
        std::vector<float> weights;
        weights.reserve(layer.self_weight.size() + layer.neigh_weight.size());
        weights.insert(weights.end(), layer.self_weight.begin(), layer.self_weight.end());
        weights.insert(weights.end(), layer.neigh_weight.begin(), layer.neigh_weight.end());
        auto [pre_activation, activated] =
            graphsage_dense_step(current, means, weights, layer.bias, 2 * width, layer.out_dim, backend, activation);
        if (keep_traces == KeepTraces::Yes) {
            // The trace takes the layer's input rows by move; `current` is refilled from the
            // activated rows just after.
            pass.traces.push_back(
                GraphSageLayerTrace{std::move(pre_activation), std::move(means), std::move(current), activation});
        }
        current = std::move(activated);
    }
    pass.output = std::move(current);
    return pass;
}

}  // namespace ferrolinde::neural
