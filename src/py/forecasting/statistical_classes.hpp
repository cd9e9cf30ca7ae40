#pragma once

// What the statistical forecaster classes share. Each class owns one native model of the classical
// bank (the model type is the class's value type) and is a thin shell around it:
//
//   fit(frame)          exclusive borrow; the frame borrowed shared; a copy of the model fits without
//                       the lock and replaces the object's model after the section
//   predict(horizon)    shared borrow; the model predicts without the lock; a new ForecastResult
//   metadata_json()     shared borrow; the model's metadata as compact JSON, keys sorted
//
// Model errors leave through the core error mapping ("invalid input: ..."); the classes' own option
// checks raise ValueError with their bare messages.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/local/theta.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"
#include "py/kit/call.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::forecasting {

template <class Model>
kit::Owned fit_model(Model& model, kit::Call& call) {
    kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    kit::fit_then_install(model, [&](Model& copy) { copy.fit(*frame); });
    return kit::Owned::none();
}

template <class Model>
kit::Owned predict_model(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    core::ForecastResult result = kit::without_gil([&] { return model.predict(horizon); });
    return kit::wrap(std::move(result));
}

// Compact, keys in byte order at every level, floats in their shortest form ("2.0", "1e16").
std::string metadata_text(const json::Value& metadata);

template <class Model>
kit::Owned model_metadata_json(const Model& model) {
    return kit::to_py(metadata_text(model.metadata()));
}

// The whole shell of a class with nothing beyond the three methods, `Make` reading its options.
template <class Model, auto Make>
kit::ClassBuilder<Model> forecaster_class(const char* name) {
    kit::ClassBuilder<Model> builder(name);
    builder.template constructor<Make>()
        .template method<fit_model<Model>>("fit", "frame")
        .template method<predict_model<Model>>("predict", "horizon")
        .template method<model_metadata_json<Model>>("metadata_json");
    return builder;
}

// `prediction_interval_levels`: None or a sequence of floats, each finite and strictly between 0
// and 1 ("prediction interval levels must be finite values between 0 and 1"). Validated, not kept:
// these classes forecast points only.
void check_interval_levels(const std::optional<std::vector<double>>& levels);
inline std::optional<std::vector<double>> to_interval_levels(kit::Borrowed object) {
    return kit::optional(kit::to_f64_list)(object);
}

// The theta classes' seasonality options: none without `seasonality` (the season length is then
// ignored); else the season length is required ("season_length is required when seasonality is
// set"), and the mode is "additive" or "multiplicative", matched exactly ("seasonality must be
// 'additive' or 'multiplicative'"), whose constructor checks the season length.
std::optional<core::ThetaSeasonality> theta_seasonality_option(std::optional<std::uint64_t> season_length,
                                                               const std::optional<std::string>& seasonality);

}  // namespace ferrolinde::py::forecasting
