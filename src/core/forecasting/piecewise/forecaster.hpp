#pragma once

// The piecewise-linear seasonal forecaster (model key "piecewise_linear_seasonal"): a per-series
// linear model over the design of design.hpp, fitted by penalised, optionally Huber-reweighted least
// squares on the data-parallel pool. It owns a validated configuration and, after a successful fit,
// the fitted state; it saves itself whole as the artifact of piecewise_artifact_json.hpp.
//
// Two behaviours worth knowing when configuring it:
//  - fit replaces the configuration by its effective form: automatic yearly, weekly and daily
//    orders that were 0 become 10, 3 and 4 when the data's span allows, and a refit starts from
//    those stored orders (they are no longer 0, so they are not recomputed);
//  - a seasonality, the events or a regressor set to multiplicative while component_mode stays
//    additive runs the trend prefit (whose failures end the fit) but is not scaled by the trend:
//    only component_mode multiplicative scales multiplicative components.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/piecewise/fitted_state.hpp"
#include "core/forecasting/piecewise/series_predictions.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kPiecewiseModelKey = "piecewise_linear_seasonal";

class PiecewiseLinearSeasonalForecaster final : public Forecaster {
public:
    // The model as stored: its configuration and, when fitted, its fitted state.
    struct State {
        PiecewiseLinearSeasonalConfig config;
        std::optional<FittedPiecewiseLinearSeasonalState> fitted;
    };

    // The validated configuration (PiecewiseLinearSeasonalConfig::validate), unfitted.
    static PiecewiseLinearSeasonalForecaster create(PiecewiseLinearSeasonalConfig config);
    // A stored model: its configuration validated, its fitted state taken as it is.
    static PiecewiseLinearSeasonalForecaster from_state(State state);

    // Drops rows without an observed target, fills the automatic seasonality orders from the span
    // of the data, fits every series in parallel and installs the configuration and state only
    // when every series succeeded (the error of the first failing series in id order otherwise).
    void fit(const ForecastFrame& frame) override;
    // One prediction per fitted series and step 1..horizon, the steps counted from the series'
    // anchor timestamp, with the intervals of every configured level. An unfitted model is refused
    // first ("forecaster must be fitted before predict"), then a zero horizon.
    ForecastResult predict(std::uint64_t horizon) const override;
    // The same at caller-given timestamps: every fitted series needs a non-empty list, strictly
    // increasing and after its last training timestamp, and no other series may be named. Checks in
    // order: unfitted, an empty map, then per fitted series (missing, empty, not increasing), then an
    // unknown series.
    ForecastResult predict_at_timestamps(PiecewiseTimestampsBySeries future_timestamps_by_series) const;
    // The fitted series ids in ascending order ("forecaster must be fitted before predict").
    std::vector<std::string> fitted_series_ids() const;
    std::string_view name() const override { return kPiecewiseModelKey; }
    // The configuration echoed under its field names, "model" and the fit's "residual_rmse".
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<PiecewiseLinearSeasonalForecaster>(*this);
    }

    const PiecewiseLinearSeasonalConfig& config() const noexcept { return state_.config; }
    const std::optional<FittedPiecewiseLinearSeasonalState>& fitted() const noexcept { return state_.fitted; }
    const State& state() const noexcept { return state_; }

    // Replaces the configuration by apply_prediction_overrides(config, overrides); a refusal
    // leaves the model exactly as it was.
    void apply_prediction_overrides(const PiecewisePredictionOverrides& overrides);

    // The artifact text and its reader (piecewise_artifact_json.cpp).
    std::string to_artifact_json() const;
    static PiecewiseLinearSeasonalForecaster from_artifact_json(std::string_view text);

private:
    explicit PiecewiseLinearSeasonalForecaster(State state) : state_(std::move(state)) {}

    State state_;
};

// The configuration a fit runs with: `config` with every automatic order that is still 0 filled in
// when the span of `frame` (whole seconds between its earliest and latest rows / 86400) reaches
// 730 days (yearly 10), 14 days on a frame that is not weekly (weekly 3), or 2 days on an hourly
// frame (daily 4).
PiecewiseLinearSeasonalConfig piecewise_effective_config(const PiecewiseLinearSeasonalConfig& config,
                                                         const ForecastFrame& frame);

}  // namespace ferrolinde::core
