#pragma once

// What N-BEATS and N-HiTS share: one block-stack network trained on the standardised sliding
// windows of every series of a panel together (one scaler for the whole panel), and recursive
// forecasts that feed each raw forecast back into the series' window. The two differ only in the
// network's view of a window (raw or average-pooled), the initial weights' frequency constant, the
// model key and the not-fitted message.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"
#include "neural/forecasting/block_stack.hpp"
#include "neural/forecasting/panel_config.hpp"
#include "neural/forecasting/standard_scaler.hpp"

namespace ferrolinde::neural {

// The network input of one raw window: standardised, then (N-HiTS) pooled.
using BlockWindowInput = std::vector<double> (*)(std::span<const double> window, const StandardScaler& scaler,
                                                 std::uint64_t pooling_size);

struct BlockForecasterKind {
    std::string_view model_key;          // "nbeats", "nhits"
    std::string_view not_fitted;         // "NBeatsForecaster must be fit before predict"
    double frequency_constant = 0.0;     // of the initial weights
    BlockWindowInput window_input = nullptr;
};

struct BlockForecasterSettings {
    accelerator::BackendSelection backend;
    std::uint64_t input_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t epochs = 0;
    double learning_rate = 0.0;
    std::uint64_t pooling_size = 1;  // 1 for N-BEATS: the network sees the whole window

    // The network's input width: ceil(input_size / pooling_size).
    std::uint64_t network_width() const;
};

// The fitted part; the forecaster is fitted when both `scaler` and `frequency` are present.
struct BlockForecasterState {
    std::optional<StandardScaler> scaler;
    BlockStackParameters parameters;
    NameMap<std::vector<double>> tails;
    NameMap<core::ForecastRow> last_rows;
    std::optional<core::ForecastFrequency> frequency;
};

// "input_size must be positive", "hidden_size must be positive", "epochs must be positive", then
// "learning_rate must be finite and positive" (NeuralError::InvalidArgument).
void check_block_settings(const BlockForecasterSettings& settings);

// (v - mean) / scale of every value.
std::vector<double> standardized_window(std::span<const double> window, const StandardScaler& scaler,
                                        std::uint64_t pooling_size);

// The unfitted state: the initial network, nothing else.
BlockForecasterState initial_block_state(const BlockForecasterKind& kind, const BlockForecasterSettings& settings);

// A complete fitted state from the frame; NeuralError failures are thrown as
// CoreError::InvalidInput carrying their display text.
BlockForecasterState fit_block_forecaster(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                          const core::ForecastFrame& frame);

// Steps 1..horizon of every fitted series: "forecast horizon must be positive" first, then the
// not-fitted message, then a horizon too large for memory, all CoreError::InvalidInput.
core::ForecastResult predict_block_forecaster(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                              const BlockForecasterState& state, std::uint64_t horizon);

// The settings as a generic object (keys sorted); N-HiTS adds "pooling_size".
json::Value block_forecaster_metadata(const BlockForecasterKind& kind, const BlockForecasterSettings& settings,
                                      bool with_pooling_size);

}  // namespace ferrolinde::neural
