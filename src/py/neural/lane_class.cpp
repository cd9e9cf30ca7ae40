// LaneNeuralPanelForecaster: the Python class over the lane variant of the neural panel forecaster.
// It takes the neural panel options followed by `embedding_dim`; fitting, forecasting and the
// JSON documents run without the interpreter lock, the constructor and the metadata report with
// it. It has no JSON text form of its own.

#include <string>
#include <utility>
#include <vector>

#include "neural/forecasting/lane_panel.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/forecaster_methods.hpp"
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

kit::Owned predict_for_lanes(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::vector<std::string> series_ids = call.get("series_ids", kit::to_str_list);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict_for_lanes(horizon, series_ids); }));
}

kit::Owned quantiles_json_for_lanes(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::vector<std::string> series_ids = call.get("series_ids", kit::to_str_list);
    return kit::to_py(kit::without_gil([&] { return forecaster.quantiles_json_for_lanes(horizon, series_ids); }));
}

}  // namespace

void register_lane_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Forecaster>("LaneNeuralPanelForecaster")
                         .constructor<make_forecaster>()
                         .method<fit<Forecaster>>("fit", "frame")
                         .method<predict<Forecaster>>("predict", "horizon")
                         .method<components_json<Forecaster>>("components_json", "horizon, frame=None")
                         .method<history_components_json<Forecaster>>("history_components_json")
                         .method<predict_with_known_future<Forecaster>>("predict_with_known_future", "horizon, frame")
                         .method<predict_for_lanes>("predict_for_lanes", "horizon, series_ids")
                         .method<quantiles_json<Forecaster>>("quantiles_json", "horizon")
                         .method<quantiles_json_for_lanes>("quantiles_json_for_lanes", "horizon, series_ids")
                         .method<metadata_json<Forecaster>>("metadata_json"));
}

}  // namespace ferrolinde::py::neural_panel
