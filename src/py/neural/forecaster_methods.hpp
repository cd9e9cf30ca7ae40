#pragma once

// The methods the neural forecaster classes share, over any forecaster that has the library call
// of the same name: fit, predict and the metadata report (every class), and the decompositions,
// known-future forecasts and quantile documents (the panel and lane classes). Fitting, forecasting
// and the JSON text run without the interpreter lock, the metadata report with it; a fit trains a
// copy and installs it only after the section returned (kit::fit_then_install).

#include <cstdint>
#include <optional>
#include <string>

#include "core/forecasting/frame.hpp"
#include "json/json.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/known_future.hpp"

namespace ferrolinde::py::neural_panel {

template <class Forecaster>
kit::Owned fit(Forecaster& forecaster, kit::Call& call) {
    const auto frame = call.get("frame", kit::shared<core::ForecastFrame>);
    kit::fit_then_install(forecaster, [&](Forecaster& next) { next.fit(*frame); });
    return kit::Owned::none();
}

template <class Forecaster>
kit::Owned predict(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict(horizon); }));
}

template <class Forecaster>
kit::Owned metadata_json(const Forecaster& forecaster) {
    return kit::to_py(json::to_text(forecaster.metadata_json(), json::Style::Compact));
}

template <class Forecaster>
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

template <class Forecaster>
kit::Owned history_components_json(const Forecaster& forecaster) {
    return kit::to_py(kit::without_gil([&] { return forecaster.history_components_json(); }));
}

template <class Forecaster>
kit::Owned predict_with_known_future(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const auto frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const neural::KnownFutureCovariates known = known_future(*frame);
    return kit::wrap(kit::without_gil([&] { return forecaster.predict_with_known_future(horizon, known); }));
}

template <class Forecaster>
kit::Owned quantiles_json(const Forecaster& forecaster, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return forecaster.quantiles_json(horizon); }));
}

}  // namespace ferrolinde::py::neural_panel
