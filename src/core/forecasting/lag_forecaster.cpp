/*
 * Holds the fitting side and metadata of the global boosted lag forecaster, plus helpers shared by
 * the boosted lag models. create checks the modes and the backend, then builds the layout. fit
 * checks the frame and the shortest series, builds the lag training rows and maps each row to its
 * learned target, dropping rows with no earlier observation to difference against. It can weight
 * the kept rows by recency, flattens them into one feature matrix and fits the regressor. The
 * model, a copy of the frame and the per-series histories are stored together in fitted_ for
 * prediction.
 */
#include "core/forecasting/lag_forecaster.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/booster/fit.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/model_metadata_json.hpp"

namespace ferrolinde::core {

namespace {

// The index of the first history entry at or after `timestamp` (histories are strictly ascending),
// that is the number of entries strictly before it.
std::size_t entries_before(std::span<const ForecastRow> history, ForecastTimestamp timestamp) {
    // With timestamps 10, 20, 30, a timestamp of 20 gives 1.
    const auto found = std::lower_bound(history.begin(), history.end(), timestamp,
                                        [](const ForecastRow& row, ForecastTimestamp t) { return row.timestamp < t; });
    return static_cast<std::size_t>(found - history.begin());
}

// The learned target of a training row under the target mode; nullopt drops the row (no earlier
// observation to difference against).
std::optional<double> learned_target(const LagTargetMode& mode, const LagTrainingRow& row,
                                     const SeriesHistories& histories) {
    switch (mode.kind) {
        case LagTargetMode::Kind::Level:
            return row.target;
        case LagTargetMode::Kind::DeltaFromLast: {
            const std::span<const ForecastRow> history = series_history(histories, row.series_id);
            // The row's own index in its series, which is the number of earlier observations.
            const std::size_t earlier = entries_before(history, row.timestamp);
            if (earlier == 0) return std::nullopt;
            // Targets 5, 7, 10 give 10 − 7 = 3 for the third row.
            return row.target - history[earlier - 1].target;
        }
        case LagTargetMode::Kind::SeasonalDelta: {
            const std::span<const ForecastRow> history = series_history(histories, row.series_id);
            const std::size_t earlier = entries_before(history, row.timestamp);
            // With m = 2 and targets 5, 7, 10, the third row (earlier = 2) gives 10 − history[0] =
            // 10 − 5 = 5; rows with fewer than m earlier observations are dropped.
            if (mode.season_length == 0 || earlier < mode.season_length) return std::nullopt;
            return row.target - history[earlier - mode.season_length].target;
        }
    }
    // Reached only for a kind value outside the enum.
    return row.target;
}

}  // namespace

std::vector<double> lag_recency_weights(std::uint64_t half_life, std::span<const LagTrainingRow* const> rows,
                                    const SeriesHistories& histories) {
    std::vector<double> weights;
    weights.reserve(rows.size());
    for (const LagTrainingRow* row : rows) {
        const std::span<const ForecastRow> history = series_history(histories, row->series_id);
        const std::size_t index = entries_before(history, row->timestamp);
        // The row's timestamp must appear exactly in its series' history, not just fall between
        // two entries.
        if (index == history.size() || history[index].timestamp != row->timestamp) {
            throw_invalid_input(fmt::format("missing history timestamp {} for series {}",
                                            timestamp_message_text(row->timestamp), row->series_id));
        }
        // age = n − j for the 1-based position j: the number of later observations.
        const auto age = static_cast<double>(history.size() - (index + 1));
        // With half_life 2, a row with 2 later observations gets 2^(−1) = 0.5, and the last row of
        // a series gets 1.
        weights.push_back(std::exp2(-(age / static_cast<double>(half_life))));
    }
    double sum = 0.0;
    for (double weight : weights) sum += weight;
    const double mean = sum / static_cast<double>(weights.size());
    // With no rows the mean is 0 / 0 = NaN, so this check refuses an empty input too.
    if (!(std::isfinite(mean) && mean > 0.0)) throw_invalid_input("sample weights must have positive finite mean");
    // Rescales the weights to mean 1: weights 1 and 0.5 have mean 0.75 and become 1.333 and 0.667.
    for (double& weight : weights) weight /= mean;
    return weights;
}

std::string LagTargetMode::name() const {
    switch (kind) {
        case Kind::Level:
            return "level";
        case Kind::DeltaFromLast:
            return "delta_from_last";
        case Kind::SeasonalDelta:
            return fmt::format("seasonal_delta_{}", season_length);
    }
    // Reached only for a kind value outside the enum.
    return "level";
}

std::string SampleWeightMode::name() const {
    // Every kind other than ExponentialRecency reports "uniform".
    if (kind == Kind::ExponentialRecency) return fmt::format("exponential_recency_half_life_{}", half_life);
    return "uniform";
}

accelerator::BackendSelection select_dense_backend(std::string_view backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        // Passes on only the accelerator's message, as invalid input.
        throw_invalid_input(error.message());
    }
}

FerrolindeLagForecaster FerrolindeLagForecaster::create(LagFeatureConfig config, BoosterConfig booster,
                                                        LagTargetMode target_mode,
                                                        SampleWeightMode sample_weight_mode,
                                                        std::string_view backend) {
    if (target_mode.kind == LagTargetMode::Kind::SeasonalDelta && target_mode.season_length == 0) {
        throw_invalid_input("seasonal_delta target mode requires a positive season length");
    }
    if (sample_weight_mode.kind == SampleWeightMode::Kind::ExponentialRecency && sample_weight_mode.half_life == 0) {
        throw_invalid_input("exponential recency half_life must be positive");
    }
    // The backend is checked before the layout is built, so a bad backend is reported before any
    // layout error.
    accelerator::BackendSelection selection = select_dense_backend(backend);
    LagFeatureLayout layout = LagFeatureLayout::build(std::move(config));
    return FerrolindeLagForecaster(sample_weight_mode, target_mode, std::move(booster), std::move(layout),
                                   std::move(selection));
}

void FerrolindeLagForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, kModel);

    SeriesHistories histories = history_by_series(frame);
    // The first series seeds the minimum; with no series, shortest stays 0.
    std::uint64_t shortest = 0;
    bool first = true;
    for (const auto& [series_id, history] : histories) {
        shortest = first ? history.size() : std::min<std::uint64_t>(shortest, history.size());
        first = false;
    }
    // The last row of the shortest series has at most shortest − 1 prior rows: shortest 10 allows
    // a required history of up to 9.
    const std::uint64_t available = shortest > 0 ? shortest - 1 : 0;
    const std::uint64_t required = layout_.config().required_history();
    if (required > available) {
        throw_invalid_input(fmt::format(
            "{} lag configuration requires at least {} prior observations per training row, but the shortest series "
            "can provide at most {}",
            kModel, required, available));
    }

    std::vector<LagTrainingRow> rows = build_lag_training_rows(layout_, frame);
    if (rows.empty()) throw_invalid_input("not enough history to build lag training rows");

    std::vector<const LagTrainingRow*> kept;
    std::vector<double> targets;
    kept.reserve(rows.size());
    targets.reserve(rows.size());
    // kept points into rows and targets runs parallel to it, in the same order, for the rows the
    // target mode keeps.
    for (const LagTrainingRow& row : rows) {
        if (const auto target = learned_target(target_mode_, row, histories)) {
            kept.push_back(&row);
            targets.push_back(*target);
        }
    }
    if (kept.empty()) {
        throw_invalid_input("not enough target history to build lag training rows for the configured target mode");
    }

    std::optional<std::vector<double>> weights;
    if (sample_weight_mode_.kind == SampleWeightMode::Kind::ExponentialRecency) {
        weights = lag_recency_weights(sample_weight_mode_.half_life, kept, histories);
    }
    const std::size_t columns = layout_.column_count();
    const std::size_t kept_count = kept.size();
    std::vector<double> values;
    values.reserve(kept_count * columns);
    // Row-major: the features of kept row i fill [i × columns, (i + 1) × columns).
    for (const LagTrainingRow* row : kept) values.insert(values.end(), row->features.begin(), row->features.end());
    // The per-row features are in the flat table now; the booster's own working memory need not
    // sit on top of a second copy of them.
    kept = {};
    // kept is cleared along with rows because its pointers refer into rows; kept_count keeps the
    // row count for the matrix and the metadata.
    rows = {};
    FeatureSchema schema{layout_.feature_names(), std::vector<FeatureKind>(columns, FeatureKind::numeric())};
    const FeatureMatrix x = FeatureMatrix(kept_count, columns, std::move(values)).with_feature_schema(std::move(schema));

    // A copy, because resolve_backend consumes its config; booster_ stays unchanged for later fits
    // and for metadata.
    BoosterConfig config = booster_;
    const TrainingConfigMetadata resolved = std::move(config).resolve_backend(backend_.selected);
    Model model = fit_regressor(resolved, x, targets,
                                weights ? std::optional<std::span<const double>>(*weights) : std::nullopt);

    // histories view the caller's frame; the copy stored beside them shares those rows, which
    // keeps the views valid after fit returns.
    fitted_.emplace(Fitted{std::move(model), frame, std::move(histories), kept_count});
}

json::Value FerrolindeLagForecaster::metadata() const {
    json::Value::Object object = boosted_lag_metadata(backend_, booster_, layout_, kModel);
    object.emplace("sample_weight_mode", json::Value(sample_weight_mode_.name()));
    object.emplace("target_mode", json::Value(target_mode_.name()));
    // series_count and training_rows are written only once a fit has succeeded.
    if (fitted_) {
        object.emplace("native_model_metadata",
                       fitted_->model.metadata ? model_metadata_json(*fitted_->model.metadata) : json::Value(nullptr));
        // The number of series in the fitted histories.
        object.emplace("series_count", json::Value(static_cast<std::uint64_t>(fitted_->history.size())));
        object.emplace("training_rows", json::Value(fitted_->training_rows));
    }
    return json::Value(std::move(object));
}

std::span<const ForecastRow> series_history(const SeriesHistories& histories, std::string_view series_id) {
    const auto found = histories.find(series_id);
    if (found == histories.end()) throw_invalid_input(fmt::format("missing history for series {}", series_id));
    return found->second;
}

// feature_names lists the layout's names in column order, the same order as each feature row.
json::Value::Object boosted_lag_metadata(const accelerator::BackendSelection& backend, const BoosterConfig& booster,
                                         const LagFeatureLayout& layout, std::string_view model) {
    json::Value::Object object;
    object.emplace("backend", backend_selection_to_json_value(backend));
    object.emplace("booster_config", booster.to_json_value());
    json::Value::Array names;
    for (const std::string& name : layout.feature_names()) names.emplace_back(name);
    object.emplace("feature_names", json::Value(std::move(names)));
    object.emplace("lag_config", layout.config().to_json());
    object.emplace("model", json::Value(model));
    return object;
}

}  // namespace ferrolinde::core
