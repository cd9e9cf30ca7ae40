/*
 * Validates the records the sequence models consume and throws an invalid-input error whose
 * message names the broken rule. It also supplies the piecewise-linear reading of the reference
 * curve, both value and slope, that the filters evaluate at each step. It builds a lookup of
 * candidate predictions keyed by series and row. Series validation returns the length of the known
 * prefix, which callers use to separate known rows from prediction rows.
 */
#include "core/forecasting/sequence/validation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

void require_positive(std::string_view name, double value) {
    // The negated comparison also rejects NaN, although isfinite already catches it.
    if (!std::isfinite(value) || !(value > 0.0)) throw_invalid_input(fmt::format("{} must be finite and positive", name));
}

void require_non_negative(std::string_view name, double value) {
    if (!std::isfinite(value) || value < 0.0) throw_invalid_input(fmt::format("{} must be finite and non-negative", name));
}

void require_finite_when_present(const std::optional<double>& value, std::string_view name) {
    if (value && !std::isfinite(*value)) throw_invalid_input(fmt::format("{} must be finite when provided", name));
}

// The first knot index i in [1, m-1] with axis[i] >= x, found by bisection.
std::size_t segment_end(const ReferenceSignal& reference, double x) {
    // Example: axis {0, 2, 5} and x = 3 gives lower_bound index 2, the segment from 2 to 5. x = 0
    // gives index 0, clamped to 1. An interior knot value picks the segment ending at it.
    const auto found = std::lower_bound(reference.axis.begin(), reference.axis.end(), x);
    const auto index = static_cast<std::size_t>(found - reference.axis.begin());
    return std::clamp<std::size_t>(index, 1, reference.axis.size() - 1);
}

}  // namespace

void validate_sequence_frame(const SequenceFrame& frame) {
    if (frame.series.empty()) throw_invalid_input("sequence frame requires at least one series");
    // Views into the frame's own series ids, which outlive the loop.
    std::set<std::string_view> seen;
    for (const SequenceSeries& series : frame.series) {
        validate_sequence_series(series);
        if (!seen.insert(series.series_id).second) {
            throw_invalid_input(fmt::format("duplicate sequence series_id '{}'", series.series_id));
        }
    }
}

std::size_t validate_sequence_series(const SequenceSeries& series) {
    if (is_blank_text(series.series_id)) throw_invalid_input("sequence series_id must be non-empty");
    // At least two rows are needed because the prefix and the suffix must each be non-empty.
    if (series.rows.size() < 2) throw_invalid_input("sequence series requires at least two rows");
    std::set<std::string_view> row_ids;
    // Starting at −∞ lets any finite first position pass the strict-order test.
    double previous_position = -std::numeric_limits<double>::infinity();
    bool previous_without_target = false;
    std::size_t known = 0;
    for (const SequenceRow& row : series.rows) {
        if (is_blank_text(row.row_id)) throw_invalid_input("sequence row_id must be non-empty");
        if (!row_ids.insert(row.row_id).second) {
            throw_invalid_input(fmt::format("duplicate sequence row_id '{}'", row.row_id));
        }
        if (!std::isfinite(row.position) || !(row.position > previous_position)) {
            throw_invalid_input("sequence positions must be finite and strictly ordered");
        }
        require_finite_when_present(row.target, "sequence targets");
        require_finite_when_present(row.reference_axis, "sequence reference axes");
        require_finite_when_present(row.reference_signal, "sequence reference signals");
        require_finite_when_present(row.auxiliary_rate, "sequence auxiliary rates");
        // Targets must form one contiguous run from the first row. Example: present, present,
        // absent, absent gives known = 2; present, absent, present throws at the third row.
        if (row.target) {
            if (previous_without_target) {
                throw_invalid_input("target leakage: prediction rows must not contain targets after the known prefix");
            }
            ++known;
        }
        previous_without_target = !row.target;
        previous_position = row.position;
    }
    // With known ≥ 1, the prefix rule means the first row has a target.
    if (known == 0) throw_invalid_input("known prefix must be nonempty");
    if (known == series.rows.size()) throw_invalid_input("prediction suffix must be nonempty");
    return known;
}

std::vector<std::string> sequence_prediction_row_ids(const SequenceSeries& series) {
    // The ids of the prediction suffix rows, in order.
    const std::size_t known = validate_sequence_series(series);
    std::vector<std::string> ids;
    ids.reserve(series.rows.size() - known);
    for (std::size_t row = known; row < series.rows.size(); ++row) ids.push_back(series.rows[row].row_id);
    return ids;
}

void validate_reference_signal(const ReferenceSignal& reference) {
    // Both arrays need the same length of at least two, so every lookup has one segment.
    if (reference.axis.size() < 2 || reference.axis.size() != reference.signal.size()) {
        throw_invalid_input("reference signal requires matching axis/signal arrays with at least two points");
    }
    for (std::size_t knot = 0; knot < reference.axis.size(); ++knot) {
        if (!std::isfinite(reference.axis[knot]) || !std::isfinite(reference.signal[knot])) {
            throw_invalid_input("reference axis and signal values must be finite");
        }
        // Strictly increasing axis values let lower_bound bisect and keep every segment width
        // positive.
        if (knot > 0 && !(reference.axis[knot] > reference.axis[knot - 1])) {
            throw_invalid_input("reference axis must be strictly monotonic and deduplicated");
        }
    }
}

// Linear interpolation, held flat beyond both ends. Example: axis {0, 2}, signal {10, 20} and x =
// 0.5 gives 10 + 10·0.5/2 = 12.5; x = −1 gives 10.
double reference_signal_value(const ReferenceSignal& reference, double x) {
    const std::size_t last = reference.axis.size() - 1;
    if (x <= reference.axis[0]) return reference.signal[0];
    if (x >= reference.axis[last]) return reference.signal[last];
    const std::size_t end = segment_end(reference, x);
    const double x0 = reference.axis[end - 1];
    const double y0 = reference.signal[end - 1];
    return y0 + (reference.signal[end] - y0) * (x - x0) / (reference.axis[end] - x0);
}

double reference_signal_slope(const ReferenceSignal& reference, double x) {
    // Zero only strictly outside the range. At an exact end the end segment's slope is returned,
    // although the value there is flat beyond it.
    if (x < reference.axis.front() || x > reference.axis.back()) return 0.0;
    const std::size_t end = segment_end(reference, x);
    return (reference.signal[end] - reference.signal[end - 1]) / (reference.axis[end] - reference.axis[end - 1]);
}

void validate_state_space_config(const SequenceStateSpaceConfig& config) {
    require_positive("initial_axis_variance", config.initial_axis_variance);
    require_positive("initial_rate_variance", config.initial_rate_variance);
    require_non_negative("axis_process_variance", config.axis_process_variance);
    require_non_negative("rate_process_variance", config.rate_process_variance);
    require_positive("signal_observation_variance", config.signal_observation_variance);
    // Checked only when a rate variance is set, since the filter skips rate updates otherwise.
    if (config.rate_observation_variance) require_positive("rate_observation_variance", *config.rate_observation_variance);
    require_positive("sigma_point_alpha", config.sigma_point_alpha);
    require_positive("sigma_point_beta", config.sigma_point_beta);
    if (!std::isfinite(config.sigma_point_kappa)) throw_invalid_input("sigma_point_kappa must be finite");
    // c = α²(2+κ) must be positive because the sigma-point update divides by it and takes its
    // square root. Example: κ = −2 gives 0 and is refused.
    const double scale = config.sigma_point_alpha * config.sigma_point_alpha * (2.0 + config.sigma_point_kappa);
    if (!std::isfinite(scale) || !(scale > 0.0)) {
        throw_invalid_input("sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive");
    }
}

void validate_reference_path_config(const ReferencePathConfig& config) {
    require_positive("emission_scale", config.emission_scale);
    // Both must be positive; the penalties may be zero, which disables that term.
    require_positive("student_t_df", config.student_t_df);
    require_non_negative("transition_penalty", config.transition_penalty);
    require_non_negative("smoothness_penalty", config.smoothness_penalty);
    require_non_negative("start_penalty", config.start_penalty);
    require_finite_when_present(config.start_axis, "start_axis");
}

KeyedPredictionMap build_keyed_prediction_map(std::span<const SequenceCandidatePrediction> predictions) {
    if (predictions.empty()) throw_invalid_input("candidate predictions must be nonempty");
    KeyedPredictionMap keyed;
    for (const SequenceCandidatePrediction& prediction : predictions) {
        if (is_blank_text(prediction.series_id) || is_blank_text(prediction.row_id)) {
            throw_invalid_input("candidate prediction ids must be non-empty");
        }
        if (!std::isfinite(prediction.value)) throw_invalid_input("candidate prediction values must be finite");
        // try_emplace keeps the first value for a key, and a repeat of the same (series_id,
        // row_id) pair throws.
        if (!keyed.try_emplace({prediction.series_id, prediction.row_id}, prediction.value).second) {
            throw_invalid_input("duplicate candidate prediction row");
        }
    }
    return keyed;
}

}  // namespace ferrolinde::core
