#include "py/forecasting/forecaster_boxes.hpp"

#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/expert_bank/autostats_bank.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/rectified_forecaster.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// Whether the object is an instance of the class that holds Model (a class not registered in this
// process matches nothing).
template <class Model>
bool is_instance(kit::Borrowed object) {
    PyTypeObject* type = kit::class_info<Model>().type;
    return type != nullptr && PyObject_TypeCheck(object.get(), type);
}

template <class Model>
ForecasterBox boxed_copy(kit::Borrowed object) {
    // The shared borrow holds for the copy only; a conflicting exclusive borrow raises here.
    kit::Shared<Model> model(static_cast<kit::Object<Model>*>(reinterpret_cast<kit::ObjectHeader*>(object.get())));
    return model->clone();
}

template <class... Models>
ForecasterBox first_match(kit::Borrowed object) {
    ForecasterBox box;
    // Left to right, stopping at the first class the object is an instance of.
    (void)((is_instance<Models>(object) ? (box = boxed_copy<Models>(object), true) : false) || ...);
    return box;
}

}  // namespace

ForecasterBox extract_ensemble_member(kit::Borrowed object) {
    ForecasterBox box = first_match<core::NaiveForecaster, core::SeasonalNaiveForecaster, core::ThetaForecaster,
                                    core::OptimizedThetaForecaster, core::PiecewiseLinearSeasonalForecaster,
                                    core::ETSForecaster, core::ArimaForecaster, core::AutoARIMAForecaster>(object);
    if (box) return box;
    if (is_instance<core::AutoStatsBank>(object)) {
        kit::throw_value_error("AutoStatsBank cannot be cloned into WeightedEnsembleForecaster");
    }
    box = first_match<core::KalmanForecaster, core::FerrolindeLagForecaster, core::FerrolindeDirectForecaster,
                      core::RectifiedRecursiveForecaster>(object);
    if (box) return box;
    kit::throw_value_error("WeightedEnsembleForecaster members must be native forecasting models");
}

}  // namespace ferrolinde::py::forecasting
