#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ferrolinde::core {

// Small forecast-evaluation kernels. Every function throws CoreError::InvalidInput with its text.

struct CompetitionMetrics {
    double smape = 0.0;
    double mase = 0.0;
    std::optional<double> smape_ratio_to_baseline;
    std::optional<double> mase_ratio_to_baseline;
    std::optional<double> owa;
};

// (baseline sMAPE, baseline MASE).
struct CompetitionBaselines {
    double smape = 0.0;
    double mase = 0.0;
};

// sMAPE, MASE against the pooled seasonal scale of the training series, and with baselines
// the ratios and OWA.
CompetitionMetrics competition_forecast_metrics(std::span<const std::vector<double>> training_series,
                                                std::span<const double> actuals,
                                                std::span<const double> forecasts,
                                                std::uint64_t seasonality,
                                                std::optional<CompetitionBaselines> baselines);

// The competition form of the MASE scale: the mean absolute seasonal difference pooled over every
// training series longer than the seasonality (each series' values are checked before it adds).
double mase_scale(std::span<const std::vector<double>> training_series, std::uint64_t seasonality);

// Mean squared seasonal difference of one training series (no square root); one that overflows
// is refused ("RMSSE scale produced non-finite values").
double rmsse_scale(std::span<const double> training, std::uint64_t seasonal_period);

struct OrderedWeight {
    std::string id;
    double weight = 0.0;
    friend bool operator==(const OrderedWeight&, const OrderedWeight&) = default;
};

// One weight per requested id, in request order: max(raw, 0), 0 for an id without a raw weight,
// and 1.0 for every id when these sum to 0 or less.
std::vector<OrderedWeight> ordered_nonnegative_weights(std::span<const std::string> ids,
                                                       std::span<const std::pair<std::string, double>> raw_weights);

struct LevelWrmsseContribution {
    std::string level;
    double wrmsse = 0.0;
    double level_weight = 0.0;
    double contribution = 0.0;
};

struct AggregateWrmsse {
    double wrmsse = 0.0;
    std::vector<LevelWrmsseContribution> levels;
};

// Equal-weight mean of the hierarchy levels' WRMSSE values.
AggregateWrmsse aggregate_equal_level_wrmsse(std::span<const std::pair<std::string, double>> level_scores);

}  // namespace ferrolinde::core
