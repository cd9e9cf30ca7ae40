// NBeatsForecaster and NHiTSForecaster: the Python classes of the block-stack forecasters. The
// constructors select the backend for the tanh-MLP training and dense operations (before the
// sizes are checked) with the interpreter lock held; fit and predict run without it.

#include <array>
#include <optional>
#include <string>

#include "accelerator/backend.hpp"
#include "core/forecasting/frame.hpp"
#include "neural/forecasting/nbeats.hpp"
#include "neural/forecasting/nhits.hpp"
#include "py/kit/classes.hpp"
#include "py/neural/forecaster_methods.hpp"
#include "py/neural/panel_family.hpp"

namespace ferrolinde::py::neural_panel {

namespace {

// Passes the requested backend name (absent when the argument is None) together with both
// operation kinds these models use.
accelerator::BackendSelection select_block_backend(const std::optional<std::string>& backend) {
    constexpr std::array operations{accelerator::AcceleratorOperation::TanhMlpTraining,
                                    accelerator::AcceleratorOperation::Dense};
    return accelerator::select_backend_for_operations(backend, operations);
}

// Arguments are read by name from the call. The filled config is moved into create, which returns
// the forecaster by value.
neural::NBeatsForecaster make_nbeats(kit::Call& call) {
    neural::NBeatsConfig config;
    config.input_size = call.get("input_size", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);
    config.backend = select_block_backend(backend);
    return neural::NBeatsForecaster::create(std::move(config));
}

// Same steps as make_nbeats, with pooling_size as the one extra field.
neural::NHiTSForecaster make_nhits(kit::Call& call) {
    neural::NHiTSConfig config;
    config.input_size = call.get("input_size", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.pooling_size = call.get("pooling_size", kit::to_u64);
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);
    config.backend = select_block_backend(backend);
    return neural::NHiTSForecaster::create(std::move(config));
}

// Shared by both classes. Make is the constructor function, and "frame" and "horizon" are the
// parameter texts of fit and predict; metadata_json takes no parameters.
template <class Forecaster, auto Make>
kit::ClassBuilder<Forecaster> block_class(const char* name) {
    return kit::ClassBuilder<Forecaster>(name)
        .template constructor<Make>()
        .template method<fit<Forecaster>>("fit", "frame")
        .template method<predict<Forecaster>>("predict", "horizon")
        .template method<metadata_json<Forecaster>>("metadata_json");
}

}  // namespace

// init_native_module accepts these class names only when registration_order lists them as classes.
void register_block_forecaster_classes(kit::ModuleBuilder& module) {
    module.add_class(block_class<neural::NBeatsForecaster, make_nbeats>("NBeatsForecaster"));
    module.add_class(block_class<neural::NHiTSForecaster, make_nhits>("NHiTSForecaster"));
}

}  // namespace ferrolinde::py::neural_panel
