// DCRNNForecaster, STAEformerForecaster, GraphWaveNetForecaster and PropagationDelayGraphForecaster:
// each owns one native model. The constructor converts its options in parameter order, resolves
// the backend for the model's operations (so a bad name is reported before any option check) and
// builds the unfitted model.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "geo_st/backend_selection.hpp"
#include "geo_st/dcrnn.hpp"
#include "geo_st/graph_reports.hpp"
#include "geo_st/graph_wavenet.hpp"
#include "geo_st/propagation_delay.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/staeformer.hpp"
#include "py/graph_st/family.hpp"
#include "py/graph_st/forecaster_methods.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::graph_st {

namespace {

using geo_st::DcrnnForecaster;
using geo_st::DelayAwareGraphTransformer;
using geo_st::GraphWaveNetForecaster;
using geo_st::STAEformerForecaster;
using kit::Call;
using kit::Owned;

// None selects the CPU; a name is resolved for the model's whole operation set.
template <std::size_t N>
geo_st::ComputeBackendSelection resolve_backend(const Call& call, const accelerator::AcceleratorOperation (&operations)[N]) {
    // to_optional_str maps None to an empty optional, which selects the CPU.
    const std::optional<std::string> name = call.get("backend", kit::to_optional_str);
    // The string_view points into name, which lives until this function returns and so covers the
    // whole resolve call.
    return geo_st::resolve_graph_backend(name ? std::optional<std::string_view>(*name) : std::nullopt, operations);
}

// Options convert in the order read here; the backend is resolved after all of them and before
// create builds the unfitted model.
DcrnnForecaster make_dcrnn(Call& call) {
    geo_st::DcrnnConfig config;
    config.diffusion_steps = call.get("diffusion_steps", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.teacher_forcing_start = call.get("teacher_forcing_start", kit::to_f64);
    config.teacher_forcing_end = call.get("teacher_forcing_end", kit::to_f64);
    config.ridge = call.get("ridge", kit::to_f64);
    // The name is checked against the DCRNN operation set, so a backend lacking any of those
    // operations is refused.
    config.backend = resolve_backend(call, geo_st::graph_operations::kDcrnn);
    return DcrnnForecaster::create(std::move(config));
}

// Same pattern as make_dcrnn, adding lookback and attention_heads, with the STAEformer operation
// set.
STAEformerForecaster make_staeformer(Call& call) {
    geo_st::STAEformerConfig config;
    config.lookback = call.get("lookback", kit::to_u64);
    config.attention_heads = call.get("attention_heads", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.ridge = call.get("ridge", kit::to_f64);
    config.backend = resolve_backend(call, geo_st::graph_operations::kStaeformer);
    return STAEformerForecaster::create(std::move(config));
}

// Same pattern, with dilation_depth and the GraphWaveNet operation set.
GraphWaveNetForecaster make_graph_wavenet(Call& call) {
    geo_st::GraphWaveNetConfig config;
    config.lookback = call.get("lookback", kit::to_u64);
    config.dilation_depth = call.get("dilation_depth", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.ridge = call.get("ridge", kit::to_f64);
    config.backend = resolve_backend(call, geo_st::graph_operations::kGraphWaveNet);
    return GraphWaveNetForecaster::create(std::move(config));
}

DelayAwareGraphTransformer make_propagation_delay(Call& call) {
    geo_st::DelayAwareGraphConfig config;
    config.horizon = call.get("horizon", kit::to_u64);
    // A None prior becomes an empty vector before it reaches the config.
    config.edge_delay_prior =
        call.get("edge_delay_prior", kit::optional(kit::list_of(kit::to_u64))).value_or(std::vector<std::uint64_t>{});
    config.ridge = call.get("ridge", kit::to_f64);
    config.backend = resolve_backend(call, geo_st::graph_operations::kPropagationDelay);
    return DelayAwareGraphTransformer::create(std::move(config));
}

// The backtest trains its own models on a prefix of the frame; the object's model is only read.
Owned backtest(const DcrnnForecaster& model, Call& call) {
    // The frame is held as a shared borrow, so the section reads it without copying it.
    const auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    const std::uint64_t train_size = call.get("train_size", kit::to_u64);
    // The model is const here, so the section only reads it while the lock is released.
    const geo_st::GraphBacktestDiagnostics report = kit::without_gil([&] { return model.backtest(*frame, train_size); });
    return kit::to_py(geo_st::backtest_diagnostics_json(report));
}

// Takes no arguments and runs with the lock held; the sensitivity report is turned into JSON text.
Owned edge_delay_sensitivity(const DelayAwareGraphTransformer& model) {
    return kit::to_py(geo_st::edge_delay_sensitivity_json(model.edge_delay_sensitivity()));
}

// A forecaster class opened with the methods every one lists first: its constructor, fit and predict.
template <class Model, auto Make>
kit::ClassBuilder<Model> forecaster_class(std::string name) {
    // The builder is returned by value so each caller can chain its own methods onto it before
    // add_state_methods.
    kit::ClassBuilder<Model> builder(std::move(name));
    builder.template constructor<Make>()
        .template method<fit_model<Model>>("fit", "frame")
        .template method<predict_model<Model>>("predict", "horizon");
    return builder;
}

// The methods every class lists after its own.
template <class Model>
kit::ClassBuilder<Model>& add_state_methods(kit::ClassBuilder<Model>& builder) {
    // load and from_json are class methods; save, to_json and backend act on the instance.
    return builder.template method<save_model<Model>>("save", "path")
        .template class_method<load_model<Model>>("load", "path")
        .template method<model_to_json<Model>>("to_json")
        .template class_method<model_from_json<Model>>("from_json", "value")
        .template method<model_backend<Model>>("backend");
}

}  // namespace

// The method order of each class is constructor, fit, predict, its own extras, then save, load,
// to_json, from_json and backend.
void register_forecaster_classes(kit::ModuleBuilder& module) {
    auto dcrnn = forecaster_class<DcrnnForecaster, make_dcrnn>("DCRNNForecaster");
    // DCRNN gets backtest instead of score.
    dcrnn.method<backtest>("backtest", "frame, train_size");
    module.add_class(add_state_methods(dcrnn));

    auto staeformer = forecaster_class<STAEformerForecaster, make_staeformer>("STAEformerForecaster");
    // STAEformer's extra is score against actual rows.
    staeformer.method<score_model<STAEformerForecaster>>("score", "actual");
    module.add_class(add_state_methods(staeformer));

    auto graph_wavenet = forecaster_class<GraphWaveNetForecaster, make_graph_wavenet>("GraphWaveNetForecaster");
    graph_wavenet.method<score_model<GraphWaveNetForecaster>>("score", "actual");
    module.add_class(add_state_methods(graph_wavenet));

    auto delay =
        forecaster_class<DelayAwareGraphTransformer, make_propagation_delay>("PropagationDelayGraphForecaster");
    // The delay forecaster gets both score and edge_delay_sensitivity.
    delay.method<score_model<DelayAwareGraphTransformer>>("score", "actual")
        .method<edge_delay_sensitivity>("edge_delay_sensitivity");
    module.add_class(add_state_methods(delay));
}

}  // namespace ferrolinde::py::graph_st
