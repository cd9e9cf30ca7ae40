#pragma once

// The four baselines of the bank: naive (the last observed value), seasonal naive (the value one
// season back), window average (the mean of the last values) and seasonal window average (the mean
// of the same season position over the last complete seasons). They keep a `FittedLocalState`.
// naive and window_average accept missing targets (dropped before the fit) and frames that allow
// irregular spacing; the seasonal two accept neither.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/fitted_state.hpp"

namespace ferrolinde::core {

class NaiveForecaster final : public Forecaster {
public:
    // The saved form: only the optional fitted state.
    struct State {
        std::optional<FittedLocalState> fitted;
    };

    NaiveForecaster() = default;
    // A stored state, checked as a fitted one must be (FittedLocalState::check_consistent).
    static NaiveForecaster from_state(State state);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "naive"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<NaiveForecaster>(*this); }

    const State& state() const noexcept { return state_; }

private:
    State state_;
};

class SeasonalNaiveForecaster final : public Forecaster {
public:
    struct State {
        std::uint64_t season_length = 1;
        std::optional<FittedLocalState> fitted;
    };

    // 0: "season_length must be positive".
    static SeasonalNaiveForecaster create(std::uint64_t season_length);
    // The season length as `create` checks it, the fitted state as a fit leaves it (consistent, and
    // every series holding one complete season).
    static SeasonalNaiveForecaster from_state(State state);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "seasonal_naive"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<SeasonalNaiveForecaster>(*this); }

    const State& state() const noexcept { return state_; }

private:
    explicit SeasonalNaiveForecaster(State state) : state_(std::move(state)) {}

    State state_;
};

class WindowAverageForecaster final : public Forecaster {
public:
    // 0: "window_size must be positive".
    static WindowAverageForecaster create(std::uint64_t window_size);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "window_average"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<WindowAverageForecaster>(*this); }

private:
    explicit WindowAverageForecaster(std::uint64_t window_size) : window_size_(window_size) {}

    std::uint64_t window_size_;
    std::optional<FittedLocalState> fitted_;
};

class SeasonalWindowAverageForecaster final : public Forecaster {
public:
    // "season_length must be positive", then "seasonal window_count must be positive".
    static SeasonalWindowAverageForecaster create(std::uint64_t season_length, std::uint64_t window_count);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "seasonal_window_average"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<SeasonalWindowAverageForecaster>(*this);
    }

private:
    SeasonalWindowAverageForecaster(std::uint64_t season_length, std::uint64_t window_count)
        : season_length_(season_length), window_count_(window_count) {}

    std::uint64_t season_length_;
    std::uint64_t window_count_;
    std::optional<FittedLocalState> fitted_;
};

// The one-step seasonal naive value of a plain list: values[n − season_length] when the list holds
// a whole season, else the last value. "seasonal naive candidate requires non-empty history", then
// "seasonal naive candidate season_length must be positive"; a chosen value that is not finite:
// "seasonal naive candidate forecast must be finite".
double seasonal_naive_candidate_forecast(std::span<const double> values, std::uint64_t season_length);

}  // namespace ferrolinde::core
