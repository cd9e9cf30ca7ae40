/*
 * Chooses one candidate name from validation scores, and lists the candidate names each model and
 * source may offer. choose_candidate dispatches on the source. The ranking and competition
 * profiles take the plain lowest score. Hierarchical reconciliation first tries blends, then
 * reconciled totals, both subject to a gain test against the lag model. Any other source takes the
 * simplest candidate close to the best score. Every rule drops non-finite scores first. If no
 * finite score is left, it falls back to the lowest score under the IEEE total order. A fixed
 * complexity table ranks the names for the robust rule and for the no-validation fallback.
 */
#include "core/forecasting/candidate_choice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/core_error.hpp"
#include "core/forecasting/gating.hpp"
#include "core/metrics/text_checks.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::string_view kRankPortfolio = "rank_portfolio";
constexpr std::string_view kClassicalCompetition = "classical_competition";
constexpr std::string_view kClassicalCompetitionFull = "classical_competition_full";
constexpr std::string_view kHierarchicalReconciliation = "hierarchical_reconciliation";
constexpr std::string_view kAutoForecast = "ferrolinde_auto_forecast";
constexpr std::string_view kAutostatsBank = "ferrolinde_autostats_bank";
constexpr std::string_view kReconciledAutostatsBlend = "shared_reconciled_autostats_blend";
constexpr std::string_view kPointAutostatsPhaseBlend = "shared_point_autostats_elapsed_phase_blend";
// This is the prefix of the reconciled-total candidates that hierarchical_choice may prefer; the
// table ranks the 020, 035 and 050 suffixes at 15, 16 and 17.
constexpr std::string_view kTotalReconciledPrefix = "shared_elapsed_phase_total_reconciled_";

// This order is the order in which shared_candidate_names and selectable_candidate_names return
// these names.
constexpr std::array<std::string_view, 8> kSharedNames = {
    "shared_seasonal_base",  "shared_calendar_dom",   "shared_calendar_elapsed_phase",   "shared_drift",
    "shared_half_drift",     "shared_seasonal_drift", "shared_seasonal_cycle_drift_050", "shared_seasonal_cycle_drift_075",
};

struct RankedName {
    std::string_view name;
    std::uint64_t rank;
};

// Names missing from the table get rank 20. That is above every listed rank except
// ferrolinde_point_auto at 24, which therefore counts as more complex than any unlisted name.
constexpr std::uint64_t kUnlistedRank = 20;
// candidate_complexity_rank scans this table linearly. No entry has rank 18.
constexpr std::array<RankedName, 20> kComplexityRanks = {{
    {"ferrolinde_lag", 0},
    {"ferrolinde_autostats_bank", 1},
    {"shared_seasonal_base", 2},
    {"shared_half_drift", 3},
    {"shared_drift", 4},
    {"shared_seasonal_drift", 5},
    {"shared_seasonal_cycle_drift_050", 6},
    {"shared_seasonal_cycle_drift_075", 7},
    {"ferrolinde_auto_forecast", 8},
    {"ferrolinde_validation_weighted_ensemble", 9},
    {"shared_calendar_dom", 10},
    {"shared_calendar_elapsed_phase", 11},
    {"shared_market_neutral_zero", 12},
    {"shared_elapsed_phase_rank_blend", 13},
    {"shared_calendar_autostats_blend", 14},
    {"shared_elapsed_phase_total_reconciled_020", 15},
    {"shared_elapsed_phase_total_reconciled_035", 16},
    {"shared_elapsed_phase_total_reconciled_050", 17},
    {"shared_reconciled_autostats_blend", 19},
    {"ferrolinde_point_auto", 24},
}};

bool is_competition_source(std::string_view source) {
    return source == kClassicalCompetition || source == kClassicalCompetitionFull;
}

bool is_lowest_score_source(std::string_view source) {
    return source == kRankPortfolio || is_competition_source(source);
}

// The map order is kept. Hinting at the end is cheap because the entries arrive already sorted.
CandidateScores finite_scores(const CandidateScores& scores) {
    CandidateScores finite;
    for (const auto& [name, score] : scores) {
        if (std::isfinite(score)) finite.emplace_hint(finite.end(), name, score);
    }
    return finite;
}

// The smallest score under the IEEE 754 total order; the first name among equals.
const std::string& total_order_lowest(const CandidateScores& scores) {
    auto best = scores.begin();
    for (auto entry = scores.begin(); entry != scores.end(); ++entry) {
        // Strict < keeps the first name in byte order among ties. Callers reach this only with
        // non-empty scores, because choose_candidate refuses an empty map.
        if (total_order_key(entry->second) < total_order_key(best->second)) best = entry;
    }
    return best->first;
}

// The lowest of finite scores; the first name among equals. `finite` is not empty.
CandidateScores::const_iterator lowest_finite(const CandidateScores& finite) {
    auto best = finite.begin();
    for (auto entry = finite.begin(); entry != finite.end(); ++entry) {
        if (entry->second < best->second) best = entry;
    }
    return best;
}

std::string plain_lowest_choice(const CandidateScores& scores) {
    const CandidateScores finite = finite_scores(scores);
    // When every score is non-finite, for example NaN and +inf, the total order decides instead of
    // the plain comparison.
    if (finite.empty()) return total_order_lowest(scores);
    return lowest_finite(finite)->first;
}

// The simplest candidate within (1 + tolerance) of the best finite score. A negative best score
// puts that band below every score; the best finite candidate is chosen then.
std::string robust_choice(const CandidateScores& scores, double tolerance) {
    const CandidateScores finite = finite_scores(scores);
    if (finite.empty()) return total_order_lowest(scores);
    const auto best = lowest_finite(finite);
    // Example: best 2.0 and tolerance 0.05 give a threshold of 2.1. A rank-4 candidate at 2.08
    // then beats the rank-10 best at 2.0.
    const double threshold = (1.0 + tolerance) * best->second;
    const std::string* chosen = nullptr;
    std::uint64_t chosen_rank = 0;
    double chosen_score = 0.0;
    for (const auto& [name, score] : finite) {
        // The negated comparison also skips a score that does not compare with the threshold.
        if (!(score <= threshold)) continue;
        const std::uint64_t rank = candidate_complexity_rank(name);
        // A tie on rank goes to the lower score. A tie on both keeps the earlier name.
        if (chosen == nullptr || rank < chosen_rank || (rank == chosen_rank && score < chosen_score)) {
            chosen = &name;
            chosen_rank = rank;
            chosen_score = score;
        }
    }
    // Example: best -1.0 and tolerance 0.05 give a threshold of -1.05, which no score reaches, so
    // the best name is returned.
    return chosen != nullptr ? *chosen : best->first;
}

std::string hierarchical_choice(const CandidateScores& scores, const CandidateChoiceConfig& config) {
    const CandidateScores finite = finite_scores(scores);
    if (finite.empty()) return total_order_lowest(scores);
    const auto best = lowest_finite(finite);
    const double lowest = best->second;
    std::optional<double> lag;
    // The lag score is taken only from the finite scores. An absent or non-positive lag score lets
    // every score pass the gain test.
    if (const auto found = finite.find(std::string(kLagCandidate)); found != finite.end()) lag = found->second;
    const auto passes_lag_gain = [&](double score) {
        // Example: lag 10 and score 9.6 give a gain of 0.04, which passes a min_relative_gain of
        // 0.03.
        return !lag || *lag <= 0.0 || 1.0 - score / *lag >= config.min_relative_gain;
    };
    // An absent origin count is treated as a single origin.
    const bool many_origins = config.inner_origin_count && *config.inner_origin_count > 1;

    // Blends are tried only with at most one inner origin, in this order. First comes the
    // reconciled blend within 0.1% of the lowest score, then the phase blend within 1.5%. With a
    // lowest score of 2.0, the bounds are 2.002 and 2.03.
    if (!many_origins) {
        const std::pair<std::string_view, double> blends[] = {{kReconciledAutostatsBlend, 1.001},
                                                              {kPointAutostatsPhaseBlend, 1.015}};
        for (const auto& [blend, factor] : blends) {
            const auto found = finite.find(std::string(blend));
            if (found != finite.end() && found->second <= factor * lowest && passes_lag_gain(found->second)) {
                return found->first;
            }
        }
    }

    // The most reconciled candidate that holds up: highest rank, then lowest score, then last name.
    const std::string* reconciled = nullptr;
    std::uint64_t reconciled_rank = 0;
    double reconciled_score = 0.0;
    for (const auto& [name, score] : finite) {
        // Only reconciled totals within 1.5% of the lowest score that also pass the lag gain test
        // compete here.
        if (!name.starts_with(kTotalReconciledPrefix) || !(score <= 1.015 * lowest) || !passes_lag_gain(score)) continue;
        const std::uint64_t rank = candidate_complexity_rank(name);
        if (reconciled == nullptr || rank > reconciled_rank ||
            (rank == reconciled_rank && !(score > reconciled_score))) {
            reconciled = &name;
            reconciled_rank = rank;
            reconciled_score = score;
        }
    }
    if (reconciled != nullptr) return *reconciled;

    // With no blend or reconciled pick, a best score that beats a positive lag score by less than
    // the required gain yields to the lag model. Example: lag 10 and best 9.8 give a gain of 0.02,
    // below 0.03, so the lag name is returned.
    if (lag && *lag > 0.0 && best->first != kLagCandidate && 1.0 - best->second / *lag < config.min_relative_gain) {
        return std::string(kLagCandidate);
    }
    return best->first;
}

}  // namespace

CandidateChoiceConfig CandidateChoiceConfig::create(std::string source, std::optional<std::uint64_t> inner_origin_count,
                                                    double robust_relative_tolerance, double min_relative_gain) {
    // The checks run in this order, so a blank source is reported before any out-of-range number.
    if (is_blank_text(source)) throw_invalid_input("candidate selection source must be non-empty");
    check_unit_interval("robust_relative_tolerance", robust_relative_tolerance);
    check_unit_interval("min_relative_gain", min_relative_gain);
    // The braces follow the struct's field order: origin count, source, tolerance, gain.
    return CandidateChoiceConfig{inner_origin_count, std::move(source), robust_relative_tolerance, min_relative_gain};
}

std::vector<std::string> shared_candidate_names() {
    return std::vector<std::string>(kSharedNames.begin(), kSharedNames.end());
}

std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source) {
    // Any model other than the automatic forecaster gets only the shared names, whatever the
    // source.
    if (model != kAutoForecast) return shared_candidate_names();
    std::vector<std::string> names{std::string(kLagCandidate)};
    names.insert(names.end(), kSharedNames.begin(), kSharedNames.end());
    // A source that matches none of these branches adds nothing beyond the lag name and the shared
    // names.
    if (source == kRankPortfolio) {
        names.insert(names.end(), {"shared_market_neutral_zero", "shared_elapsed_phase_rank_blend", "ferrolinde_point_auto"});
    } else if (is_competition_source(source)) {
        names.emplace_back(kAutostatsBank);
    } else if (source == kHierarchicalReconciliation) {
        // shared_total_reconciled_auto is not in the complexity table, so it ranks 20.
        names.insert(names.end(), {std::string(kAutostatsBank), "shared_calendar_autostats_blend",
                                   "shared_elapsed_phase_total_reconciled_020",
                                   "shared_elapsed_phase_total_reconciled_035",
                                   "shared_elapsed_phase_total_reconciled_050", std::string(kReconciledAutostatsBlend),
                                   std::string(kPointAutostatsPhaseBlend), "shared_total_reconciled_auto"});
    }
    return names;
}

std::uint64_t candidate_complexity_rank(std::string_view name) {
    for (const RankedName& entry : kComplexityRanks) {
        if (entry.name == name) return entry.rank;
    }
    return kUnlistedRank;
}

std::string choose_candidate(const CandidateChoiceConfig& config, const CandidateScores& scores) {
    if (scores.empty()) throw_invalid_input("candidate selection requires at least one score");
    // The sources are tested in this order. Every source not matched here falls through to the
    // robust rule, including unknown ones.
    if (is_lowest_score_source(config.source)) return plain_lowest_choice(scores);
    if (config.source == kHierarchicalReconciliation) return hierarchical_choice(scores, config);
    return robust_choice(scores, config.robust_relative_tolerance);
}

std::string validation_unavailable_candidate_choice(std::string_view model, std::string_view validation_profile,
                                                    std::span<const std::string> available_candidates) {
    if (is_blank_text(model)) throw_invalid_input("model name must not be empty");
    if (is_blank_text(validation_profile)) throw_invalid_input("validation profile must not be empty");
    if (available_candidates.empty()) throw_invalid_input("validation fallback requires at least one available candidate");
    const auto available = [&](std::string_view name) {
        return std::find(available_candidates.begin(), available_candidates.end(), name) != available_candidates.end();
    };
    // Under a competition profile, the automatic forecaster gets the lag model when it is
    // available, ahead of its own name.
    if (is_competition_source(validation_profile) && model == kAutoForecast && available(kLagCandidate)) {
        return std::string(kLagCandidate);
    }
    if (available(model)) return std::string(model);
    // Strict < keeps the earliest of equally ranked names. All unlisted names share rank 20.
    const std::string* simplest = &available_candidates.front();
    for (const std::string& name : available_candidates) {
        if (candidate_complexity_rank(name) < candidate_complexity_rank(*simplest)) simplest = &name;
    }
    return *simplest;
}

}  // namespace ferrolinde::core
