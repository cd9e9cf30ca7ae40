/*
 * Root mean squared error of forecast rows against actual rows, over every cell of every paired
 * row.
 */
#include "geo_st/window_forecast.hpp"

#include <cmath>

namespace ferrolinde::geo_st {

double forecast_rmse(const Rows& forecasts, const Rows& actual) {
    double sum = 0.0;
    std::size_t count = 0;
    // Rows are paired by index over the forecast's length; actual rows beyond it are not counted.
    for (std::size_t row = 0; row < forecasts.size(); ++row) {
        if (forecasts[row].size() != actual[row].size()) {
            throw_invalid_frame("prediction and actual rows must have the same width");
        }
        for (std::size_t node = 0; node < actual[row].size(); ++node) {
            const double difference = forecasts[row][node] - actual[row][node];
            sum += difference * difference;
        }
        count += actual[row].size();
    }
    // The floor of 1 makes no rows, or only empty rows, give 0 instead of 0/0.
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
}

}  // namespace ferrolinde::geo_st
