#pragma once

// The four JSON documents a fitted piecewise-linear seasonal model answers besides its forecast:
// posterior samples, forecast quantiles, the decomposition of future points and the decomposition
// of its own history. Each is a compact object {"columns", "model", "records"[, extra]} with the
// keys of every object in ascending byte order (document_table.hpp); piecewise_components_value
// returns the same document as a JSON value.
//
// Future points count their steps from each series' anchor timestamp (the last row given to fit,
// else the last training timestamp), the same origin as predict, so samples, quantiles, components
// and predictions of one step describe one timestamp. The residual scale r is the root mean square
// of the series' training residuals in every uncertainty output.
//
// Checks, in order (CoreError::InvalidInput): a zero horizon ("forecast horizon must be
// positive"; not for history), the quantile levels used (quantiles only), then an unfitted model
// ("forecaster must be fitted before predict"). Errors of a series' bounds, design rows or
// timestamps end the call (the first failing series in id order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/forecasting/piecewise/forecaster.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// "sample_count" (the configured uncertainty_samples); records per series, step and sample.
std::string piecewise_samples_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);

// "quantile_levels" (the given levels, else the configured ones, in their order); records per
// series, step and level.
std::string piecewise_quantiles_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
                                     const std::optional<std::vector<double>>& quantile_levels);

// One record per series and step: the prediction split into trend, trend adjustment, residual
// shock and the named components.
json::Value piecewise_components_value(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);
std::string piecewise_components_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);

// One record per row of the history frame (the training frame when none was kept), series in id
// order, rows in frame order; "missing fitted piecewise linear seasonal state for series {}" for a
// row whose series has no fitted record.
std::string piecewise_history_components_json(const PiecewiseLinearSeasonalForecaster& forecaster);

}  // namespace ferrolinde::core
