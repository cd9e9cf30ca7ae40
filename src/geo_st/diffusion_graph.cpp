#include "geo_st/diffusion_graph.hpp"

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {
constexpr std::uint64_t kMinimumAcceleratedValues = 16384;
}  // namespace

DiffusionGraph::DiffusionGraph(const CsrAdjacency& adjacency, const ComputeBackendSelection& selection)
    : adjacency_(adjacency), selection_(selection) {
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

}  // namespace ferrolinde::geo_st
