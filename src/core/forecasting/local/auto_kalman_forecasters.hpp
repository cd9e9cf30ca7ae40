#pragma once

// The automatic Kalman models: `auto_kalman` searches level, trend and observation variances of
// the local linear trend model, `auto_local_level_kalman` level and observation variances of the
// local level model. One variance set serves the whole frame: every grid combination is scored on
// the held-out tail of every series pooled together, by the mean Gaussian negative log-likelihood
// of the held-out values under the candidate's multi-step forecast distribution (mean squared
// error, then the variances themselves, break ties), and the winner is refitted on all rows.
// Candidates are scored in parallel, and so are the series inside a candidate.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"

namespace ferrolinde::core {

struct KalmanCandidateScore {
    double level_process_variance = 0.0;
    double trend_process_variance = 0.0;
    double observation_variance = 0.0;
    double mse = 0.0;
    double mean_neg_log_likelihood = 0.0;
};

struct LocalLevelKalmanCandidateScore {
    double level_process_variance = 0.0;
    double observation_variance = 0.0;
    double mse = 0.0;
    double mean_neg_log_likelihood = 0.0;
};

// One series scored for one candidate.
struct SeriesValidationSums {
    double squared_error_sum = 0.0;
    double neg_log_likelihood_sum = 0.0;
    std::uint64_t count = 0;
};

// The held-out rows of one series of n rows, m being the fewest training rows the model needs:
// min(n − m, 1 when n < 5, else min(⌊n / 5⌋, 12)) without a window, the window when it fits, 0
// (scored in-sample) when n ≤ m without a window; otherwise refused (see the definition).
std::uint64_t validate_validation_window(std::string_view series_id, std::uint64_t rows,
                                         std::uint64_t minimum_training, std::optional<std::uint64_t> window,
                                         std::string_view model);

SeriesValidationSums score_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                         const LocalLinearTrendKalmanConfig& config,
                                         std::optional<std::uint64_t> window);
SeriesValidationSums score_local_level_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                                     double level_process_variance, double observation_variance,
                                                     std::optional<std::uint64_t> window);

// Every series scored (in parallel) and pooled: "{model} validation requires at least one
// held-out observation", "{model} validation score must be finite".
KalmanCandidateScore evaluate_kalman_candidate(std::span<const SeriesRows> series,
                                               const LocalLinearTrendKalmanConfig& config,
                                               std::optional<std::uint64_t> window);
LocalLevelKalmanCandidateScore evaluate_local_level_kalman_candidate(std::span<const SeriesRows> series,
                                                                     double level_process_variance,
                                                                     double observation_variance,
                                                                     std::optional<std::uint64_t> window);

class AutoKalmanForecaster final : public Forecaster {
public:
    struct SelectedParams {
        double level_process_variance = 0.0;
        double trend_process_variance = 0.0;
        double observation_variance = 0.0;
    };

    // The grids in order (level, trend, observation): "auto_kalman {} must not be empty", "auto_kalman
    // {} values must be positive finite numbers"; then "auto_kalman validation_window must be
    // positive when provided" for a window of 0. Grids are kept as given, repeats included.
    static AutoKalmanForecaster create(std::vector<double> level_process_variance_grid,
                                       std::vector<double> trend_process_variance_grid,
                                       std::vector<double> observation_variance_grid,
                                       std::optional<std::uint64_t> validation_window);
    // The default grids and no window.
    static AutoKalmanForecaster default_auto_kalman();
    static std::vector<double> default_level_grid() { return {0.001, 0.01, 0.05, 0.1}; }
    static std::vector<double> default_trend_grid() { return {0.0001, 0.001, 0.005, 0.01}; }
    static std::vector<double> default_observation_grid() { return {0.1, 0.5, 1.0, 2.0}; }

    void fit(const ForecastFrame& frame) override;
    // An unfitted model reports itself before the horizon is looked at.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "auto_kalman"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<AutoKalmanForecaster>(*this); }

    const std::optional<SelectedParams>& selected_params() const noexcept { return selected_params_; }
    const std::vector<KalmanCandidateScore>& validation_scores() const noexcept { return validation_scores_; }

private:
    AutoKalmanForecaster() = default;

    std::optional<std::uint64_t> validation_window_;
    std::optional<SelectedParams> selected_params_;
    std::vector<double> level_process_variance_grid_;
    std::vector<double> trend_process_variance_grid_;
    std::vector<double> observation_variance_grid_;
    std::vector<KalmanCandidateScore> validation_scores_;
    std::optional<KalmanForecaster> inner_;
};

class AutoLocalLevelKalmanForecaster final : public Forecaster {
public:
    struct SelectedParams {
        double level_process_variance = 0.0;
        double observation_variance = 0.0;
    };

    // As AutoKalmanForecaster::create without the trend grid (the grid messages keep the
    // "auto_kalman" prefix); "auto_local_level_kalman validation_window must be positive when
    // provided".
    static AutoLocalLevelKalmanForecaster create(std::vector<double> level_process_variance_grid,
                                                 std::vector<double> observation_variance_grid,
                                                 std::optional<std::uint64_t> validation_window);
    static AutoLocalLevelKalmanForecaster default_auto_local_level_kalman();

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "auto_local_level_kalman"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<AutoLocalLevelKalmanForecaster>(*this);
    }

    const std::optional<SelectedParams>& selected_params() const noexcept { return selected_params_; }
    const std::vector<LocalLevelKalmanCandidateScore>& validation_scores() const noexcept { return validation_scores_; }

private:
    AutoLocalLevelKalmanForecaster() = default;

    std::optional<std::uint64_t> validation_window_;
    std::optional<SelectedParams> selected_params_;
    std::vector<double> level_process_variance_grid_;
    std::vector<double> observation_variance_grid_;
    std::vector<LocalLevelKalmanCandidateScore> validation_scores_;
    std::optional<LocalLevelKalmanForecaster> inner_;
};

}  // namespace ferrolinde::core
