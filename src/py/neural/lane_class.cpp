// LaneNeuralPanelForecaster: the Python class over the lane variant of the neural panel forecaster.
// It takes the neural panel options followed by `embedding_dim`; fitting, forecasting and the
// JSON documents run without the interpreter lock, the constructor and the metadata report with
// it. It has no JSON text form of its own.

#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "json/json.hpp"
#include "neural/forecasting/lane_panel.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/known_future.hpp"
#include "py/neural/panel_family.hpp"
#include "py/neural/panel_options.hpp"

namespace ferrolinde::py::neural_panel {

namespace {

using Forecaster = neural::LaneNeuralPanelForecaster;

Forecaster make_forecaster(kit::Call& call) {
    PanelOptions options = convert_panel_options(call);
    const std::uint64_t embedding_dim = call.get("embedding_dim", kit::to_u64);
    return Forecaster::create(build_neural_panel_config(std::move(options)), embedding_dim);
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

kit::Owned predict_for_lanes(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::vector<std::string> series_ids = call.get("series_ids", kit::to_str_list);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict_for_lanes(horizon, series_ids); }));
}

kit::Owned quantiles_json(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return forecaster.quantiles_json(horizon); }));
}

kit::Owned quantiles_json_for_lanes(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::vector<std::string> series_ids = call.get("series_ids", kit::to_str_list);
    return kit::to_py(kit::without_gil([&] { return forecaster.quantiles_json_for_lanes(horizon, series_ids); }));
}

kit::Owned metadata_json(const Forecaster& forecaster) {
    return kit::to_py(json::to_text(forecaster.metadata_json(), json::Style::Compact));
}

}  // namespace

void register_lane_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Forecaster>("LaneNeuralPanelForecaster")
                         .constructor<make_forecaster>()
                         .method<fit>("fit", "frame")
                         .method<predict>("predict", "horizon")
                         .method<components_json>("components_json", "horizon, frame=None")
                         .method<history_components_json>("history_components_json")
                         .method<predict_with_known_future>("predict_with_known_future", "horizon, frame")
                         .method<predict_for_lanes>("predict_for_lanes", "horizon, series_ids")
                         .method<quantiles_json>("quantiles_json", "horizon")
                         .method<quantiles_json_for_lanes>("quantiles_json_for_lanes", "horizon, series_ids")
                         .method<metadata_json>("metadata_json"));
}

}  // namespace ferrolinde::py::neural_panel
