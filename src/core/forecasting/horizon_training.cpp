#include "core/forecasting/horizon_training.hpp"

#include <algorithm>

#include "base/error.hpp"

#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"

namespace ferrolinde::core {

namespace {

using HorizonStep = DirectHorizonModel (*)(const HorizonFitContext&, std::uint64_t);

// A horizon as long as the longest series has no origin at all, so its training set is refused:
// horizons beyond it are never reached (the lowest failing horizon decides), and a huge H costs no
// memory before that refusal.
std::uint64_t reachable_horizons(const ForecastFrame& frame, std::uint64_t horizon) {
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
    for (std::uint64_t h = 1; h <= count; ++h) models.push_back(step(context, h));
    FL_ENSURE(models.size() == horizon, "every horizon up to the longest series is trained");
    return models;
}

std::vector<DirectHorizonModel> scheduled(const HorizonFitContext& context, std::uint64_t horizon, HorizonStep step) {
    return context.backend == "cpu" ? in_parallel(context, horizon, step) : in_sequence(context, horizon, step);
}

}  // namespace

DirectHorizonModel fit_direct_horizon(const HorizonFitContext& context, std::uint64_t h) {
    return fit_direct_horizon_model([&] { return build_direct_training_rows(context.frame, context.layout, h); },
                                    context.booster, context.backend);
}

DirectHorizonModel fit_rectified_horizon(const HorizonFitContext& context, std::uint64_t h) {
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

}  // namespace ferrolinde::core
