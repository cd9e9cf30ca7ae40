/*
 * Wraps the single-series ETS routines as panel forecasters. ETSForecaster validates its weights
 * before it is built and fits every series of a regular, fully observed frame. It keeps each
 * series' state in an id-keyed map and forecasts each step in closed form. AutoEtsForecaster
 * builds one candidate per combination of its grids and scores each on a held-out tail of the
 * panel. It picks the lowest pooled error with a fixed tie-break, then refits an ETSForecaster
 * with the winner on the whole frame and predicts through it under its own name.
 */
#include "core/forecasting/local/ets_forecasters.hpp"

#include <compare>
#include <utility>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/local/validation.hpp"

namespace ferrolinde::core {

namespace {

// An absent value becomes JSON null in the metadata.
json::Value optional_number(std::optional<double> value) { return value ? json::Value(*value) : json::Value(); }

json::Value optional_count(std::optional<std::uint64_t> value) { return value ? json::Value(*value) : json::Value(); }

// The winner's key (mse, α, β, φ, γ) under the IEEE total order, an absent γ below every present one.
std::strong_ordering compare_keys(const EtsCandidateScore& a, const EtsCandidateScore& b) {
    // strong_order ranks every double, NaN and signed zero included, so any two candidates compare
    // even when a pooled MSE is NaN.
    if (auto order = std::strong_order(a.mse, b.mse); order != 0) return order;
    if (auto order = std::strong_order(a.alpha, b.alpha); order != 0) return order;
    if (auto order = std::strong_order(a.beta, b.beta); order != 0) return order;
    if (auto order = std::strong_order(a.damping_phi, b.damping_phi); order != 0) return order;
    // Because false < true, a candidate without γ ranks before one with any γ when MSE and weights
    // are equal.
    if (a.gamma.has_value() != b.gamma.has_value()) return a.gamma.has_value() <=> b.gamma.has_value();
    if (!a.gamma) return std::strong_ordering::equal;
    return std::strong_order(*a.gamma, *b.gamma);
}

}  // namespace

ETSForecaster ETSForecaster::create(double alpha, double beta, std::optional<double> gamma,
                                    std::optional<std::uint64_t> season_length) {
    // φ = 1 makes ets_forecast's multiplier exactly h, so the trend is not damped.
    return damped(alpha, beta, gamma, 1.0, season_length);
}

ETSForecaster ETSForecaster::damped(double alpha, double beta, std::optional<double> gamma, double damping_phi,
                                    std::optional<std::uint64_t> season_length) {
    validate_ets_parameters(gamma, season_length, alpha, beta, damping_phi);
    return ETSForecaster(alpha, beta, gamma, damping_phi, season_length);
}

void ETSForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    const std::vector<SeriesRows> series = frame.series();
    // Series are fitted independently, and the results come back indexed like series, so states[i]
    // belongs to series[i].
    std::vector<EtsSeriesState> states = map_in_item_order<EtsSeriesState>(series.size(), [&](std::size_t index) {
        return fit_ets_series(series[index].series_id, series[index].rows, alpha_, beta_, gamma_, damping_phi_,
                              season_length_);
    });
    SeriesMap<EtsSeriesState> by_series;
    for (std::size_t index = 0; index < series.size(); ++index) {
        // Ids arrive in ascending order, so hinting at the end places each one without a search.
        by_series.emplace_hint(by_series.end(), std::string(series[index].series_id), std::move(states[index]));
    }
    // fitted_ is replaced only after every series has fitted, so a series that throws leaves the
    // earlier fit in place.
    fitted_ = Fitted{frame, std::move(by_series)};
}

ForecastResult ETSForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    // When unfitted, states is null and predict_family refuses after its horizon check, before the
    // frequency is used.
    const SeriesMap<EtsSeriesState>* states = fitted_ ? &fitted_->series : nullptr;
    const ForecastFrequency frequency = fitted_ ? fitted_->frame.frequency() : ForecastFrequency::Daily;
    return predict_family(states, frequency, horizon, model, [](const EtsSeriesState& state, std::uint64_t steps) {
        return forecast_steps(state, steps, [](const EtsSeriesState& one, std::uint64_t step) {
            return ets_forecast(one, step);
        });
    });
}

json::Value ETSForecaster::metadata() const {
    return MetadataObject()
        .set("model", "ets")
        .set("alpha", alpha_)
        .set("beta", beta_)
        .set("gamma", optional_number(gamma_))
        .set("season_length", optional_count(season_length_))
        .set("damping_phi", damping_phi_)
        .build();
}

const EtsSeriesState* ETSForecaster::series_state(std::string_view series_id) const {
    if (!fitted_) return nullptr;
    // find takes the string_view directly because SeriesMap compares transparently.
    auto found = fitted_->series.find(series_id);
    return found == fitted_->series.end() ? nullptr : &found->second;
}

// Each accessor points into fitted_, so what it returns stays valid only until the next fit
// replaces the map.
const std::vector<double>* ETSForecaster::fitted_values(std::string_view series_id) const {
    const EtsSeriesState* state = series_state(series_id);
    return state ? &state->fitted_values : nullptr;
}

const std::vector<double>* ETSForecaster::residuals(std::string_view series_id) const {
    const EtsSeriesState* state = series_state(series_id);
    return state ? &state->residuals : nullptr;
}

const std::vector<double>* ETSForecaster::level_values(std::string_view series_id) const {
    const EtsSeriesState* state = series_state(series_id);
    return state ? &state->levels : nullptr;
}

const std::vector<double>* ETSForecaster::trend_values(std::string_view series_id) const {
    const EtsSeriesState* state = series_state(series_id);
    return state ? &state->trends : nullptr;
}

const std::vector<double>* ETSForecaster::seasonal_values(std::string_view series_id) const {
    const EtsSeriesState* state = series_state(series_id);
    return state ? &state->seasonal_components : nullptr;
}

AutoEtsForecaster AutoEtsForecaster::create(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                                            std::vector<std::optional<double>> gamma_grid,
                                            std::vector<double> damping_phi_grid,
                                            std::optional<std::uint64_t> season_length) {
    // Empty grids are refused first, one grid at a time, so an empty alpha grid is reported even
    // when other grids are also empty or out of range.
    if (alpha_grid.empty()) throw_invalid_input("auto_ets alpha_grid must not be empty");
    if (beta_grid.empty()) throw_invalid_input("auto_ets beta_grid must not be empty");
    if (gamma_grid.empty()) throw_invalid_input("auto_ets gamma_grid must not be empty");
    if (damping_phi_grid.empty()) throw_invalid_input("auto_ets damping_phi_grid must not be empty");
    // Each value goes through the one parameter check with valid partners, so its own range message
    // is the one reported.
    for (double alpha : alpha_grid) validate_ets_parameters(std::nullopt, std::nullopt, alpha, 0.1, 1.0);
    for (double beta : beta_grid) validate_ets_parameters(std::nullopt, std::nullopt, 0.5, beta, 1.0);
    // γ entries are checked with the real season length. With a season length, an absent entry
    // fails with "ETS season_length requires gamma". Without one, any present γ fails with "ETS
    // gamma requires season_length".
    for (const std::optional<double>& gamma : gamma_grid) validate_ets_parameters(gamma, season_length, 0.5, 0.1, 1.0);
    for (double phi : damping_phi_grid) validate_ets_parameters(std::nullopt, std::nullopt, 0.5, 0.1, phi);
    return AutoEtsForecaster(std::move(alpha_grid), std::move(beta_grid), std::move(gamma_grid),
                             std::move(damping_phi_grid), season_length);
}

AutoEtsForecaster AutoEtsForecaster::default_grids(std::optional<std::uint64_t> season_length) {
    std::vector<std::optional<double>> gamma_grid;
    if (season_length) {
        // With a season length every default γ is present, giving 6 × 5 × 6 × 5 = 900 candidates.
        // Without one, a single absent γ gives 6 × 5 × 1 × 5 = 150.
        gamma_grid = {0.0, 0.05, 0.1, 0.2, 0.3, 0.5};
    } else {
        gamma_grid = {std::nullopt};
    }
    return create({0.1, 0.2, 0.3, 0.5, 0.8, 0.95}, {0.0, 0.05, 0.1, 0.2, 0.4}, std::move(gamma_grid),
                  {0.8, 0.9, 0.95, 0.98, 1.0}, season_length);
}

void AutoEtsForecaster::fit(const ForecastFrame& frame) {
    const std::string_view model = name();
    check_regular_observed_frame(frame, model);
    const std::uint64_t minimum = validation_minimum_history(season_length_, model);
    const std::vector<SeriesRows> series = frame.series();
    // The holdout length is fixed once for the whole panel, so every candidate is scored on the
    // same tail.
    const std::uint64_t holdout = validate_panel_holdout(series, minimum, model);

    std::vector<EtsCandidateScore> scores;
    scores.reserve(alpha_grid_.size() * beta_grid_.size() * gamma_grid_.size() * damping_phi_grid_.size());
    for (double alpha : alpha_grid_) {
        for (double beta : beta_grid_) {
            for (const std::optional<double>& gamma : gamma_grid_) {
                // Candidates are laid out with α outermost and φ innermost. Each mse starts at 0
                // and is filled in once every candidate has been scored.
                for (double phi : damping_phi_grid_) scores.push_back(EtsCandidateScore{gamma, alpha, beta, phi, 0.0});
            }
        }
    }
    // Candidates are scored independently, and the results stay in candidate order, so mses[i]
    // belongs to scores[i].
    const std::vector<double> mses = map_in_item_order<double>(scores.size(), [&](std::size_t candidate) {
        const EtsCandidateScore& settings = scores[candidate];
        return pooled_validation_mse(series, model, [&](const SeriesRows& one) {
            return score_validation_series(
                one.series_id, one.rows, holdout, model,
                [&](std::span<const ForecastRow> rows) {
                    // Each validation fit uses the candidate's weights with the forecaster's
                    // season length. Rows too short for that season length throw from
                    // fit_ets_series.
                    return fit_ets_series(one.series_id, rows, settings.alpha, settings.beta, settings.gamma,
                                          settings.damping_phi, season_length_);
                },
                [](const EtsSeriesState& state, std::uint64_t step) { return ets_forecast(state, step); },
                [](const EtsSeriesState& state) -> const std::vector<double>& { return state.residuals; });
        });
    });
    for (std::size_t candidate = 0; candidate < scores.size(); ++candidate) scores[candidate].mse = mses[candidate];

    // The winner is the candidate compare_keys ranks lowest: the smallest MSE first, then the
    // smaller α, β, φ and γ.
    const EtsCandidateScore& winner =
        scores[first_best(scores, [](const auto& a, const auto& b) { return compare_keys(a, b) < 0; })];
    ETSForecaster selected =
        ETSForecaster::damped(winner.alpha, winner.beta, winner.gamma, winner.damping_phi, season_length_);
    selected.fit(frame);
    // selection_ changes only after the refit succeeds, so a failed fit keeps any earlier
    // selection.
    selection_ = Selection{holdout, std::move(scores), std::move(selected)};
}

ForecastResult AutoEtsForecaster::predict(std::uint64_t horizon) const {
    // Horizon 1 is passed so that only the fitted check runs here; predict_as then checks the real
    // horizon.
    check_predict_request(1, selection_.has_value());
    return selection_->model.predict_as(horizon, name());
}

const std::vector<EtsCandidateScore>& AutoEtsForecaster::validation_scores() const noexcept {
    // A static empty table gives a reference that outlives the call before any fit.
    static const std::vector<EtsCandidateScore> none;
    return selection_ ? selection_->scores : none;
}

json::Value AutoEtsForecaster::metadata() const {
    json::Value::Array scores;
    for (const EtsCandidateScore& row : validation_scores()) {
        scores.push_back(MetadataObject()
            .set("alpha", row.alpha)
            .set("beta", row.beta)
            .set("gamma", optional_number(row.gamma))
            .set("damping_phi", row.damping_phi)
            .set("mse", row.mse)
            .build());
    }
    // Before a fit, selected_params and validation_window stay JSON null and the score list is
    // empty.
    json::Value selected;
    if (selection_) {
        const ETSForecaster& model = selection_->model;
        selected = MetadataObject()
            .set("alpha", model.alpha())
            .set("beta", model.beta())
            .set("gamma", optional_number(model.gamma()))
            .set("damping_phi", model.damping_phi())
            .build();
    }
    return MetadataObject()
        .set("model", "auto_ets")
        .set("season_length", optional_count(season_length_))
        .set("validation_window", selection_ ? json::Value(selection_->validation_window) : json::Value())
        .set("selected_params", std::move(selected))
        .set("validation_scores", std::move(scores))
        .build();
}

}  // namespace ferrolinde::core
