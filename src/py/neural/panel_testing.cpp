// Test-only entries of `_testing` that reach the neural panel numerics directly, so that the
// Python tests can compare the network training and the ridge solver with numpy references.

#include <string>
#include <tuple>
#include <vector>

#include "neural/forecasting/panel_network.hpp"
#include "neural/forecasting/weighted_ridge.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/neural/panel_options.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py {

namespace {

using kit::Call;
using kit::Owned;

// [[weights rows, biases] per layer] of a network trained from its seeded start on the CPU.
Owned neural_panel_train_network(Call& call) {
    // One list-of-unsigned converter, reused for hidden_layers.
    const auto widths = kit::list_of(kit::to_u64);
    const std::uint64_t input_width = call.get("input_width", kit::to_u64);
    const std::uint64_t output_width = call.get("output_width", kit::to_u64);
    const auto hidden = call.get("hidden_layers", widths);
    // Each sample must be an (inputs, targets, weight) tuple: two float lists and one float.
    const auto rows = call.get("samples", kit::list_of(rows::tuple_of(kit::to_f64_list, kit::to_f64_list, kit::to_f64)));
    // The config starts default-constructed, and only loss, epochs, learning rate and weight decay
    // are set from the call. Its default backend is what training receives.
    neural::NeuralPanelConfig config;
    config.loss = neural_panel::parse_neural_panel_loss(call.get("loss", kit::to_str));
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.weight_decay = call.get("weight_decay", kit::to_f64);
    const std::uint64_t seed = call.get("seed", kit::to_u64);
    std::vector<neural::PanelTrainingSample> samples;
    // Copies each converted tuple into a PanelTrainingSample, keeping the given order.
    for (const auto& [inputs, targets, weight] : rows) samples.push_back({inputs, targets, weight});
    // The seed is passed separately rather than stored in the config.
    const neural::MlpState network =
        neural::train_panel_networks(input_width, output_width, hidden, std::move(samples), config, seed, config.backend);
    // The result list holds one (weights, biases) tuple per layer, in the network's layer order.
    // kit::check raises if the list cannot be made.
    Owned layers = kit::check(PyList_New(0));
    for (const neural::DenseLayer& layer : network.layers) {
        Owned pair = kit::to_py_tuple(kit::to_py(layer.weights), kit::to_py(layer.biases));
        // PyList_Append adds its own reference to the pair, and Owned drops the local one at the
        // end of each pass. A failed append raises.
        kit::check_status(PyList_Append(layers.get(), pair.get()));
    }
    return layers;
}

// The Python parameter "ridge" supplies the penalty passed as lambda. The design rows, targets and
// weights go straight to the solver.
Owned neural_panel_solve_weighted_ridge(Call& call) {
    const auto design = call.get("design", kit::to_f64_rows);
    const auto targets = call.get("targets", kit::to_f64_list);
    const auto weights = call.get("weights", kit::to_f64_list);
    const double lambda = call.get("ridge", kit::to_f64);
    return kit::to_py(neural::solve_weighted_ridge(design, targets, weights, lambda));
}

}  // namespace

// The defaults shown in the signature text, such as loss="smooth_l1" and epochs=1, are the values
// the binding layer supplies when a caller omits them.
void register_neural_panel_testing(kit::ModuleBuilder& module) {
    module.function<neural_panel_train_network>(
        "neural_panel_train_network",
        "input_width, output_width, hidden_layers, samples, loss=\"smooth_l1\", epochs=1, learning_rate=0.01, "
        "weight_decay=0.0, seed=0");
    module.function<neural_panel_solve_weighted_ridge>("neural_panel_solve_weighted_ridge",
                                                       "design, targets, weights, ridge");
}

}  // namespace ferrolinde::py
