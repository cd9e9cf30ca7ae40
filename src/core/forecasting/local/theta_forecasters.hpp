#pragma once

// The theta models: `theta` with one θ and α (ThetaForecaster), and `optimized_theta`, which picks
// θ and α from two grids on a held-out tail of the panel and refits theta with the winner
// (OptimizedThetaForecaster). Both may deseasonalise every series with one classical pattern.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/theta.hpp"

namespace ferrolinde::core {

class ThetaForecaster final : public Forecaster {
public:
    // validate_theta_parameters, then an unfitted model.
    static ThetaForecaster create(std::optional<ThetaSeasonality> seasonality, double theta, double alpha);
    static ThetaForecaster non_seasonal(double theta, double alpha) { return create(std::nullopt, theta, alpha); }

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override { return predict_as(horizon, name()); }
    std::string_view name() const override { return "theta"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<ThetaForecaster>(*this); }

    // The theta family's predict with the rows labelled `model` (optimized_theta labels its own).
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    double theta() const noexcept { return theta_; }
    double alpha() const noexcept { return alpha_; }
    const std::optional<ThetaSeasonality>& seasonality() const noexcept { return seasonality_; }
    // The fitted state of one series; null before a fit or for an id the model does not hold.
    const ThetaSeriesState* series_state(std::string_view series_id) const;

private:
    ThetaForecaster(std::optional<ThetaSeasonality> seasonality, double theta, double alpha)
        : theta_(theta), alpha_(alpha), seasonality_(seasonality) {}

    struct Fitted {
        ForecastFrame frame;
        SeriesMap<ThetaSeriesState> series;
    };

    double theta_;
    double alpha_;
    std::optional<ThetaSeasonality> seasonality_;
    std::optional<Fitted> fitted_;
};

// One row of the optimized_theta score table.
struct ThetaCandidateScore {
    double theta = 0.0;
    double alpha = 0.0;
    double mse = 0.0;

    friend bool operator==(const ThetaCandidateScore&, const ThetaCandidateScore&) = default;
};

class OptimizedThetaForecaster final : public Forecaster {
public:
    // "theta_grid must not be empty", "alpha_grid must not be empty", then every θ and every α (in
    // grid order) by validate_theta_parameters. The grids are kept as given, repeats included.
    static OptimizedThetaForecaster create(std::vector<double> theta_grid, std::vector<double> alpha_grid,
                                           std::optional<ThetaSeasonality> seasonality);
    // The grids the registry and the Python class default to.
    static std::vector<double> default_theta_grid() { return {1.0, 1.5, 2.0, 2.5, 3.0}; }
    static std::vector<double> default_alpha_grid() { return {0.1, 0.2, 0.4, 0.6, 0.8}; }

    void fit(const ForecastFrame& frame) override;
    // An unfitted model reports itself before the horizon is looked at.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "optimized_theta"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<OptimizedThetaForecaster>(*this); }

    const std::vector<ThetaCandidateScore>& validation_scores() const noexcept;
    // The refitted winner; null before a fit.
    const ThetaForecaster* selected_model() const noexcept { return selection_ ? &selection_->model : nullptr; }

private:
    OptimizedThetaForecaster(std::vector<double> theta_grid, std::vector<double> alpha_grid,
                             std::optional<ThetaSeasonality> seasonality)
        : theta_grid_(std::move(theta_grid)), alpha_grid_(std::move(alpha_grid)), seasonality_(seasonality) {}

    // The outcome of a fit, replaced as a whole.
    struct Selection {
        std::uint64_t validation_window = 0;
        std::vector<ThetaCandidateScore> scores;
        ThetaForecaster model;  // holds the selected θ and α
    };

    std::vector<double> theta_grid_;
    std::vector<double> alpha_grid_;
    std::optional<ThetaSeasonality> seasonality_;
    std::optional<Selection> selection_;
};

}  // namespace ferrolinde::core
