/*
 * Decides which automatic candidates suit the data and scores the suitable ones on rolling
 * origins. Eligibility first applies rules of the whole frame, then rules of each origin, all from
 * gathered facts so no candidate is fitted just to be ruled out. A candidate that passes is
 * refitted on every origin's training frame, with its lags cut to what that origin's history can
 * feed. It predicts as many steps as the longest held-out series and is scored overall, per
 * horizon and per series. The scores are averaged over the origins, and candidates run through
 * `ordered_failure_map`, with skipped ones dropped.
 */
#include "core/forecasting/auto/auto_validation.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/auto/auto_candidates.hpp"
#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/ordered_failure_map.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// Clamps at 0 instead of wrapping around, as unsigned subtraction would.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool eligible_on_frame(std::string_view key, const AutoFrameFacts& facts, const AutoForecastConfig& shared) {
    const std::uint64_t n = facts.shortest;
    const std::uint64_t horizon = shared.max_direct_horizon;
    const std::uint64_t w = shared.validation_window.value_or(1);
    // Estimates how many origins fit into the shortest series after keeping 4 rows, with at least
    // 1. For example, n = 40, w = 7 and 5 configured give min(5, 36 / 7) = 5. That leaves 40 - 35
    // = 5 rows, which is more than 4, so the multi-horizon candidates are not skipped.
    const std::uint64_t origins = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(shared.validation_origin_count, saturating_sub(n, 4) / w));
    const auto multi_horizon_skipped = [&] {
        return facts.mostly_zero || n == 0 || n <= horizon || saturating_sub(n, w * origins) <= 4;
    };
    if (key == "log1p_scaled_lag") return !facts.any_negative;
    if (key == "intermittent_demand") return facts.has_rows && !facts.any_negative && facts.mostly_zero;
    if (key == "ferrolinde_direct") return !multi_horizon_skipped();
    if (key == "ferrolinde_rectified_recursive") return !multi_horizon_skipped() && n > horizon + 2;
    if (key == "recency_weighted_lag") return facts.level_shifted;
    // Keys without a rule here suit every frame.
    return true;
}

bool eligible_on_origin(std::string_view key, std::uint64_t train_length, std::uint64_t held,
                        std::uint64_t season_length) {
    // The held-out length must stay below the shortest training series, so some history remains
    // behind the forecast steps.
    if (key == "lag_plus" || key == "ferrolinde_direct") return held < train_length;
    if (key == "seasonal_delta_lag" || key == "scaled_seasonal_delta_lag") return season_length < train_length;
    if (key == "ferrolinde_rectified_recursive") return held + 1 < train_length;
    return true;
}

// The largest lag an origin's training history can feed for this candidate.
std::uint64_t origin_max_lag(std::string_view key, std::uint64_t train_length, std::uint64_t held) {
    if (key == "ferrolinde_direct") return saturating_sub(train_length, held);
    if (key == "lag_plus") return saturating_sub(saturating_sub(train_length, held), 1);
    if (key == "ferrolinde_rectified_recursive") {
        const std::uint64_t inner = default_holdout_length(train_length, 28);
        return saturating_sub(saturating_sub(train_length, std::max(inner, held)), 1);
    }
    return saturating_sub(train_length, 1);
}

// Held-out rows as actuals, each labelled with its position within its series (from 1).
std::vector<ForecastActual> held_out_actuals(std::span<const ForecastRow> rows) {
    std::map<std::string_view, std::uint64_t> positions;
    std::vector<ForecastActual> actuals;
    actuals.reserve(rows.size());
    for (const ForecastRow& row : rows) {
        actuals.push_back(ForecastActual{row.series_id, row.timestamp, ++positions[row.series_id], row.target});
    }
    return actuals;
}

// (series id, horizon) of a score; both absent for the overall score.
using ScoreIdentity = std::pair<std::optional<std::string>, std::optional<std::uint64_t>>;

// Scores only the predictions and actuals that `keep` accepts. It throws `omitted` when a horizon
// or series present in the actuals has no prediction at all.
template <class Keep>
double subset_score(const std::vector<ForecastPrediction>& predictions, const std::vector<ForecastActual>& actuals,
                    Keep&& keep, ForecastObjective objective, const std::string& omitted) {
    std::vector<ForecastPrediction> chosen;
    for (const ForecastPrediction& prediction : predictions) {
        if (keep(prediction.series_id, prediction.horizon)) chosen.push_back(prediction);
    }
    if (chosen.empty()) throw_invalid_input(omitted);
    std::vector<ForecastActual> matching;
    for (const ForecastActual& actual : actuals) {
        if (keep(actual.series_id, actual.horizon)) matching.push_back(actual);
    }
    const ForecastResult result = ForecastResult::from_predictions(std::move(chosen));
    return auto_objective_score(match_forecasts_to_actuals(result, matching, {}, std::nullopt), objective);
}

// The output is in map order, and with nullopt sorting first this gives the overall score, then
// horizons in ascending order, then series ids in ascending order.
std::vector<ValidationScore> validated_scores(const AutoFrameFacts& facts, const AutoForecastConfig& shared,
                                              std::span<const AutoValidationOrigin> origins, bool nonnegative,
                                              std::string_view key) {
    const AutoForecastConfig candidate = prepare_candidate_config(key, shared, facts.shortest);
    const std::string metric(forecast_objective_name(shared.objective));
    std::map<ScoreIdentity, std::vector<double>> values;
    for (std::size_t index = 0; index < origins.size(); ++index) {
        // Checked once per origin, so an interrupt lands between fits rather than inside one.
        base::check_interrupt();
        const AutoValidationOrigin& origin = origins[index];
        const std::uint64_t train_length = facts.origins[index].shortest_training;
        const std::uint64_t held = facts.origins[index].longest_held_out;
        AutoForecastConfig config = candidate;
        // The candidate's inner validation uses the held-out length, matching the number of steps
        // predicted below.
        config.validation_window = held;
        config.lag_features =
            limit_lag_config_to_history(candidate.lag_features, origin_max_lag(key, train_length, held));
        const std::unique_ptr<Forecaster> model = parse_auto_candidate(key, config, held);
        model->fit(origin.training);
        std::vector<ForecastPrediction> predictions = model->predict(held).predictions();
        // Clamping happens before scoring, so the scores reflect the clamped forecast the fit
        // would emit.
        if (nonnegative) {
            for (ForecastPrediction& prediction : predictions) prediction.mean = std::fmax(prediction.mean, 0.0);
        }
        const std::vector<ForecastActual> actuals = held_out_actuals(origin.held_out);
        const ForecastResult all = ForecastResult::from_predictions(predictions);
        values[ScoreIdentity{}].push_back(
            auto_objective_score(match_forecasts_to_actuals(all, actuals, {}, std::nullopt), shared.objective));
        std::map<std::uint64_t, bool> horizons;
        std::map<std::string_view, bool> series;
        for (const ForecastActual& actual : actuals) {
            horizons[actual.horizon] = true;
            series[actual.series_id] = true;
        }
        for (const auto& [horizon, unused] : horizons) {
            values[ScoreIdentity{std::nullopt, horizon}].push_back(subset_score(
                predictions, actuals, [h = horizon](std::string_view, std::uint64_t one) { return one == h; },
                shared.objective, fmt::format("auto forecast candidate {} omitted horizon {} predictions", key, horizon)));
        }
        for (const auto& [series_id, unused] : series) {
            values[ScoreIdentity{std::string(series_id), std::nullopt}].push_back(subset_score(
                predictions, actuals, [id = series_id](std::string_view one, std::uint64_t) { return one == id; },
                shared.objective,
                fmt::format("auto forecast candidate {} omitted predictions for series {}", key, series_id)));
        }
    }
    std::vector<ValidationScore> scores;
    for (const auto& [identity, list] : values) {
        double sum = 0.0;
        for (const double value : list) sum += value;
        // Each list has at least one value. A series or horizon missing from some origins is
        // averaged over the origins where it appeared.
        const double mean = sum / static_cast<double>(list.size());
        if (identity.first) {
            scores.push_back(ValidationScore::for_series(std::string(key), *identity.first, metric, mean));
        } else if (identity.second) {
            scores.push_back(ValidationScore::for_horizon(std::string(key), *identity.second, metric, mean));
        } else {
            scores.push_back(ValidationScore::overall(std::string(key), metric, mean));
        }
    }
    return scores;
}

}  // namespace

// For RmseWape, for example, normalized rmse 0.2 and wape 0.3 score 0.25.
double auto_objective_score(const ForecastMetricSet& metrics, ForecastObjective objective) {
    switch (objective) {
        case ForecastObjective::Rmse: return metrics.rmse;
        case ForecastObjective::Wape: return metrics.wape;
        case ForecastObjective::RmseWape: break;
    }
    return (metrics.normalized_rmse + metrics.wape) / 2.0;
}

// The frame rules run first. The origin rules then use each origin's shortest training series and
// longest held-out series, the tightest case.
bool auto_candidate_eligible(std::string_view key, const AutoFrameFacts& facts, const AutoForecastConfig& shared) {
    if (!eligible_on_frame(key, facts, shared)) return false;
    return std::all_of(facts.origins.begin(), facts.origins.end(), [&](const AutoOriginFacts& origin) {
        return eligible_on_origin(key, origin.shortest_training, origin.longest_held_out, shared.season_length);
    });
}

bool auto_candidate_eligible(std::string_view key, const ForecastFrame& frame, const AutoForecastConfig& shared,
                             std::span<const AutoValidationOrigin> origins) {
    return auto_candidate_eligible(
        key, AutoFrameFacts::gather(frame, origins, shared.season_length, shared.validation_window.value_or(1)),
        shared);
}

// Only a CoreError gets the candidate's name added around it. Other exceptions pass through
// unchanged.
CandidateValidation validate_auto_candidate(const AutoFrameFacts& facts, const AutoForecastConfig& shared,
                                            std::span<const AutoValidationOrigin> origins, bool nonnegative,
                                            std::string_view key, std::size_t position) {
    if (!auto_candidate_eligible(key, facts, shared)) return SkippedCandidate{};
    try {
        return ValidatedCandidate{position, validated_scores(facts, shared, origins, nonnegative, key)};
    } catch (const CoreError& error) {
        throw_invalid_input(fmt::format("auto forecast candidate {} failed validation: {}", key, error.what()));
    }
}

std::vector<ValidationScore> validate_auto_candidates(const AutoFrameFacts& facts, const AutoForecastConfig& shared,
                                                      std::span<const AutoValidationOrigin> origins, bool nonnegative) {
    const auto keys = configured_auto_candidates(shared);
    // Each task receives its index as the candidate's position. The results keep list order
    // whatever the order in which the tasks finish.
    std::vector<CandidateValidation> results = ordered_failure_map<CandidateValidation>(
        keys.size(),
        [&](std::size_t index) { return validate_auto_candidate(facts, shared, origins, nonnegative, keys[index], index); });
    std::vector<ValidationScore> scores;
    // Skipped candidates contribute no scores.
    for (const CandidateValidation& result : results) {
        if (const auto* validated = std::get_if<ValidatedCandidate>(&result)) {
            scores.insert(scores.end(), validated->scores.begin(), validated->scores.end());
        }
    }
    return scores;
}

}  // namespace ferrolinde::core
