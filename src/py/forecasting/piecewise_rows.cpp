/*
 * Converts Python arguments and already-extracted tuples into the piecewise model's native
 * records. The to_* converters compose kit's dict and tuple converters, and the per-series
 * variants nest the single-series ones, so one failing inner value aborts the whole dict. The
 * piecewise_* functions then map rows in list order, parsing timestamp and mode texts. The first
 * parse failure ends the conversion.
 */
#include "py/forecasting/piecewise_rows.hpp"

#include "core/forecasting/timestamp.hpp"
#include "py/kit/options.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

core::PiecewiseFutureRegressors to_future_table(kit::Borrowed object) {
    return name_map(kit::dict_of(kit::to_str, kit::to_f64_list)(object));
}

// Keys are step indices as u64 and values are multipliers; unlike the regressor table, the result
// is returned without passing through name_map.
core::PiecewiseStepMultipliers to_step_map(kit::Borrowed object) { return kit::dict_of(kit::to_u64, kit::to_f64)(object); }

core::PiecewiseNameMap<core::PiecewiseFutureRegressors> to_series_future_tables(kit::Borrowed object) {
    return name_map(kit::dict_of(kit::to_str, to_future_table)(object));
}

core::PiecewiseNameMap<core::PiecewiseStepMultipliers> to_series_step_maps(kit::Borrowed object) {
    return name_map(kit::dict_of(kit::to_str, to_step_map)(object));
}

// to_integer with a narrow type refuses values that do not fit; for example, 200 does not fit
// int8.
std::int32_t to_i32(kit::Borrowed object) { return kit::to_integer<std::int32_t>(object); }
std::int8_t to_i8(kit::Borrowed object) { return kit::to_integer<std::int8_t>(object); }

PiecewiseEventRow to_event_row(kit::Borrowed object) {
    // Both window bounds are converted as int32 and may be None.
    return rows::tuple_of(kit::to_str, kit::to_str, kit::optional(to_i32), kit::optional(to_i32))(object);
}

PiecewiseSeasonalityRow to_seasonality_row(kit::Borrowed object) {
    return rows::tuple_of(kit::to_str, kit::to_f64, kit::to_u64, kit::optional(kit::to_str), kit::optional(kit::to_str),
                          kit::optional(kit::to_f64))(object);
}

std::vector<core::ForecastTimestamp> piecewise_timestamps(const std::vector<std::string>& texts) {
    std::vector<core::ForecastTimestamp> timestamps;
    timestamps.reserve(texts.size());
    for (const std::string& text : texts) timestamps.push_back(core::parse_forecast_timestamp(text));
    return timestamps;
}

std::vector<core::PiecewiseLinearEvent> piecewise_events(std::vector<PiecewiseEventRow> rows) {
    std::vector<core::PiecewiseLinearEvent> events;
    events.reserve(rows.size());
    for (auto& [name, timestamp, lower, upper] : rows) {
        const core::ForecastTimestamp parsed = core::parse_forecast_timestamp(timestamp);
        // An absent window becomes 0; for example, a row with lower None and upper 2 gives the
        // window 0 to 2.
        events.push_back(core::PiecewiseLinearEvent{std::move(name), parsed, lower.value_or(0), upper.value_or(0)});
    }
    return events;
}

std::vector<core::PiecewiseLinearSeasonality> piecewise_seasonalities(std::vector<PiecewiseSeasonalityRow> rows) {
    std::vector<core::PiecewiseLinearSeasonality> seasonalities;
    seasonalities.reserve(rows.size());
    for (auto& [name, period_days, fourier_order, mode, condition_name, l2] : rows) {
        std::optional<core::PiecewiseLinearComponentMode> parsed;
        // Only a present mode is parsed; an invalid text raises the component-mode parser's error,
        // and the rows already converted are discarded with the partial vector.
        if (mode) parsed = kit::parse_component_mode(*mode);
        seasonalities.push_back(core::PiecewiseLinearSeasonality{std::move(name), period_days, fourier_order, parsed,
                                                                 std::move(condition_name), l2});
    }
    return seasonalities;
}

std::vector<std::pair<std::string, std::vector<core::ForecastTimestamp>>> series_timestamp_copies(
    const std::vector<std::string>& series_ids, const std::vector<core::ForecastTimestamp>& timestamps) {
    std::vector<std::pair<std::string, std::vector<core::ForecastTimestamp>>> copies;
    copies.reserve(series_ids.size());
    // Each id gets its own full copy of the vector, so 3 ids and 10 timestamps store 30
    // timestamps.
    for (const std::string& series_id : series_ids) copies.emplace_back(series_id, timestamps);
    return copies;
}

}  // namespace ferrolinde::py::forecasting
