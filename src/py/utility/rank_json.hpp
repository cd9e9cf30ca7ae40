#pragma once

// JSON texts of the rank-portfolio metrics. The row objects of the scored assets and decisions are
// built as key-sorted maps (so their keys come out in byte order) and converted in parallel on the
// worker pool, in input order; the calibration record keeps its declaration order.

#include <span>
#include <string>

#include "core/metrics/rank_portfolio.hpp"

namespace ferrolinde::py::rank_json {

std::string scored_assets_json(std::span<const core::RankScoredAsset> assets);
std::string rank_portfolio_summary_json(const core::RankPortfolioSummary& summary);
std::string rank_probability_calibration_json(const core::RankProbabilityCalibration& calibration);

}  // namespace ferrolinde::py::rank_json
