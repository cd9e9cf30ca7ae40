#pragma once

// Constrained decision selection: for every decision of a candidate list, the single best
// candidate under a named objective, among the candidates that meet every hard bound (soft bounds
// cost score). A decision without a feasible candidate fails when the fallback is exactly "raise"
// and otherwise chooses among all of its candidates, saying so in its reason code. A candidate
// whose score is NaN (an objective such as inf - inf) is never feasible and ranks below every
// number, so it is chosen only when nothing else is left.

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "neural/decision/decision_candidate.hpp"

namespace ferrolinde::neural {

struct DecisionSelection {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;  // the chosen candidate's, 0 when not a number
    double score = 0.0;            // objective - soft penalty
    std::string reason_code;       // "constraints_satisfied" or "fallback:{}"

    bool operator==(const DecisionSelection&) const = default;
};

// One selection per decision id, in ascending byte order of the ids. Fails, before reading any
// candidate, unless the risk aversion is finite and not below zero ("risk_aversion must be a
// nonnegative finite value"); then with "{} must be a string" for a candidate's "decision_id" or
// the chosen candidate's "candidate_id", and "no feasible candidates for decision {}" (fallback
// "raise"). All NeuralError::InvalidArgument; nothing is returned partially.
std::vector<DecisionSelection> constrained_decision_select(const std::vector<DecisionCandidate>& candidates,
                                                           std::string_view objective,
                                                           const DecisionConstraints& constraints,
                                                           double risk_aversion, std::string_view fallback);

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::DecisionSelection> {
    using S = neural::DecisionSelection;
    static constexpr auto record = json::record<S>(
        "DecisionSelection", field("decision_id", &S::decision_id), field("candidate_id", &S::candidate_id),
        field("candidate_value", &S::candidate_value), field("score", &S::score),
        field("reason_code", &S::reason_code));
};

}  // namespace ferrolinde::json
