#pragma once

// The records of the four piecewise documents and their column tables, and the per-series loops
// that emit them into a record sink (document_table.hpp: text or values).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/piecewise/document_table.hpp"
#include "core/forecasting/piecewise/fitted_state.hpp"

namespace ferrolinde::core::piecewise_documents {

struct SampleRecord {
    std::string_view series_id;
    std::string_view timestamp;
    std::uint64_t horizon = 0;
    std::uint64_t sample = 0;
    double prediction = 0.0;
    double mean = 0.0;
    double residual_draw = 0.0;
    double coefficient_draw = 0.0;
    double trend_draw = 0.0;
};

struct QuantileRecord {
    std::string_view series_id;
    std::string_view timestamp;
    std::uint64_t horizon = 0;
    double quantile = 0.0;
    double prediction = 0.0;
    double mean = 0.0;
};

struct ComponentRecord {
    std::string_view series_id;
    std::string_view timestamp;
    std::uint64_t horizon = 0;
    double prediction = 0.0;
    double trend = 0.0;
    double adjusted_trend = 0.0;
    double trend_adjustment_multiplier = 1.0;
    double trend_adjustment = 0.0;
    double residual_shock = 0.0;
    double linear_predictor = 0.0;
    double trend_linear = 0.0;
    std::string_view component_scale;
    const json::Value* components = nullptr;
};

struct HistoryRecord {
    std::string_view series_id;
    std::string_view timestamp;
    std::uint64_t index = 0;
    double actual = 0.0;
    double fitted = 0.0;
    double residual = 0.0;
    double trend = 0.0;
    double trend_movement = 0.0;  // NaN (null) on a series' first row
    double fitted_movement = 0.0;
    double linear_predictor = 0.0;
    double trend_linear = 0.0;
    std::string_view component_scale;
    const json::Value* components = nullptr;
};

extern const Table<SampleRecord, 9> kSampleTable;
extern const Table<QuantileRecord, 6> kQuantileTable;
extern const Table<ComponentRecord, 13> kComponentTable;
extern const Table<HistoryRecord, 16> kHistoryTable;

// Emits the records of one fitted series into `sink` (RecordText or RecordValues).
template <class Sink>
void sample_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                    std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted, std::uint64_t horizon,
                    Sink& sink);
template <class Sink>
void quantile_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                      std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted,
                      std::uint64_t horizon, std::span<const double> levels, Sink& sink);
template <class Sink>
void component_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                       std::string_view series_id, const FittedPiecewiseLinearSeasonalSeries& fitted,
                       std::uint64_t horizon, Sink& sink);
// The rows of one series of the history frame, in frame order.
template <class Sink>
void history_records(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state,
                     std::string_view series_id, std::span<const ForecastRow* const> rows, Sink& sink);

// body(series_id, fitted series, sink) for every fitted series in parallel; each series' finished
// sink in id order (the error of the first failing series in id order).
template <class Sink, class Body>
auto render_fitted_series(const FittedPiecewiseLinearSeasonalState& state, Body&& body) {
    std::vector<const PiecewiseFittedSeriesMap::value_type*> series;
    series.reserve(state.series.size());
    for (const auto& entry : state.series) series.push_back(&entry);
    using Rendered = decltype(std::declval<Sink&>().finish());
    return map_in_item_order<Rendered>(series.size(), [&](std::size_t index) {
        Sink sink;
        body(series[index]->first, series[index]->second, sink);
        return sink.finish();
    });
}

}  // namespace ferrolinde::core::piecewise_documents
