/*
 * Implements four local forecasters on a shared FittedLocalState. Naive repeats the last target,
 * window_average averages the last few targets, seasonal_naive repeats the last season, and
 * seasonal_window_average averages the same season position across several past seasons. Fit
 * builds the state, and predict_local walks the series in map order. It asks a per-model mean
 * function for each step and steps each forecast from the series' origin: the anchor timestamp for
 * naive and window average, the last history row for the seasonal models. The naive and
 * seasonal-naive models keep a State record that from_state rechecks before adopting.
 */
#include "core/forecasting/local/naive_forecasters.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/forecasting/step_predictions.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"

namespace ferrolinde::core {

namespace {

// history points into a FittedLocalState's map, so a LocalSeries is valid only while that state
// lives. predict_local uses them only within a single call.
struct LocalSeries {
    std::string_view series_id;
    const std::vector<ForecastRow>* history;
    ForecastTimestamp origin;
};

// The series of a fitted state in id order, each with the origin its model steps from: the anchor
// (naive, window average) or the last history row (the seasonal models).
std::vector<LocalSeries> local_series(const FittedLocalState& state, bool from_anchor) {
    std::vector<LocalSeries> series;
    series.reserve(state.history_by_series.size());
    for (const auto& [series_id, history] : state.history_by_series) {
        ForecastTimestamp origin = history.back().timestamp;
        if (from_anchor) {
            // A series with no entry in the anchor map keeps its last history row as its origin.
            if (auto anchor = state.anchor_timestamp_by_series.find(series_id);
                anchor != state.anchor_timestamp_by_series.end()) {
                origin = anchor->second;
            }
        }
        series.push_back(LocalSeries{series_id, &history, origin});
    }
    return series;
}

// The shared predict body of the four models: mean(history, step) at every step of every series.
template <class Mean>
ForecastResult predict_local(const std::optional<FittedLocalState>& fitted, std::uint64_t horizon,
                             std::string_view model, bool from_anchor, Mean&& mean) {
    check_predict_request(horizon, fitted.has_value());
    const std::vector<LocalSeries> series = local_series(*fitted, from_anchor);
    // Forecast timestamps follow the frequency of the frame the model was fitted on.
    const ForecastFrequency frequency = fitted->frame.frequency();
    return predict_series_forecasts(std::span<const LocalSeries>(series), horizon,
                                    [&](const LocalSeries& one, std::uint64_t steps) {
                                        if (one.history->empty()) throw_invalid_input("empty series history");
                                        // mean receives the step number. Naive and window average
                                        // ignore it, while the seasonal models use it to choose
                                        // the position within the season.
                                        return series_step_predictions(steps, [&](std::uint64_t step) {
                                            return level_step_prediction(one.series_id, one.origin, frequency, step,
                                                                         model, mean(*one.history, step));
                                        });
                                    });
}

// The fitted state of naive and window_average: missing targets dropped, but each series' origin
// its last given timestamp.
FittedLocalState fit_dropping_missing(const ForecastFrame& frame, std::string_view model) {
    const ForecastFrame observed = drop_missing_target_rows(frame, model);
    // The observed frame supplies the histories, and the unfiltered rows are passed as well, so an
    // origin can lie past the last kept target. For example, rows t1..t4 with t4's target missing
    // give a history ending at t3.
    return FittedLocalState::create(observed, frame.rows());
}

// The seasonal models' fitted state (after the shared frame checks): one row-count floor for every
// series, the first short series in id order refused.
FittedLocalState fit_regular(const ForecastFrame& frame, std::string_view model, std::uint64_t required,
                             std::string_view purpose) {
    // Unlike fit_dropping_missing, no rows are dropped here.
    FittedLocalState state = FittedLocalState::create(frame, frame.rows());
    for (const auto& [series_id, history] : state.history_by_series) {
        if (history.size() < required) throw_too_few_rows(series_id, history.size(), model, required, purpose);
    }
    return state;
}

constexpr std::string_view kOneSeason = "one complete requested season";

// The value is returned so validation can sit inline inside an initializer, as create does.
std::uint64_t positive(std::uint64_t value, std::string_view message) {
    if (value == 0) throw_invalid_input(std::string(message));
    return value;
}

}  // namespace

NaiveForecaster NaiveForecaster::from_state(State state) {
    // A null fitted is accepted as an unfitted model. A present one must pass the consistency
    // check before it is adopted.
    if (state.fitted) state.fitted->check_consistent();
    NaiveForecaster model;
    model.state_ = std::move(state);
    return model;
}

// If fit throws, the assignment never happens and the previous state stays.
void NaiveForecaster::fit(const ForecastFrame& frame) { state_.fitted = fit_dropping_missing(frame, name()); }

ForecastResult NaiveForecaster::predict(std::uint64_t horizon) const {
    // The result is the last kept target at every step. For example, targets 3, 5, 8 forecast 8
    // for all horizons.
    return predict_local(state_.fitted, horizon, name(), true,
                         [](const std::vector<ForecastRow>& history, std::uint64_t) { return history.back().target; });
}

json::Value NaiveForecaster::metadata() const { return MetadataObject().set("model", "naive").build(); }

SeasonalNaiveForecaster SeasonalNaiveForecaster::create(std::uint64_t season_length) {
    return SeasonalNaiveForecaster(State{positive(season_length, "season_length must be positive"), std::nullopt});
}

SeasonalNaiveForecaster SeasonalNaiveForecaster::from_state(State state) {
    positive(state.season_length, "season_length must be positive");
    if (state.fitted) {
        state.fitted->check_consistent();
        for (const auto& [series_id, history] : state.fitted->history_by_series) {
            // This repeats the fit-time floor, so a loaded state cannot hold a series shorter than
            // one season. The predict formula needs that floor for n - season.
            if (history.size() < state.season_length) {
                throw_too_few_rows(series_id, history.size(), "seasonal_naive", state.season_length, kOneSeason);
            }
        }
    }
    return SeasonalNaiveForecaster(std::move(state));
}

void SeasonalNaiveForecaster::fit(const ForecastFrame& frame) {
    // The frame check runs before the per-series row floor, so a frame that fails the check
    // reports that failure first.
    check_regular_observed_frame(frame, name());
    state_.fitted = fit_regular(frame, name(), state_.season_length, kOneSeason);
}

ForecastResult SeasonalNaiveForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t season = state_.season_length;
    return predict_local(state_.fitted, horizon, name(), false,
                         [season](const std::vector<ForecastRow>& history, std::uint64_t step) {
                             const std::size_t n = history.size();
                             FL_ENSURE(n >= season, "a seasonal naive history holds one whole season");
                             // Take n = 10 and season = 4. Step 1 reads index 6 and step 4 reads
                             // index 9, then step 5 wraps back to index 6, repeating the last
                             // season.
                             return history[n - season + (step - 1) % season].target;
                         });
}

json::Value SeasonalNaiveForecaster::metadata() const {
    return MetadataObject().set("model", "seasonal_naive").set("season_length", state_.season_length).build();
}

WindowAverageForecaster WindowAverageForecaster::create(std::uint64_t window_size) {
    return WindowAverageForecaster(positive(window_size, "window_size must be positive"));
}

void WindowAverageForecaster::fit(const ForecastFrame& frame) {
    FittedLocalState state = fit_dropping_missing(frame, name());
    for (const auto& [series_id, history] : state.history_by_series) {
        // The floor counts rows left after missing targets are dropped, not the rows given.
        if (history.size() < window_size_) {
            throw_too_few_rows(series_id, history.size(), name(), window_size_, "the requested averaging window");
        }
    }
    fitted_ = std::move(state);
}

ForecastResult WindowAverageForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t window = window_size_;
    return predict_local(fitted_, horizon, name(), true,
                         [window](const std::vector<ForecastRow>& history, std::uint64_t) {
                             const std::size_t n = history.size();
                             // The window is the last `window` rows. For example, window 3 with n
                             // = 5 averages indices 2, 3 and 4. fit's floor keeps n - window from
                             // wrapping around.
                             double sum = history[n - window].target;
                             for (std::size_t index = n - window + 1; index < n; ++index) sum += history[index].target;
                             return sum / static_cast<double>(window);
                         });
}

json::Value WindowAverageForecaster::metadata() const {
    return MetadataObject().set("model", "window_average").set("window_size", window_size_).build();
}

SeasonalWindowAverageForecaster SeasonalWindowAverageForecaster::create(std::uint64_t season_length,
                                                                        std::uint64_t window_count) {
    positive(season_length, "season_length must be positive");
    // Season length is checked first, so when both values are zero the season error is the one
    // reported.
    positive(window_count, "seasonal window_count must be positive");
    return SeasonalWindowAverageForecaster(season_length, window_count);
}

void SeasonalWindowAverageForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    // window_count_ is non-zero from create, so the division is defined. Comparing against max /
    // count detects an overflow of season * count without computing the product.
    if (season_length_ > std::numeric_limits<std::uint64_t>::max() / window_count_) {
        throw_invalid_input(
            "seasonal_window_average seasonal window history requirement (season_length x window_count) overflows "
            "the unsigned 64-bit range");
    }
    // The required row count is season times count. For example, season 7 with 3 windows needs at
    // least 21 rows per series.
    fitted_ = fit_regular(frame, name(), season_length_ * window_count_,
                          "the requested number of complete seasonal windows");
}

ForecastResult SeasonalWindowAverageForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t season = season_length_;
    const std::uint64_t count = window_count_;
    return predict_local(fitted_, horizon, name(), false,
                         [season, count](const std::vector<ForecastRow>& history, std::uint64_t step) {
                             const std::size_t n = history.size();
                             const std::uint64_t position = (step - 1) % season;
                             // The terms are summed for back = 1..count at index n + position -
                             // back * season. For example, n = 12, season 4 and count 3 average
                             // indices 8, 4 and 0 at step 1, and 9, 5 and 1 at step 2. Adding
                             // position before subtracting keeps the unsigned arithmetic from
                             // going below zero.
                             double sum = history[n + position - season].target;
                             for (std::uint64_t back = 2; back <= count; ++back) {
                                 sum += history[n + position - back * season].target;
                             }
                             return sum / static_cast<double>(count);
                         });
}

json::Value SeasonalWindowAverageForecaster::metadata() const {
    return MetadataObject()
        .set("model", "seasonal_window_average")
        .set("season_length", season_length_)
        .set("window_count", window_count_)
        .build();
}

double seasonal_naive_candidate_forecast(std::span<const double> values, std::uint64_t season_length) {
    if (values.empty()) throw_invalid_input("seasonal naive candidate requires non-empty history");
    if (season_length == 0) throw_invalid_input("seasonal naive candidate season_length must be positive");
    const std::size_t n = values.size();
    // When there are fewer values than one season, the last value is used. For example, values 1,
    // 2, 3 give 3 for season 5 and 2 for season 2.
    const double value = n >= season_length ? values[n - season_length] : values[n - 1];
    // Only the chosen value is checked. Non-finite values elsewhere in the span do not matter.
    if (!std::isfinite(value)) throw_invalid_input("seasonal naive candidate forecast must be finite");
    return value;
}

}  // namespace ferrolinde::core
