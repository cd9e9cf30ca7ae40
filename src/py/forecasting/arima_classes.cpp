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
    using Arima = core::ArimaForecaster;
    module.add_class(kit::ClassBuilder<Arima>("ArimaForecaster")
                         .constructor<make_arima>()
                         .method<fit_model<Arima>>("fit", "frame")
                         .method<predict_model<Arima>>("predict", "horizon")
                         .method<model_metadata_json<Arima>>("metadata_json"));
    using Auto = core::AutoARIMAForecaster;
    module.add_class(kit::ClassBuilder<Auto>("AutoARIMAForecaster")
                         .constructor<make_auto_arima>()
                         .method<fit_model<Auto>>("fit", "frame")
                         .method<predict_model<Auto>>("predict", "horizon")
                         .method<model_metadata_json<Auto>>("metadata_json"));
}

}  // namespace ferrolinde::py::forecasting
