#pragma once

// The shared checks and prefix means of the multi-horizon boosted forecasters: the history a lag
// configuration needs per series, the recognition of lag_feature_row's not-enough-history error,
// and the EWM of every prefix of a series.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

// The shortest series (0 rows when there is none) less `horizon` (floored at 0) must still hold
// the configuration's required history, else "{} lag configuration requires at least {} prior
// observations per training row, but the shortest series can provide at most {}".
void check_lag_history(std::string_view model, std::span<const ForecastRow> rows, const LagFeatureConfig& config,
                       std::uint64_t horizon);

// True when the text contains "does not have enough prior history".
bool is_insufficient_history_error(std::string_view text);

// Per percent d (in list order) a vector e of n + 1 entries: e[0] = NaN, e[1] = y[0], and
// e[k] = e[k−1] × (1 − d/100) + y[k−1] × d/100, so e[k] is the EWM of the first k targets.
std::vector<std::vector<double>> ewm_prefix_means(std::span<const std::uint8_t> percents, std::span<const double> y);

}  // namespace ferrolinde::core
