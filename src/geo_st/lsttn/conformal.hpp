#pragma once

#include <vector>

#include "geo_st/graph_reports.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st::lsttn {

// The split-conformal record of a forecast ([step][node]) from held-out calibration arrays
// ([origin][step][node] actuals and medians) at miscoverage alpha in (0, 1).
GraphTransformerConformalRadii lsttn_conformal_intervals(const std::vector<Rows>& calibration_actual,
                                                         const std::vector<Rows>& calibration_median,
                                                         const Rows& forecast, double alpha);

}  // namespace ferrolinde::geo_st::lsttn
