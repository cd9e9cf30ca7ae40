/*
 * Fits a piecewise linear seasonal base model across a panel of series with known coordinates and
 * adds ordinary kriging over those coordinates. The kriging is applied to spatial regressors
 * and/or the last residuals, as kriges_regressors() and kriges_residuals() decide. create
 * validates the settings and resolves the backend. fit may replace each spatial regressor by its
 * kriged value per timestamp, fits the base, and stores each series' last residual, its cutoff and
 * summary metadata in fitted_. predict needs that fit: it runs a copy of the base, adds a shrunk
 * kriged residual per series, clamps logistic forecasts and builds details and intervals.
 */
#include "core/forecasting/kriging/spatial_piecewise_forecaster.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/piecewise/documents.hpp"
#include "core/forecasting/piecewise/kriging_support.hpp"
#include "core/forecasting/piecewise/point_forecast.hpp"

namespace ferrolinde::core {
namespace {

// Builds a JSON array of the texts in their given order.
json::Value text_array(const std::vector<std::string>& texts) {
    json::Value::Array array;
    array.reserve(texts.size());
    for (const std::string& text : texts) array.emplace_back(text);
    return json::Value(std::move(array));
}

// An empty optional becomes a JSON null.
json::Value optional_json_number(const std::optional<double>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace

// A value outside the three listed modes falls through the switch and is named residual_kriging.
std::string_view spatial_piecewise_kriging_mode_name(SpatialPiecewiseKrigingMode mode) noexcept {
    switch (mode) {
        case SpatialPiecewiseKrigingMode::KrigedRegressors:
            return "kriged_regressors";
        case SpatialPiecewiseKrigingMode::ResidualKriging:
            return "residual_kriging";
        case SpatialPiecewiseKrigingMode::Hybrid:
            return "hybrid";
    }
    return "residual_kriging";
}

SpatialPiecewiseKrigingForecaster SpatialPiecewiseKrigingForecaster::create(SpatialPiecewiseKrigingSettings settings,
                                                                          std::string_view backend) {
    // Settings are taken by value so the validated kriging config can replace the given one before
    // being stored.
    settings.kriging_config = settings.kriging_config.validate();
    if (settings.coordinates.empty()) throw_invalid_input("spatial piecewise kriging coordinates must not be empty");
    for (const auto& [series_id, point] : settings.coordinates) {
        if (series_id.empty()) throw_invalid_input("spatial piecewise kriging series ids must not be empty");
        if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
            throw_invalid_input(fmt::format("spatial piecewise kriging coordinate for series {} must be finite", series_id));
        }
    }
    const double shrinkage = settings.residual_shrinkage;
    // Shrinkage must lie in the closed range [0, 1]; a NaN fails the isfinite test.
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
        throw_invalid_input("residual_shrinkage must be finite and in [0, 1]");
    }
    if (settings.mode != SpatialPiecewiseKrigingMode::ResidualKriging && settings.spatial_regressors.empty()) {
        throw_invalid_input("kriged_regressors and hybrid modes require at least one spatial_regressor");
    }
    // Duplicates are found by size: a set of three names built from a list of four means one
    // repeats. This runs before the empty-name check, so two empty names are reported as
    // duplicates.
    const std::set<std::string, std::less<>> distinct(settings.spatial_regressors.begin(),
                                                      settings.spatial_regressors.end());
    if (distinct.size() != settings.spatial_regressors.size()) {
        throw_invalid_input("spatial_regressors must not contain duplicates");
    }
    const PiecewiseLinearSeasonalConfig& piecewise = settings.piecewise_config;
    for (const std::string& name : settings.spatial_regressors) {
        if (name.empty()) throw_invalid_input("spatial_regressors must not contain empty names");
        // A name counts as future if it is a global future regressor or a future regressor of any
        // single series.
        bool future = piecewise.future_regressors.contains(name);
        for (const auto& [series_id, regressors] : piecewise.future_regressors_by_series) {
            future = future || regressors.contains(name);
        }
        if (future) throw_invalid_input(fmt::format("future spatial regressor {} would leak future observations", name));
    }
    piecewise.validate();
    // The resolved selection is stored; later kriging calls pass its selected name.
    accelerator::BackendSelection selection = select_kriging_backend(backend);
    return SpatialPiecewiseKrigingForecaster(std::move(settings), std::move(selection));
}

PiecewiseLinearSeasonalConfig SpatialPiecewiseKrigingForecaster::base_config() const {
    // Derived from the settings on each call rather than stored; predict takes its config from the
    // fitted base instead.
    return spatial_piecewise_base_config(settings_.piecewise_config, !kriges_regressors(), settings_.spatial_regressors);
}

ForecastFrame SpatialPiecewiseKrigingForecaster::kriged_training_frame(const ForecastFrame& frame) const {
    std::vector<ForecastRow> rows = frame.rows();
    // Row positions grouped by timestamp (ascending), each group in stored order.
    std::map<ForecastTimestamp, std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < rows.size(); ++index) groups[rows[index].timestamp].push_back(index);
    // Each spatial regressor is kriged separately within every timestamp, so only values recorded
    // at the same time inform one another.
    for (const std::string& regressor : settings_.spatial_regressors) {
        for (const auto& [timestamp, indices] : groups) {
            const std::vector<KrigingObservation> observations =
                kriged_regressor_observations(rows, indices, regressor, settings_.coordinates);
            const std::vector<KrigingPoint> targets = kriged_regressor_targets(rows, indices, settings_.coordinates);
            // One timestamp with no usable observations for one regressor fails the whole frame.
            if (observations.empty()) {
                throw_invalid_input(fmt::format("spatial regressor {} has no observed cutoff-safe values", regressor));
            }
            const std::vector<KrigingPrediction> kriged =
                ordinary_kriging_predict_many(observations, targets, settings_.kriging_config, backend_.selected);
            // kriged[position] is matched to indices[position], so the targets must be built one
            // per row of the group, in that order. Every row in the group, observed or not, gets
            // the kriged mean.
            for (std::size_t position = 0; position < indices.size(); ++position) {
                rows[indices[position]].covariates.insert_or_assign(regressor, kriged[position].mean);
            }
        }
    }
    ForecastFrameMetadata metadata = frame.metadata();
    // Each kriged regressor is listed once among the known future covariates, added only if
    // absent.
    for (const std::string& regressor : settings_.spatial_regressors) {
        auto& known = metadata.known_future_covariates;
        if (std::find(known.begin(), known.end(), regressor) == known.end()) known.push_back(regressor);
    }
    return ForecastFrame::create(std::move(rows), frame.frequency(), std::move(metadata));
}

void SpatialPiecewiseKrigingForecaster::fit(const ForecastFrame& frame) {
    check_observed_targets(frame, kSpatialPiecewiseModelKey);
    check_common_panel_cutoff(frame, kSpatialPiecewiseModelKey);
    for (const std::string& series_id : frame.series_ids()) {
        // Every series in the frame needs a coordinate; extra coordinates for series not in the
        // frame are allowed.
        if (!settings_.coordinates.contains(series_id)) {
            throw_invalid_input(fmt::format("missing spatial piecewise kriging coordinate for series {}", series_id));
        }
    }
    // Timing starts after the input checks and covers the kriging of regressors and the base fit.
    const auto started = std::chrono::steady_clock::now();
    const PiecewiseLinearSeasonalConfig config = base_config();
    // Only regressor-kriging modes rewrite the frame; otherwise the base trains on the frame as
    // given.
    ForecastFrame training_frame = kriges_regressors() ? kriged_training_frame(frame) : frame;
    config.validate();
    PiecewiseLinearSeasonalForecaster base = PiecewiseLinearSeasonalForecaster::create(config);
    base.fit(training_frame);

    const FittedLocalState state = FittedLocalState::create(training_frame, training_frame.rows());
    const auto& fitted_series = base.fitted()->series;
    SpatialSeriesMap<double> last_residual_by_series;
    std::vector<std::string> series_ids;
    SpatialSeriesMap<ForecastTimestamp> cutoff_by_series;
    // series_ids takes the iteration order of history_by_series. Residual kriging in predict
    // returns neighbour positions into this list, so the two must stay aligned.
    for (const auto& [series_id, rows] : state.history_by_series) {
        const auto fitted = fitted_series.find(series_id);
        if (fitted == fitted_series.end()) {
            throw_invalid_input(fmt::format("missing fitted base series for spatial piecewise kriging series {}", series_id));
        }
        const std::vector<double>& residuals = fitted->second.residuals;
        if (residuals.empty()) throw_invalid_input(fmt::format("series {} has no residuals for residual kriging", series_id));
        // Only the last residual is kriged, so only it has to be finite.
        if (!std::isfinite(residuals.back())) throw_invalid_input(fmt::format("series {} residual is not finite", series_id));
        if (rows.empty()) throw_invalid_input("empty series history");
        last_residual_by_series.insert_or_assign(series_id, residuals.back());
        series_ids.push_back(series_id);
        // The cutoff is the timestamp of the series' last history row.
        cutoff_by_series.insert_or_assign(series_id, rows.back().timestamp);
    }
    // Residuals of every fitted series are pooled into one RMSE. Residuals 1 and -1 in one series
    // and 2 in another give sqrt(6 / 3), about 1.414; with no residuals at all the RMSE is 0.
    double squares = 0.0;
    std::size_t count = 0;
    for (const auto& [series_id, fitted] : fitted_series) {
        for (double residual : fitted.residuals) squares += residual * residual;
        count += fitted.residuals.size();
    }
    const double residual_rmse = count == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(count));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Elapsed time is split into whole seconds and a nanosecond remainder, then recombined as a
    // double: 2.5 s becomes 2 + 500000000 / 1e9.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    json::Value::Object cutoffs;
    for (auto& [series_id, text] : cutoff_texts(cutoff_by_series)) cutoffs.insert_or_assign(series_id, json::Value(text));
    json::Value::Object training_metadata;
    training_metadata.insert_or_assign("cutoffs", json::Value(std::move(cutoffs)));
    training_metadata.insert_or_assign("residual_rmse", json::Value(residual_rmse));
    training_metadata.insert_or_assign(
        "runtime_seconds",
        json::Value(static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9));
    // fitted_ is assigned only here, after every check, so a failed fit leaves any earlier fit in
    // place.
    fitted_ = Fitted{std::move(training_frame),          std::move(base),
                     json::Value(std::move(training_metadata)), std::move(last_residual_by_series),
                     std::move(series_ids),              std::move(cutoff_by_series)};
}

ForecastResult SpatialPiecewiseKrigingForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(horizon, fitted_.has_value());
    const Fitted& fit = *fitted_;
    // A copy, so prediction overrides never change the stored fitted base.
    PiecewiseLinearSeasonalForecaster base = fit.base;
    if (kriges_regressors()) {
        // For each series and spatial regressor, holds the value from the last training row, in
        // the frame's row order, that carries it.
        SpatialSeriesMap<SpatialSeriesMap<double>> latest;
        for (const ForecastRow& row : fit.training_frame.rows()) {
            for (const std::string& regressor : settings_.spatial_regressors) {
                if (const auto value = row.covariates.find(regressor); value != row.covariates.end()) {
                    latest[row.series_id].insert_or_assign(regressor, value->second);
                }
            }
        }
        // Starts from the configured per-series future regressors and lets the paths built from
        // those latest values replace entries with the same name.
        PiecewiseNameMap<PiecewiseFutureRegressors> by_series = base.config().future_regressors_by_series;
        for (auto& [series_id, paths] : future_regressor_paths(latest, horizon)) {
            for (auto& [name, path] : paths) by_series[series_id].insert_or_assign(name, std::move(path));
        }
        PiecewisePredictionOverrides overrides;
        overrides.future_regressors_by_series = std::move(by_series);
        base.apply_prediction_overrides(overrides);
    } else {
        base.config().validate();
    }
    const ForecastResult base_result = base.predict(horizon);

    // Stays empty unless residuals are kriged; every prediction then gets a zero correction and no
    // kriging details.
    SpatialSeriesMap<ResidualKrigingOutcome> outcomes;
    if (kriges_residuals()) {
        outcomes = krige_residual_levels(fit.series_ids, settings_.coordinates, fit.last_residual_by_series,
                                         settings_.kriging_config, backend_.selected, settings_.allow_neighbor_fallback);
    }

    std::map<RecordKey, json::Value> components;
    try {
        const json::Value document = piecewise_components_value(base, horizon);
        // A document without an array of records contributes no components; a repeated record key
        // keeps the last record.
        if (const json::Value* records = document.find("records"); records != nullptr && records->type() == json::Value::Type::Array) {
            for (const json::Value& record : records->as_array()) components.insert_or_assign(json_record_key(record), record);
        }
    } catch (const CoreError&) {
        // Without component records the details carry a null decomposition.
        components.clear();
    }

    // Null when the training metadata has no runtime entry; each row's metadata then records null.
    const json::Value* runtime = fit.training_metadata.find("runtime_seconds");
    const PiecewiseLinearSeasonalConfig& config = base.config();
    const bool logistic = config.growth == PiecewiseLinearGrowth::Logistic;
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastPredictionDetail> details;
    std::map<RecordKey, double> base_means;
    predictions.reserve(base_result.predictions().size());
    details.reserve(base_result.predictions().size());
    for (const ForecastPrediction& prediction : base_result.predictions()) {
        // Base means are keyed by series, timestamp and horizon so that spatial_interval can find
        // the mean behind each interval.
        const RecordKey key = prediction_record_key(prediction.series_id, prediction.timestamp, prediction.horizon);
        base_means.insert_or_assign(key, prediction.mean);
        const auto outcome = outcomes.find(prediction.series_id);
        const bool kriged = outcome != outcomes.end();
        // The kriged residual level is scaled by a factor built from the shrinkage setting and the
        // horizon; a series with no kriging outcome gets no correction.
        const double correction =
            kriged ? residual_shrink_factor(settings_.residual_shrinkage, prediction.horizon) * outcome->second.prediction.mean
                   : 0.0;
        const GrowthBounds bounds = future_growth_bounds(prediction.series_id, prediction.horizon, config);
        double mean = prediction.mean + correction;
        // Logistic forecasts are clamped between the series' floor and cap after the correction: a
        // base of 95 plus a correction of 10 under a cap of 100 gives 100.
        if (logistic) mean = std::fmin(std::fmax(mean, bounds.floor), logistic_cap(bounds));
        predictions.push_back(ForecastPrediction{prediction.series_id, prediction.timestamp, prediction.horizon,
                                                 std::string(kSpatialPiecewiseModelKey), mean});

        ForecastPredictionDetail detail;
        detail.series_id = prediction.series_id;
        detail.timestamp = prediction.timestamp;
        detail.horizon = prediction.horizon;
        detail.model = std::string(kSpatialPiecewiseModelKey);
        detail.base_mean = prediction.mean;
        if (kriged) {
            // Taken after clamping, so in that example it is 5, not 10.
            detail.spatial_correction = mean - prediction.mean;
            detail.kriging_variance = outcome->second.prediction.variance;
            for (std::size_t position : outcome->second.prediction.neighbor_indices) {
                // Neighbour positions index fit.series_ids, which turns them into series ids.
                detail.selected_neighbors.push_back(fit.series_ids[position]);
            }
        }
        // Only rows whose key matches a component record get a decomposition; other rows keep the
        // default.
        if (const auto component = components.find(key); component != components.end()) {
            detail.component_decomposition = component->second;
        }
        const auto cutoff = fit.cutoff_by_series.find(prediction.series_id);
        json::Value::Object metadata;
        metadata.insert_or_assign("correction_magnitude",
                                  kriged ? json::Value(std::abs(mean - prediction.mean)) : json::Value());
        metadata.insert_or_assign("cutoff", cutoff != fit.cutoff_by_series.end()
                                                ? json::Value(format_forecast_timestamp_seconds(cutoff->second))
                                                : json::Value());
        metadata.insert_or_assign("fit_runtime_seconds", runtime != nullptr ? *runtime : json::Value());
        metadata.insert_or_assign("kriging_variance", optional_json_number(detail.kriging_variance));
        metadata.insert_or_assign("mode", json::Value(spatial_piecewise_kriging_mode_name(settings_.mode)));
        // Zero, with neighbor_fallback false, for rows that have no kriging outcome.
        metadata.insert_or_assign("neighbor_count", json::Value(static_cast<std::uint64_t>(detail.selected_neighbors.size())));
        metadata.insert_or_assign("neighbor_fallback", json::Value(kriged && outcome->second.fallback));
        metadata.insert_or_assign("residual_shrinkage", json::Value(settings_.residual_shrinkage));
        detail.metadata = json::Value(std::move(metadata));
        details.push_back(std::move(detail));
    }

    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(base_result.intervals().size());
    for (const ForecastIntervalPrediction& interval : base_result.intervals()) {
        // Each base interval is adjusted using the base mean of its row, the residual outcomes,
        // the shrinkage and the base config.
        intervals.push_back(spatial_interval(interval, base_means, outcomes, settings_.residual_shrinkage, config));
    }
    return ForecastResult::with_details(std::move(predictions), std::move(intervals), std::move(details));
}

json::Value SpatialPiecewiseKrigingForecaster::metadata() const {
    // Reports the config built from the current settings, not the fitted base's config.
    const PiecewiseLinearSeasonalConfig config = base_config();
    json::Value::Object piecewise;
    piecewise.insert_or_assign("changepoints", json::Value(config.changepoints));
    piecewise.insert_or_assign("component_mode", json::Value(piecewise_component_mode_text(config.component_mode)));
    piecewise.insert_or_assign("daily_fourier_order", json::Value(config.daily_fourier_order));
    piecewise.insert_or_assign("extra_regressors", text_array(config.extra_regressors));
    piecewise.insert_or_assign("growth", json::Value(piecewise_growth_text(config.growth)));
    piecewise.insert_or_assign("weekly_fourier_order", json::Value(config.weekly_fourier_order));
    piecewise.insert_or_assign("yearly_fourier_order", json::Value(config.yearly_fourier_order));

    json::Value::Object object;
    object.insert_or_assign("allow_neighbor_fallback", json::Value(settings_.allow_neighbor_fallback));
    object.insert_or_assign("backend", backend_selection_to_json_value(backend_));
    // An empty object until a fit has succeeded.
    object.insert_or_assign("fit", fitted_ ? fitted_->training_metadata : json::Value(json::Value::Object{}));
    object.insert_or_assign("mode", json::Value(spatial_piecewise_kriging_mode_name(settings_.mode)));
    object.insert_or_assign("model", json::Value(kSpatialPiecewiseModelKey));
    object.insert_or_assign("piecewise", json::Value(std::move(piecewise)));
    object.insert_or_assign("residual_shrinkage", json::Value(settings_.residual_shrinkage));
    // Counts the configured coordinates, which may outnumber the series actually fitted.
    object.insert_or_assign("series_count", json::Value(static_cast<std::uint64_t>(settings_.coordinates.size())));
    object.insert_or_assign("spatial_regressors", text_array(settings_.spatial_regressors));
    object.insert_or_assign("variogram", json::Value(kriging_config_metadata(settings_.kriging_config)));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
