#pragma once

// Decision candidates as JSON objects and the rules the decision tools read them by: numeric
// members with fixed fallback chains, the choice-set utility, the objective value under a named
// objective, and the hard and soft bounds. Names that select behaviour (objectives, constraint
// keys, monotone modes) match byte for byte; a member that is not a JSON number counts as missing.
//
// Every failure is NeuralError::InvalidArgument.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "neural/forecasting/panel_config.hpp"

namespace ferrolinde::neural {

// One candidate: its members by key (a key repeated in the text keeps its later value).
using DecisionCandidate = json::Value::Object;

// Bound name -> bound, iterated in ascending key order. Hard bounds: "max_tail_risk",
// "max_risk_score", "min_candidate_value", "max_candidate_value", "min_response_probability";
// soft bounds: the "soft_" forms of the maxima and minima. Other names are ignored.
using DecisionConstraints = NameMap<double>;

// The member as f64 when it is a JSON number (integers converted), else nothing.
std::optional<double> numeric_member(const DecisionCandidate& candidate, std::string_view key);

// A copy of a text member, or "{} must be a string" with the key.
std::string required_string_field(const DecisionCandidate& candidate, std::string_view key);

// sum over i of (c / i) * x_i, i from 1, accumulated from -0.0 in order.
double harmonic_weighted_sum(double coefficient, std::span<const double> values);

// u + p v plus the harmonic sums of the candidate, context and embedding lists (0.07, 0.03, 0.02)
// plus the monotone term (+-0.05 v for "increasing" / "decreasing"; no mode gives 0). A list member
// that is not a list fails with "{} must be an array", an element that is not a finite number with
// "{} must contain finite numbers", any other mode with "unsupported monotone mode {}".
double candidate_utility(const DecisionCandidate& candidate, std::optional<std::string_view> monotone_mode);

// The value under the named objective ("max_score", "expected_value", "max_expected_value",
// "min_expected_value", "risk_adjusted_utility", "max_response_probability",
// "probability_weighted_value"; any other name scores (u + p v) - ra r). Never fails.
double candidate_objective_value(const DecisionCandidate& candidate, std::string_view objective, double risk_aversion);

// 1000 x the summed violations of the soft bounds. The tail-risk bound reads "tail_risk", falling
// back to "risk_score"; a missing metric costs nothing under a maximum and counts as 0 under a
// minimum.
double soft_constraint_penalty(const DecisionCandidate& candidate, const DecisionConstraints& constraints);

// Every hard bound holds (inclusive). A missing metric or a NaN bound fails its bound; the
// tail-risk bound reads "tail_risk", falling back to "risk_score".
bool satisfies_hard_constraints(const DecisionConstraints& constraints, const DecisionCandidate& candidate);

// objective - soft penalty: what candidates are ranked by.
double candidate_score(const DecisionCandidate& candidate, std::string_view objective, double risk_aversion,
                       const DecisionConstraints& constraints);

// Whether score a ranks strictly before score b: higher first, under the IEEE-754 total order
// (-0.0 below +0.0), except that a NaN ranks below every number; NaNs tie with each other.
bool score_ranks_before(double a, double b);
bool scores_tie(double a, double b);

// The candidate ordering: higher score first, then ascending "candidate_id" bytewise (a missing or
// non-text id counts as the empty text).
bool compare_decision_candidates(std::string_view objective, double risk_aversion,
                                 const DecisionConstraints& constraints, const DecisionCandidate& a,
                                 const DecisionCandidate& b);

// The "candidate_id" text, or the empty text.
std::string_view candidate_id_or_empty(const DecisionCandidate& candidate);

}  // namespace ferrolinde::neural
