#pragma once

// The sampling frequency of a forecast frame and the one way to step along it. A step is a fixed
// number of seconds (no calendar months, no daylight-saving shifts: timestamps are naive).

#include <cstdint>
#include <string_view>

#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {

enum class ForecastFrequency : std::uint8_t { Hourly, Daily, Weekly };

// 3600, 86400 or 604800.
std::int64_t frequency_step_seconds(ForecastFrequency frequency) noexcept;

// "hourly", "daily" or "weekly": the JSON name and the text returned to Python.
std::string_view frequency_name(ForecastFrequency frequency) noexcept;

// The user-facing parser, matching exactly (no trimming, no case folding): "H", "h", "hour",
// "hourly", "D", "d", "day", "daily", "W", "w", "week", "weekly"; anything else is
// CoreError::InvalidInput "unsupported forecast frequency {}; expected H, D, or W".
ForecastFrequency parse_forecast_frequency(std::string_view text);

// Step counts above this are refused before any arithmetic.
inline constexpr std::uint64_t kMaxForecastSteps = 2147483647;

// `timestamp` moved forward by steps × the frequency's step. Steps above kMaxForecastSteps fail
// with "forecast horizon is too large", a result outside the timestamp range with "forecast
// timestamp overflow" (both CoreError::InvalidInput). Zero steps give the timestamp unchanged.
ForecastTimestamp advance_forecast_timestamp(ForecastTimestamp timestamp, ForecastFrequency frequency,
                                             std::uint64_t steps);

}  // namespace ferrolinde::core
