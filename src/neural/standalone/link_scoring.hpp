#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_forward.hpp"

// What every standalone link predictor and regressor shares: the pair scores of node embeddings
// and the kind, version and backend checks of their artifacts.
namespace ferrolinde::neural {

// A candidate link (source, target) between node ids.
using NodePair = std::pair<std::uint64_t, std::uint64_t>;

// Pair batches of fewer multiply-adds (embedding width × pairs) than this stay on the CPU:
// shipping them to a device costs more than the arithmetic.
inline constexpr std::uint64_t kAcceleratedPairWorkload = 16384;

// sigmoid(e_source · e_target) for every pair, in pair order. Small batches and "cpu" selections
// run on the CPU (64-bit accumulation); others through the accelerator's pair scoring on
// `backend`, whose 32-bit ids and counts refuse more than 2^32 embedding rows ("graph node index
// exceeds u32") and more than 2^32 − 1 pairs ("graph edge count exceeds u32"). Refuses no
// embedding rows ("pair scoring embeddings cannot be empty"), and with pairs: rows of width 0,
// ragged or non-finite rows, and a pair outside the rows ("source or target node id exceeds node
// count").
std::vector<double> score_link_pairs(const FloatRowList& embeddings, std::span<const NodePair> pairs,
                                     const accelerator::BackendSelection& backend);

// Refuses a row or pair count that the accelerator's 32-bit indices cannot carry.
void ensure_pair_scoring_fits_u32(std::uint64_t row_count, std::uint64_t pair_count);

// The kind and version check of every standalone artifact: "unexpected artifact type: {}" (the
// type read) when the type differs byte for byte, then "unsupported artifact version: {}".
void check_standalone_artifact_kind(std::string_view artifact_type, std::uint32_t artifact_version,
                                    std::string_view expected_type);

// Refuses a selection whose `selected` name is not one the system knows: "backend {} does not
// implement link-prediction pair scoring" (the name quoted).
void ensure_pair_scoring_backend(const accelerator::BackendSelection& backend);

inline constexpr std::uint32_t kStandaloneArtifactVersion = 1;

}  // namespace ferrolinde::neural
