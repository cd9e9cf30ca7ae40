// The multi-step forecast: a recursion in which every step's levels feed the next, combining mean
// reversion, the weekly and calendar effects, the relationship signal, the cross-target coupling
// and the joint heads (on the accelerator when the workload is large enough).

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/market/joint_market_heads.hpp"
#include "geo_st/market/market_forecast_support.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/memory_budget.hpp"

namespace ferrolinde::geo_st {

namespace {

// Below this many multiply-adds per step the heads run as 64-bit dot products on the CPU.
constexpr std::uint64_t kMinimumAcceleratedHeadWork = 16384;

// The joint heads as one dense layer: weight (i, o) at i × outputs + o, output 0 the primary Huber
// head, 1 the secondary one, 2 + k the primary quantile head k.
struct DenseHeads {
    // This is the backend the dense layer is dispatched on for every forecast step.
    accelerator::BackendSelection selection;
    std::size_t outputs = 0;
    // The layout is row-major by input. For example, with width 10 and 3 quantile heads there are
    // 5 outputs and 50 floats, and weight (input 4, output 2) sits at index 4 × 5 + 2 = 22.
    std::vector<float> weights;
    // All biases are zero, so each output is only the weighted sum of its feature row.
    std::vector<float> biases;
};

// The double weights are narrowed to float for the accelerator. The width comes from the primary
// Huber head, so every head is read as that wide. Secondary quantile heads are left out because
// the forecast uses only the primary quantiles.
DenseHeads dense_heads(const JointMarketHeads& heads, accelerator::BackendSelection selection) {
    DenseHeads dense;
    dense.selection = std::move(selection);
    dense.outputs = heads.primary_quantiles.size() + 2;
    const std::size_t width = heads.primary_huber.size();
    dense.weights.resize(width * dense.outputs);
    for (std::size_t input = 0; input < width; ++input) {
        float* row = dense.weights.data() + input * dense.outputs;
        row[0] = static_cast<float>(heads.primary_huber[input]);
        row[1] = static_cast<float>(heads.secondary_huber[input]);
        for (std::size_t level = 0; level < heads.primary_quantiles.size(); ++level) {
            row[2 + level] = static_cast<float>(heads.primary_quantiles[level][input]);
        }
    }
    dense.biases.assign(dense.outputs, 0.0F);
    return dense;
}

// The first level at most 0.1 and the last level at least 0.9, in configuration order.
struct BoundLevels {
    std::optional<std::size_t> lower;
    std::optional<std::size_t> upper;
};

// lower is the first level at or below 0.1, and upper is overwritten until it holds the last level
// at or above 0.9. For example, {0.05, 0.1, 0.5, 0.9, 0.95} gives lower 0 and upper 4. With {0.2,
// 0.5, 0.8} both stay empty, and the interval comes from the radius alone.
BoundLevels bound_levels(const std::vector<double>& levels) {
    BoundLevels bounds;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        if (!bounds.lower && levels[level] <= 0.1) bounds.lower = level;
        if (levels[level] >= 0.9) bounds.upper = level;
    }
    return bounds;
}

// An absent calendar is accepted only when no calendar features were fitted. Rows beyond the
// horizon are ignored. Each needed row must hold exactly calendar_width finite values, so with
// width 0 those rows must be empty.
void check_future_calendar(const Rows* future_calendar, std::uint64_t horizon, std::uint64_t calendar_width) {
    if (future_calendar == nullptr) {
        if (calendar_width > 0) throw_invalid_frame("future calendar is required because calendar features were fitted");
        return;
    }
    // The size test comes first so that the loop never indexes past the end; the loop also stops
    // at the first invalid step.
    bool valid = future_calendar->size() >= horizon;
    for (std::uint64_t step = 0; valid && step < horizon; ++step) {
        const auto& row = (*future_calendar)[step];
        valid = row.size() == calendar_width;
        for (const double value : row) valid = valid && std::isfinite(value);
    }
    if (!valid) throw_invalid_frame("future calendar must provide finite features for every forecast step");
}

}  // namespace

// Lanes never observed keep their mean. For example, with means {3.0, 2.0} and only lane 0 ever
// observed (last value 3.4), the start levels are {3.4, 2.0}.
std::vector<double> market_primary_start_levels(const MarketStructureForecaster& model) {
    const std::size_t lanes = model.lane_ids.size();
    std::vector<double> levels(model.primary_means.begin(), model.primary_means.begin() + lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (const auto row = latest_observed_row(model, lane)) levels[lane] = model.primary_history[*row][lane];
    }
    return levels;
}

std::optional<std::size_t> latest_observed_row(const MarketStructureForecaster& model, std::size_t lane) {
    // `row-- > 0` counts down without unsigned wrap-around. The result is nullopt when there are
    // no rows or the lane was never observed.
    for (std::size_t row = model.primary_observed.size(); row-- > 0;) {
        if (model.primary_observed[row][lane]) return row;
    }
    return std::nullopt;
}

std::vector<MarketForecastRow> MarketStructureForecaster::predict(std::uint64_t horizon,
                                                                  const Rows* future_calendar) const {
    if (!is_fitted()) throw GeoStError::not_fit();
    if (horizon == 0) throw_invalid_frame("forecast horizon must be positive");
    check_future_calendar(future_calendar, horizon, calendar_width);
    // A state with lanes but no history is treated as unfitted as well.
    if (primary_history.empty() || secondary_history.empty() || timestamps.empty()) throw GeoStError::not_fit();
    const std::size_t lanes = lane_ids.size();
    const std::int64_t origin = timestamps.back();
    // The memory and timestamp checks run before any per-row allocation, including the reserve
    // below.
    check_forecast_reach(origin, horizon, lanes);

    // The primary starts from each lane's latest observed value. The secondary has no observed
    // mask, so it starts from its last row as stored.
    std::vector<double> primary = market_primary_start_levels(*this);
    std::vector<double> secondary = secondary_history.back();
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operation(config.backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_frame(fmt::format("invalid market head backend: {}", error.message()));
    }

    // The signal is built once and read for both targets at every step.
    const RelationshipSignal signal(relationships, lane_ids);
    // Without mix data, the heads receive an empty span.
    const std::span<const double> mix_values =
        last_mix.has_value() ? std::span<const double>(*last_mix) : std::span<const double>();
    const BoundLevels bounds = bound_levels(config.quantile_levels);
    // A model read from JSON passed its state checks: one quantile head per level, heads as wide as
    // the feature rows.
    FL_ENSURE(!joint_heads.has_value() || joint_heads->primary_quantiles.size() >= config.quantile_levels.size(),
              "market joint heads hold fewer quantile heads than levels");
    std::optional<DenseHeads> accelerated;
    // The accelerator is used only with joint heads, a non-CPU backend and enough work. For
    // example, 100 lanes × 40 features × 5 outputs = 20000 ≥ 16384 is accelerated, while 50 lanes
    // give 10000 and stay on the CPU. The saturating product cannot wrap around.
    if (joint_heads.has_value() && selection.selected != "cpu") {
        const std::uint64_t work = saturating_product(
            {lanes, joint_heads->primary_huber.size(), joint_heads->primary_quantiles.size() + 2});
        // The selection is moved here because nothing after this line reads it.
        if (work >= kMinimumAcceleratedHeadWork) accelerated = dense_heads(*joint_heads, std::move(selection));
    }

    std::vector<MarketForecastRow> rows;
    // The reserve stays within the memory budget checked by check_forecast_reach.
    rows.reserve(lanes * horizon);
    const std::vector<double> no_calendar;
    std::vector<double> next_primary(lanes);
    std::vector<double> next_secondary(lanes);
    std::vector<double> features;
    std::vector<std::vector<float>> dense_rows;
    // Steps start at 1, so step k lies k time units after the origin and reads calendar row k - 1.
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        base::check_interrupt();
        const std::int64_t timestamp = origin + static_cast<std::int64_t>(step);
        const std::size_t weekday = market_weekday(timestamp);
        const std::vector<double>& calendar = future_calendar != nullptr ? (*future_calendar)[step - 1] : no_calendar;
        // The calendar contribution is the same for every lane within a step.
        const double primary_calendar = joint_head_output(primary_calendar_weights, calendar);
        const double secondary_calendar = joint_head_output(secondary_calendar_weights, calendar);

        // Every lane's feature row at once, from the previous step's levels.
        features.clear();
        std::size_t width = 0;
        if (joint_heads.has_value()) {
            const HeadFeatureInputs inputs{primary, secondary, primary_means, secondary_means, signal};
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                append_joint_head_features(features, inputs, lane, timestamp, calendar, mix_values, neural_embeddings);
            }
            // Features are laid out lane after lane, so dividing by the lane count gives each
            // row's width; is_fitted guarantees lanes > 0.
            width = features.size() / lanes;
        }
        std::vector<std::vector<float>> outputs;
        if (accelerated.has_value()) {
            // The feature rows are copied into float rows, one per lane, as the dense layer takes
            // them.
            dense_rows.assign(lanes, std::vector<float>(width));
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                for (std::size_t position = 0; position < width; ++position) {
                    dense_rows[lane][position] = static_cast<float>(features[lane * width + position]);
                }
            }
            try {
                outputs = accelerator::dispatch_dense_layer(accelerated->selection, dense_rows, accelerated->weights,
                                                            accelerated->biases);
            } catch (const accelerator::AcceleratorError& error) {
                throw_invalid_frame(fmt::format("market head dispatch failed: {}", error.message()));
            }
        }

        // New levels go into separate buffers. That way every lane, and the signal reading other
        // lanes, sees only the previous step's levels, never ones already updated in this step.
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const double primary_mean = primary_means[lane];
            const double secondary_mean = secondary_means[lane];
            const double primary_signal = signal(lane, primary, primary_means, timestamp);
            const double secondary_signal = signal(lane, secondary, secondary_means, timestamp);
            // For example, with mean 3.0, previous level 3.4 and local_strength 0.35, the
            // reversion part is 3.0 + 0.35 × 0.4 = 3.14, before the weekly, calendar and graph
            // terms are added.
            double primary_level = primary_mean + config.local_strength * (primary[lane] - primary_mean) +
                                   weekly_primary[weekday][lane] + primary_calendar +
                                   config.graph_strength * primary_signal;
            // The secondary also moves with the primary's own deviation from its mean, scaled by
            // the lane's coupling.
            double secondary_level = secondary_mean + config.local_strength * (secondary[lane] - secondary_mean) +
                                     weekly_secondary[weekday][lane] + secondary_calendar +
                                     config.graph_strength * secondary_signal +
                                     cross_target_couplings[lane] * (primary[lane] - primary_mean);
            const std::span<const double> row =
                joint_heads.has_value() ? std::span<const double>(features).subspan(lane * width, width)
                                        : std::span<const double>();
            // The lambda takes the accelerator's float output when the heads were dispatched, and
            // otherwise the 64-bit CPU dot product over the lane's row.
            const auto head = [&](std::size_t output, const std::vector<double>& weights) {
                return accelerated.has_value() ? static_cast<double>(outputs[lane][output])
                                               : joint_head_output(weights, row);
            };
            if (joint_heads.has_value()) {
                primary_level += head(0, joint_heads->primary_huber);
                secondary_level += head(1, joint_heads->secondary_huber);
            }
            // A diverged model would otherwise hand on NaN or infinite levels, and a NaN secondary
            // would even be reported as 0.
            require_finite_market_values({primary_level, secondary_level}, "forecast", lane_ids[lane]);
            // The interval is symmetric in log space. For example, a stored radius of 0.2 with
            // multiplier 1.5 gives ±0.3.
            const double radius = primary_interval_radii[lane] * interval_calibration_multiplier;
            double lower = primary_level - radius;
            double upper = primary_level + radius;
            if (joint_heads.has_value()) {
                if (bounds.lower) {
                    // The quantile head can only widen the interval. For example, with level 3.0
                    // and radius 0.2 the lower bound is 2.8; a head output of -0.35 moves it to
                    // 2.65, while -0.1 leaves it at 2.8.
                    lower = std::fmin(primary_level + head(2 + *bounds.lower, joint_heads->primary_quantiles[*bounds.lower]),
                                      lower);
                }
                if (bounds.upper) {
                    upper = std::fmax(primary_level + head(2 + *bounds.upper, joint_heads->primary_quantiles[*bounds.upper]),
                                      upper);
                }
            }
            // Levels return to values through exp. The secondary inverts ln(1 + value) and is
            // clamped at 0.
            MarketForecastRow forecast{lane_ids[lane], timestamp, step, std::exp(primary_level), std::exp(lower),
                                       std::exp(upper), std::max(std::exp(secondary_level) - 1.0, 0.0)};
            // Finite levels can still overflow the exponential (a stored model's values out of the
            // range a fit gives), and a quantile head can push a bound out of range on its own.
            require_finite_market_values(
                {forecast.primary, forecast.primary_lower, forecast.primary_upper, forecast.secondary}, "forecast",
                lane_ids[lane]);
            rows.push_back(std::move(forecast));
            // The log levels, not the exponentiated values, feed the next step.
            next_primary[lane] = primary_level;
            next_secondary[lane] = secondary_level;
        }
        // The buffers swap, and the old ones are fully overwritten in the next step.
        std::swap(primary, next_primary);
        std::swap(secondary, next_secondary);
    }
    return rows;
}

void require_finite_market_values(std::initializer_list<double> values, std::string_view view, std::string_view lane_id) {
    for (const double value : values) {
        if (!std::isfinite(value)) {
            throw_invalid_frame(fmt::format("market {} produced a non-finite value for lane '{}'", view, lane_id));
        }
    }
}

void check_forecast_reach(std::int64_t origin, std::uint64_t horizon, std::size_t lanes) {
    // The output rows (seven values and an id each) are the largest allocation of a forecast.
    check_value_budget(saturating_product({lanes, horizon, 8}), "forecast horizon");
    // last receives the sum that __builtin_add_overflow computes; only the overflow flag matters
    // here.
    std::int64_t last = 0;
    // The horizon is compared with the int64 maximum before the cast, which would otherwise change
    // its value; the builtin then reports whether origin + horizon overflows.
    if (horizon > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_add_overflow(origin, static_cast<std::int64_t>(horizon), &last)) {
        throw_invalid_frame(std::string(kForecastTimestampRange));
    }
}

}  // namespace ferrolinde::geo_st
