/*
 * Binds the shared block forecaster to the N-BEATS settings. create turns the configuration into
 * settings, checks them and builds an initial state. fit, predict and metadata then forward to the
 * shared functions together with kNBeats.
 */
#include "neural/forecasting/nbeats.hpp"

namespace ferrolinde::neural {

namespace {

constexpr BlockForecasterKind kNBeats{kNBeatsModelKey, "NBeatsForecaster must be fit before predict", 0.017,
                                      &standardized_window};

}  // namespace

NBeatsForecaster NBeatsForecaster::create(NBeatsConfig config) {
    BlockForecasterSettings settings{std::move(config.backend), config.input_size, config.hidden_size, config.epochs,
                                     config.learning_rate, 1};
    check_block_settings(settings);
    BlockForecasterState state = initial_block_state(kNBeats, settings);
    return NBeatsForecaster(std::move(settings), std::move(state));
}

// state_ is assigned only after fit_block_forecaster returns, so a throwing fit keeps the previous
// state.
void NBeatsForecaster::fit(const core::ForecastFrame& frame) { state_ = fit_block_forecaster(kNBeats, settings_, frame); }

core::ForecastResult NBeatsForecaster::predict(std::uint64_t horizon) const {
    return predict_block_forecaster(kNBeats, settings_, state_, horizon);
}

json::Value NBeatsForecaster::metadata_json() const { return block_forecaster_metadata(kNBeats, settings_, false); }

std::unique_ptr<core::Forecaster> NBeatsForecaster::clone() const { return std::make_unique<NBeatsForecaster>(*this); }

}  // namespace ferrolinde::neural
