#pragma once

// `NeuralPanelForecaster`: a global model over a panel of series that sums, in scaled target units,
// a piecewise-linear trend (closed-form weighted ridge, shared and optionally per series), future
// features (Fourier and custom seasonalities, events, future regressors; closed-form univariate
// weights), an autoregressive network on the detrended lags and a network on lagged covariates,
// fitted one after another, each on what the parts before it left. Quantiles come from in-sample
// residual offsets. The whole record is saved as one JSON text and read back with every field
// checked against the others.
//
// Errors: construction fails with NeuralError::InvalidArgument; every other operation fails with
// CoreError (InvalidInput, whose text is a NeuralError's display text where the neural code failed,
// so callers see "invalid input: invalid argument: ..."; Serialization for an unreadable text).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/forecasting/forecaster.hpp"
#include "neural/forecasting/neural_panel_model.hpp"

namespace ferrolinde::neural {

inline constexpr std::string_view kNeuralPanelModelKey = "neural_panel";
inline constexpr std::string_view kNeuralPanelNotFitted = "NeuralPanelForecaster must be fit before predict";
inline constexpr std::string_view kHorizonMustBePositive = "forecast horizon must be positive";

// Covariates known in advance for future times, by (series id, timestamp).
using KnownFutureCovariates = std::map<std::pair<std::string, core::ForecastTimestamp>, core::Covariates>;

class NeuralPanelForecaster final : public core::Forecaster {
public:
    // Validates the configuration (normalising its quantiles) and returns the unfitted forecaster.
    static NeuralPanelForecaster create(NeuralPanelConfig config);

    // Builds a complete fitted record and replaces the current one only when the whole fit
    // succeeded: a failed fit leaves the previous model untouched.
    void fit(const core::ForecastFrame& frame) override;

    // Median forecasts of every fitted series, steps 1..horizon, model "neural_panel".
    core::ForecastResult predict(std::uint64_t horizon) const override;
    core::ForecastResult predict_with_known_future(std::uint64_t horizon, const KnownFutureCovariates& known) const;

    // {"quantile_levels", "series": {id: [[levels of step 1], ...]}}, indented; no horizon check.
    std::string quantiles_json(std::uint64_t horizon) const;

    // The term-by-term decomposition of every forecast step.
    json::Value components_json(std::uint64_t horizon) const;
    json::Value components_json_with_frame(std::uint64_t horizon, const KnownFutureCovariates* known) const;

    // The same decomposition of every fitted row, with the actual value and the residual.
    json::Value history_components() const;
    std::string history_components_json() const;

    // The metadata report (model key, configuration, fitted parameters); works unfitted too.
    json::Value metadata_json() const;

    // The record as indented JSON text, and back. A text that does not describe a consistent
    // forecaster (the configuration's rules, network shapes, list lengths against the series and
    // features) is refused with CoreError::Serialization "invalid neural panel state: {}".
    std::string to_json() const;
    static NeuralPanelForecaster from_json(std::string_view text);

    double trend_value(std::string_view series_id, std::uint64_t position) const;

    const NeuralPanelModel& model() const noexcept { return model_; }
    const NeuralPanelConfig& config() const noexcept { return model_.config; }
    bool is_fitted() const noexcept { return model_.frequency.has_value() && model_.scaler.has_value(); }

    std::string_view name() const override { return kNeuralPanelModelKey; }
    json::Value metadata() const override { return metadata_json(); }
    std::unique_ptr<core::Forecaster> clone() const override;

private:
    explicit NeuralPanelForecaster(NeuralPanelModel model) : model_(std::move(model)) {}

    NeuralPanelModel model_;
};

}  // namespace ferrolinde::neural
