#pragma once

// Validation of the automatic forecaster's candidates on rolling origins: which candidates suit the
// data, and for each suitable one its scores (overall, per horizon, per series) averaged over the
// origins. Candidates run in parallel, one task per candidate; the scores come back in candidate
// order, and when candidates fail the first failing one in candidate order is reported.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/forecasting/auto/auto_config.hpp"
#include "core/forecasting/auto/auto_frame_facts.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/metrics.hpp"
#include "core/forecasting/validation_scores.hpp"

namespace ferrolinde::core {

// One rolling origin: every series' training rows before the cut and its next rows held out.
struct AutoValidationOrigin {
    ForecastFrame training;
    std::vector<ForecastRow> held_out;
};

// The objective's score of one metric set: rmse, wape, or (normalized rmse + wape) / 2.
double auto_objective_score(const ForecastMetricSet& metrics, ForecastObjective objective);

// Whether the candidate suits the frame and every origin (checked before any fit): the log1p and
// intermittent candidates need non-negative targets, the intermittent one at least a quarter of
// zeros, the multi-horizon ones fewer zeros and histories longer than max_direct_horizon, the
// seasonal-delta ones origins longer than a season, recency weighting a panel whose levels shifted.
bool auto_candidate_eligible(std::string_view key, const AutoFrameFacts& facts, const AutoForecastConfig& shared);
// The same with the facts gathered from the frame and origins first.
bool auto_candidate_eligible(std::string_view key, const ForecastFrame& frame, const AutoForecastConfig& shared,
                             std::span<const AutoValidationOrigin> origins);

struct SkippedCandidate {};
struct ValidatedCandidate {
    std::size_t position = 0;
    std::vector<ValidationScore> scores;
};
using CandidateValidation = std::variant<SkippedCandidate, ValidatedCandidate>;

// One candidate: skipped when a rule of the whole frame or of an origin rules it out; otherwise
// fitted per origin on the training frame, scored on the held-out rows and averaged. Failures
// become "auto forecast candidate {} failed validation: {}" around the error's display text.
// `facts` are those of the frame and the origins.
CandidateValidation validate_auto_candidate(const AutoFrameFacts& facts, const AutoForecastConfig& shared,
                                            std::span<const AutoValidationOrigin> origins, bool nonnegative,
                                            std::string_view key, std::size_t position);

// Every configured default candidate, in parallel; the validated candidates' scores in list order.
std::vector<ValidationScore> validate_auto_candidates(const AutoFrameFacts& facts, const AutoForecastConfig& shared,
                                                      std::span<const AutoValidationOrigin> origins, bool nonnegative);

}  // namespace ferrolinde::core
