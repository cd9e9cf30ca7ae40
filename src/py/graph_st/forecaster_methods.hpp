#pragma once

// The methods the graph forecaster classes share (the four window and diffusion forecasters whole,
// the long-short and market forecasters in part), one instantiation per native model: the frame and
// the argument conversions run with the interpreter lock held, the model work without it, and the
// JSON texts and files with it.

#include <string>
#include <utility>

#include "geo_st/graph_temporal_frame.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::graph_st {

// The model is trained aside and installed only after the section: a call stopped by Ctrl-C, or
// one whose result meets a pending signal, leaves the object as it was.
template <class Model>
kit::Owned fit_model(Model& model, kit::Call& call) {
    const auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    Model fitted = kit::without_gil([&] { return model.trained(*frame); });
    model = std::move(fitted);
    return kit::Owned::none();
}

template <class Model>
kit::Owned predict_model(const Model& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const geo_st::Rows rows = kit::without_gil([&] { return model.predict(horizon); });
    return kit::to_py(rows);
}

template <class Model>
kit::Owned score_model(const Model& model, kit::Call& call) {
    const geo_st::Rows actual = call.get("actual", kit::to_f64_rows);
    const double error = kit::without_gil([&] { return model.score(actual); });
    return kit::to_py(error);
}

template <class Model>
kit::Owned save_model(const Model& model, kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    model.save_artifact_file(path);
    return kit::Owned::none();
}

// Class methods: the object is always of the defining class, also when called through a subclass.
template <class Model>
kit::Owned load_model(kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    return kit::wrap(Model::load_artifact_file(path));
}

template <class Model>
kit::Owned model_to_json(const Model& model) {
    return kit::to_py(model.to_json());
}

template <class Model>
kit::Owned model_from_json(kit::Call& call) {
    const std::string value = call.get("value", kit::to_str);
    return kit::wrap(Model::from_json(value));
}

template <class Model>
kit::Owned model_backend(const Model& model) {
    return kit::to_py(model.backend());
}

}  // namespace ferrolinde::py::graph_st
