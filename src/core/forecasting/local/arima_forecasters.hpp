#pragma once

// The ARIMA models: `arima` with a fixed order (ArimaForecaster) and `auto_arima`, which chooses one
// order for the whole panel on a held-out tail of every series and refits it (AutoARIMAForecaster).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/arima.hpp"
#include "core/forecasting/local/fitted_state.hpp"

namespace ferrolinde::core {

struct ArimaOrder {
    std::uint64_t p = 0;
    std::uint64_t d = 0;
    std::uint64_t q = 0;

    friend auto operator<=>(const ArimaOrder&, const ArimaOrder&) = default;
};

struct FittedArimaState {
    ForecastFrame frame;
    SeriesMap<ArimaSeriesFit> series;
};

// Every series of the frame fitted with the order, in parallel; the first failing series in id
// order reports its error.
FittedArimaState fit_arima_models(const ForecastFrame& frame, ArimaOrder order);

class ArimaForecaster final : public Forecaster {
public:
    // validate_arima_order, then an unfitted model.
    static ArimaForecaster create(ArimaOrder order);

    // The shared frame checks, every series fitted, then the guard against explosive fits: when some
    // AR coefficient exceeds 1.9 in magnitude, each series with at least 3 differenced values must
    // have a stationary AR polynomial ("fitted ARIMA({},{},{}) has a non-stationary AR polynomial")
    // and, with d = 0, an invertible MA polynomial ("... has a non-invertible MA polynomial"),
    // series in id order. A shorter series cannot be judged and is left out; it no longer exempts
    // the rest of the panel.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override { return predict_as(horizon, name()); }
    std::string_view name() const override { return "arima"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<ArimaForecaster>(*this); }

    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    ArimaOrder order() const noexcept { return order_; }
    // The fit of one series; null before a fit or for an id the model does not hold.
    const ArimaSeriesFit* series_fit(std::string_view series_id) const;

private:
    explicit ArimaForecaster(ArimaOrder order) : order_(order) {}

    ArimaOrder order_;
    std::optional<FittedArimaState> fitted_;
};

// One candidate order of auto_arima with its holdout error and stability flags.
struct ArimaCandidateScore {
    std::uint64_t p = 0;
    std::uint64_t d = 0;
    std::uint64_t q = 0;
    double mse = 0.0;
    bool ar_stable = false;
    bool ma_invertible = false;
    bool stable = false;

    friend bool operator==(const ArimaCandidateScore&, const ArimaCandidateScore&) = default;
};

class AutoARIMAForecaster final : public Forecaster {
public:
    // "max_p must be <= 8 for auto_arima", then max_d (2), then max_q (8).
    static AutoARIMAForecaster create(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q);

    void fit(const ForecastFrame& frame) override;
    // An unfitted model reports itself before the horizon is looked at.
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "auto_arima"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<AutoARIMAForecaster>(*this); }

    // Every candidate of the last fit, by ascending d, then p, then q; empty before.
    const std::vector<ArimaCandidateScore>& validation_scores() const noexcept;
    const ArimaForecaster* selected_model() const noexcept { return selection_ ? &selection_->model : nullptr; }

private:
    AutoARIMAForecaster(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q)
        : max_p_(max_p), max_d_(max_d), max_q_(max_q) {}

    struct Selection {
        std::vector<ArimaCandidateScore> scores;
        ArimaForecaster model;  // fitted with the selected order
    };

    std::uint64_t max_p_;
    std::uint64_t max_d_;
    std::uint64_t max_q_;
    std::optional<Selection> selection_;
};

}  // namespace ferrolinde::core
