#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_relationships.hpp"

namespace ferrolinde::geo_st {

// The six lane features of the kernel (midpoint x and y, displacement x and y, the two means),
// each column standardised over the lanes (population spread, floor 1e-6), as 32-bit rows.
EmbeddingRows market_lane_features(const MarketPanelFrame& frame, std::span<const double> primary_means,
                                   std::span<const double> secondary_means);

// The learned neural kernel: a one-layer GraphSAGE encoder of width `hidden_dim` trained for
// `epochs` epochs on the lane graph of the first relationship pass, over the standardised lane
// features. Without an edge the features themselves are the embeddings. Failures are InvalidFrame:
// "invalid learned market graph: {}", "invalid market graph backend: {}", "invalid market graph
// kernel: {}", "market graph kernel fitting failed: {}" around the neural or accelerator text.
EmbeddingRows fit_market_graph_kernel(const MarketPanelFrame& frame, std::span<const double> primary_means,
                                      std::span<const double> secondary_means,
                                      const RelationshipLists& first_pass, std::uint64_t hidden_dim,
                                      std::uint64_t epochs, const std::string& backend);

}  // namespace ferrolinde::geo_st
