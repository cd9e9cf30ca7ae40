/*
 * Splits one design row's linear predictor into named contributions, each a sum of coefficient ×
 * value over a range of columns. The running `column` reads the row in a fixed order: the trend
 * and changepoint columns, then two columns per Fourier order for yearly, weekly, daily and each
 * custom seasonality, then one column per event window offset, then one per extra regressor. The
 * loops must keep that order to stay aligned with the row. The totals are computed from the
 * finished parts.
 */
#include "core/forecasting/piecewise/components.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/piecewise/design.hpp"

namespace ferrolinde::core {

namespace {

double product_sum(std::span<const double> coefficients, std::span<const double> row, std::size_t begin,
                   std::size_t end) {
    // Clipping to both spans makes an end past either list sum only the columns both lists have; a
    // begin at or past the clipped end gives -0.0.
    end = std::min({end, coefficients.size(), row.size()});
    // Starting from -0.0 rather than 0.0 keeps a sum of only -0.0 products, or of none, as -0.0,
    // since -0.0 + x is exactly x for every x.
    double sum = -0.0;
    for (std::size_t column = begin; column < end; ++column) sum += coefficients[column] * row[column];
    return sum;
}

// A part that is not finite is written as null, so it counts as no number in the sums below.
bool is_number(const json::Value& value) {
    return value.type() == json::Value::Type::Float && std::isfinite(value.as_float());
}

// The sum of the members that are numbers, from -0.0 in key order, leaving out `excluded` keys.
double numeric_member_sum(const json::Value::Object& object, std::span<const std::string_view> excluded = {}) {
    double sum = -0.0;
    for (const auto& [key, value] : object) {
        if (is_number(value) && std::find(excluded.begin(), excluded.end(), key) == excluded.end()) {
            sum += value.as_float();
        }
    }
    return sum;
}

}  // namespace

std::size_t component_block_sum(json::Value::Object& object, std::string_view key, std::span<const double> coefficients,
                                std::span<const double> row, std::size_t start, std::uint64_t order) {
    // The block takes two columns per Fourier order. With three changepoints the yearly block
    // starts at 5, and order 10 covers columns 5 to 24 and returns 25 for the next block.
    const std::size_t end = start + 2 * order;
    object.insert_or_assign(std::string(key), json::Value(product_sum(coefficients, row, start, end)));
    return end;
}

json::Value decompose_piecewise_components(std::span<const double> coefficients, std::span<const double> row,
                                           std::size_t changepoint_count, const PiecewiseLinearSeasonalConfig& config) {
    const std::uint64_t width = piecewise_feature_count(config, changepoint_count);
    // This check comes before any indexing, because the event and regressor loops below read
    // coefficients[column] without clipping.
    if (coefficients.size() != width || row.size() != width) {
        throw_invalid_input("piecewise seasonal component decomposition received mismatched feature dimensions");
    }
    json::Value::Object parts;
    // The range is columns 0 and 1 plus one column per changepoint, so trend_linear includes the
    // changepoint effect that changepoint_delta reports on its own.
    parts.insert_or_assign("trend_linear", json::Value(product_sum(coefficients, row, 0, changepoint_count + 2)));
    parts.insert_or_assign("changepoint_delta", json::Value(product_sum(coefficients, row, 2, changepoint_count + 2)));
    std::size_t column = changepoint_count + 2;
    column = component_block_sum(parts, "yearly", coefficients, row, column, config.yearly_fourier_order);
    column = component_block_sum(parts, "weekly", coefficients, row, column, config.weekly_fourier_order);
    column = component_block_sum(parts, "daily", coefficients, row, column, config.daily_fourier_order);
    for (const PiecewiseLinearSeasonality& seasonality : config.custom_seasonalities) {
        column = component_block_sum(parts, seasonality.name, coefficients, row, column, seasonality.fourier_order);
    }

    json::Value::Object events;
    json::Value::Object offsets;
    for (const EventWindowOffset& event : piecewise_event_columns(config.events)) {
        const double value = coefficients[column] * row[column];
        ++column;
        auto found = events.find(event.name);
        // Offsets of one event add up under its name: contributions 2, 3 and 4 at three offsets
        // give 9. A stored value that is not a finite number is overwritten instead of added to.
        if (found != events.end() && is_number(found->second)) {
            found->second = json::Value(found->second.as_float() + value);
        } else {
            events.insert_or_assign(event.name, json::Value(value));
        }
        // The {:+} format always signs the offset, giving keys such as promo[-1], promo[+0] and
        // promo[+1].
        offsets.insert_or_assign(fmt::format("{}[{:+}]", event.name, event.offset), json::Value(value));
    }
    json::Value::Object regressors;
    for (const std::string& name : config.extra_regressors) {
        regressors.insert_or_assign(name, json::Value(coefficients[column] * row[column]));
        ++column;
    }

    const double event_total = numeric_member_sum(events);
    const double regressor_total = numeric_member_sum(regressors);
    // The objects replace any seasonality named like them before the seasonal total is taken.
    parts.insert_or_assign("events", json::Value(std::move(events)));
    parts.insert_or_assign("event_window_offsets", json::Value(std::move(offsets)));
    parts.insert_or_assign("regressors", json::Value(std::move(regressors)));
    constexpr std::string_view kNotSeasonal[] = {"trend_linear", "changepoint_delta"};
    // At this point parts holds the trend pair, the seasonal blocks and three objects. Objects are
    // not numbers, so only the seasonal blocks are counted.
    const double seasonal_total = numeric_member_sum(parts, kNotSeasonal);
    parts.insert_or_assign("seasonal_total", json::Value(seasonal_total));
    parts.insert_or_assign("event_total", json::Value(event_total));
    parts.insert_or_assign("regressor_total", json::Value(regressor_total));
    parts.insert_or_assign("non_trend_total", json::Value(seasonal_total + event_total + regressor_total));
    return json::Value(std::move(parts));
}

}  // namespace ferrolinde::core
