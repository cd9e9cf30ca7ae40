#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/profile.hpp"
#include "geo_st/lsttn/state.hpp"

namespace ferrolinde::geo_st::lsttn {

// One direct multi-horizon block: `horizons` rows of N normalised values (increments from the
// window's last row, for every profile but long_short_fusion) from the window of `lookback` rows
// that starts at `start` within the (possibly extended) history. long_short_fusion first encodes
// the window's long-term patches with the selection, and with a selection other than "cpu"
// evaluates its forward pass on the accelerator in f32 (a refusal is InvalidBackend).
Rows lsttn_forecast_windows(const TrainableGraphTransformerState& state, GraphTransformerProfile profile,
                            std::span<const std::vector<double>> window, std::uint64_t lookback,
                            const CsrAdjacency& adjacency, std::uint64_t start, const ComputeBackendSelection& backend,
                            std::optional<std::span<const std::vector<double>>> time_features);

// A time-of-day value one forecast step later: (value + step) reduced to [0, 1) by the Euclidean
// remainder (0.99 + 1/24 becomes about 0.0317).
double advance_time_of_day(double value, double step);

}  // namespace ferrolinde::geo_st::lsttn
