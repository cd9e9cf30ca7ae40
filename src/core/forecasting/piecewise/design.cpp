/*
 * Builds rows of the piecewise-linear seasonal model's dense design matrix and the column layout
 * they follow. The width is summed once with overflow-checked arithmetic. The layout constructor
 * then places the blocks in order: column 0 intercept, column 1 slope, changepoint hinges from
 * column 2, then yearly, weekly, daily and custom Fourier pairs, merged event offset columns and
 * extra regressors. fill_piecewise_design_row writes one row against that layout. Covariates come
 * from the training covariates when given, otherwise from the configuration's per-series or shared
 * future tables by horizon step.
 */
#include "core/forecasting/piecewise/design.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core {

namespace {

// Every size sum in this file goes through here, so a wrap-around becomes the "too large" refusal
// instead of a small bogus width.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw_piecewise_configuration_too_large();
    return sum;
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw_piecewise_configuration_too_large();
    return product;
}

// The widest design whose dense F × F normal matrix a vector can hold.
void check_feature_count(std::uint64_t feature_count) {
    // F columns need F·F cells for the normal matrix; both the multiplication overflowing and the
    // product exceeding what a vector of doubles can address are refused.
    const std::uint64_t cells = checked_mul(feature_count, feature_count);
    if (cells > std::vector<double>().max_size()) throw_piecewise_configuration_too_large();
}

// The union of the windows of each event name: disjoint, sorted by name then lower end.
struct MergedWindow {
    std::string name;
    std::int32_t lower_window = 0;
    std::int32_t upper_window = 0;
};

// Events with lower_window > upper_window are dropped here, so they own no columns.
std::vector<MergedWindow> merged_event_windows(std::span<const PiecewiseLinearEvent> events) {
    std::vector<const PiecewiseLinearEvent*> ordered;
    ordered.reserve(events.size());
    for (const PiecewiseLinearEvent& event : events) {
        if (event.lower_window <= event.upper_window) ordered.push_back(&event);
    }
    // Sorting by name then lower end puts each name's windows in a row, so a single pass can merge
    // them; equal keys merge either way, so sort stability does not matter.
    std::sort(ordered.begin(), ordered.end(), [](const PiecewiseLinearEvent* a, const PiecewiseLinearEvent* b) {
        return std::tie(a->name, a->lower_window) < std::tie(b->name, b->lower_window);
    });
    std::vector<MergedWindow> merged;
    for (const PiecewiseLinearEvent* event : ordered) {
        // Windows that overlap or touch share their columns: [−1, 1] and [2, 3] are offsets −1..3.
        if (!merged.empty() && merged.back().name == event->name &&
            static_cast<std::int64_t>(event->lower_window) <= static_cast<std::int64_t>(merged.back().upper_window) + 1) {
            merged.back().upper_window = std::max(merged.back().upper_window, event->upper_window);
        } else {
            merged.push_back(MergedWindow{event->name, event->lower_window, event->upper_window});
        }
    }
    return merged;
}

std::uint64_t window_length(std::int32_t lower, std::int32_t upper) {
    // Inclusive length computed in 64 bits, e.g. [−1, 1] gives 3; even the extreme int32 span fits
    // in the result.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(upper) - static_cast<std::int64_t>(lower)) + 1;
}

std::vector<EventWindowOffset> to_event_offsets(std::vector<std::pair<std::string, std::int32_t>> pairs) {
    std::vector<EventWindowOffset> offsets;
    offsets.reserve(pairs.size());
    for (auto& [name, offset] : pairs) offsets.push_back(EventWindowOffset{std::move(name), offset});
    return offsets;
}

// The (name, offset) order the columns are sorted in, used for the lower_bound search in the
// layout constructor.
bool event_column_less(const EventWindowOffset& a, const EventWindowOffset& b) {
    return std::tie(a.name, a.offset) < std::tie(b.name, b.offset);
}

// sin and cos of k·2π·t / period for k = 1..order, each times `factor`, from column `start`.
void fill_fourier_block(std::span<double> row, std::size_t start, std::uint64_t order, double t, double period,
                        double factor) {
    for (std::uint64_t k = 1; k <= order; ++k) {
        // t and period share the day unit, so k = 1 with period 7 completes one cycle every seven
        // days; pair k lands at start + 2(k − 1) for sin and the next column for cos.
        const double angle = (static_cast<double>(k) * (2.0 * std::numbers::pi)) * t / period;
        row[start + 2 * (k - 1)] = std::sin(angle) * factor;
        row[start + 2 * (k - 1) + 1] = std::cos(angle) * factor;
    }
}

bool is_multiplicative(PiecewiseLinearComponentMode mode) { return mode == PiecewiseLinearComponentMode::Multiplicative; }

}  // namespace

std::vector<EventWindowOffset> collect_event_window_offsets(std::span<const PiecewiseLinearEvent> events) {
    // The un-merged window lengths are summed first, so an event list whose expansion could not be
    // allocated is refused before any list is built.
    std::uint64_t total = 0;
    for (const PiecewiseLinearEvent& event : events) {
        if (event.lower_window <= event.upper_window) total = checked_add(total, window_length(event.lower_window, event.upper_window));
    }
    if (total > std::vector<EventWindowOffset>().max_size()) throw_piecewise_configuration_too_large();
    return to_event_offsets(event_window_offsets(events));
}

std::uint64_t piecewise_event_column_count(std::span<const PiecewiseLinearEvent> events) {
    std::uint64_t count = 0;
    // Counts columns after merging, e.g. "a" [−1, 1] and "a" [2, 3] become [−1, 3] (5 columns);
    // with "b" [0, 0] that makes 6.
    for (const MergedWindow& window : merged_event_windows(events)) {
        count = checked_add(count, window_length(window.lower_window, window.upper_window));
    }
    return count;
}

std::vector<EventWindowOffset> piecewise_event_columns(std::span<const PiecewiseLinearEvent> events) {
    const std::vector<MergedWindow> merged = merged_event_windows(events);
    std::uint64_t count = 0;
    for (const MergedWindow& window : merged) count = checked_add(count, window_length(window.lower_window, window.upper_window));
    check_feature_count(count);
    // The merged windows are disjoint and sorted, so expanding them gives the sorted distinct list.
    return to_event_offsets(event_window_offsets(std::span<const MergedWindow>(merged)));
}

std::uint64_t piecewise_feature_count(const PiecewiseLinearSeasonalConfig& config, std::uint64_t changepoint_count) {
    std::uint64_t orders = checked_add(config.yearly_fourier_order, config.weekly_fourier_order);
    orders = checked_add(orders, config.daily_fourier_order);
    for (const PiecewiseLinearSeasonality& seasonality : config.custom_seasonalities) {
        orders = checked_add(orders, seasonality.fourier_order);
    }
    // Two fixed columns (intercept, slope) are counted even for flat growth, which then leaves
    // column 1 and the hinges at zero. With the defaults (25 changepoints, weekly order 3, no
    // events or regressors) this gives 2 + 25 + 6 = 33.
    std::uint64_t count = checked_add(2, changepoint_count);
    count = checked_add(count, checked_mul(2, orders));
    count = checked_add(count, piecewise_event_column_count(config.events));
    count = checked_add(count, config.extra_regressors.size());
    check_feature_count(count);
    return count;
}

PiecewiseDesignLayout::PiecewiseDesignLayout(const PiecewiseLinearSeasonalConfig& config, std::size_t changepoint_count)
    : changepoint_count_(changepoint_count),
      feature_count_(piecewise_feature_count(config, changepoint_count)),
      event_columns_(piecewise_event_columns(config.events)) {
    // These unchecked sums cannot wrap, because piecewise_feature_count already checked the same
    // total.
    weekly_start_ = yearly_start() + 2 * config.yearly_fourier_order;
    daily_start_ = weekly_start_ + 2 * config.weekly_fourier_order;
    std::size_t next = daily_start_ + 2 * config.daily_fourier_order;
    custom_starts_.reserve(config.custom_seasonalities.size());
    for (const PiecewiseLinearSeasonality& seasonality : config.custom_seasonalities) {
        custom_starts_.push_back(next);
        next += 2 * seasonality.fourier_order;
    }
    event_start_ = next;
    regressor_start_ = event_start_ + event_columns_.size();
    // Confirms the block starts add up to exactly the width that piecewise_feature_count computed.
    FL_ENSURE(regressor_start_ + config.extra_regressors.size() == feature_count_, "piecewise design layout width");
    event_first_columns_.reserve(config.events.size());
    // One entry per event in configuration order, indexed by event position when filling rows. The
    // merged windows cover each event's own window, so lower_bound finds the column of its lower
    // offset. Inverted-window events get an entry too, but rows never use it.
    for (const PiecewiseLinearEvent& event : config.events) {
        const EventWindowOffset first{event.name, event.lower_window};
        const auto found = std::lower_bound(event_columns_.begin(), event_columns_.end(), first, event_column_less);
        event_first_columns_.push_back(event_start_ + static_cast<std::size_t>(found - event_columns_.begin()));
    }
}

double lookup_piecewise_covariate(std::string_view name, std::string_view label, std::optional<std::string_view> series_id,
                                  const Covariates* training_covariates, bool future, std::uint64_t horizon_step,
                                  const PiecewiseLinearSeasonalConfig& config) {
    // A non-null training map means a fitting row: the name must be present and finite there, and
    // the future tables are not consulted.
    if (training_covariates != nullptr) {
        const auto found = training_covariates->find(name);
        if (found == training_covariates->end()) {
            throw_invalid_input(fmt::format("piecewise seasonal {} {} missing from training covariates", label, name));
        }
        if (!std::isfinite(found->second)) {
            throw_invalid_input(fmt::format("piecewise seasonal {} {} training values must be finite", label, name));
        }
        return found->second;
    }
    if (!future) throw_invalid_input("piecewise seasonal prediction requires a future regressor horizon step");
    const std::vector<double>* values = nullptr;
    // A series' own table wins only if it holds this name; otherwise the shared future_regressors
    // entry is used, and its absence is an error.
    if (series_id) {
        const auto table = config.future_regressors_by_series.find(*series_id);
        if (table != config.future_regressors_by_series.end()) {
            const auto entry = table->second.find(name);
            if (entry != table->second.end()) values = &entry->second;
        }
    }
    if (values == nullptr) {
        const auto entry = config.future_regressors.find(name);
        if (entry == config.future_regressors.end()) {
            throw_invalid_input(fmt::format("piecewise seasonal future {} {} is missing", label, name));
        }
        values = &entry->second;
    }
    // Horizon steps start at 1, so step 1 reads index 0; e.g. with 3 values, step 4 is refused as
    // "fewer than 4 values".
    if (horizon_step == 0 || horizon_step > values->size()) {
        throw_invalid_input(fmt::format("piecewise seasonal future {} {} has fewer than {} values", label, name, horizon_step));
    }
    const double value = (*values)[horizon_step - 1];
    if (!std::isfinite(value)) throw_invalid_input(fmt::format("piecewise seasonal future {} {} values must be finite", label, name));
    return value;
}

GrowthBounds resolve_growth_bounds(std::optional<std::string_view> series_id, const Covariates* training_covariates,
                                   bool future, std::uint64_t horizon_step, const PiecewiseLinearSeasonalConfig& config) {
    GrowthBounds bounds;
    // Each bound comes from its regressor when named, else from the fixed setting; cap may stay
    // empty, meaning no upper bound.
    bounds.floor = config.floor_regressor ? lookup_piecewise_covariate(*config.floor_regressor, kFloorRegressorLabel, series_id,
                                                                       training_covariates, future, horizon_step, config)
                                          : config.floor;
    if (config.cap_regressor) {
        bounds.cap = lookup_piecewise_covariate(*config.cap_regressor, kCapRegressorLabel, series_id, training_covariates,
                                                future, horizon_step, config);
    } else {
        bounds.cap = config.cap;
    }
    if (!std::isfinite(bounds.floor)) throw_invalid_input("piecewise seasonal floor must be finite");
    // A present cap must be strictly above the floor, so floor 0 with cap 0 is refused.
    if (bounds.cap && !(std::isfinite(*bounds.cap) && *bounds.cap > bounds.floor)) {
        throw_invalid_input("piecewise seasonal cap must be finite and greater than floor");
    }
    return bounds;
}

double logistic_cap(const GrowthBounds& bounds) {
    FL_ENSURE(bounds.cap.has_value(), "validated logistic cap");
    return *bounds.cap;
}

void fill_piecewise_design_row(std::span<double> row, const PiecewiseDesignLayout& layout,
                               const PiecewiseDesignContext& context, double t) {
    FL_ENSURE(row.size() == layout.feature_count(), "piecewise design row width");
    const PiecewiseLinearSeasonalConfig& config = context.config;
    const double m = context.multiplicative_scale;
    // The row is cleared first because later blocks write sparsely: flat growth, missing
    // changepoints, inactive events and unmet conditions all leave zeros.
    std::fill(row.begin(), row.end(), 0.0);
    row[0] = 1.0;
    if (config.growth != PiecewiseLinearGrowth::Flat) {
        row[1] = t;
        // If fewer changepoints are supplied than the layout reserves, the remaining hinge columns
        // stay zero.
        const std::size_t count = std::min(layout.changepoint_count(), context.changepoints.size());
        for (std::size_t changepoint = 0; changepoint < count; ++changepoint) {
            // Hinge value, e.g. t = 10 with changepoint 4 gives 6, and with changepoint 12 gives
            // 0.
            row[2 + changepoint] = std::max(t - context.changepoints[changepoint], 0.0);
        }
    }

    // In multiplicative mode the seasonal, event and regressor columns carry the context's scale m
    // instead of 1, so the fitted coefficients act relative to it.
    const double builtin_factor = is_multiplicative(config.component_mode) ? m : 1.0;
    fill_fourier_block(row, layout.yearly_start(), config.yearly_fourier_order, t, 365.25, builtin_factor);
    fill_fourier_block(row, layout.weekly_start(), config.weekly_fourier_order, t, 7.0, builtin_factor);
    fill_fourier_block(row, layout.daily_start(), config.daily_fourier_order, t, 1.0, builtin_factor);

    auto lookup = [&](std::string_view name, std::string_view label) {
        return lookup_piecewise_covariate(name, label, context.series_id, context.training_covariates, context.future,
                                          context.horizon_step, config);
    };
    for (std::size_t index = 0; index < config.custom_seasonalities.size(); ++index) {
        const PiecewiseLinearSeasonality& seasonality = config.custom_seasonalities[index];
        const bool multiplicative = is_multiplicative(seasonality.mode.value_or(config.component_mode));
        const std::size_t start = layout.custom_starts()[index];
        fill_fourier_block(row, start, seasonality.fourier_order, t, seasonality.period_days, multiplicative ? m : 1.0);
        // The condition covariate is read for every row. Any value not above zero blanks this
        // seasonality's 2·order columns after they were filled.
        if (seasonality.condition_name && !(lookup(*seasonality.condition_name, kSeasonalityConditionLabel) > 0.0)) {
            std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(start), 2 * seasonality.fourier_order, 0.0);
        }
    }

    const double event_value = is_multiplicative(config.event_mode.value_or(config.component_mode)) ? m : 1.0;
    // Offsets count whole calendar days between this row's date and each occurrence's date.
    const std::int64_t row_day = context.timestamp.epoch_days();
    for (std::size_t index = 0; index < config.events.size(); ++index) {
        const PiecewiseLinearEvent& event = config.events[index];
        const std::int64_t offset = row_day - event.timestamp.epoch_days();
        if (offset < event.lower_window || offset > event.upper_window) continue;
        // With lower_window −1, a row one day before the occurrence gets offset −1 and writes the
        // event's first column. Assignment rather than addition means occurrences sharing a column
        // set it once.
        row[layout.event_first_columns()[index] + static_cast<std::size_t>(offset - event.lower_window)] = event_value;
    }

    for (std::size_t index = 0; index < config.extra_regressors.size(); ++index) {
        const std::string& name = config.extra_regressors[index];
        double value = lookup(name, kExtraRegressorLabel);
        if (context.regressor_stats != nullptr) {
            const auto stats = context.regressor_stats->find(name);
            if (stats != context.regressor_stats->end() && stats->second.standardized) {
                // Standardisation applies only when stats exist for this name and mark it
                // standardized, e.g. mean 10, scale 2, value 14 gives 2.
                value = (value - stats->second.mean) / stats->second.scale;
            }
        }
        const auto mode = config.regressor_modes.find(name);
        // A regressor's own mode overrides component_mode; the event and seasonality modes have no
        // effect here.
        const bool multiplicative = mode != config.regressor_modes.end() ? is_multiplicative(mode->second)
                                                                         : is_multiplicative(config.component_mode);
        row[layout.regressor_start() + index] = (multiplicative ? m : 1.0) * value;
    }
}

double piecewise_row_dot(std::span<const double> row, std::span<const double> coefficients) {
    const std::size_t count = std::min(row.size(), coefficients.size());
    // Sums over the shorter of the two spans, so missing coefficients count as zero. Starting from
    // −0.0 keeps every term's value exactly, and an empty sum yields −0.0.
    double sum = -0.0;
    for (std::size_t column = 0; column < count; ++column) sum += row[column] * coefficients[column];
    return sum;
}

}  // namespace ferrolinde::core
