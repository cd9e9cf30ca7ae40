/*
 * Builds out-of-sample baseline forecasts for recursive multi-step correction. The holdout window
 * is sized from the shortest series, the required lag history and the horizon. One booster is
 * trained on the lag-feature rows of every series with that window removed. Then, for each series
 * and each origin from its last training row onward, the model forecasts step by step, appending
 * each forecast as a synthetic row so that later steps read earlier forecasts as lags. Forecasts
 * are stored per step, indexed by the origin's position in the frame.
 */
#include "core/forecasting/rectified_holdout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/booster/fit.hpp"
#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/lag_features/rows.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// Checks retained first so that shortest − retained cannot wrap below zero. Example: shortest 100,
// retained 15, horizon 7 and a default of 20 give spare 85 and a window of min(85, max(20, 7)) =
// 20, while a horizon of 30 gives 30. With shortest 40 and retained 15, spare 25 refuses a horizon
// of 30.
std::uint64_t holdout_window(std::uint64_t shortest, std::uint64_t retained, std::uint64_t horizon) {
    if (shortest < retained) {
        throw_invalid_input(fmt::format(
            "rectified recursive cross-validation requires at least {} training rows per series before its holdout",
            retained));
    }
    const std::uint64_t default_window = default_holdout_length(shortest, 28);
    const std::uint64_t spare = shortest - retained;
    if (spare < horizon) {
        throw_invalid_input(fmt::format(
            "rectified recursive fitting requires a holdout of at least {} rows while retaining {} training rows; "
            "shortest series has {} rows",
            horizon, retained, shortest));
    }
    return std::min(spare, std::max(default_window, horizon));
}

// Trains one regressor on all series at once. Each series keeps its rows before its last window
// rows, and the prefixes are joined into a new frame with the original frequency and metadata. Its
// lag-feature rows become a row-major matrix with one row per training row and
// layout.column_count() numeric columns, paired with the lag targets.
Model fit_prefix_baseline(const ForecastFrame& frame, const LagFeatureLayout& layout, const BoosterConfig& booster,
                          std::uint64_t window, std::string_view backend) {
    std::vector<ForecastRow> prefix;
    for (const SeriesRows& series : frame.series()) {
        if (series.rows.size() < window) throw_invalid_input("rectified recursive validation window exceeds a series history");
        const auto kept = static_cast<std::size_t>(series.rows.size() - window);
        prefix.insert(prefix.end(), series.rows.begin(), series.rows.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    const ForecastFrame training = ForecastFrame::create(std::move(prefix), frame.frequency(), frame.metadata());
    const std::vector<LagTrainingRow> rows = build_lag_training_rows(layout, training);
    if (rows.empty()) throw_invalid_input("rectified recursive training prefix produced no lag-feature rows");
    std::vector<double> values;
    std::vector<double> targets;
    values.reserve(rows.size() * layout.column_count());
    targets.reserve(rows.size());
    for (const LagTrainingRow& row : rows) {
        values.insert(values.end(), row.features.begin(), row.features.end());
        targets.push_back(row.target);
    }
    FeatureSchema schema{layout.feature_names(), std::vector<FeatureKind>(layout.column_count(), FeatureKind::numeric())};
    const FeatureMatrix x =
        FeatureMatrix(rows.size(), layout.column_count(), std::move(values)).with_feature_schema(std::move(schema));
    // resolve_backend is called on an rvalue, so a copy is consumed rather than the caller's
    // config.
    BoosterConfig copy = booster;
    return fit_regressor(std::move(copy).resolve_backend(backend), x, targets, std::nullopt);
}

}  // namespace

HoldoutBaselines rectified_holdout_baselines(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                             const BoosterConfig& booster, std::uint64_t horizon,
                                             std::string_view backend) {
    const std::vector<SeriesRows> all = frame.series();
    // An empty frame leaves shortest at 0, which holdout_window always refuses because retained is
    // at least 1.
    std::uint64_t shortest = all.empty() ? 0 : std::numeric_limits<std::uint64_t>::max();
    for (const SeriesRows& series : all) shortest = std::min<std::uint64_t>(shortest, series.rows.size());
    const std::uint64_t required = layout.config().required_history();
    // Keeps one row beyond the required history, and skips the addition at the maximum value so
    // the sum cannot wrap to 0.
    const std::uint64_t retained = required == std::numeric_limits<std::uint64_t>::max() ? required : required + 1;
    const std::uint64_t window = holdout_window(shortest, retained, horizon);

    const Model baseline = fit_prefix_baseline(frame, layout, booster, window, backend);

    HoldoutBaselines out;
    out.validation_window = window;
    // Every frame row gets a slot for every step, making a horizon × total-rows table; a slot
    // stays absent unless a forecast is written below.
    out.baselines.assign(static_cast<std::size_t>(horizon),
                         std::vector<std::optional<double>>(frame.rows().size(), std::nullopt));
    // Positions advance by each series' length in series() order, so row origin of a series is
    // stored at first_position + origin.
    std::size_t first_position = 0;
    for (const SeriesRows& series : all) {
        const std::size_t n = series.rows.size();
        // Origins before the last training row (n − W − 1) only receive absent entries.
        const std::size_t first_origin = n - static_cast<std::size_t>(window) >= 1 ? n - static_cast<std::size_t>(window) - 1 : 0;
        for (std::size_t origin = first_origin; origin < n; ++origin) {
            // Holds a private copy of the series up to and including the origin; forecasts are
            // appended to this copy, never to the frame.
            std::vector<ForecastRow> working(series.rows.begin(), series.rows.begin() + static_cast<std::ptrdiff_t>(origin + 1));
            // step < n − origin keeps the target row inside the series. From origin 47 of 50 rows
            // only steps 1 and 2 run, reaching rows 48 and 49.
            for (std::uint64_t step = 1; step <= horizon && step < n - origin; ++step) {
                base::check_interrupt();
                const ForecastTimestamp t = advance_forecast_timestamp(series.rows[origin].timestamp, frame.frequency(), step);
                // Features are read at the end of working, so from step 2 on the lags include this
                // origin's earlier forecasts.
                const auto features = lag_feature_row_at(layout, series.series_id, working, working.size(), t);
                if (!features) break;  // this and every later step of the origin stay absent
                const double p = predict_model_row(baseline, *features);
                if (!std::isfinite(p)) {
                    throw_invalid_input(fmt::format("rectified recursive baseline produced a non-finite forecast for series {} at {}",
                                                    series.series_id, timestamp_message_text(t)));
                }
                out.baselines[static_cast<std::size_t>(step - 1)][first_position + origin] = p;
                // The synthetic row takes the covariates of the last row of working, so the
                // origin's covariates carry forward to every forecast step.
                Covariates covariates = working.back().covariates;
                working.push_back(ForecastRow::create(std::string(series.series_id), t, p, std::move(covariates)));
            }
        }
        first_position += n;
    }
    return out;
}

}  // namespace ferrolinde::core
