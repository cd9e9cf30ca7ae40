/*
 * Turns a table of validation scores into expert weights. GatingConfig::create validates the
 * options once. compute_gating_weights then takes the scores of the gating metric at the first
 * query level that has any, ordered best first, and tries two early rules that can each give one
 * expert weight 1. The first keeps the baseline unless it is displaced; the second picks a clear
 * winner. Otherwise it weights the top experts by inverse error, normalises, and projects onto the
 * weight bounds when they are set.
 */
#include "core/forecasting/gating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/ensemble_weights.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

bool in_unit_interval(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// The larger of `low` and x, then the smaller of `high` and that: NaN lands on `low`.
double bounded(double x, double low, double high) { return std::min(high, std::max(low, x)); }

bool matches(const ValidationScore& score, const std::string& metric, const std::optional<std::string>& series_id,
             std::optional<std::uint64_t> horizon) {
    // Optional equality means an absent series or horizon matches only records that also lack it,
    // so the fallback queries pick out coarser records rather than acting as wildcards.
    return score.metric == metric && score.series_id == series_id && score.horizon == horizon;
}

// The records of the first query that matches any, best first.
std::vector<const ValidationScore*> matched_scores(const GatingConfig& config,
                                                   const std::optional<std::string>& series_id,
                                                   std::optional<std::uint64_t> horizon) {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> queries;
    // For series "a" at horizon 3 the queries are (a, 3), (none, 3), (a, none), then (none, none).
    queries.emplace_back(series_id, horizon);
    if (series_id) queries.emplace_back(std::nullopt, horizon);
    if (horizon) queries.emplace_back(series_id, std::nullopt);
    queries.emplace_back(std::nullopt, std::nullopt);
    for (const auto& [series, step] : queries) {
        std::vector<const ValidationScore*> matched;
        for (const ValidationScore& score : config.scores()) {
            if (matches(score, config.metric(), series, step)) matched.push_back(&score);
        }
        if (!matched.empty()) {
            // After sorting, front() is the best record, which the rules in compute_gating_weights
            // rely on.
            sort_validation_scores_by_value(matched);
            return matched;
        }
    }
    throw_invalid_input(fmt::format("no validation scores found for gating metric '{}'", config.metric()));
}

WeightMap sole_weight(const std::string& expert) { return WeightMap{{expert, 1.0}}; }

// Bisection on the shift τ with sum(clamp(w - τ, min, max)) = 1, then a pass that hands the
// rounding residual to the experts with room left, in name order.
WeightMap project_onto_bounds(WeightMap weights, double min_weight, double max_weight) {
    const auto n = static_cast<double>(weights.size());
    // The bounds are feasible only if n equal minimums fit under 1 and n maximums reach 1, with
    // 1e-12 slack. With 3 experts, a min of 0.4 (1.2) or a max of 0.3 (0.9) is refused.
    if (min_weight * n > 1.000000000001 || max_weight * n < 0.999999999999) {
        throw_invalid_input("gating weight bounds cannot satisfy the number of selected experts");
    }
    // At τ = lo every shifted weight clamps to max, so the sum is n·max ≥ 1. At τ = hi every
    // weight clamps to min, so the sum is n·min ≤ 1. The root lies between them.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto& [expert, weight] : weights) {
        lo = std::min(lo, weight - max_weight);
        hi = std::max(hi, weight - min_weight);
    }
    for (int step = 0; step < 100; ++step) {
        const double mid = (lo + hi) * 0.5;
        double sum = -0.0;
        for (const auto& [expert, weight] : weights) sum += bounded(weight - mid, min_weight, max_weight);
        // A sum above 1 means the shift is too small, so the lower end moves up; 100 halvings take
        // the bracket to double resolution.
        if (sum > 1.0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const double shift = (hi + lo) * 0.5;
    double total = -0.0;
    for (auto& [expert, weight] : weights) {
        weight = bounded(weight - shift, min_weight, max_weight);
        total += weight;
    }
    // Clamping leaves a small residual. A shortfall is added to experts in map order up to their
    // max, and an excess is removed down to their min, stopping once it is within 1e-15.
    double residual = 1.0 - total;
    if (residual > 0.0) {
        for (auto& [expert, weight] : weights) {
            double part = std::min(residual, max_weight - weight);
            if (std::isnan(part)) part = residual;
            weight += part;
            residual -= part;
            if (residual <= 1e-15) break;
        }
    } else if (residual < 0.0) {
        for (auto& [expert, weight] : weights) {
            double part = std::min(-residual, weight - min_weight);
            if (std::isnan(part)) part = -residual;
            weight -= part;
            residual += part;
            if (residual >= -1e-15) break;
        }
    }
    // A residual still above 1e-12 means the bounds had no room left to absorb it.
    if (std::fabs(residual) > 1e-12) {
        throw_invalid_input("gating bounded weights could not be projected onto the probability simplex");
    }
    return weights;
}

}  // namespace

void check_unit_interval(std::string_view name, double value) {
    if (!in_unit_interval(value)) throw_invalid_input(fmt::format("gating {} must be finite and between 0 and 1", name));
}

double relative_gain(double reference, double candidate) {
    // Example: reference 0.5 and candidate 0.4 give 0.2; candidate 0.6 gives -0.2, raised to 0.
    if (reference <= 0.0) return candidate <= 0.0 ? 0.0 : -std::numeric_limits<double>::infinity();
    const double quotient = (reference - candidate) / reference;
    if (std::isnan(quotient)) return 0.0;
    return std::max(quotient, 0.0);
}

GatingConfig GatingConfig::create(std::string metric, ValidationScoreTable scores, const GatingOptions& options) {
    if (is_blank_text(metric)) throw_invalid_input("gating metric must be non-empty");
    if (!std::isfinite(options.error_floor) || !(options.error_floor > 0.0)) {
        throw_invalid_input("gating error_floor must be finite and positive");
    }
    // An absent top_k never equals zero, so only a provided zero is refused.
    if (options.top_k == std::uint64_t{0}) throw_invalid_input("gating top_k must be positive when provided");
    if (options.hard_winner_relative_gain) {
        check_unit_interval("hard_winner_relative_gain", *options.hard_winner_relative_gain);
    }
    if (options.weight_bounds) {
        const auto [min_weight, max_weight] = *options.weight_bounds;
        if (!std::isfinite(min_weight) || max_weight > 1.0 || min_weight > max_weight || min_weight < 0.0 ||
            !std::isfinite(max_weight) || !(max_weight > 0.0)) {
            throw_invalid_input("gating weight bounds must satisfy 0 <= min <= max <= 1");
        }
    }
    if (options.baseline && is_blank_text(*options.baseline)) throw_invalid_input("gating baseline must be non-empty");
    if (options.baseline_displacement_gain) {
        check_unit_interval("baseline_displacement_gain", *options.baseline_displacement_gain);
        if (!options.baseline) throw_invalid_input("baseline_displacement_gain requires a baseline");
    }
    GatingConfig config;
    config.top_k_ = options.top_k;
    config.hard_winner_relative_gain_ = options.hard_winner_relative_gain;
    // min and max are always set together, so compute_gating_weights can read max_weight whenever
    // min_weight is present.
    if (options.weight_bounds) {
        config.min_weight_ = options.weight_bounds->first;
        config.max_weight_ = options.weight_bounds->second;
    }
    config.baseline_displacement_gain_ = options.baseline_displacement_gain;
    config.metric_ = std::move(metric);
    config.scores_ = std::move(scores);
    config.baseline_ = options.baseline;
    config.error_floor_ = options.error_floor;
    return config;
}

WeightMap compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                 std::optional<std::uint64_t> horizon) {
    // Throws when the metric has no scores at any query level, so front() below always exists.
    const std::vector<const ValidationScore*> ordered = matched_scores(config, series_id, horizon);
    const ValidationScore& best = *ordered.front();

    // A baseline without a displacement gain has no effect on the weights.
    if (config.baseline() && config.baseline_displacement_gain()) {
        const std::string& baseline = *config.baseline();
        const auto found = std::find_if(ordered.begin(), ordered.end(),
                                        [&](const ValidationScore* score) { return score->expert == baseline; });
        // The baseline must appear among the records of the same query level as the best.
        if (found == ordered.end()) {
            throw_invalid_input(fmt::format("gating baseline '{}' has no validation score for metric '{}'", baseline,
                                            config.metric()));
        }
        if (best.expert == baseline) return sole_weight(baseline);
        // Example: baseline 1.0 and best 0.9 give a gain of 0.1. With a displacement gain of 0.2
        // the baseline keeps all weight; with 0.1 it does not, because the test is strict, and the
        // other rules run.
        if (*config.baseline_displacement_gain() > relative_gain((*found)->value, best.value)) {
            return sole_weight(baseline);
        }
    }

    if (config.hard_winner_relative_gain()) {
        if (ordered.size() == 1) return sole_weight(best.expert);
        // The gain is measured against the runner-up. Example: runner-up 2.0 and best 1.0 give
        // 0.5, so a threshold of 0.5 makes the best the sole winner.
        if (*config.hard_winner_relative_gain() <= relative_gain(ordered[1]->value, best.value)) {
            return sole_weight(best.expert);
        }
    }

    std::size_t kept = ordered.size();
    if (config.top_k()) kept = static_cast<std::size_t>(std::min<std::uint64_t>(kept, *config.top_k()));
    WeightMap raw;
    for (std::size_t index = 0; index < kept; ++index) {
        const ValidationScore& score = *ordered[index];
        // NaN scores and scores below the floor become the floor, so each inverse is finite; for
        // example, a score of 0 with the default floor weighs 1e9.
        const double error = std::isnan(score.value) ? config.error_floor() : std::max(score.value, config.error_floor());
        // If an expert appears twice among the kept records, the later, worse record's weight
        // replaces the earlier one.
        raw.insert_or_assign(score.expert, 1.0 / error);
    }
    WeightMap weights = normalize_gating_weights(raw);
    if (!config.min_weight()) return weights;
    // Bounds apply after normalisation, and max_weight is present whenever min_weight is.
    return project_onto_bounds(std::move(weights), *config.min_weight(), *config.max_weight());
}

}  // namespace ferrolinde::core
