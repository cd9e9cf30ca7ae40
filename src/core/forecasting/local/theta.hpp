#pragma once

// The theta method of one series and the classical seasonal pattern it (and exponential smoothing)
// deseasonalises with. Theta forecasts a series as simple exponential smoothing plus a share
// (1 − 1/θ) of the slope of a straight line through the whole (deseasonalised) series, scaled by
// how far smoothing lags behind a linear trend.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

enum class SeasonalityMode : std::uint8_t { Additive, Multiplicative };

// "additive" or "multiplicative", as metadata writes it.
std::string_view seasonality_mode_name(SeasonalityMode mode) noexcept;

// A season length of at least 2 with its mode; built only by the two constructors below.
struct ThetaSeasonality {
    std::uint64_t season_length = 2;
    SeasonalityMode mode = SeasonalityMode::Additive;

    friend bool operator==(const ThetaSeasonality&, const ThetaSeasonality&) = default;
};

// m ≤ 1: "season_length must be greater than 1 for theta seasonality".
ThetaSeasonality additive_theta_seasonality(std::uint64_t season_length);
ThetaSeasonality multiplicative_theta_seasonality(std::uint64_t season_length);

// θ finite, above 0 and with a finite 1 − 1/θ ("theta must be a positive finite value with a finite
// reciprocal"), then α finite in (0, 1] ("alpha must be finite and in (0, 1]").
void validate_theta_parameters(double theta, double alpha);

// The values with the seasonal pattern taken out, and the pattern (m values; position j covers the
// rows i with i mod m = j). Without a mode: a copy of the values and no pattern. Refuses fewer than
// two full cycles ("series {} requires at least two full seasonal cycles for theta seasonality"),
// then, multiplicative, a value not above 0 ("series {} uses multiplicative seasonality but
// contains non-positive values").
struct SeasonalAdjustment {
    std::vector<double> adjusted;
    std::optional<std::vector<double>> pattern;
};
SeasonalAdjustment seasonal_indices_for_theta(std::string_view series_id, std::span<const double> values,
                                              std::uint64_t season_length, std::optional<SeasonalityMode> mode);

struct ThetaSeriesState {
    std::vector<double> fitted_values;  // one-step in-sample fits, reseasonalised
    std::vector<double> residuals;      // target − fitted value
    std::optional<std::vector<double>> seasonal_pattern;
    std::uint64_t observation_count = 0;
    double level = 0.0;  // the smoothed level after the last row
    double slope = 0.0;  // least-squares slope of the deseasonalised series per row
    double theta = 0.0;
    double alpha = 0.0;
    std::uint64_t smoothed_length = 0;
    ForecastTimestamp last_timestamp;  // the forecast origin
};

// Rows in ascending timestamp order. Refuses a series of fewer than two rows ("series {} requires
// at least two rows for theta forecasting") before any seasonal test.
ThetaSeriesState fit_theta_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                  const std::optional<ThetaSeasonality>& seasonality, double theta, double alpha);

// The forecast h ≥ 1 steps after the last row.
double theta_forecast(const ThetaSeriesState& state, const std::optional<ThetaSeasonality>& seasonality,
                      std::uint64_t step);

}  // namespace ferrolinde::core
