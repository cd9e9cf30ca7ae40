#pragma once

// Honest residuals for the rectified-recursive corrections: a window of W rows is held back at the
// end of every series, a boosted lag baseline is trained on everything before it, and from every
// origin from the last training row on it forecasts recursively, step after step, feeding its
// forecasts back into a private copy of the history.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/lag_features/config.hpp"

namespace ferrolinde::core {

struct HoldoutBaselines {
    // H vectors, vector s − 1 for step s, one entry per frame row (in frame order, the origin):
    // the baseline's forecast made there for the row s steps later, or none.
    std::vector<std::vector<std::optional<double>>> baselines;
    std::uint64_t validation_window = 0;
};

// W = min(m − r, max(default, H)) with m the shortest series, r = required history + 1 and the
// default window 1 below five rows, else min(m / 5, 28). Refusals (CoreError::InvalidInput):
// m < r, m − r < H, a series shorter than W, an empty training prefix, a non-finite baseline
// forecast; errors of the called operations pass unchanged.
HoldoutBaselines rectified_holdout_baselines(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                             const BoosterConfig& booster, std::uint64_t horizon,
                                             std::string_view backend);

}  // namespace ferrolinde::core
