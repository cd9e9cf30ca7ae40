#pragma once

// The methods the GraphSAGE-family encoder classes share, over an object that holds the native
// encoder as `encoder` and knows its own graph form: `Object::graph_arguments(call)` reads the
// caller's graph arguments (in the order the method's parameters list them),
// `self.fit_on_graph(encoder, arguments, rows)` and `self.encode_on_graph(arguments, rows)` run the
// encoder on the native graph of those arguments under the object's schema (built only once the
// rows are known to fit it), and `self.fresh_encoder()` makes an untrained encoder from the
// object's settings. Every fit trains a fresh encoder (so from the
// seeded weights) and swaps it in only when training succeeded. Training, encoding and the
// artifact files run without the interpreter lock, on native copies of the arguments.

#include <string>
#include <utility>

#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/graph_encoder_arguments.hpp"

namespace ferrolinde::py::graph_encoders {

template <class Object>
kit::Owned fit(Object& self, kit::Call& call) {
    auto arguments = Object::graph_arguments(call);
    const auto features = call.get("node_features", to_f32_rows);
    auto [encoder, embeddings] = kit::without_gil([&] {
        auto fresh = self.fresh_encoder();
        auto rows = self.fit_on_graph(fresh, std::move(arguments), features);
        return std::pair(std::move(fresh), std::move(rows));
    });
    self.encoder = std::move(encoder);
    return float_rows_to_py(embeddings);
}

template <class Object>
kit::Owned encode(const Object& self, kit::Call& call) {
    const auto features = call.get("node_features", to_f32_rows);
    return float_rows_to_py(kit::without_gil([&] { return self.encoder.encode(features); }));
}

template <class Object>
kit::Owned encode_graph(const Object& self, kit::Call& call) {
    auto arguments = Object::graph_arguments(call);
    const auto features = call.get("node_features", to_f32_rows);
    return float_rows_to_py(
        kit::without_gil([&] { return self.encode_on_graph(std::move(arguments), features); }));
}

template <class Object>
kit::Owned loss_curve(const Object& self) {
    return floats_to_py(self.encoder.loss_curve());
}

template <class Object>
kit::Owned to_artifact_json(const Object& self) {
    return kit::to_py(kit::without_gil([&] { return self.encoder.to_artifact_json(); }));
}

template <class Object>
kit::Owned save_artifact_json(const Object& self, kit::Call& call) {
    const std::string path = call.get("path", kit::to_str);
    kit::without_gil([&] { self.encoder.save_artifact_file(path); });
    return kit::Owned::none();
}

template <class Object>
kit::Owned input_dim(const Object& self) {
    return kit::to_py(self.encoder.input_dim());
}

template <class Object>
kit::Owned output_dim(const Object& self) {
    return kit::to_py(self.encoder.output_dim());
}

template <class Object>
kit::Owned is_fitted(const Object& self) {
    return kit::to_py(!self.encoder.loss_curve().empty());
}

// The members every encoder class ends its own methods with, in this order: the loss curve, the
// artifact methods (`Load` reads a file into the class's object) and the shape getters.
template <auto Load, class Object>
kit::ClassBuilder<Object>& add_common_members(kit::ClassBuilder<Object>& builder) {
    return builder.template method<loss_curve<Object>>("loss_curve")
        .template method<to_artifact_json<Object>>("to_artifact_json")
        .template method<save_artifact_json<Object>>("save_artifact_json", "path")
        .template class_method<Load>("load_artifact_json", "path")
        .template getter<input_dim<Object>>("input_dim")
        .template getter<output_dim<Object>>("output_dim")
        .template getter<is_fitted<Object>>("is_fitted");
}

}  // namespace ferrolinde::py::graph_encoders
