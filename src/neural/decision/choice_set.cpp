/*
 * Scores choice sets in two passes over one map of decision groups. The first pass validates every
 * candidate, computes each group's widened utilities and lays their temperature-scaled logits end
 * to end with CSR row offsets. The second pass reads the softmax result back row by row to build
 * predictions, nest probabilities, the best candidate, and the loss and calibration sums. Both
 * passes walk the same unchanged map, so the running group index lines up the scored utilities and
 * offsets with each group. Backend selection and the softmax both go through
 * deep_accelerator_call, and the report writer only serializes the finished scores.
 */
#include "neural/decision/choice_set.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "json/json.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/neural_error.hpp"
#include "neural/report_json.hpp"

namespace ferrolinde::neural {

namespace {

using Group = std::vector<const DecisionCandidate*>;

// Only a JSON string counts; a missing member or any other type, such as a numeric nest id, gives
// nullopt, so that candidate is treated as having no nest.
std::optional<std::string> text_member(const DecisionCandidate& candidate, std::string_view key) {
    const auto found = candidate.find(key);
    if (found == candidate.end() || found->second.type() != json::Value::Type::String) return std::nullopt;
    return found->second.as_string();
}

// exp(a) / max(sum exp(v), 1e-12) over one nest. Utilities beyond exp's range would give inf / inf;
// then the same ratio is taken with every exponent shifted by the nest's largest utility.
double nested_probability(double own, const std::vector<double>& nest) {
    double sum = 0.0;
    for (const double utility : nest) sum += std::exp(utility);
    const double plain = std::exp(own) / std::max(sum, 1e-12);
    if (std::isfinite(plain)) return plain;
    double largest = -std::numeric_limits<double>::infinity();
    for (const double utility : nest) largest = std::max(largest, utility);
    double shifted = 0.0;
    for (const double utility : nest) shifted += std::exp(utility - largest);
    // The largest member contributes exp(0) = 1, so the divisor is at least 1 whenever the nest
    // holds finite utilities.
    return std::exp(own - largest) / shifted;
}

}  // namespace

// A "chosen" member that is missing, false or not a bool is skipped, and true members after the
// first are ignored.
std::optional<std::size_t> chosen_candidate_index(std::span<const DecisionCandidate* const> group) {
    for (std::size_t index = 0; index < group.size(); ++index) {
        const auto found = group[index]->find("chosen");
        if (found != group[index]->end() && found->second.type() == json::Value::Type::Bool &&
            found->second.as_bool()) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<double> numeric_candidate_value(const DecisionCandidate& candidate) {
    return numeric_member(candidate, "candidate_value");
}

// Matching is exact text equality; candidates without a string nest id never match, and the result
// keeps group order.
std::vector<double> nest_member_utilities(std::span<const DecisionCandidate* const> group, std::string_view nest_id) {
    std::vector<double> utilities;
    for (const DecisionCandidate* candidate : group) {
        const auto nest = text_member(*candidate, "nest_id");
        if (nest && *nest == nest_id) utilities.push_back(candidate_utility(*candidate, std::nullopt));
    }
    return utilities;
}

double expected_calibration_error(std::span<const double> probabilities, std::span<const double> outcomes) {
    constexpr std::size_t kBins = 5;
    // [0, 0.2), [0.2, 0.4), [0.4, 0.6), [0.6, 0.8), and [0.8, 1.0] closed at 1.
    constexpr double kUpperBounds[kBins - 1] = {0.2, 0.4, 0.6, 0.8};
    double probability_sums[kBins] = {};
    double outcome_sums[kBins] = {};
    std::size_t counts[kBins] = {};
    for (std::size_t index = 0; index < probabilities.size(); ++index) {
        const double probability = probabilities[index];
        // NaN and values outside [0, 1] are skipped, yet the total below still counts them, so
        // they lower the weight of every bin.
        if (!(probability >= 0.0 && probability <= 1.0)) continue;
        std::size_t placed = 0;
        while (placed + 1 < kBins && probability >= kUpperBounds[placed]) ++placed;
        probability_sums[placed] += probability;
        // outcomes is read at the same index, so it must be at least as long as probabilities.
        outcome_sums[placed] += outcomes[index];
        ++counts[placed];
    }
    const double total = static_cast<double>(probabilities.size());
    double error = 0.0;
    for (std::size_t bin = 0; bin < kBins; ++bin) {
        if (counts[bin] == 0) continue;
        const double count = static_cast<double>(counts[bin]);
        // Example: a bin holding 0.9 and 0.85 with outcomes 1 and 0 has mean p 0.875 and mean y
        // 0.5, so it adds 0.375 x 2 / total.
        error += std::fabs(probability_sums[bin] / count - outcome_sums[bin] / count) * (count / total);
    }
    return error;
}

std::string plain_decimal_text(double value) {
    char buffer[1100];
    // With no precision, to_chars writes the shortest round-trip digits in fixed notation; even
    // the extreme doubles, a few hundred digits long, fit the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

ChoiceSetScores choice_set_scores(const std::vector<DecisionCandidate>& candidates, double temperature,
                                  std::optional<std::string_view> monotone_mode,
                                  std::optional<std::string_view> backend) {
    if (candidates.empty()) throw_invalid_argument("choice-set candidates cannot be empty");
    // The negated comparison also rejects zero and negatives; NaN and infinities already fail
    // isfinite.
    if (!std::isfinite(temperature) || !(temperature > 0.0)) {
        throw_invalid_argument("temperature must be finite and positive");
    }
    // Groups hold pointers into candidates, so they are valid only during this call; each group
    // keeps input order.
    NameMap<Group> groups;
    for (const DecisionCandidate& candidate : candidates) {
        std::string decision_id = required_string_field(candidate, "decision_id");
        required_string_field(candidate, "candidate_id");
        if (!numeric_candidate_value(candidate)) throw_invalid_argument("candidate_value is required");
        groups[std::move(decision_id)].push_back(&candidate);
    }
    // Offsets into the logits are u32, so the total candidate count must fit; this check runs
    // after every candidate is validated, so field errors come first.
    if (candidates.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw_invalid_argument("choice-set candidate count exceeds u32");
    }
    const accelerator::BackendSelection selection = deep_accelerator_call([&] {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::CsrRowSoftmax);
    });

    // Scored utilities of every group, before any probability.
    std::vector<std::vector<double>> scored;
    scored.reserve(groups.size());
    // CSR layout: row r spans logits[offsets[r], offsets[r + 1]), so offsets ends up with one more
    // entry than there are groups.
    std::vector<std::uint32_t> offsets{0};
    std::vector<float> logits;
    logits.reserve(candidates.size());
    for (const auto& [decision_id, group] : groups) {
        std::vector<double> utilities;
        utilities.reserve(group.size());
        for (const DecisionCandidate* candidate : group) utilities.push_back(candidate_utility(*candidate, monotone_mode));
        // -0.0 is the additive identity, so a set made only of -0.0 utilities keeps its sign.
        double sum = -0.0;
        for (const double utility : utilities) sum += utility;
        const double mean = sum / static_cast<double>(utilities.size());
        for (double& utility : utilities) {
            // The mean comes from the unwidened utilities: 1 and 3 have mean 2 and become 0.85 and
            // 3.15; a single-candidate set is unchanged.
            utility = (utility - mean) * 0.15 + utility;
            // Only the logit is divided by the temperature and narrowed to f32; scored keeps the
            // widened utility in double.
            logits.push_back(static_cast<float>(utility / temperature));
        }
        offsets.push_back(static_cast<std::uint32_t>(logits.size()));
        scored.push_back(std::move(utilities));
    }
    const std::vector<float> probabilities =
        deep_accelerator_call([&] { return accelerator::dispatch_csr_row_softmax(selection, offsets, logits); });

    ChoiceSetScores scores;
    scores.predictions.reserve(candidates.size());
    std::vector<double> calibration_probabilities;
    std::vector<double> calibration_outcomes;
    double choice_set_log_loss = 0.0;
    double independent_log_loss = 0.0;
    std::size_t group_index = 0;
    // Same map and same order as the first pass, so group_index matches scored and offsets.
    for (const auto& [decision_id, group] : groups) {
        const std::vector<double>& utility = scored[group_index];
        const std::size_t first = offsets[group_index];
        ++group_index;
        const auto probability = [&](std::size_t index) { return static_cast<double>(probabilities[first + index]); };
        const std::optional<std::size_t> chosen = chosen_candidate_index(group);
        if (chosen) {
            // The clamp keeps a zero probability finite: -log(1e-12) is about 27.6.
            choice_set_log_loss += -std::log(std::max(probability(*chosen), 1e-12));
            // The uniform guess costs log(n), so a one-candidate set adds 0.
            independent_log_loss += -std::log(1.0 / static_cast<double>(group.size()));
        }
        // Nest sums once per nest, members in input order; the base utility has no monotone term.
        std::vector<std::optional<std::string>> nests;
        std::vector<double> base;
        NameMap<std::vector<double>> nest_utilities;
        for (const DecisionCandidate* candidate : group) {
            nests.push_back(text_member(*candidate, "nest_id"));
            // Candidates without a nest get a placeholder 0 that is never read.
            base.push_back(nests.back() ? candidate_utility(*candidate, std::nullopt) : 0.0);
            if (nests.back()) nest_utilities[*nests.back()].push_back(base.back());
        }
        std::size_t best = 0;
        for (std::size_t index = 0; index < group.size(); ++index) {
            const DecisionCandidate& candidate = *group[index];
            std::optional<double> nested;
            // The lookup always succeeds, because this candidate's own nest was filled in the loop
            // above with its base utility among the members.
            if (nests[index]) nested = nested_probability(base[index], nest_utilities.find(*nests[index])->second);
            // The highest scored utility wins, starting from index 0; equal utilities go to the
            // smaller candidate id, and candidates without an id compare as empty.
            if (index > 0 && (utility[index] > utility[best] ||
                              (utility[index] == utility[best] &&
                               candidate_id_or_empty(candidate) < candidate_id_or_empty(*group[best])))) {
                best = index;
            }
            // Calibration pairs come only from sets with a chosen candidate, one pair per
            // candidate, with outcome 1 for the chosen one.
            if (chosen) {
                calibration_probabilities.push_back(probability(index));
                calibration_outcomes.push_back(index == *chosen ? 1.0 : 0.0);
            }
            // candidate_value was required in the first pass, so value_or never supplies its 0
            // here.
            scores.predictions.push_back(ChoiceSetPrediction{decision_id, std::string(candidate_id_or_empty(candidate)),
                                                             numeric_candidate_value(candidate).value_or(0.0),
                                                             utility[index], probability(index), nested});
        }
        scores.counterfactual_best.push_back(CounterfactualBest{
            decision_id, std::string(candidate_id_or_empty(*group[best])),
            numeric_candidate_value(*group[best]).value_or(0.0), utility[best], probability(best)});
    }

    if (!calibration_probabilities.empty()) {
        double squares = 0.0;
        for (std::size_t index = 0; index < calibration_probabilities.size(); ++index) {
            const double error = calibration_probabilities[index] - calibration_outcomes[index];
            squares += error * error;
        }
        // Brier score: the mean squared gap between each probability and its 0 or 1 outcome.
        scores.calibration.emplace("brier", squares / static_cast<double>(calibration_probabilities.size()));
        scores.calibration.emplace("ece", expected_calibration_error(calibration_probabilities, calibration_outcomes));
    }
    // This is positive only when some chosen set has two or more candidates; otherwise benchmark
    // stays empty.
    if (independent_log_loss > 0.0) {
        scores.benchmark.emplace("choice_set_log_loss", choice_set_log_loss);
        scores.benchmark.emplace("independent_response_log_loss", independent_log_loss);
        scores.benchmark.emplace("log_loss_improvement", independent_log_loss - choice_set_log_loss);
    }
    scores.metadata.emplace("architecture", "choice_set_utility_softmax");
    scores.metadata.emplace("backend_requested", selection.requested);
    scores.metadata.emplace("backend_selected", selection.selected);
    scores.metadata.emplace("candidate_candidate_attention", "false");
    scores.metadata.emplace("counterfactual_scorer", "CounterfactualCandidateScorer");
    scores.metadata.emplace("model_class", "ChoiceSetTransformer");
    scores.metadata.emplace("nested_head", "NestedChoiceHead");
    // A temperature of 0.5 is stored as "0.5", and 2.0 as "2".
    scores.metadata.emplace("temperature", plain_decimal_text(temperature));
    scores.metadata.emplace("utility_head", "UtilityNet");
    return scores;
}

std::string write_choice_set_report(const ChoiceSetScores& scores) {
    std::string text;
    json::Writer writer(text, json::Style::Compact);
    writer.begin_object();
    write_report_member(writer, "predictions", scores.predictions);
    write_report_member(writer, "counterfactual_best", scores.counterfactual_best);
    write_report_member(writer, "calibration", scores.calibration);
    write_report_member(writer, "benchmark", scores.benchmark);
    write_report_member(writer, "metadata", scores.metadata);
    writer.end_object();
    return text;
}

std::string choice_set_transformer_report(const std::vector<DecisionCandidate>& candidates, double temperature,
                                          std::optional<std::string_view> monotone_mode,
                                          std::optional<std::string_view> backend) {
    return write_choice_set_report(choice_set_scores(candidates, temperature, monotone_mode, backend));
}

}  // namespace ferrolinde::neural
