#pragma once

// The per-series arithmetic of intermittent demand (series of non-negative demand with many zero
// periods): Croston's method, its Syntetos–Boylan correction (SBA), the Teunter–Syntetos–Babai
// variant (TSB), aggregate–disaggregate forecasting (ADIDA) and the zero forecast. Every function
// takes one series in time order and returns a flat forecast (`horizon` copies of one value), or
// throws CoreError::InvalidInput. A forecast of horizon 1 serves the forecasters as a fitted level.
//
// Two entry families with their own checks and texts: the forecaster path
// (`intermittent_method_forecast` and the per-method functions, "intermittent forecast ...") and
// the one-call forecast of the utility function (`intermittent_demand_forecast`, "intermittent
// demand forecast ...").

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/forecast_objective.hpp"

namespace ferrolinde::core {

// In tie-breaking order: the selection prefers the earlier of equally good methods.
enum class IntermittentMethod { Zero, Croston, Sba, Tsb, Adida };

// "zero", "croston", "sba", "tsb", "adida".
std::string_view intermittent_method_name(IntermittentMethod method) noexcept;

struct IntermittentDemandConfig {
    std::optional<std::uint64_t> validation_window;
    double alpha = 0.2;      // smoothing of demand sizes and intervals
    double beta = 0.2;       // smoothing of the demand probability (tsb)
    std::uint64_t bucket_size = 7;  // adida's aggregation width
    ForecastObjective objective = ForecastObjective::Wape;
};

// "{} must be in (0, 1]" with `name` unless 0 < value ≤ 1 (NaN and the infinities fail).
void check_unit_interval(double value, std::string_view name);

// The forecaster path's input check, in order: horizon 0; alpha; beta when given; no values; the
// first value (by index) that is not finite or is negative.
void validate_intermittent_series(std::span<const double> values, std::uint64_t horizon, double alpha,
                                  std::optional<double> beta);

// The Croston point value z / p of values that hold at least one demand; no other validation.
double croston_estimate(std::span<const double> values, double alpha);

std::vector<double> croston_forecast(std::span<const double> values, std::uint64_t horizon, double alpha);
std::vector<double> sba_forecast(std::span<const double> values, std::uint64_t horizon, double alpha);
std::vector<double> tsb_forecast(std::span<const double> values, std::uint64_t horizon, double alpha, double beta);
std::vector<double> adida_forecast(std::span<const double> values, std::uint64_t horizon, std::uint64_t bucket_size,
                                   double alpha);

// The method's forecast with the configuration's alpha, beta and bucket size. zero never fails and
// returns `horizon` zeros (none for horizon 0).
std::vector<double> intermittent_method_forecast(IntermittentMethod method, std::span<const double> values,
                                                 std::uint64_t horizon, const IntermittentDemandConfig& config);

// The one-call forecast of croston, sba or tsb (another method is an internal fault). Beta is
// checked for every method; an all-zero series is refused, not forecast as zero.
std::vector<double> intermittent_demand_forecast(std::span<const double> values, std::uint64_t horizon,
                                                 IntermittentMethod method, double alpha, double beta);

}  // namespace ferrolinde::core
