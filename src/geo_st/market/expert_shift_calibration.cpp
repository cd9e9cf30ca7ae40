/*
 * Builds one centroid of evidence triples per shift kind from the frame's expert labels.
 * fit_expert_shift_calibration finds each label's lane and row by linear search and skips points
 * that were not observed. It files the shift_evidence triple under the label's shift kind, then
 * averages each group through centroid. A calibration exists only when at least two of the three
 * kinds get a centroid.
 */
#include "geo_st/market/expert_shift_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "geo_st/market/joint_market_heads.hpp"

namespace ferrolinde::geo_st {

namespace {

// Lower bound on a lane's scale, so a zero, tiny or negative scale never becomes the divisor of a
// triple component.
constexpr double kScaleFloor = 1e-8;

std::optional<EvidenceTriple> centroid(const std::vector<EvidenceTriple>& triples) {
    // A group with zero or one triple gets no centroid; for example, a kind labelled once stays
    // absent.
    if (triples.size() < 2) return std::nullopt;
    EvidenceTriple sum{0.0, 0.0, 0.0};
    for (const auto& triple : triples) {
        for (std::size_t component = 0; component < 3; ++component) sum[component] += triple[component];
    }
    const auto count = static_cast<double>(triples.size());
    for (double& component : sum) component /= count;
    return sum;
}

}  // namespace

EvidenceTriple shift_evidence(const ShiftCalibrationInputs& inputs, const RelationshipSignal& signal, std::size_t lane,
                              std::size_t row) {
    const MarketPanelFrame& frame = inputs.frame;
    const std::int64_t timestamp = frame.timestamps[row];
    const double relationship_signal = signal(lane, inputs.primary_history[row], inputs.primary_means, timestamp,
                                              &inputs.observed[row]);
    const double calendar = joint_head_output(inputs.primary_calendar_weights, frame.calendar[row]);
    const double scale = inputs.primary_scales[lane] <= kScaleFloor ? kScaleFloor : inputs.primary_scales[lane];
    // The structural one-step expectation is the graph-weighted signal plus the lane mean, the
    // weekday effect and the calendar effect. The residual component measures how far the observed
    // primary lies from it.
    const double expected = inputs.graph_strength * relationship_signal + inputs.primary_means[lane] +
                            inputs.weekly_primary[market_weekday(timestamp)][lane] + calendar;
    // Without mix data the third component is 0.
    const double mix =
        frame.mix.has_value() ? std::abs(inputs.mix_coefficients[lane] * (*frame.mix)[row][lane].front()) / scale : 0.0;
    return {std::abs(relationship_signal) / scale, std::abs(inputs.primary_history[row][lane] - expected) / scale, mix};
}

std::optional<ExpertShiftCalibration> fit_expert_shift_calibration(const ShiftCalibrationInputs& inputs) {
    const MarketPanelFrame& frame = inputs.frame;
    const RelationshipSignal signal(inputs.relationships, frame.lane_ids);
    std::vector<EvidenceTriple> by_kind[3];
    for (const auto& label : frame.expert_labels) {
        const auto lane = std::find(frame.lane_ids.begin(), frame.lane_ids.end(), label.lane_id);
        const auto row = std::find(frame.timestamps.begin(), frame.timestamps.end(), label.timestamp);
        if (lane == frame.lane_ids.end() || row == frame.timestamps.end()) return std::nullopt;
        const auto lane_position = static_cast<std::size_t>(std::distance(frame.lane_ids.begin(), lane));
        const auto row_position = static_cast<std::size_t>(std::distance(frame.timestamps.begin(), row));
        // Labels at unobserved points are skipped, while labels naming an unknown lane or
        // timestamp reject the whole fit.
        if (!inputs.observed[row_position][lane_position]) continue;
        // The shift kind's integer value picks the group; groups 0, 1 and 2 become market,
        // local_or_mix and no_shift below.
        by_kind[static_cast<std::size_t>(label.shift)].push_back(
            shift_evidence(inputs, signal, lane_position, row_position));
    }
    ExpertShiftCalibration calibration{centroid(by_kind[0]), centroid(by_kind[1]), centroid(by_kind[2])};
    const int present = static_cast<int>(calibration.market.has_value()) +
                        static_cast<int>(calibration.local_or_mix.has_value()) +
                        static_cast<int>(calibration.no_shift.has_value());
    // For example, labels of a single kind, or kinds each labelled once, leave fewer than two
    // centroids and no calibration.
    if (present < 2) return std::nullopt;
    return calibration;
}

}  // namespace ferrolinde::geo_st
