/*
 * Implements two helpers the kriging forecasters use on the piecewise model: a check that every
 * series of a frame ends at the same timestamp, and the piecewise configuration with spatial
 * regressors folded in.
 */
#include "core/forecasting/piecewise/kriging_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

void check_common_panel_cutoff(const ForecastFrame& frame, std::string_view model) {
    const std::vector<SeriesRows> series = frame.series();
    if (series.empty()) return;
    // The first series' last timestamp is the reference, so the error names the first series, in
    // frame.series() order, that differs from it.
    const ForecastTimestamp expected = series.front().rows.back().timestamp;
    for (const SeriesRows& one : series) {
        const ForecastTimestamp last = one.rows.back().timestamp;
        if (last != expected) {
            throw_invalid_input(fmt::format("{} requires a common panel cutoff timestamp; series {} ends at {}, expected {}",
                                            model, one.series_id, timestamp_message_text(last),
                                            timestamp_message_text(expected)));
        }
    }
}

PiecewiseLinearSeasonalConfig spatial_piecewise_base_config(const PiecewiseLinearSeasonalConfig& config,
                                                            bool residual_kriging_only,
                                                            std::span<const std::string> spatial_regressors) {
    PiecewiseLinearSeasonalConfig base = config;
    // Residual-only kriging fits the plain model, so the copy comes back without spatial
    // regressors.
    if (residual_kriging_only) return base;
    for (const std::string& name : spatial_regressors) {
        // The linear search keeps the order of extra_regressors and skips names already present,
        // e.g. extra [a] with spatial [b, a, b] gives [a, b].
        if (std::find(base.extra_regressors.begin(), base.extra_regressors.end(), name) == base.extra_regressors.end()) {
            base.extra_regressors.push_back(name);
        }
    }
    return base;
}

}  // namespace ferrolinde::core
