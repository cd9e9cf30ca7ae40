#pragma once

// Closed-form candidate forecasts of one series used by automatic selection: drift and seasonal
// drift extrapolations, a calendar profile (the mean of the values at the same day of month or
// the same phase of a cycle) and a weighted blend of two forecasts. Plain numbers in and out;
// failures are CoreError::InvalidInput, checked in a fixed order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// The forecast `step` steps after the last value. Modes (exact bytes): "drift", "half_drift",
// "seasonal_drift", and "seasonal_cycle_drift_" followed by a percentage ("..._050"); with a
// single value the result is that value whatever the mode.
double trend_candidate_forecast(std::span<const double> values, std::uint64_t step, std::uint64_t season_length,
                                std::string_view mode);

// The mean of the values selected by the mode ("day_of_month": the values whose day equals the
// target; "elapsed_phase": the values in the phase of the step after the history), or the value a
// week back (the last one for short histories) when none is selected.
double calendar_profile_candidate_forecast(std::span<const double> values, std::span<const std::uint32_t> day_of_months,
                                           std::uint32_t target_day_of_month, std::string_view mode,
                                           std::optional<std::uint64_t> elapsed_phase_period);

// secondary * (1 - w) + primary * w, position by position.
std::vector<double> weighted_blend_candidate_forecast(std::span<const double> primary, std::span<const double> secondary,
                                                      double primary_weight);

}  // namespace ferrolinde::core
