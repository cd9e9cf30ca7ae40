/*
 * Reads the name and both modes from whichever of the three kinds the feature holds; each kind
 * keeps them under the same member names, so one generic visitor serves all.
 */
#include "neural/forecasting/panel_options.hpp"

namespace ferrolinde::neural {

const std::string& FutureFeatureSpec::name() const {
    return std::visit([](const auto& spec) -> const std::string& { return spec.name; }, kind);
}

NeuralPanelComponentMode FutureFeatureSpec::component_mode() const {
    return std::visit([](const auto& spec) { return spec.component_mode; }, kind);
}

NeuralPanelGlobalLocalMode FutureFeatureSpec::global_local_mode() const {
    return std::visit([](const auto& spec) { return spec.global_local_mode; }, kind);
}

}  // namespace ferrolinde::neural
