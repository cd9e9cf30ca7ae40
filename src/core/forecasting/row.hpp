#pragma once

// The records a forecast frame is made of: one observation (`ForecastRow`) and the column roles
// and allow flags of a frame (`ForecastFrameMetadata`). Both are plain values; rows enforce nothing
// about their numbers, the frame checks them under its flags (frame.hpp).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {

// Covariate values by column name, walked in byte order of the names ("B" before "a").
using Covariates = std::map<std::string, double, std::less<>>;

// The series id of rows that belong to a frame without series ids.
inline constexpr std::string_view kSingleSeriesId = "__single__";

struct ForecastRow {
    std::string series_id;
    ForecastTimestamp timestamp;
    double target = 0.0;  // NaN marks a missing target
    Covariates covariates;

    // The row, with an empty series id replaced by "__single__" (any other id, blanks included,
    // is kept as given). Never fails.
    static ForecastRow create(std::string series_id, ForecastTimestamp timestamp, double target,
                              Covariates covariates = {});
    // The same after parsing the timestamp text with parse_forecast_timestamp, whose
    // CoreError::InvalidInput it passes on.
    static ForecastRow from_timestamp_text(std::string series_id, std::string_view timestamp, double target,
                                           Covariates covariates = {});

    // Field by field; NaN targets and covariates compare equal to NaN (a row equals its copy).
    friend bool operator==(const ForecastRow& a, const ForecastRow& b);
};

struct ForecastFrameMetadata {
    std::optional<std::string> timestamp_col;
    std::optional<std::string> target_col;
    std::optional<std::string> series_id_col;
    std::vector<std::string> static_covariates;
    std::vector<std::string> known_future_covariates;
    std::vector<std::string> historical_covariates;
    bool allow_irregular = false;
    bool allow_missing_targets = false;
    bool allow_missing_covariates = false;

    friend bool operator==(const ForecastFrameMetadata&, const ForecastFrameMetadata&) = default;
};

// The unparsed form of one observation as callers outside the core hold it: the timestamp is any
// text parse_forecast_timestamp reads; a record without covariates has an empty map.
struct ForecastRowRecord {
    std::string series_id;
    std::string timestamp;
    double target = 0.0;
    Covariates covariates;
};

// The row of value number i of an unnamed single series: series "__single__", no covariates.
ForecastRow single_series_row(ForecastTimestamp timestamp, double value);

// The records of one (series id, timestamp) merged by sample weight (ForecastFrame::with_sample_weights).
struct WeightedRowGroup {
    std::string series_id;
    ForecastTimestamp timestamp;
    double total_weight = 0.0;
    double weighted_target_sum = 0.0;
    Covariates covariate_sums;  // per name, the sum of value × weight over the records carrying it
};

// One weight-averaged row per group, in the groups' order: target = weighted sum ÷ total weight,
// each covariate sum ÷ the whole group's total weight, except the covariate named like
// `weight_column`, which carries the total weight itself. A group whose total is not above 0
// fails with "forecast sample weights must have positive grouped totals".
std::vector<ForecastRow> weighted_group_rows(std::vector<WeightedRowGroup> groups,
                                             const std::optional<std::string>& weight_column);

}  // namespace ferrolinde::core
