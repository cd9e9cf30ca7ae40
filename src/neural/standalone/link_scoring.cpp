/*
 * Routes link-pair scoring either to the CPU or to the caller's accelerator backend, and turns
 * accelerator errors into invalid-argument errors. It also holds the artifact kind check and
 * backend-name check shared by the standalone models. score_link_pairs consults is_small_workload,
 * and on the accelerator path also ensure_pair_scoring_fits_u32, before dispatching.
 */
#include "neural/standalone/link_scoring.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "neural/debug_text.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// The workload is the first row's width times the pair count. For example, width 64 with 200 pairs
// gives 12800, below 16384, so the batch stays on the CPU; 300 pairs gives 19200 and goes to the
// backend.
bool is_small_workload(const FloatRowList& embeddings, std::size_t pair_count) {
    // With no rows the batch counts as small, so it takes the CPU path and skips the u32 check.
    if (embeddings.empty()) return true;
    std::uint64_t workload = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(embeddings.front().size()),
                               static_cast<std::uint64_t>(pair_count), &workload)) {
        // A product that overflows 64 bits cannot be small, so it goes to the accelerator path,
        // where the u32 limits then refuse it.
        return false;
    }
    return workload < kAcceleratedPairWorkload;
}

}  // namespace

void ensure_pair_scoring_fits_u32(std::uint64_t row_count, std::uint64_t pair_count) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // Up to 2^32 rows are allowed because ids 0 through 2^32−1 still fit in 32 bits, while the
    // pair count itself must fit, so its limit is one lower.
    if (row_count > u32_max + 1) throw_invalid_argument("graph node index exceeds u32");
    if (pair_count > u32_max) throw_invalid_argument("graph edge count exceeds u32");
}

std::vector<double> score_link_pairs(const FloatRowList& embeddings, std::span<const NodePair> pairs,
                                     const accelerator::BackendSelection& backend) {
    try {
        // The selection is copied so that the CPU override never alters the caller's selection.
        accelerator::BackendSelection selection = backend;
        if (backend.selected == "cpu" || is_small_workload(embeddings, pairs.size())) {
            selection = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairScoring);
        } else {
            // Only the accelerator path checks 32-bit limits; the CPU path takes larger counts.
            ensure_pair_scoring_fits_u32(embeddings.size(), pairs.size());
        }
        return accelerator::dispatch_pair_sigmoid_scores(selection, embeddings, pairs);
    } catch (const accelerator::AcceleratorError& error) {
        // The accelerator's range message is matched by its text and reworded for node ids; any
        // other accelerator error keeps its own text.
        if (error.message().find("pair scoring node ids must be within") != std::string::npos) {
            throw_invalid_argument("source or target node id exceeds node count");
        }
        throw_invalid_argument(error.message());
    }
}

void check_standalone_artifact_kind(std::string_view artifact_type, std::uint32_t artifact_version,
                                    std::string_view expected_type) {
    if (artifact_type != expected_type) throw_invalid_argument(fmt::format("unexpected artifact type: {}", artifact_type));
    if (artifact_version != kStandaloneArtifactVersion) {
        throw_invalid_argument(fmt::format("unsupported artifact version: {}", artifact_version));
    }
}

void ensure_pair_scoring_backend(const accelerator::BackendSelection& backend) {
    if (!accelerator::is_known_backend_name(backend.selected)) {
        throw_invalid_argument(fmt::format("backend {} does not implement link-prediction pair scoring",
                                           debug_quoted(backend.selected)));
    }
}

}  // namespace ferrolinde::neural
