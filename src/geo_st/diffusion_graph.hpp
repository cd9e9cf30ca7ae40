#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"

namespace ferrolinde::geo_st {

// A graph that a fit or a forecast diffuses over many times. It keeps the adjacency for the plain
// 64-bit path and, when the model's selection is not the CPU, its 32-bit copy for the accelerator,
// narrowed once here rather than at every diffusion. Read-only after construction, so the parallel
// read-out tasks of a fit share one.
class DiffusionGraph {
public:
    DiffusionGraph(const CsrAdjacency& adjacency, const ComputeBackendSelection& selection);

    const CsrAdjacency& adjacency() const noexcept { return adjacency_; }

    // Whether a workload of `values` node-channel values goes to the accelerator: the selection is
    // not exactly "cpu" and the workload reaches 16384 values.
    bool accelerates(std::uint64_t values) const noexcept;

    // out = adjacency · x over len(out) rows, in 64-bit floats (CsrAdjacency::matvec).
    void multiply(std::span<const double> x, std::span<double> out) const;

    // The accelerator's CSR diffusion of `channels` node-major channels (entry i·C + c is channel
    // c of node i), in 32-bit floats, widened back. Its refusal is InvalidBackend.
    std::vector<double> accelerated(std::span<const float> values, std::size_t channels) const;

    // The window rows listed in `rows` (channel c is window row rows[c]) diffused at nodes 0 … N−1
    // (N = `nodes`, every row holds at least N values): entry c·N + v is channel c at node v. The
    // whole window goes to the accelerator in one call when its N·C values do; on the CPU a row
    // listed again right after itself is copied rather than diffused twice.
    std::vector<double> diffuse_rows(std::span<const std::vector<double>> window, std::span<const std::size_t> rows,
                                     std::size_t nodes) const;

private:
    const CsrAdjacency& adjacency_;
    const ComputeBackendSelection& selection_;
    std::optional<CsrAdjacencyU32> narrow_;
};

}  // namespace ferrolinde::geo_st
