/*
 * Picks one candidate per decision id. It groups candidate indices by "decision_id" and scores
 * every candidate once. Each group is then narrowed to candidates with a non-NaN score that meet
 * every hard bound, or falls back to the whole group unless the fallback is "raise". The best of
 * the pool is taken under score, then candidate id. Groups are walked in the map's key order, and
 * the selections follow that order.
 */
#include "neural/decision/decision_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

std::vector<DecisionSelection> constrained_decision_select(const std::vector<DecisionCandidate>& candidates,
                                                           std::string_view objective,
                                                           const DecisionConstraints& constraints,
                                                           double risk_aversion, std::string_view fallback) {
    // This is checked before any candidate is read, so a bad risk aversion fails even for an empty
    // candidate list; an empty list otherwise returns no selections.
    if (!std::isfinite(risk_aversion) || risk_aversion < 0.0) {
        throw_invalid_argument("risk_aversion must be a nonnegative finite value");
    }
    // Grouping comes before scoring, so a candidate without a text "decision_id" fails before any
    // score is computed. Indices within a group stay in input order, which the tie rule below
    // relies on.
    NameMap<std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        groups[required_string_field(candidates[index], "decision_id")].push_back(index);
    }
    // Scores are pure functions of the candidate, so one per candidate serves every comparison.
    std::vector<double> scores(candidates.size());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        scores[index] = candidate_score(candidates[index], objective, risk_aversion, constraints);
    }

    std::vector<DecisionSelection> selections;
    selections.reserve(groups.size());
    std::vector<std::size_t> pool;
    for (const auto& [decision_id, members] : groups) {
        pool.clear();
        for (const std::size_t index : members) {
            // NaN scores are kept out of the feasible pool, so they can only be chosen through the
            // fallback pool.
            if (!std::isnan(scores[index]) && satisfies_hard_constraints(constraints, candidates[index])) {
                pool.push_back(index);
            }
        }
        std::string reason = "constraints_satisfied";
        if (pool.empty()) {
            if (fallback == "raise") {
                throw_invalid_argument(fmt::format("no feasible candidates for decision {}", decision_id));
            }
            // The fallback pool holds every member, NaN-scored and infeasible ones included; a
            // fallback of "any" gives the reason "fallback:any".
            pool = members;
            reason = fmt::format("fallback:{}", fallback);
        }
        // Equal scores, two NaNs included, are broken by ascending id bytes. Equal ids keep the
        // earlier index, because min_element returns the first minimum.
        const auto ranks_before = [&](std::size_t a, std::size_t b) {
            if (!scores_tie(scores[a], scores[b])) return score_ranks_before(scores[a], scores[b]);
            return candidate_id_or_empty(candidates[a]) < candidate_id_or_empty(candidates[b]);
        };
        // The first of a stable sort: the earliest of the best, found in one pass.
        const std::size_t chosen = *std::min_element(pool.begin(), pool.end(), ranks_before);
        const DecisionCandidate& candidate = candidates[chosen];
        // The ranking treated a missing id as empty text, but here the chosen candidate's
        // "candidate_id" must be text or the whole call fails.
        selections.push_back(DecisionSelection{decision_id, required_string_field(candidate, "candidate_id"),
                                               numeric_member(candidate, "candidate_value").value_or(0.0),
                                               scores[chosen], std::move(reason)});
    }
    return selections;
}

}  // namespace ferrolinde::neural
