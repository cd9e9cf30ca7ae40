/*
 * Searches grids of Kalman variances for two models, the local linear trend (`auto_kalman`) and
 * the local level (`auto_local_level_kalman`), and picks one parameter set for the whole panel.
 * For each candidate, every series is split: the training part is smoothed and the held-out tail
 * is forecast. Squared errors and Gaussian negative log-likelihoods are pooled over all held-out
 * steps, and series too short for a holdout are scored in-sample instead. The candidate with the
 * lowest mean negative log-likelihood wins, with ties broken by mse and then by the parameters.
 * The winner is refitted on the full frame as the inner forecaster that predict delegates to, and
 * scores, selection and inner model are replaced together only after that refit succeeds.
 */
#include "core/forecasting/local/auto_kalman_forecasters.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/local/validation.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// Model names used in error messages, in metadata and as the model label passed to
// validate_validation_window.
constexpr std::string_view kAutoKalman = "auto_kalman";
constexpr std::string_view kAutoLocalLevel = "auto_local_level_kalman";

// An empty grid would leave no candidate to score; zero, negative, NaN and infinite entries are
// refused before any fitting.
void check_grid(const std::vector<double>& grid, std::string_view name) {
    // Both models name their grids with the "auto_kalman" prefix.
    if (grid.empty()) throw_invalid_input(fmt::format("auto_kalman {} must not be empty", name));
    for (double value : grid) {
        if (!positive_and_finite(value)) {
            throw_invalid_input(fmt::format("auto_kalman {} values must be positive finite numbers", name));
        }
    }
}

// An absent window selects the default for each series; only an explicit 0 is refused here, and a
// window too large for some series is caught later, per series.
void check_window(std::optional<std::uint64_t> window, std::string_view model) {
    if (window && *window == 0) {
        throw_invalid_input(fmt::format("{} validation_window must be positive when provided", model));
    }
}

// The held-out steps against the candidate's forecast distribution: e² and the Gaussian
// negative log-likelihood ½·(e²/v + ln v + ln 2π) per step, in step order.
SeriesValidationSums holdout_sums(std::span<const ForecastRow> held_out, const std::vector<KalmanForecastRow>& rows) {
    SeriesValidationSums sums;
    // rows[index] is the forecast compared with held_out[index], so rows must hold at least as
    // many entries as there are held-out rows. For e = 1 and v = 1, one step adds 1 to
    // squared_error_sum and 0.5·(1 + 0 + ln 2π) ≈ 1.419 to neg_log_likelihood_sum.
    for (std::size_t index = 0; index < held_out.size(); ++index) {
        const double error = held_out[index].target - rows[index].mean;
        const double variance = rows[index].variance;
        // A zero or negative variance would make ln v undefined or e²/v infinite, so it is refused
        // rather than scored.
        if (!std::isfinite(error) || !positive_and_finite(variance)) {
            throw_invalid_input("kalman validation residual and forecast variance must be finite with positive variance");
        }
        sums.squared_error_sum += error * error;
        sums.neg_log_likelihood_sum += 0.5 * (error * error / variance + std::log(variance) + kLnTwoPi);
    }
    sums.count = held_out.size();
    return sums;
}

// A series too short to hold rows out is scored in-sample: the mean squared one-step innovation
// and the clipped negative log-likelihood count as one observation. A series without a single
// innovation (one row, local level) has no in-sample error to offer and adds nothing; counting its
// NaN mse would make every candidate's score non-finite.
SeriesValidationSums in_sample_sums(const KalmanDiagnostics& diagnostics) {
    if (diagnostics.fitted_count == 0) return SeriesValidationSums{};
    const double negative = -diagnostics.log_likelihood;
    // A log_likelihood of −5 gives 5, while one of 3.2 gives −3.2, which is clipped to 0; a NaN
    // gives 0. The diagnostics' mse enters as a single squared error, so a short series weighs as
    // one held-out step in the pooled means.
    const double clipped = std::isnan(negative) ? 0.0 : (negative > 0.0 ? negative : 0.0);
    return SeriesValidationSums{diagnostics.mse, clipped, 1};
}

// The pooled means of one candidate, series summed in id order.
std::pair<double, double> pooled_scores(std::span<const SeriesRows> series, std::string_view model,
                                        const std::function<SeriesValidationSums(const SeriesRows&)>& score) {
    // Series are scored in parallel, but the totals below are summed in index order, so the
    // rounding does not depend on scheduling.
    const std::vector<SeriesValidationSums> sums = map_in_item_order<SeriesValidationSums>(
        series.size(), [&](std::size_t index) { return score(series[index]); });
    SeriesValidationSums total;
    for (const SeriesValidationSums& one : sums) {
        total.squared_error_sum += one.squared_error_sum;
        total.neg_log_likelihood_sum += one.neg_log_likelihood_sum;
        total.count += one.count;
    }
    // Happens for an empty panel, or when every series was scored in-sample without a single
    // innovation.
    if (total.count == 0) {
        throw_invalid_input(fmt::format("{} validation requires at least one held-out observation", model));
    }
    // Means are taken over all held-out steps of the panel, so a series whose default window is
    // longer weighs more than a short one.
    const double count = static_cast<double>(total.count);
    const double mse = total.squared_error_sum / count;
    const double nll = total.neg_log_likelihood_sum / count;
    // One non-finite series sum makes the pooled mean non-finite, and the throw stops the whole
    // search, not just this candidate.
    if (!std::isfinite(mse) || !std::isfinite(nll)) {
        throw_invalid_input(fmt::format("{} validation score must be finite", model));
    }
    return {mse, nll};
}

// The metadata of both searches: the model, its window (null for the default), the selected
// parameters (null before a fit) and every candidate's scores in enumeration order.
json::Value search_metadata(std::string_view model, std::optional<std::uint64_t> window, json::Value selected,
                            json::Value::Array scores) {
    // A nullopt window is written as null, so the metadata tells the per-series default apart from
    // an explicit length.
    return MetadataObject()
        .set("model", model)
        .set("validation_window", window ? json::Value(*window) : json::Value())
        .set("selected_params", std::move(selected))
        .set("validation_scores", std::move(scores))
        .build();
}

// Every candidate scored (in parallel, gathered in enumeration order whatever order they finish
// in) and the index of the winner: the lowest `key`, the first of equals.
template <class Score, class Candidate, class Evaluate, class Key>
std::pair<std::vector<Score>, std::size_t> search_candidates(const std::vector<Candidate>& candidates,
                                                             std::string_view model, Evaluate&& evaluate, Key&& key) {
    // The key functions return std::tie tuples, so candidates are compared lexicographically,
    // field by field.
    std::vector<Score> scores = map_in_item_order<Score>(
        candidates.size(), [&](std::size_t index) { return evaluate(candidates[index]); });
    if (scores.empty()) throw_invalid_input(fmt::format("{} candidate grid must not be empty", model));
    const std::size_t best = first_best(scores, [&](const Score& a, const Score& b) { return key(a) < key(b); });
    return {std::move(scores), best};
}

}  // namespace

// Returns how many trailing rows of a series to hold out. Above minimum_training rows, the holdout
// may take at most rows − minimum_training; without a window it is the smaller of that and
// default_holdout_length(rows, 12). At or below minimum_training, a missing window gives 0,
// meaning in-sample scoring, provided the series has a row; an explicit window, or an empty
// series, throws. Example with minimum_training 2: 10 rows allow up to 8, so a window of 9 is
// refused, and 2 rows with no window give 0.
std::uint64_t validate_validation_window(std::string_view series_id, std::uint64_t rows,
                                         std::uint64_t minimum_training, std::optional<std::uint64_t> window,
                                         std::string_view model) {
    if (rows > minimum_training) {
        const std::uint64_t available = rows - minimum_training;
        if (!window) {
            const std::uint64_t wanted = default_holdout_length(rows, 12);
            return std::min(available, wanted);
        }
        if (*window <= available) return *window;
        throw_invalid_input(fmt::format("series {} has {} rows, so {} validation_window must be <= {}; got {}",
                                        series_id, rows, model, available, *window));
    }
    if (!window && rows >= 1) return 0;
    throw_invalid_input(fmt::format(
        "series {} has {} rows; {} requires at least {} rows for {} training observations and a real holdout",
        series_id, rows, model, minimum_training + 1, minimum_training));
}

// Holds out the trailing rows, smooths the leading ones with the local linear trend filter and
// forecasts the held-out count from the final level, trend and covariance; a holdout needs more
// than 2 rows.
SeriesValidationSums score_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                         const LocalLinearTrendKalmanConfig& config,
                                         std::optional<std::uint64_t> window) {
    const std::uint64_t held = validate_validation_window(series_id, history.size(), 2, window, kAutoKalman);
    const std::vector<double> training = series_targets(history.first(history.size() - held));
    std::vector<KalmanForecastRow> rows;
    // Filter failures, on the in-sample path as well, are rethrown tagged with the series id.
    try {
        const LocalLinearTrendKalmanOutput output = kalman_smooth(training, config);
        // With nothing held out, the training part is the whole series, and it is scored on its
        // own one-step innovations.
        if (held == 0) return in_sample_sums(output.diagnostics);
        const LocalLinearTrendKalmanFinalState& last = output.final_state;
        rows = kalman_forecast(last.covariance, config, held, last.level, last.trend, 0.0);
    } catch (const CoreError& error) {
        throw_series_failure(series_id, error);
    }
    // The residual check carries no series prefix.
    return holdout_sums(history.last(held), rows);
}

// Same flow for the local level model, which needs only one training row, so a series of two rows
// can hold at most one out.
SeriesValidationSums score_local_level_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                                     double level_process_variance, double observation_variance,
                                                     std::optional<std::uint64_t> window) {
    const std::uint64_t held = validate_validation_window(series_id, history.size(), 1, window, kAutoLocalLevel);
    const std::vector<double> training = series_targets(history.first(history.size() - held));
    std::vector<KalmanForecastRow> rows;
    try {
        const LocalLevelKalmanOutput output =
            local_level_kalman_smooth(training, level_process_variance, observation_variance);
        if (held == 0) return in_sample_sums(output.diagnostics);
        rows = local_level_kalman_forecast(held, output.final_state.level, output.final_state.variance,
                                           level_process_variance, observation_variance, 0.0);
    } catch (const CoreError& error) {
        throw_series_failure(series_id, error);
    }
    return holdout_sums(history.last(held), rows);
}

// Rebuilding the config through create validates the three variances before any series is scored,
// and the score records the checked config's values.
KalmanCandidateScore evaluate_kalman_candidate(std::span<const SeriesRows> series,
                                               const LocalLinearTrendKalmanConfig& config,
                                               std::optional<std::uint64_t> window) {
    const LocalLinearTrendKalmanConfig checked = LocalLinearTrendKalmanConfig::create(
        config.level_process_variance, config.trend_process_variance, config.observation_variance);
    const auto [mse, nll] = pooled_scores(series, kAutoKalman, [&](const SeriesRows& one) {
        return score_kalman_series(one.series_id, one.rows, checked, window);
    });
    return KalmanCandidateScore{checked.level_process_variance, checked.trend_process_variance,
                                checked.observation_variance, mse, nll};
}

LocalLevelKalmanCandidateScore evaluate_local_level_kalman_candidate(std::span<const SeriesRows> series,
                                                                     double level_process_variance,
                                                                     double observation_variance,
                                                                     std::optional<std::uint64_t> window) {
    local_level_kalman_config_new(level_process_variance, observation_variance);
    const auto [mse, nll] = pooled_scores(series, kAutoLocalLevel, [&](const SeriesRows& one) {
        return score_local_level_kalman_series(one.series_id, one.rows, level_process_variance, observation_variance,
                                               window);
    });
    return LocalLevelKalmanCandidateScore{level_process_variance, observation_variance, mse, nll};
}

// Grids and window are checked once here, before any frame is seen.
AutoKalmanForecaster AutoKalmanForecaster::create(std::vector<double> level_process_variance_grid,
                                                  std::vector<double> trend_process_variance_grid,
                                                  std::vector<double> observation_variance_grid,
                                                  std::optional<std::uint64_t> validation_window) {
    check_grid(level_process_variance_grid, "level_process_variance_grid");
    check_grid(trend_process_variance_grid, "trend_process_variance_grid");
    check_grid(observation_variance_grid, "observation_variance_grid");
    check_window(validation_window, kAutoKalman);
    AutoKalmanForecaster model;
    model.validation_window_ = validation_window;
    model.level_process_variance_grid_ = std::move(level_process_variance_grid);
    model.trend_process_variance_grid_ = std::move(trend_process_variance_grid);
    model.observation_variance_grid_ = std::move(observation_variance_grid);
    return model;
}

// Uses the default grids and the per-series default window.
AutoKalmanForecaster AutoKalmanForecaster::default_auto_kalman() {
    return create(default_level_grid(), default_trend_grid(), default_observation_grid(), std::nullopt);
}

// Candidates are the full product of the three grids: 3 level, 2 trend and 4 observation values
// give 24 candidates, each scored over every series.
void AutoKalmanForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    const std::vector<SeriesRows> series = frame.series();
    std::vector<LocalLinearTrendKalmanConfig> candidates;
    for (double level : level_process_variance_grid_) {
        for (double trend : trend_process_variance_grid_) {
            for (double observation : observation_variance_grid_) {
                candidates.push_back(LocalLinearTrendKalmanConfig{level, trend, observation});
            }
        }
    }
    // Level outermost in the enumeration order.
    auto [scores, best] = search_candidates<KalmanCandidateScore>(
        candidates, kAutoKalman,
        [&](const LocalLinearTrendKalmanConfig& config) {
            return evaluate_kalman_candidate(series, config, validation_window_);
        },
        [](const KalmanCandidateScore& row) {
            // Lowest mean negative log-likelihood wins; equal likelihoods fall back to mse, then
            // to the smaller level, trend and observation variances, and exact ties keep the
            // earliest candidate.
            return std::tie(row.mean_neg_log_likelihood, row.mse, row.level_process_variance,
                            row.trend_process_variance, row.observation_variance);
        });
    const KalmanCandidateScore& winner = scores[best];
    KalmanForecaster inner = KalmanForecaster::create(winner.level_process_variance, winner.trend_process_variance,
                                                      winner.observation_variance);
    // If this refit throws, the selection, scores and inner model of any earlier fit stay
    // untouched, because they are assigned only afterwards.
    inner.fit(frame);
    selected_params_ =
        SelectedParams{winner.level_process_variance, winner.trend_process_variance, winner.observation_variance};
    validation_scores_ = std::move(scores);
    inner_ = std::move(inner);
}

ForecastResult AutoKalmanForecaster::predict(std::uint64_t horizon) const {
    // Forecasts come from the inner model but carry the name auto_kalman.
    check_predict_request(1, inner_.has_value());
    return inner_->predict_as(horizon, name());
}

json::Value AutoKalmanForecaster::metadata() const {
    json::Value::Array scores;
    scores.reserve(validation_scores_.size());
    // Listed in enumeration order, level outermost and observation innermost, with the winner
    // among them.
    for (const KalmanCandidateScore& row : validation_scores_) {
        scores.push_back(MetadataObject()
            .set("level_process_variance", row.level_process_variance)
            .set("trend_process_variance", row.trend_process_variance)
            .set("observation_variance", row.observation_variance)
            .set("mse", row.mse)
            .set("mean_neg_log_likelihood", row.mean_neg_log_likelihood)
            .build());
    }
    json::Value selected;
    // selected_params stays null until a fit has succeeded.
    if (selected_params_) {
        selected = MetadataObject()
            .set("level_process_variance", selected_params_->level_process_variance)
            .set("trend_process_variance", selected_params_->trend_process_variance)
            .set("observation_variance", selected_params_->observation_variance)
            .build();
    }
    return search_metadata(kAutoKalman, validation_window_, std::move(selected), std::move(scores));
}

// Same checks as AutoKalmanForecaster::create but without a trend grid; grid errors still read
// auto_kalman, while the window error reads auto_local_level_kalman.
AutoLocalLevelKalmanForecaster AutoLocalLevelKalmanForecaster::create(std::vector<double> level_process_variance_grid,
                                                                      std::vector<double> observation_variance_grid,
                                                                      std::optional<std::uint64_t> validation_window) {
    check_grid(level_process_variance_grid, "level_process_variance_grid");
    check_grid(observation_variance_grid, "observation_variance_grid");
    check_window(validation_window, kAutoLocalLevel);
    AutoLocalLevelKalmanForecaster model;
    model.validation_window_ = validation_window;
    model.level_process_variance_grid_ = std::move(level_process_variance_grid);
    model.observation_variance_grid_ = std::move(observation_variance_grid);
    return model;
}

// Reuses the level and observation default grids of auto_kalman.
AutoLocalLevelKalmanForecaster AutoLocalLevelKalmanForecaster::default_auto_local_level_kalman() {
    return create(AutoKalmanForecaster::default_level_grid(), AutoKalmanForecaster::default_observation_grid(),
                  std::nullopt);
}

// Candidates are level × observation pairs with level outermost; scoring, tie-breaking and the
// refit follow AutoKalmanForecaster::fit.
void AutoLocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    const std::vector<SeriesRows> series = frame.series();
    std::vector<std::pair<double, double>> candidates;
    for (double level : level_process_variance_grid_) {
        for (double observation : observation_variance_grid_) candidates.emplace_back(level, observation);
    }
    auto [scores, best] = search_candidates<LocalLevelKalmanCandidateScore>(
        candidates, kAutoLocalLevel,
        [&](const std::pair<double, double>& candidate) {
            return evaluate_local_level_kalman_candidate(series, candidate.first, candidate.second,
                                                         validation_window_);
        },
        [](const LocalLevelKalmanCandidateScore& row) {
            // Equal likelihoods fall back to mse, then to the smaller level and observation
            // variances.
            return std::tie(row.mean_neg_log_likelihood, row.mse, row.level_process_variance,
                            row.observation_variance);
        });
    const LocalLevelKalmanCandidateScore& winner = scores[best];
    LocalLevelKalmanForecaster inner =
        LocalLevelKalmanForecaster::create(winner.level_process_variance, winner.observation_variance);
    // Members are assigned only after this refit succeeds, so a failing refit keeps the previous
    // state.
    inner.fit(frame);
    selected_params_ = SelectedParams{winner.level_process_variance, winner.observation_variance};
    validation_scores_ = std::move(scores);
    inner_ = std::move(inner);
}

ForecastResult AutoLocalLevelKalmanForecaster::predict(std::uint64_t horizon) const {
    // An unfitted model is reported before the horizon is used; forecasts are labelled
    // auto_local_level_kalman.
    check_predict_request(1, inner_.has_value());
    return inner_->predict_as(horizon, name());
}

json::Value AutoLocalLevelKalmanForecaster::metadata() const {
    json::Value::Array scores;
    scores.reserve(validation_scores_.size());
    for (const LocalLevelKalmanCandidateScore& row : validation_scores_) {
        scores.push_back(MetadataObject()
            .set("level_process_variance", row.level_process_variance)
            .set("observation_variance", row.observation_variance)
            .set("mse", row.mse)
            .set("mean_neg_log_likelihood", row.mean_neg_log_likelihood)
            .build());
    }
    json::Value selected;
    if (selected_params_) {
        selected = MetadataObject()
            .set("level_process_variance", selected_params_->level_process_variance)
            .set("observation_variance", selected_params_->observation_variance)
            .build();
    }
    // Candidate scores appear in enumeration order, and selected_params is null before a fit.
    return search_metadata(kAutoLocalLevel, validation_window_, std::move(selected), std::move(scores));
}

}  // namespace ferrolinde::core
