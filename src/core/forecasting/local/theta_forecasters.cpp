/*
 * Wires the per-series theta fits into the two forecasters. ThetaForecaster fits every series of a
 * checked frame in parallel and keeps the states by series id together with the frame; its
 * predict_as runs the shared family predict over those states under any model label.
 * OptimizedThetaForecaster scores each θ–α pair by pooled validation error on a held-out tail,
 * picks the lowest, refits a ThetaForecaster with it on the whole frame and predicts through that
 * model under its own name.
 */
#include "core/forecasting/local/theta_forecasters.hpp"

#include <tuple>
#include <utility>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/local/validation.hpp"

namespace ferrolinde::core {

namespace {

json::Value seasonality_name(const std::optional<ThetaSeasonality>& seasonality) {
    // Without seasonality both the mode and the length are a default json::Value, so metadata
    // keeps the keys either way.
    return seasonality ? json::Value(seasonality_mode_name(seasonality->mode)) : json::Value();
}

json::Value seasonality_length(const std::optional<ThetaSeasonality>& seasonality) {
    return seasonality ? json::Value(seasonality->season_length) : json::Value();
}

std::optional<std::uint64_t> season_length_of(const std::optional<ThetaSeasonality>& seasonality) {
    return seasonality ? std::optional<std::uint64_t>(seasonality->season_length) : std::nullopt;
}

}  // namespace

ThetaForecaster ThetaForecaster::create(std::optional<ThetaSeasonality> seasonality, double theta, double alpha) {
    validate_theta_parameters(theta, alpha);
    return ThetaForecaster(seasonality, theta, alpha);
}

void ThetaForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    const std::vector<SeriesRows> series = frame.series();
    // Results come back in series order, and the error rethrown is that of the first failing
    // series.
    std::vector<ThetaSeriesState> states = map_in_item_order<ThetaSeriesState>(series.size(), [&](std::size_t index) {
        return fit_theta_series(series[index].series_id, series[index].rows, seasonality_, theta_, alpha_);
    });
    SeriesMap<ThetaSeriesState> by_series;
    for (std::size_t index = 0; index < series.size(); ++index) {
        // The series arrive in ascending id order, so each id is placed with a hint at the end of
        // the map.
        by_series.emplace_hint(by_series.end(), std::string(series[index].series_id), std::move(states[index]));
    }
    // Assigned only after every series has fitted, so a failed fit leaves any earlier fitted state
    // as it was.
    fitted_ = Fitted{frame, std::move(by_series)};
}

ForecastResult ThetaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    const SeriesMap<ThetaSeriesState>* states = fitted_ ? &fitted_->series : nullptr;
    // Before a fit there are no states; Daily is passed only because a frequency must be given.
    const ForecastFrequency frequency = fitted_ ? fitted_->frame.frequency() : ForecastFrequency::Daily;
    return predict_family(states, frequency, horizon, model, [&](const ThetaSeriesState& state, std::uint64_t steps) {
        return forecast_steps(state, steps, [&](const ThetaSeriesState& one, std::uint64_t step) {
            return theta_forecast(one, seasonality_, step);
        });
    });
}

json::Value ThetaForecaster::metadata() const {
    return MetadataObject()
        .set("model", "theta")
        .set("theta", theta_)
        .set("alpha", alpha_)
        .set("seasonality", seasonality_name(seasonality_))
        .set("season_length", seasonality_length(seasonality_))
        .build();
}

const ThetaSeriesState* ThetaForecaster::series_state(std::string_view series_id) const {
    if (!fitted_) return nullptr;
    auto found = fitted_->series.find(series_id);
    return found == fitted_->series.end() ? nullptr : &found->second;
}

OptimizedThetaForecaster OptimizedThetaForecaster::create(std::vector<double> theta_grid,
                                                          std::vector<double> alpha_grid,
                                                          std::optional<ThetaSeasonality> seasonality) {
    if (theta_grid.empty()) throw_invalid_input("theta_grid must not be empty");
    if (alpha_grid.empty()) throw_invalid_input("alpha_grid must not be empty");
    // Each grid value is checked by the theta rule with a valid partner, so the first bad θ is
    // reported before any α.
    for (double theta : theta_grid) validate_theta_parameters(theta, 0.5);
    // The partners 2.0 and 0.5 pass their own rules, so each check can fail only on the grid
    // value.
    for (double alpha : alpha_grid) validate_theta_parameters(2.0, alpha);
    return OptimizedThetaForecaster(std::move(theta_grid), std::move(alpha_grid), seasonality);
}

void OptimizedThetaForecaster::fit(const ForecastFrame& frame) {
    const std::string_view model = name();
    check_regular_observed_frame(frame, model);
    const std::uint64_t minimum = validation_minimum_history(season_length_of(seasonality_), model);
    const std::vector<SeriesRows> series = frame.series();
    // One holdout length serves the whole panel and every candidate, so the pooled errors are
    // comparable.
    const std::uint64_t holdout = validate_panel_holdout(series, minimum, model);

    std::vector<ThetaCandidateScore> scores;
    // Candidates run θ-major: with the default 5 × 5 grids, candidate k has θ = theta_grid[k / 5]
    // and α = alpha_grid[k % 5].
    scores.reserve(theta_grid_.size() * alpha_grid_.size());
    for (double theta : theta_grid_) {
        for (double alpha : alpha_grid_) scores.push_back(ThetaCandidateScore{theta, alpha, 0.0});
    }
    // Each candidate is one parallel item scoring all series through pooled_validation_mse with
    // fixed θ and α; the MSEs come back in candidate order and are stored only after the run,
    // while workers only read scores.
    const std::vector<double> mses = map_in_item_order<double>(scores.size(), [&](std::size_t candidate) {
        const double theta = scores[candidate].theta;
        const double alpha = scores[candidate].alpha;
        return pooled_validation_mse(series, model, [&](const SeriesRows& one) {
            return score_validation_series(
                one.series_id, one.rows, holdout, model,
                [&](std::span<const ForecastRow> rows) {
                    return fit_theta_series(one.series_id, rows, seasonality_, theta, alpha);
                },
                [&](const ThetaSeriesState& state, std::uint64_t step) {
                    return theta_forecast(state, seasonality_, step);
                },
                [](const ThetaSeriesState& state) -> const std::vector<double>& { return state.residuals; });
        });
    });
    for (std::size_t candidate = 0; candidate < scores.size(); ++candidate) scores[candidate].mse = mses[candidate];

    // Ties on MSE go to the smaller θ, then the smaller α: MSEs of 1.0 for (2.0, 0.4) and (1.5,
    // 0.8) select (1.5, 0.8).
    const std::size_t best = first_best(scores, [](const ThetaCandidateScore& row, const ThetaCandidateScore& current) {
        return std::tie(row.mse, row.theta, row.alpha) < std::tie(current.mse, current.theta, current.alpha);
    });
    ThetaForecaster selected = ThetaForecaster::create(seasonality_, scores[best].theta, scores[best].alpha);
    // The winner is refitted on the full frame.
    selected.fit(frame);
    // Replaced as a whole only after the refit succeeds, so a failure keeps the previous
    // selection.
    selection_ = Selection{holdout, std::move(scores), std::move(selected)};
}

ForecastResult OptimizedThetaForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(1, selection_.has_value());
    // Predicts through the refitted model but labels the rows optimized_theta.
    return selection_->model.predict_as(horizon, name());
}

const std::vector<ThetaCandidateScore>& OptimizedThetaForecaster::validation_scores() const noexcept {
    // A static empty table gives unfitted callers a reference that stays valid.
    static const std::vector<ThetaCandidateScore> none;
    return selection_ ? selection_->scores : none;
}

json::Value OptimizedThetaForecaster::metadata() const {
    json::Value::Array scores;
    // Score rows appear in the θ-major candidate order of the fit.
    for (const ThetaCandidateScore& row : validation_scores()) {
        scores.push_back(MetadataObject()
            .set("theta", row.theta)
            .set("alpha", row.alpha)
            .set("mse", row.mse)
            .build());
    }
    const json::Value none;
    return MetadataObject()
        .set("model", "optimized_theta")
        .set("selected_theta", selection_ ? json::Value(selection_->model.theta()) : none)
        .set("selected_alpha", selection_ ? json::Value(selection_->model.alpha()) : none)
        .set("validation_window", selection_ ? json::Value(selection_->validation_window) : none)
        .set("seasonality", seasonality_name(seasonality_))
        .set("season_length", seasonality_length(seasonality_))
        .set("validation_scores", std::move(scores))
        .build();
}

}  // namespace ferrolinde::core
