#pragma once

// Choice-set scoring: candidates sharing a "decision_id" form one choice set; each gets a utility
// (its decision-candidate utility with the spread around the set's mean widened by 15 %), and the
// utilities of a set become probabilities by a softmax with a temperature, run for all sets at once
// as the accelerator's CSR row softmax (one row per decision, f32). Beside the probabilities: the
// probability within each candidate's nest, the best candidate of every decision, and, where a
// candidate is marked "chosen": true, log losses against a uniform guess and calibration figures.
//
// Every failure is NeuralError::InvalidArgument.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "neural/decision/decision_candidate.hpp"

namespace ferrolinde::neural {

struct ChoiceSetPrediction {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;
    double utility = 0.0;             // the scored (widened) utility
    double choice_probability = 0.0;  // from the f32 softmax
    std::optional<double> nested_probability;

    bool operator==(const ChoiceSetPrediction&) const = default;
};

struct CounterfactualBest {
    std::string decision_id;
    std::string candidate_id;
    double candidate_value = 0.0;
    double utility = 0.0;
    double choice_probability = 0.0;

    bool operator==(const CounterfactualBest&) const = default;
};

struct ChoiceSetScores {
    std::vector<ChoiceSetPrediction> predictions;       // decisions ascending by id, candidates in input order
    std::vector<CounterfactualBest> counterfactual_best;  // one per decision, same order
    NameMap<double> calibration;                        // empty, or "brier" and "ece"
    NameMap<double> benchmark;  // empty, or "choice_set_log_loss", "independent_response_log_loss", "log_loss_improvement"
    NameMap<std::string> metadata;
};

// "choice-set candidates cannot be empty", "temperature must be finite and positive", then per
// candidate "{} must be a string" (decision_id, candidate_id) and "candidate_value is required",
// then the backend selected for csr_row_softmax (none: automatic), then the utilities' errors.
ChoiceSetScores choice_set_scores(const std::vector<DecisionCandidate>& candidates, double temperature,
                                  std::optional<std::string_view> monotone_mode,
                                  std::optional<std::string_view> backend);

// The first candidate whose "chosen" member is JSON true.
std::optional<std::size_t> chosen_candidate_index(std::span<const DecisionCandidate* const> group);

// "candidate_value" as f64 when it is a JSON number.
std::optional<double> numeric_candidate_value(const DecisionCandidate& candidate);

// The base utilities (no monotone term) of the group's members whose "nest_id" is this text.
std::vector<double> nest_member_utilities(std::span<const DecisionCandidate* const> group, std::string_view nest_id);

// Five bins [0, 0.2), ..., [0.8, 1.0]: sum over non-empty bins of |mean p - mean y| x count / k.
double expected_calibration_error(std::span<const double> probabilities, std::span<const double> outcomes);

// The fewest digits that read back to the value, in plain notation without a point for whole
// numbers (1.0 gives "1", 0.25 gives "0.25").
std::string plain_decimal_text(double value);

// The report: one compact JSON object with "predictions", "counterfactual_best", "calibration",
// "benchmark" and "metadata", non-finite numbers as null.
std::string write_choice_set_report(const ChoiceSetScores& scores);

// choice_set_scores, then its report.
std::string choice_set_transformer_report(const std::vector<DecisionCandidate>& candidates, double temperature,
                                          std::optional<std::string_view> monotone_mode,
                                          std::optional<std::string_view> backend);

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// "nested_probability" is written as null for a candidate without a text nest id.
template <>
struct Codec<neural::ChoiceSetPrediction> {
    using P = neural::ChoiceSetPrediction;
    static constexpr auto record = json::record<P>(
        "ChoiceSetPrediction", field("decision_id", &P::decision_id), field("candidate_id", &P::candidate_id),
        field("candidate_value", &P::candidate_value), field("utility", &P::utility),
        field("choice_probability", &P::choice_probability), field("nested_probability", &P::nested_probability));
};

template <>
struct Codec<neural::CounterfactualBest> {
    using B = neural::CounterfactualBest;
    static constexpr auto record = json::record<B>(
        "CounterfactualBest", field("decision_id", &B::decision_id), field("candidate_id", &B::candidate_id),
        field("candidate_value", &B::candidate_value), field("utility", &B::utility),
        field("choice_probability", &B::choice_probability));
};

}  // namespace ferrolinde::json
