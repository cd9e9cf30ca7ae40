#pragma once

// Series histories turned into the numeric feature rows of the boosted lag models. Training and
// prediction compute every column by the same definitions, in the layout's column order; the
// features of position p read only the targets of positions 0 … p−1, the timestamp of position p
// and covariates.
//
// Covariate sources: in training, the row itself and, when it lacks the name, the row before it;
// in prediction, only the known-future covariates when the caller passes them (even an empty
// map), otherwise the last row before the target.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/lag_features/config.hpp"

namespace ferrolinde::core {

// Series id (byte order) → that series' rows in frame order (ascending timestamps), as views into
// the frame they were taken from: valid while that frame or a copy of it lives (copies share their
// rows), so a fitted model keeps the frame beside them.
using SeriesHistories = std::map<std::string, std::span<const ForecastRow>, std::less<>>;

SeriesHistories history_by_series(const ForecastFrame& frame);

struct LagTrainingRow {
    std::string series_id;
    std::vector<double> features;  // one per layout column
    double target = 0.0;           // the row's own target, unchanged
    ForecastTimestamp timestamp;
};

// Every usable position of every series (series in id order, positions ascending). A position
// without enough prior history is skipped; a non-finite feature or a missing covariate fails the
// whole build (CoreError::InvalidInput). Rolling and partial rolling means come from running
// prefix sums and EWMs from their prefix means, so each costs O(1) per position.
std::vector<LagTrainingRow> build_lag_training_rows(const LagFeatureLayout& layout, const ForecastFrame& frame);

// The feature row of one series for `target`: position p is the number of history rows strictly
// before it (later rows are ignored). Checks, in order: an empty history, a row of another series
// (all rows), timestamps not strictly ascending; then the features in column order, each window
// summed directly. Not enough history fails with "series {} does not have enough prior history for
// lag features"; value and covariate failures carry their own messages.
std::vector<double> lag_feature_row(const LagFeatureLayout& layout, std::string_view series_id,
                                    std::span<const ForecastRow> history, ForecastTimestamp target,
                                    const Covariates* known_covariates = nullptr);

// The feature computation of lag_feature_row at position `position` for a history already known to
// be of one series and strictly ascending (a frame's rows, or those rows extended by forecasts):
// nullopt where lag_feature_row fails for lack of history, value and covariate failures thrown.
std::optional<std::vector<double>> lag_feature_row_at(const LagFeatureLayout& layout, std::string_view series_id,
                                                      std::span<const ForecastRow> history, std::size_t position,
                                                      ForecastTimestamp target,
                                                      const Covariates* known_covariates = nullptr);

}  // namespace ferrolinde::core
