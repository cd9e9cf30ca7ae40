/*
 * The NHiTS forecaster, delegating to the shared block-forecaster helpers with the kNHiTS kind,
 * whose input builder standardises each window and then average-pools it. create runs the common
 * settings check, then the pooling range check, then builds the initial state. fit replaces the
 * state with what fit_block_forecaster returns. predict and metadata only read settings_ and
 * state_.
 */
#include "neural/forecasting/nhits.hpp"

#include <algorithm>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// The kind carries the model key, the not-fitted message, a constant passed unchanged to the
// shared helpers, and the input builder. The helpers read it on every call.
constexpr BlockForecasterKind kNHiTS{kNHiTSModelKey, "NHiTSForecaster must be fit before predict", 0.031,
                                     &pooled_block_inputs};

}  // namespace

std::vector<double> average_pool(std::span<const double> values, std::uint64_t pooling_size) {
    std::vector<double> pooled;
    // The number of chunks is ceil(n / pooling_size), which never exceeds n / pooling_size + 1.
    // pooling_size must be positive because it is used as a step and a divisor; create guarantees
    // this.
    pooled.reserve(values.size() / pooling_size + 1);
    for (std::size_t begin = 0; begin < values.size(); begin += pooling_size) {
        // The last chunk may be short: 5 values with size 2 give chunks [0,2), [2,4) and [4,5),
        // and the last mean divides by 1.
        const std::size_t end = std::min<std::size_t>(values.size(), begin + pooling_size);
        // Starting from -0.0 lets a chunk made only of -0.0 values average to -0.0 rather than
        // +0.0.
        double sum = -0.0;
        for (std::size_t index = begin; index < end; ++index) sum += values[index];
        pooled.push_back(sum / static_cast<double>(end - begin));
    }
    return pooled;
}

std::vector<double> pooled_block_inputs(std::span<const double> window, const StandardScaler& scaler,
                                        std::uint64_t pooling_size) {
    return average_pool(standardized_window(window, scaler, pooling_size), pooling_size);
}

NHiTSForecaster NHiTSForecaster::create(NHiTSConfig config) {
    BlockForecasterSettings settings{std::move(config.backend), config.input_size,    config.hidden_size,
                                     config.epochs,             config.learning_rate, config.pooling_size};
    check_block_settings(settings);
    // The upper bound keeps at least one full chunk. A pooling_size equal to input_size collapses
    // the window to its single mean.
    if (settings.pooling_size == 0 || settings.pooling_size > settings.input_size) {
        throw_invalid_argument("pooling_size must be between 1 and input_size");
    }
    BlockForecasterState state = initial_block_state(kNHiTS, settings);
    return NHiTSForecaster(std::move(settings), std::move(state));
}

// The state is assigned only after fit_block_forecaster returns, so a throwing fit leaves the
// previous state in place.
void NHiTSForecaster::fit(const core::ForecastFrame& frame) { state_ = fit_block_forecaster(kNHiTS, settings_, frame); }

core::ForecastResult NHiTSForecaster::predict(std::uint64_t horizon) const {
    return predict_block_forecaster(kNHiTS, settings_, state_, horizon);
}

json::Value NHiTSForecaster::metadata_json() const { return block_forecaster_metadata(kNHiTS, settings_, true); }

std::unique_ptr<core::Forecaster> NHiTSForecaster::clone() const { return std::make_unique<NHiTSForecaster>(*this); }

}  // namespace ferrolinde::neural
