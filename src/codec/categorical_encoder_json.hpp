#pragma once

#include <string>
#include <string_view>

#include "core/data/categorical.hpp"
#include "json/json.hpp"
#include "codec/feature_schema_json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::CategoricalStrategy> {
    using S = core::CategoricalStrategy;
    static constexpr auto enumeration =
        json::enumeration<S>("CategoricalStrategy", unit("OneHot", S::OneHot), unit("Partition", S::Partition),
                             unit("Ordinal", S::Ordinal), unit("TargetMean", S::TargetMean));
};

template <>
struct Codec<core::CategoricalColumnEncoder> {
    using C = core::CategoricalColumnEncoder;
    static constexpr auto record = json::record<C>(
        "CategoricalColumnEncoder", field("index", &C::index), field("name", &C::name), field("kind", &C::kind),
        field("strategy", &C::strategy), field("categories", &C::categories),
        field("partitions", &C::partitions).defaulted().omit_when_empty(),
        field("mapping", &C::mapping).defaulted().omit_when_empty(), field("unknown_value", &C::unknown_value),
        field("smoothing", &C::smoothing).defaulted().omit_when_empty());
};

template <>
struct Codec<core::CategoricalEncoder> {
    using E = core::CategoricalEncoder;
    static constexpr auto record =
        json::record<E>("CategoricalEncoder", field("artifact_type", &E::artifact_type),
                        field("artifact_version", &E::artifact_version),
                        field("original_feature_count", &E::original_feature_count),
                        field("encoded_feature_names", &E::encoded_feature_names), field("columns", &E::columns));
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The `encoder_json` of `categorical_transform`. Reading errors are json::JsonError (the binding
// shows `what()` in "invalid categorical encoder: {}"); a text of another artifact kind or version
// is refused like every other artifact, with core::CoreError::InvalidInput
// "unsupported categorical encoder artifact type {}" / "... artifact version {}".
core::CategoricalEncoder read_categorical_encoder_text(std::string_view encoder_json);

// The compact text the encoder is handed back to Python as.
std::string categorical_encoder_to_json_string(const core::CategoricalEncoder& encoder);

}  // namespace ferrolinde::codec
