#pragma once

// Validation results of the experts a combined forecaster chooses between, and the two orders
// every selection step relies on. A score is lower-is-better; it is measured over all series and
// steps, over one series, or at one forecast step.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace ferrolinde::core {

struct ValidationScore {
    std::string expert;
    std::optional<std::string> series_id;  // absent: a score over all series
    std::optional<std::uint64_t> horizon;  // absent: a score over all steps; steps count from 1
    std::string metric;
    double value = 0.0;

    static ValidationScore overall(std::string expert, std::string metric, double value);
    static ValidationScore for_series(std::string expert, std::string series_id, std::string metric, double value);
    static ValidationScore for_horizon(std::string expert, std::uint64_t horizon, std::string metric, double value);

    friend bool operator==(const ValidationScore&, const ValidationScore&) = default;
};

using ValidationScoreTable = std::vector<ValidationScore>;

// Name → weight, ordered by the name's bytes. The weight maps of gating and of the ensembles are
// non-empty, finite, non-negative and sum to 1.
using WeightMap = std::map<std::string, double>;

// Refuses, in table order and stopping at the first failure: an empty table, a blank expert or
// metric, a value that is not finite or below zero, a zero horizon, and a record whose (expert,
// series_id, horizon, metric) repeats an earlier one.
void validate_validation_scores(std::span<const ValidationScore> table);

// The record as the automatic forecaster reports it: a key-sorted object with "expert", "horizon"
// (or null), "metric", "series_id" (or null) and "value".
json::Value validation_score_json(const ValidationScore& score);

// By value ascending under the IEEE 754 total order, ties by expert bytes; a stable order.
void sort_validation_scores_by_value(std::vector<const ValidationScore*>& scores);

// By score ascending under the IEEE 754 total order, ties by name bytes; a stable order.
void sort_scored_names_by_score(std::vector<std::pair<std::string, double>>& scores);

}  // namespace ferrolinde::core
