/*
 * Turns one decision candidate, a map of JSON members, into numbers: a utility for choice-set
 * scoring, an objective value per named objective, a soft-constraint penalty, a hard-constraint
 * check and a ranking order. Numeric members are read through numeric_member, which accepts any
 * JSON number and nothing else, and most missing members fall back to another member or to 0.
 * candidate_score subtracts the soft penalty from the objective value, and
 * compare_decision_candidates ranks by that score under a total order of doubles, breaking ties by
 * candidate id.
 */
#include "neural/decision/decision_candidate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

using Type = json::Value::Type;

// The pointer refers into the candidate and is valid as long as the candidate is; an absent key
// gives nullptr.
const json::Value* member(const DecisionCandidate& candidate, std::string_view key) {
    const auto found = candidate.find(key);
    return found == candidate.end() ? nullptr : &found->second;
}

// The first numeric member of a fallback chain, else 0.
double first_numeric(const DecisionCandidate& candidate, std::string_view first, std::string_view second) {
    // A first member that is present but not a number falls through to the second as if it were
    // absent.
    if (const auto value = numeric_member(candidate, first)) return *value;
    return numeric_member(candidate, second).value_or(0.0);
}

// The tail risk as both tail-risk bounds read it.
std::optional<double> tail_risk(const DecisionCandidate& candidate) {
    // Both the hard max_tail_risk and the soft soft_max_tail_risk read it, so they fall back to
    // risk_score alike.
    if (const auto value = numeric_member(candidate, "tail_risk")) return value;
    return numeric_member(candidate, "risk_score");
}

std::vector<double> number_list_member(const DecisionCandidate& candidate, std::string_view key) {
    const json::Value* value = member(candidate, key);
    // An absent list is empty, which makes its weighted sum zero; a present non-array throws.
    if (value == nullptr) return {};
    if (value->type() != Type::Array) throw_invalid_argument(fmt::format("{} must be an array", key));
    std::vector<double> numbers;
    numbers.reserve(value->as_array().size());
    for (const json::Value& element : value->as_array()) {
        std::optional<double> number;
        switch (element.type()) {
            case Type::Unsigned: number = static_cast<double>(element.as_unsigned()); break;
            case Type::Signed: number = static_cast<double>(element.as_signed()); break;
            case Type::Float: number = element.as_float(); break;
            default: break;
        }
        // Bools, strings, nulls and non-finite floats all fail with the same message naming the
        // key.
        if (!number || !std::isfinite(*number)) {
            throw_invalid_argument(fmt::format("{} must contain finite numbers", key));
        }
        numbers.push_back(*number);
    }
    return numbers;
}

// Signed integers ordered as the IEEE-754 total order of the doubles they come from.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // bits >> 63 is all ones for a negative double and zero otherwise; shifted down as unsigned,
    // it becomes the mask of the 63 low bits, so negatives get their magnitude bits flipped. -0.0
    // maps to -1 and +0.0 to 0, so -0.0 orders below +0.0, and -1.0 orders below both.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Only unsigned, signed and float values count; bools, strings and others give nullopt. Integers
// past 2^53 are rounded by the conversion.
std::optional<double> numeric_member(const DecisionCandidate& candidate, std::string_view key) {
    const json::Value* value = member(candidate, key);
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
        case Type::Unsigned: return static_cast<double>(value->as_unsigned());
        case Type::Signed: return static_cast<double>(value->as_signed());
        case Type::Float: return value->as_float();
        default: return std::nullopt;
    }
}

std::string required_string_field(const DecisionCandidate& candidate, std::string_view key) {
    const json::Value* value = member(candidate, key);
    // An absent member and a non-string member both give "<key> must be a string"; the text is
    // returned as a copy.
    if (value == nullptr || value->type() != Type::String) throw_invalid_argument(fmt::format("{} must be a string", key));
    return value->as_string();
}

// The view points into the candidate; a missing or non-string id is empty and so sorts before
// every other id.
std::string_view candidate_id_or_empty(const DecisionCandidate& candidate) {
    const json::Value* value = member(candidate, "candidate_id");
    if (value == nullptr || value->type() != Type::String) return {};
    return value->as_string();
}

double harmonic_weighted_sum(double coefficient, std::span<const double> values) {
    double sum = -0.0;
    for (std::size_t index = 0; index < values.size(); ++index) {
        // Element i is weighted coefficient / (i + 1): coefficient 0.07 with [1, 2] gives 0.07 +
        // 0.035 = 0.14. Starting from -0.0 makes an empty list give -0.0.
        sum += (coefficient / static_cast<double>(index + 1)) * values[index];
    }
    return sum;
}

double candidate_utility(const DecisionCandidate& candidate, std::optional<std::string_view> monotone_mode) {
    const double value = numeric_member(candidate, "candidate_value").value_or(0.0);
    double utility = 0.0;
    if (const auto expected = numeric_member(candidate, "expected_utility")) {
        utility = *expected;
    } else if (const auto plain = numeric_member(candidate, "utility")) {
        utility = *plain;
    } else {
        utility = numeric_member(candidate, "score").value_or(0.0);
    }
    const double probability = numeric_member(candidate, "response_probability").value_or(0.0);
    const double base = utility + probability * value;
    // The three lists are read before the mode is checked, so a bad list throws before an
    // unsupported mode does.
    const double features = harmonic_weighted_sum(0.07, number_list_member(candidate, "candidate_features"));
    const double context = harmonic_weighted_sum(0.03, number_list_member(candidate, "context_features"));
    const double embeddings = harmonic_weighted_sum(0.02, number_list_member(candidate, "entity_or_pair_embeddings"));
    double monotone = 0.0;
    if (monotone_mode) {
        if (*monotone_mode == "increasing") {
            monotone = 0.05 * value;
        } else if (*monotone_mode == "decreasing") {
            monotone = -0.05 * value;
        } else {
            // Any text other than "increasing" and "decreasing" throws; an absent mode adds
            // nothing.
            throw_invalid_argument(fmt::format("unsupported monotone mode {}", *monotone_mode));
        }
    }
    // Example: utility 1, response_probability 0.5, candidate_value 2, no lists and "increasing"
    // give a base of 2 plus 0.1, so 2.1. The parentheses fix the order of the additions.
    return (((base + features) + context) + embeddings) + monotone;
}

double candidate_objective_value(const DecisionCandidate& candidate, std::string_view objective, double risk_aversion) {
    // Each input takes the first numeric of two members, else 0; this risk prefers risk_score,
    // whereas tail_risk prefers tail_risk.
    const double risk = first_numeric(candidate, "risk_score", "tail_risk");
    const double utility = first_numeric(candidate, "expected_utility", "utility");
    const double probability = first_numeric(candidate, "response_probability", "calibrated_probability");
    const double value = first_numeric(candidate, "expected_value", "candidate_value");
    const double penalty = risk_aversion * risk;
    // Without a numeric score, max_score falls back to the utility above.
    if (objective == "max_score") return numeric_member(candidate, "score").value_or(utility) - penalty;
    if (objective == "expected_value" || objective == "max_expected_value") return value - penalty;
    if (objective == "min_expected_value") return -value - penalty;
    // Risk is charged at risk_aversion + 1 here: risk 0.2 with aversion 0.5 costs 0.3.
    if (objective == "risk_adjusted_utility") return utility - (risk_aversion + 1.0) * risk;
    if (objective == "max_response_probability") return probability - penalty;
    if (objective == "probability_weighted_value") return probability * value - penalty;
    // Any other objective text, including empty, takes utility plus probability times value.
    return (utility + probability * value) - penalty;
}

double soft_constraint_penalty(const DecisionCandidate& candidate, const DecisionConstraints& constraints) {
    const auto above = [](std::optional<double> metric, double bound) {
        return metric ? std::max(0.0, *metric - bound) : 0.0;
    };
    // A missing metric counts as 0 here, so it falls short of a positive minimum in full; above
    // instead treats a missing metric as no excess.
    const auto below = [](std::optional<double> metric, double bound) { return std::max(0.0, bound - metric.value_or(0.0)); };
    double sum = 0.0;
    // Keys other than the five soft ones, hard bounds among them, add nothing.
    for (const auto& [key, bound] : constraints) {
        if (key == "soft_max_tail_risk") {
            sum += above(tail_risk(candidate), bound);
        } else if (key == "soft_max_risk_score") {
            sum += above(numeric_member(candidate, "risk_score"), bound);
        } else if (key == "soft_max_candidate_value") {
            sum += above(numeric_member(candidate, "candidate_value"), bound);
        } else if (key == "soft_min_candidate_value") {
            sum += below(numeric_member(candidate, "candidate_value"), bound);
        } else if (key == "soft_min_response_probability") {
            sum += below(numeric_member(candidate, "response_probability"), bound);
        }
    }
    // Example: soft_min_candidate_value 5 with a value of 3 adds 2, so the penalty is 2000.
    return 1000.0 * sum;
}

bool satisfies_hard_constraints(const DecisionConstraints& constraints, const DecisionCandidate& candidate) {
    // A missing metric fails any recognised bound, and so does NaN, since every comparison with it
    // is false.
    const auto at_most = [](std::optional<double> metric, double bound) { return metric && bound >= *metric; };
    const auto at_least = [](std::optional<double> metric, double bound) { return metric && bound <= *metric; };
    for (const auto& [key, bound] : constraints) {
        bool passes = true;
        if (key == "max_tail_risk") {
            passes = at_most(tail_risk(candidate), bound);
        } else if (key == "max_risk_score") {
            passes = at_most(numeric_member(candidate, "risk_score"), bound);
        } else if (key == "min_candidate_value") {
            passes = at_least(numeric_member(candidate, "candidate_value"), bound);
        } else if (key == "max_candidate_value") {
            passes = at_most(numeric_member(candidate, "candidate_value"), bound);
        } else if (key == "min_response_probability") {
            passes = at_least(numeric_member(candidate, "response_probability"), bound);
        }
        // Unknown keys leave passes true; the first failing bound ends the check.
        if (!passes) return false;
    }
    return true;
}

double candidate_score(const DecisionCandidate& candidate, std::string_view objective, double risk_aversion,
                       const DecisionConstraints& constraints) {
    return candidate_objective_value(candidate, objective, risk_aversion) - soft_constraint_penalty(candidate, constraints);
}

bool score_ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    // Higher scores come first: NaN never ranks before anything, any other value ranks before NaN,
    // and +0.0 ranks before -0.0.
    return total_order_key(a) > total_order_key(b);
}

bool scores_tie(double a, double b) {
    // Two NaNs tie with each other and with nothing else; +0.0 and -0.0 do not tie.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return total_order_key(a) == total_order_key(b);
}

bool compare_decision_candidates(std::string_view objective, double risk_aversion,
                                 const DecisionConstraints& constraints, const DecisionCandidate& a,
                                 const DecisionCandidate& b) {
    const double score_a = candidate_score(a, objective, risk_aversion, constraints);
    const double score_b = candidate_score(b, objective, risk_aversion, constraints);
    if (!scores_tie(score_a, score_b)) return score_ranks_before(score_a, score_b);
    // Tied scores order by ascending candidate id, with missing ids first as empty text.
    return candidate_id_or_empty(a) < candidate_id_or_empty(b);
}

}  // namespace ferrolinde::neural
