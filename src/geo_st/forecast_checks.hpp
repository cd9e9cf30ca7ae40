#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"

// What the graph forecasters check of the values they hand back: a forecast row is finite, and a
// score compares finite actuals of the forecast's shape.
namespace ferrolinde::geo_st {

// InvalidFrame "forecast produced a non-finite value for node '{id}'" for the first value of `row`
// that is not finite. A fitted model's values are finite, but a stored one may hold values so
// large that de-standardising them overflows.
void require_finite_forecast(std::span<const double> row, const std::vector<std::string>& node_ids);

// The root mean squared error of `forecasts` against the same number of `actual` rows, over every
// value (0 for none). A row whose width differs from its forecast's is refused with
// `width_message` (each forecaster keeps its own wording), a value that is not finite with
// "actual must contain only finite values". Squares that overflow are summed again after scaling
// by the largest difference, so any representable error is returned.
double forecast_rmse(const Rows& forecasts, const Rows& actual, std::string_view width_message);

}  // namespace ferrolinde::geo_st
