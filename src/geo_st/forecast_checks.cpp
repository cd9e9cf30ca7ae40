/*
 * Guards the values the graph forecasters return: one function refuses a forecast row holding a
 * non-finite value and names its node, and the other scores forecasts against actuals by root mean
 * squared error, rescaling when the plain sum overflows.
 */
#include "geo_st/forecast_checks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

void require_finite_forecast(std::span<const double> row, const std::vector<std::string>& node_ids) {
    for (std::size_t node = 0; node < row.size(); ++node) {
        if (std::isfinite(row[node])) continue;
        // A row wider than node_ids names its extra nodes by index.
        const std::string id = node < node_ids.size() ? node_ids[node] : std::to_string(node);
        throw_invalid_frame(fmt::format("forecast produced a non-finite value for node '{}'", id));
    }
}

double forecast_rmse(const Rows& forecasts, const Rows& actual, std::string_view width_message) {
    // Extra rows on either side are ignored.
    const std::size_t rows = std::min(forecasts.size(), actual.size());
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        if (forecasts[row].size() != actual[row].size()) throw_invalid_frame(std::string(width_message));
        for (std::size_t node = 0; node < actual[row].size(); ++node) {
            if (!std::isfinite(actual[row][node])) throw_invalid_frame("actual must contain only finite values");
            const double difference = forecasts[row][node] - actual[row][node];
            sum += difference * difference;
        }
        count += actual[row].size();
    }
    // With no values the sum stays 0 and the divisor 1, so the score is 0.
    const double values = static_cast<double>(std::max<std::size_t>(count, 1));
    const double error = std::sqrt(sum / values);
    if (std::isfinite(error)) return error;
    // Squares (or differences) overflowed: sum again in units of the largest half difference. The
    // plain sum is kept wherever it is finite, so ordinary scores stay bit for bit.
    const auto half_difference = [&](std::size_t row, std::size_t node) {
        // Halving each side first keeps the difference finite even when forecast and actual sit
        // near opposite ends of the double range.
        return forecasts[row][node] * 0.5 - actual[row][node] * 0.5;
    };
    double largest = 0.0;
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t node = 0; node < actual[row].size(); ++node) {
            largest = std::max(largest, std::abs(half_difference(row, node)));
        }
    }
    // With every half difference zero, or an infinite one, there is no usable scale and the
    // overflowed result is returned as it is.
    if (!(largest > 0.0) || !std::isfinite(largest)) return error;
    double scaled = 0.0;
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t node = 0; node < actual[row].size(); ++node) {
            const double ratio = half_difference(row, node) / largest;
            scaled += ratio * ratio;
        }
    }
    // Example: differences 2e200 and 0 over two values overflow the squares; largest is 1e200,
    // scaled is 1, and 2·1e200·sqrt(1/2) gives about 1.414e200, the true score.
    return 2.0 * largest * std::sqrt(scaled / values);
}

}  // namespace ferrolinde::geo_st
