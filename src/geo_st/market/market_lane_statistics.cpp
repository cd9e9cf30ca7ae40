/*
 * Turns a market panel into per-lane fitting statistics on the log scale. market_working_arrays
 * takes ln of each observed primary and ln(1 + x) of each secondary, and records which primaries
 * were observed. market_lane_statistics then builds one HierarchyValues index, shared by the
 * pooled means and the scale fallback. The steps run in dependency order: means give residuals and
 * deviations, residuals give scales, and scales give the fallback radii. Residuals and deviations
 * then feed the weekly profiles, calendar slopes, mix coefficients and couplings. Only the two
 * pooling steps throw; the rest fall back to zeros or floors.
 */
#include "geo_st/market/market_lane_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// Weight of the group mean in a pooled level, counted as this many pseudo-observations.
constexpr double kPoolingWeight = 8.0;
constexpr double kScaleFloor = 1e-6;
// Multiplies a lane's scale to give the interval radius of a lane with no observed residual.
constexpr double kFallbackRadiusFactor = 1.28155;
constexpr double kCalendarBound = 0.25;
// A regressor whose centred sum of squares is at or below this counts as constant and keeps a zero
// weight.
constexpr double kVarianceFloor = 1e-12;
// Couplings are this fraction of a correlation, so they stay within ±0.02.
constexpr double kCouplingBound = 0.02;

// Per group name, the observed log primaries of every lane that lists it, in time order and within
// a row in lane order (a lane listing a group twice contributes twice). Groups without an observed
// entry have no list.
class HierarchyValues {
public:
    // Rows run outer and lanes inner, which fixes the order of each group's list; only observed
    // cells are added.
    HierarchyValues(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays) : frame_(frame) {
        for (std::size_t row = 0; row < arrays.primary.size(); ++row) {
            for (std::size_t lane = 0; lane < frame.lane_ids.size(); ++lane) {
                if (!arrays.observed[row][lane]) continue;
                // Keys are views of the frame's group strings, so the frame must outlive this
                // object. A lane's own values enter every group it lists.
                for (const auto& group : frame.hierarchy_groups[lane]) values_[group].push_back(arrays.primary[row][lane]);
            }
        }
    }

    // The list of the first group of the lane that has one, or null.
    const std::vector<double>* first_group(std::size_t lane) const {
        // Groups are tried in the lane's listing order, and a group with no observed value is
        // skipped, so a lane whose first group is unobserved pools toward the next one.
        for (const auto& group : frame_.hierarchy_groups[lane]) {
            if (const auto found = values_.find(group); found != values_.end()) return &found->second;
        }
        return nullptr;
    }

private:
    const MarketPanelFrame& frame_;
    std::unordered_map<std::string_view, std::vector<double>> values_;
};

// An empty list gives 0/0, which is NaN; group lists only come into being through a push, so they
// are never empty.
double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

std::vector<double> pooled_primary_means(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays,
                                         const HierarchyValues& hierarchy) {
    const std::size_t lanes = frame.lane_ids.size();
    std::vector<double> means(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        double own = 0.0;
        std::size_t count = 0;
        for (std::size_t row = 0; row < arrays.primary.size(); ++row) {
            if (!arrays.observed[row][lane]) continue;
            own += arrays.primary[row][lane];
            ++count;
        }
        if (const std::vector<double>* group = hierarchy.first_group(lane)) {
            // own is a sum, not a mean, so the level is (8 × group mean + sum) / (count + 8). With
            // a group mean of 2.0 and two observations summing to 5.0 it is (16 + 5) / 10 = 2.1.
            // With no observations it equals the group mean. A lane with an observed group is
            // pooled even when it has many observations of its own.
            means[lane] = (kPoolingWeight * mean_of(*group) + own) / (static_cast<double>(count) + kPoolingWeight);
        } else if (count > 0) {
            // A lane with observations but no observed group keeps its plain mean.
            means[lane] = own / static_cast<double>(count);
        } else {
            throw_invalid_frame(fmt::format("lane '{}' has no observed primary values in any supplied hierarchy group",
                                            frame.lane_ids[lane]));
        }
    }
    return means;
}

std::vector<double> pooled_primary_scales(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays,
                                          const Rows& residuals, const HierarchyValues& hierarchy) {
    const std::size_t lanes = frame.lane_ids.size();
    std::vector<double> scales(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        double squares = 0.0;
        std::size_t count = 0;
        for (std::size_t row = 0; row < residuals.size(); ++row) {
            if (!arrays.observed[row][lane]) continue;
            squares += residuals[row][lane] * residuals[row][lane];
            ++count;
        }
        if (count > 0) {
            // Root mean square of the residuals around the pooled level, not around the lane's own
            // mean, floored at 1e-6.
            scales[lane] = std::max(std::sqrt(squares / static_cast<double>(count)), kScaleFloor);
        } else if (const std::vector<double>* group = hierarchy.first_group(lane)) {
            const double mean = mean_of(*group);
            double spread = 0.0;
            for (const double value : *group) spread += (value - mean) * (value - mean);
            scales[lane] = std::max(std::sqrt(spread / static_cast<double>(group->size())), kScaleFloor);
        } else {
            throw_invalid_frame(
                fmt::format("lane '{}' has no hierarchy observations for uncertainty", frame.lane_ids[lane]));
        }
    }
    return scales;
}

// The ⌈4 (c + 1) / 5⌉-th smallest absolute residual (capped at the largest), at least 1e-6.
std::vector<double> interval_radii(const MarketWorkingArrays& arrays, const Rows& residuals,
                                   const std::vector<double>& scales) {
    const std::size_t lanes = scales.size();
    std::vector<double> radii(lanes);
    std::vector<double> magnitudes;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        magnitudes.clear();
        for (std::size_t row = 0; row < residuals.size(); ++row) {
            if (arrays.observed[row][lane]) magnitudes.push_back(std::abs(residuals[row][lane]));
        }
        const std::size_t count = magnitudes.size();
        if (count == 0) {
            // With no observed residual, the radius is the factor times the scale, and that scale
            // is already floored.
            radii[lane] = kFallbackRadiusFactor * scales[lane];
            continue;
        }
        std::sort(magnitudes.begin(), magnitudes.end());
        // Zero-based index of the ⌈4 (c + 1) / 5⌉-th value. With c = 10, (44 + 4) / 5 = 9 gives
        // index 8, the ninth smallest. With c = 1 the index 1 is capped to 0.
        const std::size_t position = std::min(count - 1, (4 * (count + 1) + 4) / 5 - 1);
        radii[lane] = std::max(magnitudes[position], kScaleFloor);
    }
    return radii;
}

// Callers pass only an sxx above the variance floor, so the division never has a zero divisor.
double clamped_slope(double sxy, double sxx) { return std::clamp(sxy / sxx, -kCalendarBound, kCalendarBound); }

// Each column regressed on its own against the per-row mean primary residual of the observed lanes.
std::vector<double> primary_calendar_weights(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays,
                                             const Rows& residuals) {
    const std::size_t width = frame.calendar_width();
    const std::size_t lanes = frame.lane_ids.size();
    std::vector<std::size_t> usable;
    std::vector<double> targets;
    for (std::size_t row = 0; row < residuals.size(); ++row) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            if (!arrays.observed[row][lane]) continue;
            sum += residuals[row][lane];
            ++count;
        }
        // A row where no lane is observed gives no target and is left out of every column's
        // regression.
        if (count == 0) continue;
        usable.push_back(row);
        targets.push_back(sum / static_cast<double>(count));
    }
    std::vector<double> weights(width, 0.0);
    // With fewer than two usable rows no slope is fitted, and every weight stays zero.
    if (usable.size() < 2) return weights;
    const double mean_y = mean_of(targets);
    const auto count = static_cast<double>(usable.size());
    for (std::size_t column = 0; column < width; ++column) {
        double mean_x = 0.0;
        for (const std::size_t row : usable) mean_x += frame.calendar[row][column];
        mean_x /= count;
        double sxx = 0.0;
        double sxy = 0.0;
        for (std::size_t index = 0; index < usable.size(); ++index) {
            const double dx = frame.calendar[usable[index]][column] - mean_x;
            sxx += dx * dx;
            sxy += dx * (targets[index] - mean_y);
        }
        // Each column gets its own simple least-squares slope, so columns do not compete: sxy =
        // 1.0 over sxx = 2.0 gives 0.5, which is clamped to 0.25.
        if (sxx > kVarianceFloor) weights[column] = clamped_slope(sxy, sxx);
    }
    return weights;
}

std::vector<double> secondary_calendar_weights(const MarketPanelFrame& frame, const Rows& deviations) {
    const std::size_t width = frame.calendar_width();
    const std::size_t rows = deviations.size();
    std::vector<double> targets(rows);
    // Secondary values have no missing flag, so every row's mean deviation over all lanes is a
    // target and every row enters the regression.
    for (std::size_t row = 0; row < rows; ++row) targets[row] = mean_of(deviations[row]);
    std::vector<double> weights(width, 0.0);
    if (rows == 0) return weights;
    const double mean_y = mean_of(targets);
    for (std::size_t column = 0; column < width; ++column) {
        double mean_x = 0.0;
        for (std::size_t row = 0; row < rows; ++row) mean_x += frame.calendar[row][column];
        mean_x /= static_cast<double>(rows);
        double sxx = 0.0;
        double sxy = 0.0;
        for (std::size_t row = 0; row < rows; ++row) {
            const double dx = frame.calendar[row][column] - mean_x;
            sxx += dx * dx;
            sxy += dx * (targets[row] - mean_y);
        }
        if (sxx > kVarianceFloor) weights[column] = clamped_slope(sxy, sxx);
    }
    return weights;
}

}  // namespace

MarketWorkingArrays market_working_arrays(const MarketPanelFrame& frame) {
    const std::size_t rows = frame.timestamps.size();
    const std::size_t lanes = frame.lane_ids.size();
    MarketWorkingArrays arrays;
    arrays.primary.assign(rows, std::vector<double>(lanes, 0.0));
    arrays.observed.assign(rows, std::vector<bool>(lanes, false));
    arrays.secondary.assign(rows, std::vector<double>(lanes, 0.0));
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const double primary = frame.primary[row][lane];
            // NaN marks a missing primary: the flag stays false and the log cell stays 0.0. The
            // log relies on the primaries having been validated as positive.
            if (!std::isnan(primary)) {
                arrays.observed[row][lane] = true;
                arrays.primary[row][lane] = std::log(primary);
            }
            // log1p maps a zero secondary to 0.0.
            arrays.secondary[row][lane] = std::log1p(frame.secondary[row][lane]);
        }
    }
    return arrays;
}

LaneStatistics market_lane_statistics(const MarketPanelFrame& frame, const MarketWorkingArrays& arrays) {
    const std::size_t rows = frame.timestamps.size();
    const std::size_t lanes = frame.lane_ids.size();
    const auto row_count = static_cast<double>(rows);
    LaneStatistics stats;
    const HierarchyValues hierarchy(frame, arrays);
    stats.primary_means = pooled_primary_means(frame, arrays, hierarchy);

    stats.secondary_means.assign(lanes, 0.0);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) stats.secondary_means[lane] += arrays.secondary[row][lane];
    }
    // Every row counts here, since the secondary target has no observation flag.
    for (double& mean : stats.secondary_means) mean /= row_count;

    stats.residuals.assign(rows, std::vector<double>(lanes, 0.0));
    Rows deviations(rows, std::vector<double>(lanes));
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            if (arrays.observed[row][lane]) {
                // Unobserved cells keep a residual of 0.0. The later mix and coupling sums run
                // over all rows, so they include these zeros.
                stats.residuals[row][lane] = arrays.primary[row][lane] - stats.primary_means[lane];
            }
            deviations[row][lane] = arrays.secondary[row][lane] - stats.secondary_means[lane];
        }
    }
    // Scales must follow the residuals, and the radii need the scales for their fallback.
    stats.primary_scales = pooled_primary_scales(frame, arrays, stats.residuals, hierarchy);
    stats.primary_interval_radii = interval_radii(arrays, stats.residuals, stats.primary_scales);

    stats.secondary_scales.assign(lanes, 0.0);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            stats.secondary_scales[lane] += deviations[row][lane] * deviations[row][lane];
        }
    }
    // Population root mean square of the deviations, floored like the primary scales.
    for (double& scale : stats.secondary_scales) scale = std::max(std::sqrt(scale / row_count), kScaleFloor);

    // Weekly profiles: means by the timestamp's weekday, 0.0 for a weekday without rows.
    stats.weekly_primary.assign(7, std::vector<double>(lanes, 0.0));
    stats.weekly_secondary.assign(7, std::vector<double>(lanes, 0.0));
    std::vector<std::vector<std::size_t>> primary_counts(7, std::vector<std::size_t>(lanes, 0));
    std::vector<std::size_t> secondary_counts(7, 0);
    for (std::size_t row = 0; row < rows; ++row) {
        // The weekday indexes seven-entry tables, so market_weekday must return 0 to 6.
        const std::size_t weekday = market_weekday(frame.timestamps[row]);
        // One count per weekday serves every lane, because on the secondary side each row counts
        // for each lane.
        ++secondary_counts[weekday];
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            stats.weekly_secondary[weekday][lane] += deviations[row][lane];
            if (!arrays.observed[row][lane]) continue;
            stats.weekly_primary[weekday][lane] += stats.residuals[row][lane];
            ++primary_counts[weekday][lane];
        }
    }
    for (std::size_t weekday = 0; weekday < 7; ++weekday) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            // A weekday with no observation for the lane keeps 0.0.
            if (primary_counts[weekday][lane] > 0) {
                stats.weekly_primary[weekday][lane] /= static_cast<double>(primary_counts[weekday][lane]);
            }
            if (secondary_counts[weekday] > 0) {
                stats.weekly_secondary[weekday][lane] /= static_cast<double>(secondary_counts[weekday]);
            }
        }
    }

    stats.primary_calendar_weights = primary_calendar_weights(frame, arrays, stats.residuals);
    stats.secondary_calendar_weights = secondary_calendar_weights(frame, deviations);

    stats.mix_coefficients.assign(lanes, 0.0);
    if (frame.mix.has_value()) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            double cross = 0.0;
            double squares = 0.0;
            for (std::size_t row = 0; row < rows; ++row) {
                // Only the first mix feature is used, as a slope through the origin: residuals 0.2
                // and −0.1 against mix values 1 and −1 give 0.3 / 2 = 0.15.
                const double mix = (*frame.mix)[row][lane].front();
                cross += stats.residuals[row][lane] * mix;
                squares += mix * mix;
            }
            // A lane whose first feature is all near zero keeps a zero coefficient.
            if (squares > kVarianceFloor) stats.mix_coefficients[lane] = cross / squares;
        }
    }

    stats.cross_target_couplings.assign(lanes, 0.0);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        double mean_r = 0.0;
        double mean_d = 0.0;
        for (std::size_t row = 0; row < rows; ++row) {
            mean_r += stats.residuals[row][lane];
            mean_d += deviations[row][lane];
        }
        mean_r /= row_count;
        mean_d /= row_count;
        double srr = 0.0;
        double sdd = 0.0;
        double srd = 0.0;
        for (std::size_t row = 0; row < rows; ++row) {
            const double r = stats.residuals[row][lane] - mean_r;
            const double d = deviations[row][lane] - mean_d;
            srr += r * r;
            sdd += d * d;
            srd += r * d;
        }
        // If either series is near constant, the coupling stays zero.
        if (srr > kVarianceFloor && sdd > kVarianceFloor) {
            // The coupling is 0.02 times the Pearson correlation of residuals and deviations, so a
            // correlation of 0.5 gives 0.01; the clamp only catches rounding past ±1.
            stats.cross_target_couplings[lane] =
                std::clamp(kCouplingBound * srd / std::sqrt(srr * sdd), -kCouplingBound, kCouplingBound);
        }
    }
    return stats;
}

}  // namespace ferrolinde::geo_st
