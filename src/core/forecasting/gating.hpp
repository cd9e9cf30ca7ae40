#pragma once

// Validation gating: the weight each expert of a combined forecaster receives, from a table of
// validation scores. The scores of the gating metric (for one series or one step when asked, with
// fallbacks to coarser scores) are ordered best first; a trusted baseline keeps all weight unless
// the best challenger beats it by a margin, a clear winner may take all, and otherwise the experts
// are weighted by their inverse error, normalised, and projected onto [min, max] bounds that still
// sum to one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/forecasting/validation_scores.hpp"

namespace ferrolinde::core {

struct GatingOptions {
    std::optional<std::uint64_t> top_k;                      // keep at most this many best experts
    std::optional<double> hard_winner_relative_gain;         // in [0, 1]
    std::optional<std::pair<double, double>> weight_bounds;  // (min, max) of every final weight
    std::optional<double> baseline_displacement_gain;        // in [0, 1]; needs a baseline
    std::optional<std::string> baseline;
    double error_floor = 1e-9;  // the smallest score inverted
};

class GatingConfig {
public:
    // Refuses, in order: a blank metric, an error floor that is not finite and positive, a zero
    // top_k, a hard-winner gain outside [0, 1], bounds that do not satisfy 0 <= min <= max <= 1
    // with max > 0, a blank baseline, a displacement gain outside [0, 1] or without a baseline.
    static GatingConfig create(std::string metric, ValidationScoreTable scores, const GatingOptions& options);

    const std::optional<std::uint64_t>& top_k() const noexcept { return top_k_; }
    const std::optional<double>& hard_winner_relative_gain() const noexcept { return hard_winner_relative_gain_; }
    const std::optional<double>& min_weight() const noexcept { return min_weight_; }
    const std::optional<double>& max_weight() const noexcept { return max_weight_; }
    const std::optional<double>& baseline_displacement_gain() const noexcept { return baseline_displacement_gain_; }
    const std::string& metric() const noexcept { return metric_; }
    const ValidationScoreTable& scores() const noexcept { return scores_; }
    const std::optional<std::string>& baseline() const noexcept { return baseline_; }
    double error_floor() const noexcept { return error_floor_; }

private:
    GatingConfig() = default;

    std::optional<std::uint64_t> top_k_;
    std::optional<double> hard_winner_relative_gain_;
    std::optional<double> min_weight_;
    std::optional<double> max_weight_;
    std::optional<double> baseline_displacement_gain_;
    std::string metric_;
    ValidationScoreTable scores_;
    std::optional<std::string> baseline_;
    double error_floor_ = 1e-9;
};

// Accepts a finite value in [0, 1]; else "gating {name} must be finite and between 0 and 1".
void check_unit_interval(std::string_view name, double value);

// The relative improvement of `candidate` over `reference`, lower being better: 0 or -inf for a
// reference at or below 0 (0 when the candidate is at or below 0 too), else
// max((reference - candidate) / reference, 0) with a NaN quotient counted as 0.
double relative_gain(double reference, double candidate);

// The weights for one query: both absent for the global weights, a series or a step for local
// ones (falling back to the step alone, then the series alone, then the overall scores).
WeightMap compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                 std::optional<std::uint64_t> horizon);

}  // namespace ferrolinde::core
