/*
 * Computes one step's delay-aware neighbour signal for every node. Each edge adds its weight times
 * the source's value from a history row picked by the edge's delay, and each node's total is
 * divided by its absolute in-weight. check_inputs refuses inconsistent input before either path
 * runs. The public function then chooses a plain 64-bit loop over the edges or
 * accelerated_features, which builds one pre-normalised CSR matrix per distinct delay and sums the
 * accelerator's diffusions.
 */
#include "geo_st/delay_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// A node whose absolute in-weight does not exceed this is left undivided on the loop path and gets
// no matrix entries, hence zero, on the accelerated path.
constexpr double kWeightFloor = 1e-12;
constexpr std::size_t kMinimumAcceleratedEdges = 16384;

std::uint64_t source_step(std::uint64_t step, std::uint64_t delay) {
    // step + 1 − delay, clamped at 0 (and at the largest step should step + 1 not fit).
    const std::uint64_t next = step == std::numeric_limits<std::uint64_t>::max() ? step : step + 1;
    return delay >= next ? 0 : next - delay;
}

void check_inputs(const Rows& history, std::span<const DirectedEdge> edges, std::span<const double> weights,
                  std::span<const std::uint64_t> delays, std::uint64_t step, std::size_t nodes) {
    if (weights.size() != edges.size() || delays.size() != edges.size()) {
        throw_invalid_frame("edges, edge weights and delays must have the same length");
    }
    // Without edges no history is needed, so an empty history with no edges yields an empty
    // result.
    if (edges.empty()) return;
    if (history.empty()) throw_invalid_frame("delay-aware graph features need a history");
    for (const auto& [source, target] : edges) {
        if (source >= nodes || target >= nodes) throw_invalid_frame("edge endpoint exceeds node count");
    }
    for (const std::uint64_t delay : delays) {
        // With 5 history rows and step 4, delay 0 would read row 5 and is refused.
        if (source_step(step, delay) >= history.size()) throw_invalid_frame("edge delay reads beyond the history");
    }
    // `nodes` is the width of row 0, so every row must be at least that wide; extra values are
    // ignored.
    for (const auto& row : history) {
        if (row.size() < nodes) throw_invalid_frame("history rows must hold one value per node");
    }
}

std::vector<double> accelerated_features(const Rows& history, std::span<const DirectedEdge> edges,
                                         std::span<const double> weights, std::span<const std::uint64_t> delays,
                                         std::uint64_t step, std::size_t nodes, const ComputeBackendSelection& backend) {
    // The accelerator's CSR indices are 32-bit.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (edges.size() > limit) throw_invalid_frame("graph edge count exceeds u32");
    if (nodes > limit) throw_invalid_frame("graph node index exceeds u32");
    std::vector<double> absolute(nodes, 0.0);
    // Summed over all delays together, so each delay's matrix is divided by the node's total
    // in-weight and the per-delay diffusions add up to what the loop path divides once.
    for (std::size_t edge = 0; edge < edges.size(); ++edge) absolute[edges[edge].second] += std::abs(weights[edge]);

    std::vector<std::uint64_t> distinct(delays.begin(), delays.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    const accelerator::BackendSelection selection = backend.to_accelerator();
    std::vector<float> accumulated(nodes, 0.0f);
    std::vector<std::uint32_t> counts(nodes);
    std::vector<std::uint32_t> indptr(nodes + 1);
    for (const std::uint64_t delay : distinct) {
        // Row i lists, in edge order, the sources of the edges of this delay into node i.
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t edge = 0; edge < edges.size(); ++edge) {
            if (delays[edge] == delay && absolute[edges[edge].second] > kWeightFloor) ++counts[edges[edge].second];
        }
        indptr[0] = 0;
        for (std::size_t node = 0; node < nodes; ++node) indptr[node + 1] = indptr[node] + counts[node];
        std::vector<std::uint32_t> cursor(indptr.begin(), indptr.end() - 1);
        std::vector<std::uint32_t> columns(indptr[nodes]);
        std::vector<float> values(indptr[nodes]);
        for (std::size_t edge = 0; edge < edges.size(); ++edge) {
            const auto [source, target] = edges[edge];
            if (delays[edge] != delay || !(absolute[target] > kWeightFloor)) continue;
            // `cursor` starts at each row's offset, so entries keep edge order within a row.
            const std::uint32_t position = cursor[target]++;
            columns[position] = static_cast<std::uint32_t>(source);
            values[position] = static_cast<float>(weights[edge] / absolute[target]);
        }
        // Only the first `nodes` values of this delay's source row are narrowed to floats.
        const std::vector<double>& row = history[source_step(step, delay)];
        const std::vector<float> input(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(nodes));
        std::vector<float> diffused;
        try {
            diffused = accelerator::dispatch_csr_diffusion(selection, indptr, columns, values, 1, input);
        } catch (const accelerator::AcceleratorError& error) {
            // An accelerator refusal surfaces as InvalidBackend, not as an accelerator error.
            throw GeoStError::invalid_backend(error.message());
        }
        // Sums across delays in 32-bit floats and widens to double only at the end.
        for (std::size_t node = 0; node < std::min(nodes, diffused.size()); ++node) accumulated[node] += diffused[node];
    }
    return std::vector<double>(accumulated.begin(), accumulated.end());
}

}  // namespace

std::vector<double> delay_aware_graph_features(const Rows& history, std::span<const DirectedEdge> edges,
                                               std::span<const double> weights, std::span<const std::uint64_t> delays,
                                               std::uint64_t step, const ComputeBackendSelection& backend) {
    const std::size_t nodes = history.empty() ? 0 : history.front().size();
    check_inputs(history, edges, weights, delays, step, nodes);
    if (backend.selected != "cpu" && edges.size() >= kMinimumAcceleratedEdges) {
        return accelerated_features(history, edges, weights, delays, step, nodes, backend);
    }
    std::vector<double> sum(nodes, 0.0);
    std::vector<double> absolute(nodes, 0.0);
    for (std::size_t edge = 0; edge < edges.size(); ++edge) {
        const auto [source, target] = edges[edge];
        const double weight = weights[edge];
        // The loop path accumulates raw weights in double and divides once per node afterwards.
        sum[target] += history[source_step(step, delays[edge])][source] * weight;
        absolute[target] += std::abs(weight);
    }
    for (std::size_t node = 0; node < nodes; ++node) {
        // A node without in-edges keeps 0; one with only tiny weights keeps its undivided sum.
        if (absolute[node] > kWeightFloor) sum[node] /= absolute[node];
    }
    return sum;
}

}  // namespace ferrolinde::geo_st
