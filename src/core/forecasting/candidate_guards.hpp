#pragma once

// Guards that veto a chosen candidate: a forecast far larger than anything in training, a loss
// that does not beat the baseline by enough, or a candidate that lost to the lag model on some
// inner validation origin.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/forecasting/candidate_choice.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// forecast_max_abs <= max(100 × max(training_max_abs, 1), 1000). Both must be finite and
// non-negative (forecast magnitude tested first).
bool magnitude_guard_allows(double forecast_max_abs, double training_max_abs);

// The selected candidate when its score is finite and its forecast passes the magnitude guard;
// otherwise the hierarchical-reconciliation choice among the candidates that pass; the lag model
// when none does. Candidates without a magnitude entry do not pass.
std::string stable_magnitude_candidate_choice(std::string_view selected_candidate, const CandidateScores& scores,
                                              const CandidateScores& candidate_forecast_max_abs,
                                              double training_max_abs,
                                              std::optional<std::uint64_t> inner_origin_count);

// (baseline - candidate) / max(|baseline|, 1e-12) >= min_relative_gain, for finite losses and a
// gain in [0, 1].
bool relative_loss_displacement_allowed(double baseline_loss, double candidate_loss, double min_relative_gain);

// A report when the candidate lost to the lag model on at least one of two or more comparable
// inner origins (both losses finite, the lag loss positive); absent for the profiles with rules
// of their own and for the lag model itself. The report is a key-sorted object.
std::optional<json::Value> lag_origin_consistency_guard(std::string_view candidate, std::string_view source,
                                                        std::span<const double> lag_scores,
                                                        std::span<const double> candidate_scores);

}  // namespace ferrolinde::core
