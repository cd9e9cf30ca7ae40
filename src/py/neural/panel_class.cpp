// NeuralPanelForecaster: the Python class over the neural panel forecaster. The constructor runs
// with the interpreter lock held; fitting, forecasting, the decompositions and the JSON text run
// without it, the metadata report with it.

#include <utility>

#include "core/forecasting/frame.hpp"
#include "json/json.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/known_future.hpp"
#include "py/neural/panel_family.hpp"
#include "py/neural/panel_options.hpp"

namespace ferrolinde::py::neural_panel {

namespace {

using Forecaster = neural::NeuralPanelForecaster;

Forecaster make_forecaster(kit::Call& call) {
    return Forecaster::create(build_neural_panel_config(convert_panel_options(call)));
}

kit::Owned fit(Forecaster& forecaster, kit::Call& call) {
    const auto frame = call.get("frame", kit::shared<core::ForecastFrame>);
    kit::without_gil([&] { forecaster.fit(*frame); });
    return kit::Owned::none();
}

kit::Owned predict(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict(horizon); }));
}

kit::Owned components_json(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const auto frame = call.get("frame", kit::optional(kit::shared<core::ForecastFrame>));
    std::optional<neural::KnownFutureCovariates> known;
    if (frame) known = known_future(**frame);
    std::string text = kit::without_gil([&] {
        const json::Value document = forecaster.components_json_with_frame(horizon, known ? &*known : nullptr);
        return json::to_text(document, json::Style::Indented);
    });
    return kit::to_py(text);
}

kit::Owned history_components_json(const Forecaster& forecaster) {
    return kit::to_py(kit::without_gil([&] { return forecaster.history_components_json(); }));
}

kit::Owned predict_with_known_future(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const auto frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const neural::KnownFutureCovariates known = known_future(*frame);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict_with_known_future(horizon, known); }));
}

kit::Owned quantiles_json(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return forecaster.quantiles_json(horizon); }));
}

kit::Owned metadata_json(const Forecaster& forecaster) {
    return kit::to_py(json::to_text(forecaster.metadata_json(), json::Style::Compact));
}

kit::Owned to_json(const Forecaster& forecaster) {
    return kit::to_py(kit::without_gil([&] { return forecaster.to_json(); }));
}

kit::Owned from_json(kit::Call& call) {
    const std::string text = call.get("value", kit::to_str);
    return kit::wrap(kit::without_gil([&] { return Forecaster::from_json(text); }));
}

}  // namespace

void register_panel_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Forecaster>("NeuralPanelForecaster")
                         .constructor<make_forecaster>()
                         .method<fit>("fit", "frame")
                         .method<predict>("predict", "horizon")
                         .method<components_json>("components_json", "horizon, frame=None")
                         .method<history_components_json>("history_components_json")
                         .method<predict_with_known_future>("predict_with_known_future", "horizon, frame")
                         .method<quantiles_json>("quantiles_json", "horizon")
                         .method<metadata_json>("metadata_json")
                         .method<to_json>("to_json")
                         .class_method<from_json>("from_json", "value"));
}

}  // namespace ferrolinde::py::neural_panel
