/*
 * Diffuses node signals over one CSR adjacency, either in 64-bit floats through the adjacency's
 * matrix-vector product or on the accelerator in 32-bit floats. The constructor narrows the
 * adjacency once unless the selection is "cpu", and diffuse_rows picks one path per call,
 * repacking the window node-major for the accelerator and back to channel-major for the result.
 * The adjacency and selection are held by reference, so both must outlive the graph.
 */
#include "geo_st/diffusion_graph.hpp"

#include <algorithm>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/memory_budget.hpp"

namespace ferrolinde::geo_st {

namespace {
constexpr std::uint64_t kMinimumAcceleratedValues = 16384;
}  // namespace

DiffusionGraph::DiffusionGraph(const CsrAdjacency& adjacency, const ComputeBackendSelection& selection)
    : adjacency_(adjacency), selection_(selection) {
    // Left empty for "cpu", so accelerates is false for every workload on this graph.
    if (selection.selected != "cpu") narrow_ = narrow_for_accelerator(adjacency);
}

bool DiffusionGraph::accelerates(std::uint64_t values) const noexcept {
    return narrow_.has_value() && values >= kMinimumAcceleratedValues;
}

void DiffusionGraph::multiply(std::span<const double> x, std::span<double> out) const { adjacency_.matvec(x, out); }

std::vector<double> DiffusionGraph::accelerated(std::span<const float> values, std::size_t channels) const {
    FL_ENSURE(narrow_.has_value(), "an accelerated diffusion needs a selection other than the CPU");
    std::vector<float> diffused;
    try {
        diffused = accelerator::dispatch_csr_diffusion(selection_.to_accelerator(), narrow_->indptr, narrow_->indices,
                                                       narrow_->weights, channels, values);
    } catch (const accelerator::AcceleratorError& error) {
        throw GeoStError::invalid_backend(error.message());
    }
    return std::vector<double>(diffused.begin(), diffused.end());
}

std::vector<double> DiffusionGraph::diffuse_rows(std::span<const std::vector<double>> window,
                                                 std::span<const std::size_t> rows, std::size_t nodes) const {
    const std::size_t channels = rows.size();
    std::vector<double> diffused(channels * nodes, 0.0);
    // Example: 1024 nodes and 16 listed rows make 16384 values, which take the accelerator when a
    // narrowed copy exists.
    if (accelerates(saturating_product({nodes, channels}))) {
        // Node-major, the listed rows as channels.
        std::vector<float> values(nodes * channels);
        for (std::size_t node = 0; node < nodes; ++node) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                values[node * channels + channel] = static_cast<float>(window[rows[channel]][node]);
            }
        }
        // channels is nonzero here, since zero channels make zero values, below the floor, so the
        // division below is defined.
        const std::vector<double> out = accelerated(values, channels);
        // The min stops at the nodes the accelerator returned; any further nodes keep their zero.
        for (std::size_t node = 0; node < std::min(nodes, out.size() / channels); ++node) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                diffused[channel * nodes + node] = out[node * channels + channel];
            }
        }
        return diffused;
    }
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const auto out = std::span<double>(diffused).subspan(channel * nodes, nodes);
        // Only adjacent repeats are copied: rows {3, 3, 5, 3} diffuse row 3 twice and copy it
        // once.
        if (channel > 0 && rows[channel] == rows[channel - 1]) {
            std::copy_n(diffused.begin() + static_cast<std::ptrdiff_t>((channel - 1) * nodes), nodes, out.begin());
            continue;
        }
        multiply(std::span<const double>(window[rows[channel]]).first(nodes), out);
    }
    return diffused;
}

}  // namespace ferrolinde::geo_st
