#pragma once

// The decomposition of one design row's linear predictor into named parts: the trend, the
// changepoint effect, each seasonality, the events (per name and per window offset), the
// regressors and their totals. Each part is the sum of coefficient × column value over its columns,
// on the linear predictor's scale (the logit scale under logistic growth). Sums start from -0.0 and
// add in column order, so a block without columns reads -0.0.

#include <cstddef>
#include <span>
#include <string_view>

#include "core/forecasting/piecewise/config.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// Inserts key → Σ coefficients[j] × row[j] for the columns start .. start + 2 × order − 1 (clipped
// to the shorter list) and returns start + 2 × order.
std::size_t component_block_sum(json::Value::Object& object, std::string_view key, std::span<const double> coefficients,
                                std::span<const double> row, std::size_t start, std::uint64_t order);

// The object with "trend_linear", "changepoint_delta", "yearly", "weekly", "daily", one key per
// custom seasonality, "events", "event_window_offsets" ("promo[+1]"), "regressors",
// "seasonal_total", "event_total", "regressor_total" and "non_trend_total". "piecewise seasonal
// component decomposition received mismatched feature dimensions" unless the coefficients and the
// row both have the design's width.
json::Value decompose_piecewise_components(std::span<const double> coefficients, std::span<const double> row,
                                           std::size_t changepoint_count, const PiecewiseLinearSeasonalConfig& config);

}  // namespace ferrolinde::core
