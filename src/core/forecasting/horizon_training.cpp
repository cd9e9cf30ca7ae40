/*
 * Trains one boosted model per forecast horizon. fit_direct_horizon and fit_rectified_horizon each
 * build one horizon's training rows and fit them. The drivers run one of those steps over horizons
 * 1 … H, either through map_in_item_order or in a plain ascending loop, chosen by the backend
 * name. Every step reads the same context and never changes it. The remaining functions check a
 * frame before fitting, split trained horizons into models and row counts, check a predict request
 * against the fitted count and write both into a model's metadata.
 */
#include "core/forecasting/horizon_training.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

#include "core/core_error.hpp"
#include "core/forecasting/lag_features/history_checks.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"

namespace ferrolinde::core {

namespace {

using HorizonStep = DirectHorizonModel (*)(const HorizonFitContext&, std::uint64_t);

// A horizon as long as the longest series has no origin at all, so its training set is refused:
// horizons beyond it are never reached (the lowest failing horizon decides), and a huge H costs no
// memory before that refusal.
std::uint64_t reachable_horizons(const ForecastFrame& frame, std::uint64_t horizon) {
    // The result is clamped to at least 1, so an empty frame still schedules horizon 1 rather than
    // nothing. For example, a longest series of 50 rows with horizon 1000 schedules 50 horizons.
    std::uint64_t longest = 0;
    for (const SeriesRows& series : frame.series()) longest = std::max<std::uint64_t>(longest, series.rows.size());
    return std::min(horizon, std::max<std::uint64_t>(longest, 1));
}

std::vector<DirectHorizonModel> in_parallel(const HorizonFitContext& context, std::uint64_t horizon, HorizonStep step) {
    const auto count = static_cast<std::size_t>(reachable_horizons(context.frame, horizon));
    std::vector<DirectHorizonModel> models =
        map_in_item_order<DirectHorizonModel>(count, [&](std::size_t index) { return step(context, index + 1); });
    FL_ENSURE(models.size() == horizon, "every horizon up to the longest series is trained");
    return models;
}

std::vector<DirectHorizonModel> in_sequence(const HorizonFitContext& context, std::uint64_t horizon, HorizonStep step) {
    const std::uint64_t count = reachable_horizons(context.frame, horizon);
    std::vector<DirectHorizonModel> models;
    models.reserve(static_cast<std::size_t>(count));
    // Horizons run one at a time in ascending order, so a throw from horizon h stops the loop
    // before h + 1 is built.
    for (std::uint64_t h = 1; h <= count; ++h) models.push_back(step(context, h));
    FL_ENSURE(models.size() == horizon, "every horizon up to the longest series is trained");
    return models;
}

std::vector<DirectHorizonModel> scheduled(const HorizonFitContext& context, std::uint64_t horizon, HorizonStep step) {
    // This is an exact string match: any other backend name takes the sequential loop.
    return context.backend == "cpu" ? in_parallel(context, horizon, step) : in_sequence(context, horizon, step);
}

}  // namespace

DirectHorizonModel fit_direct_horizon(const HorizonFitContext& context, std::uint64_t h) {
    // The training rows are passed as a callable rather than built here, so
    // fit_direct_horizon_model decides when they come into existence.
    return fit_direct_horizon_model([&] { return build_direct_training_rows(context.frame, context.layout, h); },
                                    context.booster, context.backend);
}

DirectHorizonModel fit_rectified_horizon(const HorizonFitContext& context, std::uint64_t h) {
    // Horizon h reads baselines[h − 1]. A context holding fewer baselines, such as the empty
    // default, gives that horizon an empty span.
    const std::span<const std::optional<double>> baseline =
        h - 1 < context.baselines.size() ? std::span<const std::optional<double>>(context.baselines[h - 1])
                                         : std::span<const std::optional<double>>();
    return fit_direct_horizon_model(
        [&] { return build_residual_training_rows(context.frame, context.layout, h, baseline); }, context.booster,
        context.backend);
}

std::vector<DirectHorizonModel> fit_direct_horizons(const HorizonFitContext& context, std::uint64_t horizon) {
    return in_parallel(context, horizon, &fit_direct_horizon);
}

std::vector<DirectHorizonModel> fit_rectified_horizons(const HorizonFitContext& context, std::uint64_t horizon) {
    return in_parallel(context, horizon, &fit_rectified_horizon);
}

std::vector<DirectHorizonModel> train_direct_horizons(const HorizonFitContext& context, std::uint64_t horizon) {
    return scheduled(context, horizon, &fit_direct_horizon);
}

std::vector<DirectHorizonModel> train_rectified_horizons(const HorizonFitContext& context, std::uint64_t horizon) {
    return scheduled(context, horizon, &fit_rectified_horizon);
}

void check_multi_horizon_fit(const ForecastFrame& frame, std::uint64_t horizon, const LagFeatureConfig& config,
                             std::string_view model) {
    check_regular_observed_frame(frame, model);
    if (horizon == 0) throw_invalid_input("forecast horizon must be positive");
    check_lag_history(model, frame.rows(), config, horizon);
}

void take_horizon_models(std::vector<DirectHorizonModel>& trained, std::vector<Model>& models,
                         std::vector<std::uint64_t>& training_rows_by_horizon) {
    models.reserve(trained.size());
    training_rows_by_horizon.reserve(trained.size());
    // Each model is moved out, so the entries of trained keep moved-from models afterwards; only
    // their row counts stay meaningful.
    for (DirectHorizonModel& one : trained) {
        models.push_back(std::move(one.model));
        training_rows_by_horizon.push_back(one.training_rows);
    }
}

void check_fitted_horizons(std::string_view forecaster, std::size_t fitted, std::uint64_t requested) {
    // Asking for fewer horizons than were fitted passes. For example, with 12 fitted, a request
    // for 6 is fine and a request for 13 throws.
    if (fitted < requested) {
        throw_invalid_input(
            fmt::format("{} was fitted for {} horizons but {} were requested", forecaster, fitted, requested));
    }
}

void add_horizon_metadata(json::Value::Object& object, std::size_t fitted_horizon,
                          const std::vector<std::uint64_t>& training_rows_by_horizon) {
    // fitted_horizon is widened to uint64 for the JSON value, and the counts keep the order of
    // training_rows_by_horizon, horizon 1 first.
    object.emplace("fitted_horizon", json::Value(static_cast<std::uint64_t>(fitted_horizon)));
    json::Value::Array counts;
    for (std::uint64_t count : training_rows_by_horizon) counts.emplace_back(count);
    object.emplace("training_rows_by_horizon", json::Value(std::move(counts)));
}

}  // namespace ferrolinde::core
