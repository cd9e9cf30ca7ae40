/*
 * Maps each forecast frequency to a fixed step in seconds and to its name, parses the user's
 * frequency text, and moves a timestamp forward by a number of steps. Advancing refuses too many
 * steps before it multiplies, then adds the product through the timestamp's checked addition, so
 * both limits are reported as invalid input.
 */
#include "core/forecasting/frequency.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

std::int64_t frequency_step_seconds(ForecastFrequency frequency) noexcept {
    switch (frequency) {
        case ForecastFrequency::Hourly:
            return 3600;
        case ForecastFrequency::Daily:
            return 86400;
        case ForecastFrequency::Weekly:
            return 604800;
    }
    // Reached only by a value outside the three enumerators, which is given the daily step.
    return 86400;
}

std::string_view frequency_name(ForecastFrequency frequency) noexcept {
    switch (frequency) {
        case ForecastFrequency::Hourly:
            return "hourly";
        case ForecastFrequency::Daily:
            return "daily";
        case ForecastFrequency::Weekly:
            return "weekly";
    }
    // As in frequency_step_seconds, a value outside the enumerators is named as daily.
    return "daily";
}

ForecastFrequency parse_forecast_frequency(std::string_view text) {
    if (text == "H" || text == "h" || text == "hour" || text == "hourly") return ForecastFrequency::Hourly;
    if (text == "D" || text == "d" || text == "day" || text == "daily") return ForecastFrequency::Daily;
    if (text == "W" || text == "w" || text == "week" || text == "weekly") return ForecastFrequency::Weekly;
    throw_invalid_input(fmt::format("unsupported forecast frequency {}; expected H, D, or W", text));
}

ForecastTimestamp advance_forecast_timestamp(ForecastTimestamp timestamp, ForecastFrequency frequency,
                                             std::uint64_t steps) {
    if (steps > kMaxForecastSteps) throw_invalid_input(std::string(kHorizonTooLarge));
    // At most 604800 × (2^31 − 1) seconds, well inside 64 bits.
    const auto seconds = frequency_step_seconds(frequency) * static_cast<std::int64_t>(steps);
    // checked_add gives no value when the sum leaves the timestamp range; for example, 3 daily
    // steps add 259200 seconds.
    const auto advanced = timestamp.checked_add(TimeDelta::from_seconds(seconds));
    if (!advanced) throw_invalid_input("forecast timestamp overflow");
    return *advanced;
}

}  // namespace ferrolinde::core
