// NeuralPanelForecaster: the Python class over the neural panel forecaster. The constructor runs
// with the interpreter lock held; fitting, forecasting, the decompositions and the JSON text run
// without it, the metadata report with it.

#include <utility>

#include "neural/forecasting/neural_panel.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/forecaster_methods.hpp"
#include "py/neural/panel_family.hpp"
#include "py/neural/panel_options.hpp"

namespace ferrolinde::py::neural_panel {

namespace {

using Forecaster = neural::NeuralPanelForecaster;

// Options are converted and the forecaster created while the interpreter lock is held.
Forecaster make_forecaster(kit::Call& call) {
    return Forecaster::create(build_neural_panel_config(convert_panel_options(call)));
}

// Serialises the whole forecaster to JSON text with the lock released.
kit::Owned to_json(const Forecaster& forecaster) {
    return kit::to_py(kit::without_gil([&] { return forecaster.to_json(); }));
}

// The text is copied into a std::string before the lock is released; the parsed forecaster is
// wrapped as a new Python object.
kit::Owned from_json(kit::Call& call) {
    const std::string text = call.get("value", kit::to_str);
    return kit::wrap(kit::without_gil([&] { return Forecaster::from_json(text); }));
}

}  // namespace

// The shared forecaster methods are registered here alongside a JSON text round trip: to_json, and
// from_json as a class method taking `value`.
void register_panel_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Forecaster>("NeuralPanelForecaster")
                         .constructor<make_forecaster>()
                         .method<fit<Forecaster>>("fit", "frame")
                         .method<predict<Forecaster>>("predict", "horizon")
                         .method<components_json<Forecaster>>("components_json", "horizon, frame=None")
                         .method<history_components_json<Forecaster>>("history_components_json")
                         .method<predict_with_known_future<Forecaster>>("predict_with_known_future", "horizon, frame")
                         .method<quantiles_json<Forecaster>>("quantiles_json", "horizon")
                         .method<metadata_json<Forecaster>>("metadata_json")
                         .method<to_json>("to_json")
                         .class_method<from_json>("from_json", "value"));
}

}  // namespace ferrolinde::py::neural_panel
