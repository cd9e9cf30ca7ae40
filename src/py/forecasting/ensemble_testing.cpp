// Test-only entries over the forecaster boxes: the model key of the box made from a Python
// forecaster object, and the forecast of such a box, optionally fitted on a frame first, so tests
// can see that the box is a copy independent of the object.

#include <cstdint>
#include <optional>

#include "py/forecasting/ensemble_family.hpp"
#include "py/forecasting/forecaster_boxes.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::forecasting {

namespace {

kit::Owned forecaster_box_name(kit::Call& call) {
    const ForecasterBox box = extract_ensemble_member(call.get("model", [](kit::Borrowed object) { return object; }));
    return kit::to_py(box->name());
}

kit::Owned forecaster_box_forecast(kit::Call& call) {
    ForecasterBox box = extract_ensemble_member(call.get("model", [](kit::Borrowed object) { return object; }));
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    auto frame = call.get("frame", kit::optional(kit::shared<core::ForecastFrame>));
    core::ForecastResult result = kit::without_gil([&] {
        if (frame) box->fit(**frame);
        return box->predict(horizon);
    });
    return kit::wrap(std::move(result));
}

}  // namespace

void register_ensemble_testing(kit::ModuleBuilder& module) {
    module.function<forecaster_box_name>("forecaster_box_name", "model");
    module.function<forecaster_box_forecast>("forecaster_box_forecast", "model, horizon, frame=None");
}

}  // namespace ferrolinde::py::forecasting
