#pragma once

#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

// The one mean and scale with which a graph forecaster standardises its whole target.
struct TargetScaling {
    double mean = 0.0;
    double scale = 1.0;
};

// Mean and population standard deviation over the finite cells, rows in time order and values in
// node order. A frame may hold non-finite values only in cells its target mask hides; counting them
// would make the mean NaN and every read-out useless, so they are left out of both statistics.
// The scale is floored at 1e-6 (a constant target, or a NaN deviation, gives 1e-6) and is 1.0 when
// no cell is finite, which leaves the mean at 0.0.
TargetScaling target_scaling(const Rows& target);

// (v - mean) / scale for every cell; a non-finite cell is taken as holding the mean, so it enters
// the features as 0 instead of spreading NaN through the windows that read it.
Rows standardized_history(const Rows& target, const TargetScaling& scaling);

}  // namespace ferrolinde::geo_st
