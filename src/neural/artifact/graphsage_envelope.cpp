/*
 * Reads and writes the "model" of a GraphSAGE-family encoder artifact as an untyped buffered value
 * tagged by its "kind". A read buffers the whole model and finds the tag, either among an object's
 * keys or as an array's first element. It maps the tag to a GraphSageModelKind and keeps the value
 * untouched. GraphSageModelArtifactMembers::of then drops an array's leading tag so that a
 * family's record can decode the rest. A write puts the buffered value out as it was read.
 */
#include "neural/artifact/graphsage_envelope.hpp"

#include "base/error.hpp"

namespace ferrolinde::json {

namespace {
// The description is the "expected ..." text of the error thrown below for a model that is neither
// an object nor an array.
constexpr Expected kModelExpected{"", "internally tagged enum GraphSageModelArtifact"};
}  // namespace

void Codec<neural::GraphSageModelArtifact>::write(Writer& writer, const value_type& value) {
    // The buffered value is written verbatim, so an object keeps its keys in the order read, with
    // "kind" wherever it stood.
    FL_ENSURE(value.members.type() == BufferedValue::Type::Object || value.members.type() == BufferedValue::Type::Array,
              "a GraphSAGE model artifact is an object or an array");
    BufferedValueKind::write(writer, value.members);
}

neural::GraphSageModelArtifact Codec<neural::GraphSageModelArtifact>::read(Reader& reader) {
    // The model is read ahead whole because in an object the tag may come after the members it
    // governs.
    return read(reader.read_buffered());
}

neural::GraphSageModelArtifact Codec<neural::GraphSageModelArtifact>::read(const BufferedValue& value) {
    const BufferedValue* tag = nullptr;
    if (value.type() == BufferedValue::Type::Object) {
        // Every key is scanned rather than stopping at the first "kind", so a second "kind" fails
        // instead of being ignored.
        for (const auto& [key, member] : value.as_object()) {
            if (key != "kind") continue;
            if (tag != nullptr) throw duplicate_field_error("kind");
            tag = &member;
        }
    } else if (value.type() == BufferedValue::Type::Array) {
        // The array form: the variant's name, then the record's values in declaration order.
        if (!value.as_array().empty()) tag = &value.as_array().front();
    } else {
        throw detail::invalid_type_of(value, kModelExpected);
    }
    if (tag == nullptr) throw missing_field_error("kind");
    if (tag->type() != BufferedValue::Type::String) throw invalid_type_error(tag->describe(), "variant identifier");
    // The tag's index in the enum's tag list is cast straight to the kind, so that list must
    // follow the enum's order.
    const std::size_t variant = detail::find_tag(tag->as_string(), EnumKind<neural::GraphSageModelKind>::tags());
    // The whole value, tag included, is kept; the members are checked only when a family record
    // decodes them.
    return neural::GraphSageModelArtifact{static_cast<neural::GraphSageModelKind>(variant), value};
}

BufferedValue GraphSageModelArtifactMembers::of(const neural::GraphSageModelArtifact& model) {
    // An object is returned as it stands. An array loses its first element, so ["hetero", 4, 8,
    // ...] becomes [4, 8, ...].
    if (model.members.type() != BufferedValue::Type::Array) return model.members;
    const auto& elements = model.members.as_array();
    return BufferedValue(BufferedValue::Array(elements.begin() + 1, elements.end()));
}

}  // namespace ferrolinde::json
