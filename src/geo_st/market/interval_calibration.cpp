// The interval multiplier: refits on up to three truncated copies of the training frame, each
// forecasting its held-out rows; a high empirical quantile of the absolute log errors in units of
// the lanes' radii, never below 1.0.

#include <algorithm>
#include <cmath>
#include <compare>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/parallel.hpp"
#include "geo_st/market/market_forecaster.hpp"

namespace ferrolinde::geo_st {

namespace {

constexpr double kRadiusFloor = 1e-6;
constexpr std::size_t kMinimumScores = 8;

// The first `cutoff` rows of the frame, forecasting `holdout` steps.
MarketPanelFrame holdout_frame(const MarketPanelFrame& frame, std::size_t cutoff, std::size_t holdout) {
    MarketPanelFrame copy;
    copy.lane_ids = frame.lane_ids;
    copy.timestamps.assign(frame.timestamps.begin(), frame.timestamps.begin() + cutoff);
    copy.target_names = frame.target_names;
    copy.primary.assign(frame.primary.begin(), frame.primary.begin() + cutoff);
    copy.secondary.assign(frame.secondary.begin(), frame.secondary.begin() + cutoff);
    copy.origin_ids = frame.origin_ids;
    copy.destination_ids = frame.destination_ids;
    copy.coordinates = frame.coordinates;
    copy.calendar.assign(frame.calendar.begin(), frame.calendar.begin() + cutoff);
    copy.hierarchy_groups = frame.hierarchy_groups;
    if (frame.mix.has_value()) copy.mix.emplace(frame.mix->begin(), frame.mix->begin() + cutoff);
    copy.expert_priors = frame.expert_priors;
    for (const auto& label : frame.expert_labels) {
        if (std::binary_search(copy.timestamps.begin(), copy.timestamps.end(), label.timestamp)) {
            copy.expert_labels.push_back(label);
        }
    }
    copy.horizon = holdout;
    copy.frequency = frame.frequency;
    return copy;
}

// The normalised errors of one cutoff's refit, in forecast row order.
std::vector<double> cutoff_scores(const MarketPanelFrame& frame, const MarketStructureConfig& inner,
                                  std::size_t cutoff, std::size_t holdout) {
    const MarketPanelFrame shortened = holdout_frame(frame, cutoff, holdout);
    shortened.validate();
    MarketStructureForecaster model = MarketStructureForecaster::create(inner);
    model.fit(shortened);
    const Rows calendar(frame.calendar.begin() + cutoff, frame.calendar.begin() + cutoff + holdout);
    const auto rows = model.predict(holdout, frame.calendar.empty() ? nullptr : &calendar);

    std::unordered_map<std::string_view, std::size_t> lane_position;
    for (std::size_t lane = 0; lane < frame.lane_ids.size(); ++lane) lane_position.emplace(frame.lane_ids[lane], lane);
    std::vector<double> scores;
    for (const auto& row : rows) {
        const std::size_t lane = lane_position.at(row.lane_id);
        const double actual = frame.primary[cutoff - 1 + row.horizon][lane];
        if (std::isnan(actual)) continue;
        const double radius = model.primary_interval_radii[lane];
        const double scale = std::isnan(radius) ? kRadiusFloor : std::max(radius, kRadiusFloor);
        scores.push_back(std::abs(std::log(actual) - std::log(row.primary)) / scale);
    }
    return scores;
}

// A cutoff's scores, or the error its refit raised.
struct CutoffResult {
    std::vector<double> scores;
    std::exception_ptr error;
};

}  // namespace

double MarketStructureForecaster::calibrate_intervals(const MarketPanelFrame& frame,
                                                      const MarketStructureConfig& config) {
    const std::size_t rows = frame.timestamps.size();
    const std::size_t holdout = std::max<std::size_t>(std::min<std::size_t>(rows / 4, frame.horizon), 1);
    if (rows <= 2 * holdout + 1) return 1.0;

    MarketStructureConfig inner = config;
    inner.calibrate_intervals = false;
    std::vector<std::size_t> cutoffs;
    for (std::size_t k = 1; k <= 3; ++k) {
        if (rows < k * holdout) continue;
        const std::size_t cutoff = rows - k * holdout;
        if (cutoff >= holdout + 1) cutoffs.push_back(cutoff);
    }
    std::sort(cutoffs.begin(), cutoffs.end());
    cutoffs.erase(std::unique(cutoffs.begin(), cutoffs.end()), cutoffs.end());

    // The refits are independent; they run side by side and are read in ascending cutoff order, so
    // the first error reported is the one the sequential order would meet first.
    const std::vector<CutoffResult> results =
        base::parallel_map<CutoffResult>(cutoffs.size(), 1, [&](std::size_t index) {
            CutoffResult result;
            try {
                result.scores = cutoff_scores(frame, inner, cutoffs[index], holdout);
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        });
    std::vector<double> scores;
    for (const auto& result : results) {
        if (result.error) std::rethrow_exception(result.error);
        scores.insert(scores.end(), result.scores.begin(), result.scores.end());
    }
    if (scores.size() < kMinimumScores) return 1.0;
    // Total order, so a NaN error (a NaN forecast) sorts last instead of breaking the sort.
    std::sort(scores.begin(), scores.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t count = scores.size();
    const std::size_t position = std::min(count - 1, (9 * (count + 1) + 9) / 10 - 1);
    const double value = scores[position];
    return std::isnan(value) ? 1.0 : std::max(value, 1.0);
}

}  // namespace ferrolinde::geo_st
