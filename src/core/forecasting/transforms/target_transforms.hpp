#pragma once

// The element-wise target transforms of the target-transform wrappers: log1p of the training rows,
// and the record-by-record maps of an inner model's output (fitted and forecast on the transformed
// scale) back to the original scale. Every mapped record carries the wrapper's model name, so the
// predictions, intervals and details of one wrapped forecast match one another by prediction key
// when the wrapper reassembles its result. Failures are CoreError::InvalidInput; a list maps in
// order and its first failure ends it.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/prediction.hpp"
#include "core/forecasting/row.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kLocalStandardScalerTransform = "local_standard_scaler";
inline constexpr std::string_view kLog1pTransform = "log1p";

// One series' location and divisor (always positive).
struct LocalScaleStats {
    double mean = 0.0;
    double scale = 1.0;

    friend bool operator==(const LocalScaleStats&, const LocalScaleStats&) = default;
};

// Series id -> stats, in byte order of the ids.
using LocalScaleStatsMap = std::map<std::string, LocalScaleStats, std::less<>>;

// Each row with target log1p(target); a target below 0 fails with "log1p target transform requires
// nonnegative targets" (NaN and -0.0 pass unchanged).
std::vector<ForecastRow> log1p_transform_rows(std::span<const ForecastRow> rows);

// mean * s + mu.
ForecastPrediction invert_scaled_prediction(const LocalScaleStatsMap& stats, std::string_view model,
                                            const ForecastPrediction& inner);
// mu + s * lower, mu + s * upper.
ForecastIntervalPrediction invert_scaled_interval(const LocalScaleStatsMap& stats, std::string_view model,
                                                  const ForecastIntervalPrediction& inner);
// base_mean * s + mu, spatial_correction * s, kriging_variance * s^2 (each when present), the
// decomposition wrapped and the metadata replaced by the transform's description.
ForecastPredictionDetail invert_scaled_detail(const LocalScaleStatsMap& stats, std::string_view model,
                                              const ForecastPredictionDetail& inner);

// max(expm1(mean), 0), a NaN giving 0.
ForecastPrediction invert_log1p_prediction(std::string_view model, const ForecastPrediction& inner);
// Both bounds max(expm1(bound), 0): a bound below the (clamped) point forecast's floor would leave
// an interval that no longer contains its mean.
ForecastIntervalPrediction invert_log1p_interval(std::string_view model, const ForecastIntervalPrediction& inner);
// base_mean B = max(expm1(b), 0); spatial_correction max(expm1(b + c), 0) - B (needs b); the
// kriging variance moves into the metadata.
ForecastPredictionDetail invert_log1p_detail(std::string_view model, const ForecastPredictionDetail& inner);

// An inner component decomposition as the wrapper reports it: absent stays absent; otherwise
// {"scale": "inner_transformed_target", "target_transform": transform, "value": component}.
std::optional<json::Value> target_transform_detail_metadata(const std::optional<json::Value>& component,
                                                            std::string_view transform);

// The sorted set of the predictions' keys (series id, timestamp, horizon, model).
std::set<OwnedPredictionKey> prediction_key_set(std::span<const ForecastPrediction> predictions);

}  // namespace ferrolinde::core
