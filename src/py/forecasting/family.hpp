#pragma once

// The forecasting classes. Their native values are the core records themselves
// (core::ForecastFrame, core::ForecastResult), so the forecaster classes of later families borrow
// a frame argument with `kit::shared<core::ForecastFrame>` and return results with `kit::wrap`.

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_frame_class(kit::ModuleBuilder& module);
void register_result_class(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
