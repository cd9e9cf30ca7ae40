// ArimaForecaster and AutoARIMAForecaster. The automatic class reports an unfitted model before it
// looks at the horizon.

#include "core/forecasting/local/arima_forecasters.hpp"
#include "py/forecasting/local_family.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

core::ArimaForecaster make_arima(kit::Call& call) {
    const std::uint64_t p = call.get("p", kit::to_u64);
    const std::uint64_t d = call.get("d", kit::to_u64);
    const std::uint64_t q = call.get("q", kit::to_u64);
    return core::ArimaForecaster::create({p, d, q});
}

core::AutoARIMAForecaster make_auto_arima(kit::Call& call) {
    const std::uint64_t max_p = call.get("max_p", kit::to_u64);
    const std::uint64_t max_d = call.get("max_d", kit::to_u64);
    const std::uint64_t max_q = call.get("max_q", kit::to_u64);
    return core::AutoARIMAForecaster::create(max_p, max_d, max_q);
}

}  // namespace

void register_arima_classes(kit::ModuleBuilder& module) {
    module.add_class(forecaster_class<core::ArimaForecaster, make_arima>("ArimaForecaster"));
    module.add_class(forecaster_class<core::AutoARIMAForecaster, make_auto_arima>("AutoARIMAForecaster"));
}

}  // namespace ferrolinde::py::forecasting
