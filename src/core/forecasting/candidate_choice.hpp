#pragma once

// Choosing one candidate forecast by its validation scores. The candidate vocabulary is fixed:
// the shared candidates every automatic run may build, and the extra candidates a model and a
// validation profile (the "source") add. Each source has its rule: the lowest score for the
// ranking and competition profiles, blends and reconciled candidates first for hierarchical
// reconciliation, and otherwise the simplest candidate within a tolerance of the best score.
// Names and sources are compared byte for byte; scores are lower-is-better and may be non-finite.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// Candidate name → validation score, ordered by name bytes.
using CandidateScores = std::map<std::string, double>;

inline constexpr std::string_view kLagCandidate = "ferrolinde_lag";

struct CandidateChoiceConfig {
    std::optional<std::uint64_t> inner_origin_count;  // inner validation origins behind the scores
    std::string source;                                // the validation profile, untrimmed
    double robust_relative_tolerance = 0.05;
    double min_relative_gain = 0.03;

    // Refuses a blank source ("candidate selection source must be non-empty"), then a tolerance
    // and a gain outside [0, 1] (the gating unit-interval message naming the field).
    static CandidateChoiceConfig create(std::string source, std::optional<std::uint64_t> inner_origin_count,
                                        double robust_relative_tolerance, double min_relative_gain);
};

// The eight shared candidates, in their fixed order.
std::vector<std::string> shared_candidate_names();

// The shared candidates, with the lag model in front and the source's extra candidates after them
// for the automatic forecaster; the shared candidates alone for every other model.
std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source);

// Lower is simpler; names outside the table rank 20.
std::uint64_t candidate_complexity_rank(std::string_view name);

// The chosen name under the config's source. Refuses empty scores.
std::string choose_candidate(const CandidateChoiceConfig& config, const CandidateScores& scores);

// The choice when no validation ran: the lag model for the automatic forecaster under the
// competition profiles, else the model itself when available, else the simplest candidate (the
// earliest of equals). Refuses a blank model or profile and an empty candidate list.
std::string validation_unavailable_candidate_choice(std::string_view model, std::string_view validation_profile,
                                                    std::span<const std::string> available_candidates);

}  // namespace ferrolinde::core
