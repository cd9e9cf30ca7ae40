/*
 * These guards keep a chosen candidate from an implausibly large forecast, and keep a candidate
 * from displacing a baseline without enough relative gain. They also report when a candidate lost
 * to the lag model at some inner origin. The magnitude guard feeds
 * stable_magnitude_candidate_choice. That function keeps the earlier selection when it passes.
 * Otherwise it re-chooses among the allowed candidates with the hierarchical-reconciliation rule
 * of choose_candidate, using default tolerance and gain.
 */
#include "core/forecasting/candidate_guards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// NaN fails the isfinite test. Negative zero passes, because it is not below zero.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0.0); }

// These are the profiles with their own rule in choose_candidate. The lag-origin report is skipped
// for them.
bool has_own_origin_rules(std::string_view source) {
    return source == "rank_portfolio" || source == "classical_competition" || source == "classical_competition_full" ||
           source == "hierarchical_reconciliation";
}

}  // namespace

bool magnitude_guard_allows(double forecast_max_abs, double training_max_abs) {
    if (!finite_non_negative(forecast_max_abs)) throw_invalid_input("forecast magnitude must be finite and non-negative");
    if (!finite_non_negative(training_max_abs)) throw_invalid_input("training magnitude must be finite and non-negative");
    // The bound is 100 times the training magnitude, raised to at least 1000. A training magnitude
    // of 3 gives max(300, 1000) = 1000; a training magnitude of 50 gives 5000.
    return forecast_max_abs <= std::max(100.0 * std::max(training_max_abs, 1.0), 1000.0);
}

std::string stable_magnitude_candidate_choice(std::string_view selected_candidate, const CandidateScores& scores,
                                              const CandidateScores& candidate_forecast_max_abs,
                                              double training_max_abs,
                                              std::optional<std::uint64_t> inner_origin_count) {
    CandidateScores allowed;
    // Only candidates with a finite score and a recorded magnitude within the bound survive. A
    // candidate with no recorded magnitude is dropped. A non-finite or negative magnitude throws.
    for (const auto& [name, score] : scores) {
        if (!std::isfinite(score)) continue;
        const auto magnitude = candidate_forecast_max_abs.find(name);
        if (magnitude == candidate_forecast_max_abs.end()) continue;
        if (magnitude_guard_allows(magnitude->second, training_max_abs)) allowed.emplace_hint(allowed.end(), name, score);
    }
    if (allowed.contains(std::string(selected_candidate))) return std::string(selected_candidate);
    // When no candidate is allowed, the lag name is returned.
    if (allowed.empty()) return std::string(kLagCandidate);
    const CandidateChoiceConfig config =
        CandidateChoiceConfig::create("hierarchical_reconciliation", inner_origin_count, 0.05, 0.03);
    return choose_candidate(config, allowed);
}

bool relative_loss_displacement_allowed(double baseline_loss, double candidate_loss, double min_relative_gain) {
    if (!std::isfinite(baseline_loss)) throw_invalid_input("baseline loss must be finite");
    if (!std::isfinite(candidate_loss)) throw_invalid_input("candidate loss must be finite");
    if (!std::isfinite(min_relative_gain) || min_relative_gain < 0.0 || min_relative_gain > 1.0) {
        throw_invalid_input("displacement relative gain must be finite and between 0 and 1");
    }
    // The gain is relative to the baseline's magnitude, with the divisor floored at 1e-12 so that
    // a zero baseline does not divide by zero. Example: baseline 10 and candidate 9.6 give 0.04,
    // which is allowed at a gain of 0.03.
    return (baseline_loss - candidate_loss) / std::max(std::fabs(baseline_loss), 1e-12) >= min_relative_gain;
}

std::optional<json::Value> lag_origin_consistency_guard(std::string_view candidate, std::string_view source,
                                                        std::span<const double> lag_scores,
                                                        std::span<const double> candidate_scores) {
    if (has_own_origin_rules(source) || candidate == kLagCandidate) return std::nullopt;
    // Origins are paired by index, and the extra scores of the longer span are ignored. Pairs with
    // a non-finite score, or with a lag score that is not positive, are skipped.
    const std::size_t paired = std::min(lag_scores.size(), candidate_scores.size());
    std::uint64_t origins = 0;
    std::uint64_t losing = 0;
    double smallest_gain = std::numeric_limits<double>::infinity();
    double gain_sum = 0.0;
    for (std::size_t origin = 0; origin < paired; ++origin) {
        const double lag = lag_scores[origin];
        const double loss = candidate_scores[origin];
        if (!std::isfinite(loss) || !std::isfinite(lag) || !(lag > 0.0)) continue;
        ++origins;
        if (loss > lag) ++losing;
        // The gain is negative where the candidate lost. Example: lag 2 and loss 2.5 give -0.25.
        const double gain = 1.0 - loss / lag;
        smallest_gain = std::min(smallest_gain, gain);
        gain_sum += gain;
    }
    // No report is made unless at least two origins were counted and at least one of them was
    // lost.
    if (origins < 2 || losing == 0) return std::nullopt;
    json::Value::Object report;
    report.emplace("candidate", std::string(candidate));
    report.emplace("losing_origin_count", losing);
    report.emplace("mean_relative_gain_vs_lag", gain_sum / static_cast<double>(origins));
    report.emplace("min_relative_gain_vs_lag", smallest_gain);
    report.emplace("origin_count", origins);
    report.emplace("reason", "candidate_lost_at_least_one_inner_origin_to_lag");
    return json::Value(std::move(report));
}

}  // namespace ferrolinde::core
