/*
 * Builds, checks, serialises and orders validation scores. The three factories set at most one of
 * series_id and horizon, the validator enforces the table's rules record by record, and the two
 * stable sorts give selection a deterministic ranking by the total-order key of each value, with
 * names breaking ties.
 */
#include "core/forecasting/validation_scores.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <tuple>

#include "core/core_error.hpp"
#include "core/metrics/text_checks.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

ValidationScore ValidationScore::overall(std::string expert, std::string metric, double value) {
    return ValidationScore{std::move(expert), std::nullopt, std::nullopt, std::move(metric), value};
}

ValidationScore ValidationScore::for_series(std::string expert, std::string series_id, std::string metric,
                                            double value) {
    return ValidationScore{std::move(expert), std::move(series_id), std::nullopt, std::move(metric), value};
}

ValidationScore ValidationScore::for_horizon(std::string expert, std::uint64_t horizon, std::string metric,
                                             double value) {
    return ValidationScore{std::move(expert), std::nullopt, horizon, std::move(metric), value};
}

void validate_validation_scores(std::span<const ValidationScore> table) {
    if (table.empty()) throw_invalid_input("validation score table requires at least one score");
    using Identity = std::tuple<std::string_view, std::optional<std::string_view>, std::optional<std::uint64_t>,
                                std::string_view>;
    // The identity holds views into the table's strings, valid for the whole call since the table
    // outlives the set; an overall score and a series score of the same expert and metric differ
    // because only one has a series slot filled.
    std::set<Identity> seen;
    for (const ValidationScore& score : table) {
        if (is_blank_text(score.expert)) throw_invalid_input("validation score experts must be non-empty");
        if (is_blank_text(score.metric)) throw_invalid_input("validation score metrics must be non-empty");
        if (!std::isfinite(score.value) || score.value < 0.0) {
            throw_invalid_input("validation scores must be finite and non-negative");
        }
        // Comparing the optional with 0 is false when the horizon is absent, so only a present
        // zero horizon fails.
        if (score.horizon == std::uint64_t{0}) throw_invalid_input("validation score horizon must be positive");
        std::optional<std::string_view> series;
        if (score.series_id) series = *score.series_id;
        // emplace reports false when an equal identity is already in the set, which marks the
        // second of two matching records.
        if (!seen.emplace(score.expert, series, score.horizon, score.metric).second) {
            throw_invalid_input("duplicate validation score entry");
        }
    }
}

json::Value validation_score_json(const ValidationScore& score) {
    json::Value::Object object;
    object.emplace("expert", score.expert);
    object.emplace("horizon", score.horizon ? json::Value(*score.horizon) : json::Value());
    object.emplace("metric", score.metric);
    object.emplace("series_id", score.series_id ? json::Value(*score.series_id) : json::Value());
    object.emplace("value", score.value);
    return json::Value(std::move(object));
}

void sort_validation_scores_by_value(std::vector<const ValidationScore*>& scores) {
    // Tying on expert makes equal values order by name, so only records equal in both value and
    // expert keep their input order, which stable_sort preserves.
    std::stable_sort(scores.begin(), scores.end(), [](const ValidationScore* a, const ValidationScore* b) {
        const auto key_a = total_order_key(a->value);
        const auto key_b = total_order_key(b->value);
        if (key_a != key_b) return key_a < key_b;
        return a->expert < b->expert;
    });
}

// The same ordering as for the score records, applied in place to name and score pairs.
void sort_scored_names_by_score(std::vector<std::pair<std::string, double>>& scores) {
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
        const auto key_a = total_order_key(a.second);
        const auto key_b = total_order_key(b.second);
        if (key_a != key_b) return key_a < key_b;
        return a.first < b.first;
    });
}

}  // namespace ferrolinde::core
