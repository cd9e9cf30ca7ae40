#pragma once

#include <string>
#include <string_view>

#include "core/data/feature_schema.hpp"
#include "json/json.hpp"

namespace ferrolinde::codec {

// The payload of FeatureKind::Periodic, {"period": n} with n an unsigned 32-bit integer.
struct PeriodicFeaturePayload {
    std::uint32_t period = 0;
};

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<codec::PeriodicFeaturePayload> {
    static constexpr auto record = variant_record<codec::PeriodicFeaturePayload>(
        "FeatureKind::Periodic", field("period", &codec::PeriodicFeaturePayload::period));
};

template <>
struct Codec<core::FeatureKind> {
    using Kind = core::FeatureKind;
    using Tag = Kind::Tag;
    static constexpr auto enumeration = json::enumeration<Kind>(
        "FeatureKind",
        unit_case<Kind>("Numeric", +[](const Kind& k) { return k.is(Tag::Numeric); }, +[] { return Kind::numeric(); }),
        unit_case<Kind>("Spatial", +[](const Kind& k) { return k.is(Tag::Spatial); }, +[] { return Kind::spatial(); }),
        unit_case<Kind>("Categorical", +[](const Kind& k) { return k.is(Tag::Categorical); },
                        +[] { return Kind::categorical(); }),
        unit_case<Kind>("Ordinal", +[](const Kind& k) { return k.is(Tag::Ordinal); }, +[] { return Kind::ordinal(); }),
        struct_case<Kind, codec::PeriodicFeaturePayload>(
            "Periodic", +[](const Kind& k) { return k.is(Tag::Periodic); },
            +[](const Kind& k) { return codec::PeriodicFeaturePayload{k.period}; },
            +[](codec::PeriodicFeaturePayload&& p) { return Kind::periodic(p.period); }),
        unit_case<Kind>("SparseSet", +[](const Kind& k) { return k.is(Tag::SparseSet); },
                        +[] { return Kind::sparse_set(); }));
};

template <>
struct Codec<core::FeatureSchema> {
    static constexpr auto record =
        json::record<core::FeatureSchema>("FeatureSchema", field("names", &core::FeatureSchema::names).defaulted(),
                                          field("kinds", &core::FeatureSchema::kinds).defaulted());
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// A whole `feature_schema_json` text (white space only after it); throws json::JsonError, whose
// `what()` carries the position. The schema's meaning is checked by FeatureSchema::validate.
core::FeatureSchema read_feature_schema_text(std::string_view text);

// The compact text of the estimators' `feature_schema_json` getters.
std::string feature_schema_to_json_string(const core::FeatureSchema& schema);

}  // namespace ferrolinde::codec
