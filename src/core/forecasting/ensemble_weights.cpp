/*
 * Turns raw non-negative weights into normalised ones, and derives validation-ensemble weights
 * from candidate scores. The validation path ranks the candidates and keeps at most kEnsembleSize
 * of them. It then either splits the weight equally among zero-score candidates or passes
 * score-ratio weights through normalize_gating_weights.
 */
#include "core/forecasting/ensemble_weights.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/step_predictions.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

// The largest number of ranked candidates that keep any weight.
constexpr std::size_t kEnsembleSize = 4;

}  // namespace

// Dividing by the largest weight first keeps every quotient in [0, 1] before summing. For example
// {a: 2, b: 6} gives 1/3 and 1 with a total of 4/3, hence a 0.25 and b 0.75.
WeightMap normalize_gating_weights(const WeightMap& raw) {
    if (raw.empty()) throw_invalid_input("gating produced no positive expert weights");
    double largest = 0.0;
    for (const auto& [expert, weight] : raw) {
        if (is_blank_text(expert) || !std::isfinite(weight) || weight < 0.0) {
            throw_invalid_input("gating weights must have non-empty expert names and finite non-negative values");
        }
        largest = std::max(largest, weight);
    }
    // A map whose weights are all zero passes the per-entry checks and is refused here.
    if (largest <= 0.0) throw_invalid_input("gating produced no positive expert weights");
    double total = -0.0;
    for (const auto& [expert, weight] : raw) total += weight / largest;
    if (!std::isfinite(total) || !(total > 0.0)) throw_invalid_input("gating weights could not be normalized");
    WeightMap normalized;
    // Zero raw weights stay in the result as entries of weight 0.
    for (const auto& [expert, weight] : raw) normalized.emplace_hint(normalized.end(), expert, (weight / largest) / total);
    return normalized;
}

WeightMap validation_ensemble_weights(const WeightMap& candidate_scores) {
    if (candidate_scores.empty()) throw_invalid_input("validation ensemble requires at least one candidate score");
    for (const auto& [name, score] : candidate_scores) {
        if (is_blank_text(name)) throw_invalid_input("validation ensemble candidate names must be non-empty");
        if (!std::isfinite(score) || score < 0.0) {
            throw_invalid_input(fmt::format("validation ensemble score for '{}' must be finite and non-negative", name));
        }
    }
    std::vector<std::pair<std::string, double>> ranked(candidate_scores.begin(), candidate_scores.end());
    sort_scored_names_by_score(ranked);
    // After sorting, only the first four entries (or fewer) remain, and the front one is taken as
    // the best score.
    ranked.resize(std::min(ranked.size(), kEnsembleSize));
    const double best = ranked.front().second;
    // With a zero best, the leading zero scores share the weight. For example scores 0, 0 and 0.3
    // give the two zeros 0.5 each, and the 0.3 candidate is left out of the map entirely rather
    // than listed with 0.
    if (best == 0.0) {
        std::size_t zeros = 0;
        while (zeros < ranked.size() && ranked[zeros].second == 0.0) ++zeros;
        WeightMap shared;
        for (std::size_t index = 0; index < zeros; ++index) {
            shared.emplace(ranked[index].first, 1.0 / static_cast<double>(zeros));
        }
        return shared;
    }
    // The best score is positive on this path. The raw weights from the kept candidates are
    // normalised by dividing by the largest, then by the sum.
    const auto raw = squared_score_ratio_weights(ranked, best);
    return normalize_gating_weights(WeightMap(raw.begin(), raw.end()));
}

}  // namespace ferrolinde::core
