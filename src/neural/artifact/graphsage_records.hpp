#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "json/json.hpp"
#include "neural/artifact/graphsage_envelope.hpp"
#include "neural/graphsage/graphsage_config.hpp"

// The decoded records of the GraphSAGE-family encoder artifact: the configuration, the layers and
// the homogeneous model, and the envelope holding a decoded model. The envelope reader buffers the
// model object to find its "kind"; the model's members are then decoded from the buffered value
// into the record of the family that the kind names. Writing goes from the typed record, "kind"
// first, so that every weight keeps the shortest text of its own 32-bit value.
namespace ferrolinde::neural {

inline constexpr std::string_view kGraphSageEncoderArtifactType = "ferrolinde.neural.graphsage_encoder";
// The version written: models whose last layer is linear. Version 1 models, written while every
// layer ended in a ReLU, are still read and keep that ReLU on their output.
inline constexpr std::uint32_t kGraphSageEncoderArtifactVersion = 2;
inline constexpr std::uint32_t kGraphSageReluOutputArtifactVersion = 1;

// The "homogeneous" model: a GraphSageEncoder's dimensions, settings, layers and loss curve.
struct HomogeneousGraphSageEncoderArtifact {
    static constexpr GraphSageModelKind model_kind = GraphSageModelKind::Homogeneous;

    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    GraphSageConfig config;
    std::vector<GraphSageLayer> layers;
    std::vector<float> loss_curve;

    bool operator==(const HomogeneousGraphSageEncoderArtifact&) const = default;
};

// An encoder artifact with its model decoded as the record of one family. `model` is absent when
// the document's "kind" names another family; that model's members are then not decoded, and the
// encoder that reads the artifact refuses its kind.
template <class Model>
struct GraphSageEncoderArtifactOf {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::optional<Model> model;

    bool operator==(const GraphSageEncoderArtifactOf&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// A configuration without "backend" takes the selection that "auto" resolves to on the reading
// machine.
template <>
struct Codec<neural::GraphSageConfig> {
    using C = neural::GraphSageConfig;
    static constexpr auto record = json::record<C>(
        "GraphSageConfig", field("hidden_dims", &C::hidden_dims), field("epochs", &C::epochs),
        field("learning_rate", &C::learning_rate), field("negative_samples", &C::negative_samples),
        field<U64>("seed", &C::seed), field("add_self_loop", &C::add_self_loop),
        field("l2_regularization", &C::l2_regularization),
        field("backend", &C::backend).defaulted(&accelerator::default_backend_selection));
};

template <>
struct Codec<neural::GraphSageLayer> {
    using L = neural::GraphSageLayer;
    static constexpr auto record =
        json::record<L>("GraphSageLayer", field("in_dim", &L::in_dim), field("out_dim", &L::out_dim),
                        field("self_weight", &L::self_weight), field("neigh_weight", &L::neigh_weight),
                        field("bias", &L::bias));
};

template <>
struct Codec<neural::HomogeneousGraphSageEncoderArtifact> {
    using H = neural::HomogeneousGraphSageEncoderArtifact;
    static constexpr auto record = json::record<H>(
        "HomogeneousGraphSageEncoderArtifact", field("input_dim", &H::input_dim), field("output_dim", &H::output_dim),
        field("config", &H::config), field("layers", &H::layers), field("loss_curve", &H::loss_curve));
};

// Writes the members of a record described by its Codec into an object the caller has opened,
// as the record writer would inside its own braces.
template <class T>
void write_record_members(Writer& writer, const T& value) {
    std::apply(
        [&](const auto&... fields) {
            (
                [&](const auto& field) {
                    const auto& member = value.*(field.member);
                    if (field.omit_empty && detail::is_empty_value(member)) return;
                    writer.key(field.key);
                    std::remove_cvref_t<decltype(field)>::kind::write(writer, member);
                }(fields),
                ...);
        },
        Codec<T>::record.fields);
}

// The "model" member holding the record of the family `Model`: written "kind" first, then the
// record's members at the same level; read through the buffered tagged model, decoding the
// members when the kind is Model's and giving nothing for another family.
template <class Model>
struct GraphSageModelOf {
    using value_type = std::optional<Model>;

    static void write(Writer& writer, const value_type& value) {
        FL_ENSURE(value.has_value(), "an encoder artifact is written from the model of its own family");
        writer.begin_object();
        writer.key("kind");
        EnumKind<neural::GraphSageModelKind>::write(writer, Model::model_kind);
        write_record_members(writer, *value);
        writer.end_object();
    }
    static value_type read(Reader& reader) { return decode(Codec<neural::GraphSageModelArtifact>::read(reader)); }
    static value_type read(const BufferedValue& value) {
        return decode(Codec<neural::GraphSageModelArtifact>::read(value));
    }

    static value_type decode(const neural::GraphSageModelArtifact& model) {
        if (model.kind != Model::model_kind) return std::nullopt;
        return RecordKind<Model>::read(GraphSageModelArtifactMembers::of(model));
    }
};

template <class Model>
struct Codec<neural::GraphSageEncoderArtifactOf<Model>> {
    using A = neural::GraphSageEncoderArtifactOf<Model>;
    static constexpr auto record = json::record<A>("GraphSageEncoderArtifact", field("artifact_type", &A::artifact_type),
                                                   field("artifact_version", &A::artifact_version),
                                                   field<GraphSageModelOf<Model>>("model", &A::model));
};

}  // namespace ferrolinde::json
