#include "core/forecasting/piecewise/forecaster.hpp"

#include "core/core_error.hpp"
#include "core/forecasting/predict_dispatch.hpp"

namespace ferrolinde::core {

// Point forecasts, intervals and samples are built on the fitted records by the prediction stage;
// until it is in place the request checks run and the forecast is refused as unavailable.
ForecastResult PiecewiseLinearSeasonalForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(horizon, state_.fitted.has_value());
    throw_invalid_input("piecewise_linear_seasonal prediction is not available in this build");
}

}  // namespace ferrolinde::core
