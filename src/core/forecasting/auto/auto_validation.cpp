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

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool any_negative(const ForecastFrame& frame) {
    return std::any_of(frame.rows().begin(), frame.rows().end(), [](const ForecastRow& row) { return row.target < 0.0; });
}

// At least a quarter of the targets exactly 0 (false without rows).
bool mostly_zero(const ForecastFrame& frame) {
    if (frame.rows().empty()) return false;
    const auto zeros = std::count_if(frame.rows().begin(), frame.rows().end(),
                                     [](const ForecastRow& row) { return row.target == 0.0; });
    return 4 * static_cast<std::uint64_t>(zeros) >= frame.rows().size();
}

// The recency-weighted candidate suits panels in which at least a fifth of the long-enough series
// moved their level over the last 2q observations.
bool level_shift_rule(const ForecastFrame& frame, std::uint64_t season_length, std::uint64_t window) {
    const std::uint64_t q = std::min<std::uint64_t>(std::max<std::uint64_t>({2, season_length, window}), 28);
    std::uint64_t counted = 0;
    std::uint64_t shifted = 0;
    for (const SeriesRows& series : frame.series()) {
        if (series.rows.size() < 2 * q) continue;
        ++counted;
        const auto tail = series.rows.last(static_cast<std::size_t>(2 * q));
        double absolute = 0.0;
        double earlier = 0.0;
        double later = 0.0;
        for (std::size_t index = 0; index < tail.size(); ++index) {
            absolute += std::fabs(tail[index].target);
            (index < q ? earlier : later) += tail[index].target;
        }
        const double scale = absolute / static_cast<double>(2 * q);
        const double shift = std::fabs(later / static_cast<double>(q) - earlier / static_cast<double>(q));
        if (scale > 0.0 && shift / scale >= 0.35) ++shifted;
    }
    return counted >= 1 && counted <= 4 * shifted;
}

bool eligible_on_frame(std::string_view key, const ForecastFrame& frame, const AutoForecastConfig& shared) {
    const std::uint64_t n = shortest_series_length(frame.rows());
    const std::uint64_t horizon = shared.max_direct_horizon;
    const std::uint64_t w = shared.validation_window.value_or(1);
    const std::uint64_t origins = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(shared.validation_origin_count, saturating_sub(n, 4) / w));
    const auto multi_horizon_skipped = [&] {
        return mostly_zero(frame) || n == 0 || n <= horizon || saturating_sub(n, w * origins) <= 4;
    };
    if (key == "log1p_scaled_lag") return !any_negative(frame);
    if (key == "intermittent_demand") return !frame.rows().empty() && !any_negative(frame) && mostly_zero(frame);
    if (key == "ferrolinde_direct") return !multi_horizon_skipped();
    if (key == "ferrolinde_rectified_recursive") return !multi_horizon_skipped() && n > horizon + 2;
    if (key == "recency_weighted_lag") return level_shift_rule(frame, shared.season_length, w);
    return true;
}

bool eligible_on_origin(std::string_view key, std::uint64_t train_length, std::uint64_t held,
                        std::uint64_t season_length) {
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

std::vector<ValidationScore> validated_scores(const ForecastFrame& frame, const AutoForecastConfig& shared,
                                              std::span<const AutoValidationOrigin> origins, bool nonnegative,
                                              std::string_view key) {
    const AutoForecastConfig candidate = prepare_candidate_config(key, shared, frame.rows());
    const std::string metric(forecast_objective_name(shared.objective));
    std::map<ScoreIdentity, std::vector<double>> values;
    for (const AutoValidationOrigin& origin : origins) {
        base::check_interrupt();
        const std::uint64_t train_length = shortest_series_length(origin.training.rows());
        const std::uint64_t held = longest_series_length(origin.held_out);
        AutoForecastConfig config = candidate;
        config.validation_window = held;
        config.lag_features =
            limit_lag_config_to_history(candidate.lag_features, origin_max_lag(key, train_length, held));
        const std::unique_ptr<Forecaster> model = parse_auto_candidate(key, config, held);
        model->fit(origin.training);
        std::vector<ForecastPrediction> predictions = model->predict(held).predictions();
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

std::uint64_t longest_series_length(std::span<const ForecastRow> rows) {
    std::map<std::string_view, std::uint64_t> counts;
    for (const ForecastRow& row : rows) ++counts[row.series_id];
    std::uint64_t longest = 0;
    for (const auto& [series_id, count] : counts) longest = std::max(longest, count);
    return counts.empty() ? 1 : longest;
}

double auto_objective_score(const ForecastMetricSet& metrics, ForecastObjective objective) {
    switch (objective) {
        case ForecastObjective::Rmse: return metrics.rmse;
        case ForecastObjective::Wape: return metrics.wape;
        case ForecastObjective::RmseWape: break;
    }
    return (metrics.normalized_rmse + metrics.wape) / 2.0;
}

bool auto_candidate_eligible(std::string_view key, const ForecastFrame& frame, const AutoForecastConfig& shared,
                             std::span<const AutoValidationOrigin> origins) {
    if (!eligible_on_frame(key, frame, shared)) return false;
    return std::all_of(origins.begin(), origins.end(), [&](const AutoValidationOrigin& origin) {
        return eligible_on_origin(key, shortest_series_length(origin.training.rows()),
                                  longest_series_length(origin.held_out), shared.season_length);
    });
}

CandidateValidation validate_auto_candidate(const ForecastFrame& frame, const AutoForecastConfig& shared,
                                            std::span<const AutoValidationOrigin> origins, bool nonnegative,
                                            std::string_view key, std::size_t position) {
    if (!auto_candidate_eligible(key, frame, shared, origins)) return SkippedCandidate{};
    try {
        return ValidatedCandidate{position, validated_scores(frame, shared, origins, nonnegative, key)};
    } catch (const CoreError& error) {
        throw_invalid_input(fmt::format("auto forecast candidate {} failed validation: {}", key, error.what()));
    }
}

std::vector<ValidationScore> validate_auto_candidates(const ForecastFrame& frame, const AutoForecastConfig& shared,
                                                      std::span<const AutoValidationOrigin> origins, bool nonnegative) {
    const auto keys = configured_auto_candidates(shared);
    std::vector<CandidateValidation> results = ordered_failure_map<CandidateValidation>(
        keys.size(),
        [&](std::size_t index) { return validate_auto_candidate(frame, shared, origins, nonnegative, keys[index], index); });
    std::vector<ValidationScore> scores;
    for (const CandidateValidation& result : results) {
        if (const auto* validated = std::get_if<ValidatedCandidate>(&result)) {
            scores.insert(scores.end(), validated->scores.begin(), validated->scores.end());
        }
    }
    return scores;
}

}  // namespace ferrolinde::core
