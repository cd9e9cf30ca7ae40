#pragma once

// The design of the piecewise-linear seasonal model: the fixed list of derived columns that
// fitting, decomposition and prediction all build their rows from, so they agree column by column.
//
//   0                 intercept (1)
//   1                 slope: elapsed days t (0 under flat growth)
//   2 .. C+1          one ramp max(t − c_j, 0) per changepoint (0 under flat growth)
//   yearly, weekly, daily, then each custom seasonality: sin, cos of k·2π·t / period, k = 1..order
//   events            one indicator per distinct (event name, day offset), sorted by name then offset
//   regressors        one column per extra regressor, in configuration order
//
// A row's time t is its elapsed days since its series' first training timestamp, so Fourier
// phases start at each series' own origin. Multiplicative terms are scaled by the row's
// `multiplicative_scale` (the absolute trend, floored at 1e-9, under multiplicative component
// mode; 1 otherwise).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

struct PiecewiseLinearRegressorStats {
    double mean = 0.0;
    double scale = 1.0;
    bool standardized = false;

    friend bool operator==(const PiecewiseLinearRegressorStats&, const PiecewiseLinearRegressorStats&) = default;
};

using PiecewiseRegressorStatsMap = PiecewiseNameMap<PiecewiseLinearRegressorStats>;

// One event column.
struct EventWindowOffset {
    std::string name;
    std::int32_t offset = 0;

    friend bool operator==(const EventWindowOffset&, const EventWindowOffset&) = default;
};

// Every (name, offset) of every event, in configuration order, one entry per offset of each
// window (duplicates kept; none for an event whose lower window exceeds its upper one).
std::vector<EventWindowOffset> collect_event_window_offsets(std::span<const PiecewiseLinearEvent> events);

// The distinct event columns, sorted by name (bytes) then offset: what collect_event_window_offsets
// gives after sorting and dropping duplicates. Built from the merged windows of each name, so
// repeated occurrences never expand into copies. "piecewise seasonal configuration is too large"
// when the columns could not be held.
std::vector<EventWindowOffset> piecewise_event_columns(std::span<const PiecewiseLinearEvent> events);

// How many distinct event columns the events give, without building them (overflow-safe).
std::uint64_t piecewise_event_column_count(std::span<const PiecewiseLinearEvent> events);

// 2 + C + 2 × (the yearly, weekly, daily and custom Fourier orders) + the distinct event columns
// + the extra regressors. "piecewise seasonal configuration is too large" when the count
// overflows, or a dense square matrix of that width (the fit's normal equations) could never be
// allocated.
std::uint64_t piecewise_feature_count(const PiecewiseLinearSeasonalConfig& config, std::uint64_t changepoint_count);

// Where each block of the design starts, computed once per series and shared by every row.
class PiecewiseDesignLayout {
public:
    PiecewiseDesignLayout(const PiecewiseLinearSeasonalConfig& config, std::size_t changepoint_count);

    std::size_t feature_count() const noexcept { return feature_count_; }
    std::size_t changepoint_count() const noexcept { return changepoint_count_; }
    std::size_t yearly_start() const noexcept { return changepoint_count_ + 2; }
    std::size_t weekly_start() const noexcept { return weekly_start_; }
    std::size_t daily_start() const noexcept { return daily_start_; }
    // Start of each custom seasonality's block, in configuration order.
    const std::vector<std::size_t>& custom_starts() const noexcept { return custom_starts_; }
    std::size_t event_start() const noexcept { return event_start_; }
    std::size_t regressor_start() const noexcept { return regressor_start_; }
    const std::vector<EventWindowOffset>& event_columns() const noexcept { return event_columns_; }
    // The column of each configured event's lower-window offset (its window's offsets follow it
    // contiguously); meaningless for an event whose window is empty.
    const std::vector<std::size_t>& event_first_columns() const noexcept { return event_first_columns_; }

private:
    std::size_t changepoint_count_ = 0;
    std::size_t feature_count_ = 0;
    std::size_t weekly_start_ = 0;
    std::size_t daily_start_ = 0;
    std::vector<std::size_t> custom_starts_;
    std::size_t event_start_ = 0;
    std::size_t regressor_start_ = 0;
    std::vector<EventWindowOffset> event_columns_;
    std::vector<std::size_t> event_first_columns_;
};

// Everything a row needs besides its time.
struct PiecewiseDesignContext {
    const PiecewiseLinearSeasonalConfig& config;
    std::span<const double> changepoints;  // elapsed days, ascending
    bool future = false;                   // a forecast step: covariates come from the future tables
    std::uint64_t horizon_step = 0;        // 1-based, for future rows
    std::optional<std::string_view> series_id;       // picks per-series future regressors
    const Covariates* training_covariates = nullptr;  // a training row's covariates
    double multiplicative_scale = 1.0;
    const PiecewiseRegressorStatsMap* regressor_stats = nullptr;
    ForecastTimestamp timestamp;  // only its calendar date is used (event columns)
};

// Zero-fills `row` (exactly layout.feature_count() values) and writes the columns. A covariate
// lookup error aborts the row (CoreError::InvalidInput).
void fill_piecewise_design_row(std::span<double> row, const PiecewiseDesignLayout& layout,
                               const PiecewiseDesignContext& context, double t);

// Σ row_j × coefficients_j over the first min(coefficient count, feature count) columns, in column
// order from -0.0.
double piecewise_row_dot(std::span<const double> row, std::span<const double> coefficients);

// The label a covariate lookup names in its messages.
inline constexpr std::string_view kSeasonalityConditionLabel = "seasonality condition";
inline constexpr std::string_view kExtraRegressorLabel = "extra regressor";
inline constexpr std::string_view kCapRegressorLabel = "cap_regressor";
inline constexpr std::string_view kFloorRegressorLabel = "floor_regressor";

// The value of one named covariate for a row: from the training covariates when given (missing:
// "piecewise seasonal {} {} missing from training covariates"; not finite: "... training values
// must be finite"), else from the future tables at `horizon_step` (per-series first, then the
// shared table; "piecewise seasonal future {} {} is missing", "... has fewer than {} values",
// "... values must be finite"), else "piecewise seasonal prediction requires a future regressor
// horizon step". The holes are the label, then the name.
double lookup_piecewise_covariate(std::string_view name, std::string_view label, std::optional<std::string_view> series_id,
                                  const Covariates* training_covariates, bool future, std::uint64_t horizon_step,
                                  const PiecewiseLinearSeasonalConfig& config);

// The cap and floor of one row.
struct GrowthBounds {
    std::optional<double> cap;
    double floor = 0.0;
};

// floor from floor_regressor (else `floor`), cap from cap_regressor (else `cap`, maybe absent);
// lookup errors as they are (the floor's first); then "piecewise seasonal floor must be finite" and
// "piecewise seasonal cap must be finite and greater than floor".
GrowthBounds resolve_growth_bounds(std::optional<std::string_view> series_id, const Covariates* training_covariates,
                                   bool future, std::uint64_t horizon_step, const PiecewiseLinearSeasonalConfig& config);

// The cap of validated logistic bounds (its absence is an internal fault).
double logistic_cap(const GrowthBounds& bounds);

}  // namespace ferrolinde::core
