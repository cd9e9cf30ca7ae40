#pragma once

#include <cstdint>
#include <string>

#include "json/json.hpp"
#include "neural/artifact/artifact_names.hpp"

// The envelope of the GraphSAGE, heterogeneous GraphSAGE and HinSAGE encoder artifacts
// ("ferrolinde.neural.graphsage_encoder", version 2, or 1 for models with a ReLU output) and the
// "kind" tag of the model it holds.
namespace ferrolinde::neural {

// The "model" of an encoder artifact: an object whose "kind" may stand anywhere among the model's
// own keys, or an array whose first element is the kind and whose others are the record's values
// in declaration order. The value is read ahead whole; `members` keeps it exactly as read (the
// "kind" included, in text order) for the encoder family named by `kind` to decode.
struct GraphSageModelArtifact {
    GraphSageModelKind kind = GraphSageModelKind::Homogeneous;
    json::BufferedValue members;

    bool operator==(const GraphSageModelArtifact&) const = default;
};

struct GraphSageEncoderArtifact {
    std::string artifact_type;           // "ferrolinde.neural.graphsage_encoder" when written
    std::uint32_t artifact_version = 0;  // 2 when written (1: a model with a ReLU output)
    GraphSageModelArtifact model;

    bool operator==(const GraphSageEncoderArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// The model: "missing field `kind`" without a tag (an empty array included), "duplicate field
// `kind`" for two; the tag is a string only ("invalid type: ..., expected variant identifier"
// otherwise); a model that is neither an object nor an array is "invalid type: ..., expected
// internally tagged enum GraphSageModelArtifact".
template <>
struct Codec<neural::GraphSageModelArtifact> {
    using value_type = neural::GraphSageModelArtifact;
    static void write(Writer& writer, const value_type& value);
    static value_type read(Reader& reader);
    static value_type read(const BufferedValue& value);
};

// The members a family's record is decoded from: the object as read (its "kind" is a key no
// record knows, so it is skipped), or the array's values after the kind.
struct GraphSageModelArtifactMembers {
    static BufferedValue of(const neural::GraphSageModelArtifact& model);
};

template <>
struct Codec<neural::GraphSageEncoderArtifact> {
    using A = neural::GraphSageEncoderArtifact;
    static constexpr auto record =
        json::record<A>("GraphSageEncoderArtifact", field("artifact_type", &A::artifact_type),
                        field("artifact_version", &A::artifact_version), field("model", &A::model));
};

}  // namespace ferrolinde::json
