#include "core/forecasting/multi_horizon_rows.hpp"

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/data/feature_schema.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/lag_features/rows.hpp"

namespace ferrolinde::core {

namespace {

FeatureSchema numeric_schema(const LagFeatureLayout& layout) {
    return FeatureSchema{layout.feature_names(), std::vector<FeatureKind>(layout.column_count(), FeatureKind::numeric())};
}

// Both builders: every origin o with o + h inside its series that `baseline_of(position)` accepts
// (nullopt skips the origin), in series then origin order. Frame rows are one series per run and
// strictly ascending, so the prefix of an origin is a view and its position among the prefix rows
// is o + 1 (the target timestamp lies after the origin).
template <class BaselineOf>
DirectTrainingRows build_rows(const ForecastFrame& frame, const LagFeatureLayout& layout, std::uint64_t h,
                              BaselineOf&& baseline_of) {
    // Sized for every origin up front: growing the table by doubling would hold up to three times
    // its final size at once, and the horizons of one fit build their tables side by side.
    const std::vector<SeriesRows> all_series = frame.series();
    std::size_t origins = 0;
    for (const SeriesRows& series : all_series) origins += series.rows.size() > h ? series.rows.size() - h : 0;
    std::vector<double> values;
    std::vector<double> targets;
    values.reserve(origins * layout.column_count());
    targets.reserve(origins);
    std::size_t first_position = 0;
    for (const SeriesRows& series : all_series) {
        const std::span<const ForecastRow> rows = series.rows;
        const std::size_t n = rows.size();
        for (std::size_t origin = 0; origin < n && h < n - origin; ++origin) {
            // Each origin copies the series' prefix for its features: look at every one.
            base::check_interrupt();
            const std::optional<double> baseline = baseline_of(first_position + origin);
            if (!baseline) continue;
            const ForecastTimestamp target =
                advance_forecast_timestamp(rows[origin].timestamp, frame.frequency(), h);
            auto features = lag_feature_row_at(layout, series.series_id, rows.first(origin + 1), origin + 1, target);
            if (!features) continue;
            values.insert(values.end(), features->begin(), features->end());
            targets.push_back(rows[origin + h].target - *baseline);
        }
        first_position += n;
    }
    if (targets.empty()) throw_invalid_input("not enough history to build direct forecast training rows");
    FeatureMatrix x = FeatureMatrix(targets.size(), layout.column_count(), std::move(values))
                          .with_feature_schema(numeric_schema(layout));
    return DirectTrainingRows{std::move(x), std::move(targets)};
}

}  // namespace

DirectTrainingRows build_direct_training_rows(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                              std::uint64_t h) {
    return build_rows(frame, layout, h, [](std::size_t) { return std::optional<double>(0.0); });
}

DirectTrainingRows build_residual_training_rows(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                std::uint64_t h, std::span<const std::optional<double>> baseline) {
    return build_rows(frame, layout, h, [&](std::size_t position) -> std::optional<double> {
        return position < baseline.size() ? baseline[position] : std::nullopt;
    });
}

double predict_model_row(const Model& model, std::span<const double> row) {
    double sum = -0.0;
    for (const Tree& tree : model.trees) sum += model.learning_rate * tree.root.predict_dense_row(row);
    return apply_prediction_transform(model.prediction_transform, model.init_prediction + sum);
}

}  // namespace ferrolinde::core
