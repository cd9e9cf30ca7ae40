// Feeds arbitrary bytes to the neural panel forecaster's reader. Only CoreError may come out (the
// forecaster's one error class after construction). A model that reads writes back to a text that
// reads to the same text, and its forecasts, quantiles, decompositions and metadata run without
// touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "fuzz_support.hpp"

namespace core = ferrolinde::core;
namespace neural = ferrolinde::neural;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<core::CoreError> tolerate_core_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

constexpr std::uint64_t kHorizon = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_core_errors([&] {
        const auto model = neural::NeuralPanelForecaster::from_json(text);
        const std::string written = model.to_json();
        require(neural::NeuralPanelForecaster::from_json(written).to_json() == written);
        static_cast<void>(model.metadata_json());
        tolerate_core_errors([&] { static_cast<void>(model.predict(kHorizon)); });
        tolerate_core_errors([&] { static_cast<void>(model.predict_with_known_future(kHorizon, {})); });
        tolerate_core_errors([&] { static_cast<void>(model.quantiles_json(kHorizon)); });
        tolerate_core_errors([&] { static_cast<void>(model.components_json(kHorizon)); });
        tolerate_core_errors([&] { static_cast<void>(model.history_components_json()); });
        for (const std::string& id : model.model().series_ids) {
            tolerate_core_errors([&] { static_cast<void>(model.trend_value(id, 0)); });
        }
    });
    return 0;
}
