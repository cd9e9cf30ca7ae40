#pragma once

// `NBeatsForecaster`: a global forecaster over a panel, one block-stack network trained on the
// standardised windows of all series together and run recursively, one step at a time.
//
// Errors: construction fails with NeuralError::InvalidArgument; fit and predict with CoreError
// (InvalidInput, carrying the NeuralError display text where the neural code failed). A fit
// builds a complete new state and replaces the old one only when it succeeded, so a failed fit
// leaves the previous model whole.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/forecasting/forecaster.hpp"
#include "neural/forecasting/block_forecaster.hpp"

namespace ferrolinde::neural {

inline constexpr std::string_view kNBeatsModelKey = "nbeats";

struct NBeatsConfig {
    accelerator::BackendSelection backend;
    std::uint64_t input_size = 8;
    std::uint64_t hidden_size = 16;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
};

class NBeatsForecaster final : public core::Forecaster {
public:
    static NBeatsForecaster create(NBeatsConfig config);

    void fit(const core::ForecastFrame& frame) override;
    core::ForecastResult predict(std::uint64_t horizon) const override;
    // "backend", "epochs", "hidden_size", "input_size", "learning_rate", "model"; fitted or not.
    json::Value metadata_json() const;

    const BlockForecasterSettings& settings() const noexcept { return settings_; }
    const BlockForecasterState& state() const noexcept { return state_; }
    bool is_fitted() const noexcept { return state_.scaler.has_value() && state_.frequency.has_value(); }

    std::string_view name() const override { return kNBeatsModelKey; }
    json::Value metadata() const override { return metadata_json(); }
    std::unique_ptr<core::Forecaster> clone() const override;

private:
    NBeatsForecaster(BlockForecasterSettings settings, BlockForecasterState state)
        : settings_(std::move(settings)), state_(std::move(state)) {}

    BlockForecasterSettings settings_;
    BlockForecasterState state_;
};

}  // namespace ferrolinde::neural
