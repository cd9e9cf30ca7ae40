#pragma once

// The records of the sequence tools. A sequence is a short run of rows ordered by a numeric
// position: a known prefix whose rows carry an observed target, then a prediction suffix whose
// rows do not. A reference signal maps a latent axis value to an expected signal through its knots.
// Candidate predictions, actuals and out-of-fold rows are keyed by (series or group id, row id).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrolinde::core {

struct SequenceRow {
    std::string row_id;
    double position = 0.0;
    std::optional<double> target;            // present exactly on the known prefix
    std::optional<double> reference_axis;    // the first row's value starts the state-space filter
    std::optional<double> reference_signal;  // carried, read by no algorithm
    std::optional<double> auxiliary_rate;    // an observed rate of change of the axis value
};

struct SequenceSeries {
    std::string series_id;
    std::vector<SequenceRow> rows;
};

struct SequenceFrame {
    std::vector<SequenceSeries> series;
};

// Knots of the reference curve: axis values strictly increasing, one signal value each.
struct ReferenceSignal {
    std::vector<double> axis;
    std::vector<double> signal;
};

struct SequenceStateSpaceConfig {
    double initial_axis_variance = 1.0;
    double initial_rate_variance = 1.0;
    double axis_process_variance = 0.001;  // added once per step, not scaled by the step length
    double rate_process_variance = 0.001;
    double signal_observation_variance = 0.01;
    std::optional<double> rate_observation_variance;  // absent: observed rates are not used
    double sigma_point_alpha = 0.001;
    double sigma_point_beta = 2.0;
    double sigma_point_kappa = 0.0;
};

struct ReferencePathConfig {
    double emission_scale = 1.0;        // scale of the Student-t target penalty
    double student_t_df = 4.0;          // its degrees of freedom
    double transition_penalty = 0.01;   // weight of the squared axis step between rows
    double smoothness_penalty = 0.0;    // weight of the squared change of step
    std::optional<double> start_axis;   // prior axis value of the first row
    double start_penalty = 0.0;         // weight of the squared distance from it
};

struct SequenceCandidatePrediction {
    std::string series_id;
    std::string row_id;
    double value = 0.0;

    friend bool operator==(const SequenceCandidatePrediction&, const SequenceCandidatePrediction&) = default;
};

struct SequenceCandidate {
    std::string name;
    std::vector<SequenceCandidatePrediction> predictions;
};

struct SequenceGroupPrediction {
    std::string group_id;
    std::string row_id;
    double actual = 0.0;
    double prediction = 0.0;
};

struct SequenceOofFold {
    std::string validation_group_id;
    std::vector<std::string> train_group_ids;
    std::vector<SequenceCandidatePrediction> actuals;
    std::vector<SequenceCandidate> candidates;
};

struct SequenceOofCandidateRow {
    std::string group_id;
    std::string row_id;
    double actual = 0.0;
    std::map<std::string, double> candidate_predictions;  // by candidate name
    std::vector<std::string> train_group_ids;

    friend bool operator==(const SequenceOofCandidateRow&, const SequenceOofCandidateRow&) = default;
};

// [[axis–axis, axis–rate], [rate–axis, rate–rate]].
using StateCovariance = std::array<std::array<double, 2>, 2>;

struct StateSpacePoint {
    std::string row_id;
    double position = 0.0;
    std::optional<double> observed;
    double predicted_axis = 0.0;
    double predicted_rate = 0.0;
    double predicted_signal = 0.0;
    StateCovariance covariance{};
    std::optional<double> innovation;           // of the row's signal update, if one was made
    std::optional<double> innovation_variance;
};

struct StateSpacePathResult {
    std::vector<StateSpacePoint> points;
    double log_likelihood = 0.0;
};

struct ReferencePathPoint {
    std::string row_id;
    double position = 0.0;
    double axis = 0.0;
    double signal = 0.0;
};

struct ReferencePathResult {
    std::vector<ReferencePathPoint> points;
    double score = 0.0;  // the path cost; 0 for the posterior mean
};

struct SequenceGroupErrorSummary {
    std::uint64_t count = 0;
    double rmse = 0.0;
    double mae = 0.0;
};

using SequenceGroupErrors = std::map<std::string, SequenceGroupErrorSummary>;

// (series_id, row_id) → value, both ids compared as bytes (a prefix sorts first).
using KeyedPredictionMap = std::map<std::pair<std::string, std::string>, double>;

// Candidate name → blend weight, by name bytes.
using BlendWeights = std::map<std::string, double>;

}  // namespace ferrolinde::core
