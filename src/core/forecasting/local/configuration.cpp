#include "core/forecasting/local/configuration.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<ClassicalExpert>> kExpertKeys = {
    "naive",         "seasonal_naive", "window_average", "seasonal_window_average", "theta",
    "optimized_theta", "ets",          "seasonal_ets",   "auto_ets",                "auto_arima",
    "local_level_kalman", "kalman",    "auto_local_level_kalman", "auto_kalman"};

template <class Model>
std::unique_ptr<Forecaster> owned(Model model) {
    return std::make_unique<Model>(std::move(model));
}

// A row's builder: the expert's parameters of type E handed to `make`.
template <class E, auto Make>
std::unique_ptr<Forecaster> build_from(const ClassicalExpert& expert) {
    return Make(std::get<E>(expert));
}

std::unique_ptr<Forecaster> naive(const expert::Naive&) { return owned(NaiveForecaster()); }

std::unique_ptr<Forecaster> seasonal_naive(const expert::SeasonalNaive& e) {
    return owned(SeasonalNaiveForecaster::create(e.season_length));
}

std::unique_ptr<Forecaster> window_average(const expert::WindowAverage& e) {
    return owned(WindowAverageForecaster::create(e.window_size));
}

std::unique_ptr<Forecaster> seasonal_window_average(const expert::SeasonalWindowAverage& e) {
    return owned(SeasonalWindowAverageForecaster::create(e.season_length, e.window_count));
}

std::unique_ptr<Forecaster> theta(const expert::Theta& e) {
    return owned(ThetaForecaster::non_seasonal(e.theta, e.alpha));
}

std::unique_ptr<Forecaster> optimized_theta(const expert::OptimizedTheta& e) {
    std::optional<ThetaSeasonality> seasonality;
    if (e.season_length) seasonality = additive_theta_seasonality(*e.season_length);
    return owned(OptimizedThetaForecaster::create(OptimizedThetaForecaster::default_theta_grid(),
                                                  OptimizedThetaForecaster::default_alpha_grid(), seasonality));
}

std::unique_ptr<Forecaster> ets(const expert::Ets& e) {
    return owned(ETSForecaster::create(e.alpha, e.beta, std::nullopt, std::nullopt));
}

std::unique_ptr<Forecaster> seasonal_ets(const expert::SeasonalEts& e) {
    return owned(ETSForecaster::create(e.alpha, e.beta, e.gamma, e.season_length));
}

std::unique_ptr<Forecaster> auto_ets(const expert::AutoEts& e) {
    return owned(AutoEtsForecaster::default_grids(e.season_length));
}

std::unique_ptr<Forecaster> auto_arima(const expert::AutoArima& e) {
    return owned(AutoARIMAForecaster::create(e.max_p, e.max_d, 2));
}

// The rows of the models built so far; the Kalman family adds its four.
constexpr ClassicalModelRow kRows[] = {
    {"naive", &build_from<expert::Naive, naive>},
    {"seasonal_naive", &build_from<expert::SeasonalNaive, seasonal_naive>},
    {"window_average", &build_from<expert::WindowAverage, window_average>},
    {"seasonal_window_average", &build_from<expert::SeasonalWindowAverage, seasonal_window_average>},
    {"theta", &build_from<expert::Theta, theta>},
    {"optimized_theta", &build_from<expert::OptimizedTheta, optimized_theta>},
    {"ets", &build_from<expert::Ets, ets>},
    {"seasonal_ets", &build_from<expert::SeasonalEts, seasonal_ets>},
    {"auto_ets", &build_from<expert::AutoEts, auto_ets>},
    {"auto_arima", &build_from<expert::AutoArima, auto_arima>},
};

}  // namespace

std::string_view classical_expert_key(const ClassicalExpert& expert) noexcept { return kExpertKeys[expert.index()]; }

std::span<const ClassicalModelRow> classical_model_rows() noexcept { return kRows; }

std::unique_ptr<Forecaster> build_classical_forecaster(const ClassicalExpert& expert) {
    const std::string_view key = classical_expert_key(expert);
    for (const ClassicalModelRow& row : kRows) {
        if (row.key == key) return row.build(expert);
    }
    std::string registered;
    for (const ClassicalModelRow& row : kRows) {
        if (!registered.empty()) registered += ", ";
        registered += fmt::format("'{}'", row.key);
    }
    throw_invalid_input(fmt::format("no classical model is registered for expert {}; registered: {}", key, registered));
}

}  // namespace ferrolinde::core
