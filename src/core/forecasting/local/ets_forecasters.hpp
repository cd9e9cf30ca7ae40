#pragma once

// The exponential smoothing models: `ets` with fixed weights (ETSForecaster), which keeps the full
// in-sample decomposition of every series, and `auto_ets`, which searches grids of α, β, γ and φ on
// a held-out tail of the panel and refits ets with the winner (AutoEtsForecaster).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/ets.hpp"
#include "core/forecasting/local/fitted_state.hpp"

namespace ferrolinde::core {

class ETSForecaster final : public Forecaster {
public:
    // validate_ets_parameters with φ = 1 (no damping), then an unfitted model.
    static ETSForecaster create(double alpha, double beta, std::optional<double> gamma,
                                std::optional<std::uint64_t> season_length);
    // The same with a damping factor (the automatic search's candidates).
    static ETSForecaster damped(double alpha, double beta, std::optional<double> gamma, double damping_phi,
                                std::optional<std::uint64_t> season_length);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override { return predict_as(horizon, name()); }
    std::string_view name() const override { return "ets"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<ETSForecaster>(*this); }

    // The ets predict with the rows labelled `model` (auto_ets labels its own).
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    // One series' in-sample decomposition, one value per training row; null before a fit or for an
    // id the model does not hold (exact match).
    const std::vector<double>* fitted_values(std::string_view series_id) const;
    const std::vector<double>* residuals(std::string_view series_id) const;
    const std::vector<double>* level_values(std::string_view series_id) const;
    const std::vector<double>* trend_values(std::string_view series_id) const;
    const std::vector<double>* seasonal_values(std::string_view series_id) const;

    double alpha() const noexcept { return alpha_; }
    double beta() const noexcept { return beta_; }
    std::optional<double> gamma() const noexcept { return gamma_; }
    double damping_phi() const noexcept { return damping_phi_; }
    std::optional<std::uint64_t> season_length() const noexcept { return season_length_; }

private:
    ETSForecaster(double alpha, double beta, std::optional<double> gamma, double damping_phi,
                  std::optional<std::uint64_t> season_length)
        : alpha_(alpha), beta_(beta), gamma_(gamma), damping_phi_(damping_phi), season_length_(season_length) {}

    const EtsSeriesState* series_state(std::string_view series_id) const;

    struct Fitted {
        ForecastFrame frame;
        SeriesMap<EtsSeriesState> series;
    };

    double alpha_;
    double beta_;
    std::optional<double> gamma_;
    double damping_phi_;
    std::optional<std::uint64_t> season_length_;
    std::optional<Fitted> fitted_;
};

// One row of the auto_ets score table.
struct EtsCandidateScore {
    std::optional<double> gamma;
    double alpha = 0.0;
    double beta = 0.0;
    double damping_phi = 1.0;
    double mse = 0.0;

    friend bool operator==(const EtsCandidateScore&, const EtsCandidateScore&) = default;
};

class AutoEtsForecaster final : public Forecaster {
public:
    // Empty grids ("auto_ets {alpha,beta,gamma,damping_phi}_grid must not be empty", in that order),
    // then every α in (0, 1], every β in [0, 1], every γ entry by validate_ets_parameters with the
    // season length, every φ in (0, 1]; an absent γ entry means no seasonal weight.
    static AutoEtsForecaster create(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                                    std::vector<std::optional<double>> gamma_grid, std::vector<double> damping_phi_grid,
                                    std::optional<std::uint64_t> season_length);
    // α 0.1, 0.2, 0.3, 0.5, 0.8, 0.95; β 0, 0.05, 0.1, 0.2, 0.4; γ 0, 0.05, 0.1, 0.2, 0.3, 0.5 with a
    // season length, else a single absent γ; φ 0.8, 0.9, 0.95, 0.98, 1 (900 or 150 candidates).
    static AutoEtsForecaster default_grids(std::optional<std::uint64_t> season_length);

    void fit(const ForecastFrame& frame) override;
    // An unfitted model reports itself before the horizon is looked at.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "auto_ets"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<AutoEtsForecaster>(*this); }

    const std::vector<EtsCandidateScore>& validation_scores() const noexcept;
    // The refitted winner; null before a fit.
    const ETSForecaster* selected_model() const noexcept { return selection_ ? &selection_->model : nullptr; }

private:
    AutoEtsForecaster(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                      std::vector<std::optional<double>> gamma_grid, std::vector<double> damping_phi_grid,
                      std::optional<std::uint64_t> season_length)
        : alpha_grid_(std::move(alpha_grid)),
          beta_grid_(std::move(beta_grid)),
          gamma_grid_(std::move(gamma_grid)),
          damping_phi_grid_(std::move(damping_phi_grid)),
          season_length_(season_length) {}

    struct Selection {
        std::uint64_t validation_window = 0;
        std::vector<EtsCandidateScore> scores;
        ETSForecaster model;  // holds the selected α, β, γ and φ
    };

    std::vector<double> alpha_grid_;
    std::vector<double> beta_grid_;
    std::vector<std::optional<double>> gamma_grid_;
    std::vector<double> damping_phi_grid_;
    std::optional<std::uint64_t> season_length_;
    std::optional<Selection> selection_;
};

}  // namespace ferrolinde::core
