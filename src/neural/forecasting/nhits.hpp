#pragma once

// `NHiTSForecaster`: the N-BEATS forecaster with average pooling in front of the network. Every
// standardised window is reduced to the means of consecutive chunks of `pooling_size` values (a
// short last chunk averaged over its own values), so the network sees ceil(input_size /
// pooling_size) smoothed inputs; windows, scaling, training and recursive prediction are N-BEATS'.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "neural/forecasting/block_forecaster.hpp"

namespace ferrolinde::neural {

inline constexpr std::string_view kNHiTSModelKey = "nhits";

struct NHiTSConfig {
    accelerator::BackendSelection backend;
    std::uint64_t input_size = 12;
    std::uint64_t hidden_size = 16;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
    std::uint64_t pooling_size = 2;
};

// The means of consecutive chunks of `pooling_size` values, each summed from -0.0 in order and
// divided by its own length. `pooling_size` must be positive.
std::vector<double> average_pool(std::span<const double> values, std::uint64_t pooling_size);

// The window standardised, (v - mean) / scale, then average-pooled.
std::vector<double> pooled_block_inputs(std::span<const double> window, const StandardScaler& scaler,
                                        std::uint64_t pooling_size);

class NHiTSForecaster final : public core::Forecaster {
public:
    // The N-BEATS checks, then "pooling_size must be between 1 and input_size".
    static NHiTSForecaster create(NHiTSConfig config);

    void fit(const core::ForecastFrame& frame) override;
    core::ForecastResult predict(std::uint64_t horizon) const override;
    // The N-BEATS keys plus "pooling_size"; "input_size" is the window length, not the pooled width.
    json::Value metadata_json() const;

    const BlockForecasterSettings& settings() const noexcept { return settings_; }
    const BlockForecasterState& state() const noexcept { return state_; }
    bool is_fitted() const noexcept { return state_.scaler.has_value() && state_.frequency.has_value(); }

    std::string_view name() const override { return kNHiTSModelKey; }
    json::Value metadata() const override { return metadata_json(); }
    std::unique_ptr<core::Forecaster> clone() const override;

private:
    NHiTSForecaster(BlockForecasterSettings settings, BlockForecasterState state)
        : settings_(std::move(settings)), state_(std::move(state)) {}

    BlockForecasterSettings settings_;
    BlockForecasterState state_;
};

}  // namespace ferrolinde::neural
