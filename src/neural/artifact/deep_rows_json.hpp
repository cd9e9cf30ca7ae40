#pragma once

#include "json/json.hpp"
#include "neural/deep/deep_records.hpp"
#include "neural/deep/directional_pair_records.hpp"

// The JSON forms of the deep models' input rows, the directional pair fit options and the
// prediction rows. Rows read as objects or as arrays of every value (null for an absent optional
// one); the options as an object or an array of any length, absent keys taking the defaults of a
// default-constructed `DirectionalPairFitOptions`. Prediction rows are only written.
namespace ferrolinde::json {

template <>
struct Codec<neural::DeepDirectionalPairRow> {
    using R = neural::DeepDirectionalPairRow;
    static constexpr auto record = json::record<R>(
        "DeepDirectionalPairRow", field("source_id", &R::source_id), field("target_id", &R::target_id),
        field("timestamp", &R::timestamp), field("features", &R::features), field("target", &R::target));
};

template <>
struct Codec<neural::DeepResponseRow> {
    using R = neural::DeepResponseRow;
    static constexpr auto record = json::record<R>(
        "DeepResponseRow", field("features", &R::features), field("candidate_value", &R::candidate_value),
        field("response", &R::response), field("group_id", &R::group_id), field("candidate_id", &R::candidate_id));
};

template <>
struct Codec<neural::DeepServiceResidualRow> {
    using R = neural::DeepServiceResidualRow;
    static constexpr auto record = json::record<R>(
        "DeepServiceResidualRow", field("baseline_value", &R::baseline_value),
        field("actual_value", &R::actual_value), field("features", &R::features));
};

namespace detail {

// The default of one option, taken from a default-constructed record so that each default is
// declared once, beside the field.
template <auto Member>
auto directional_pair_default() {
    return neural::DirectionalPairFitOptions{}.*Member;
}

template <auto Member>
constexpr auto directional_pair_option(std::string_view key) {
    return field(key, Member).defaulted(&directional_pair_default<Member>);
}

template <class K, auto Member>
constexpr auto directional_pair_option(std::string_view key) {
    return field<K>(key, Member).defaulted(&directional_pair_default<Member>);
}

}  // namespace detail

template <>
struct Codec<neural::DirectionalPairFitOptions> {
    using O = neural::DirectionalPairFitOptions;
    static constexpr auto record = json::record<O>(
        "DirectionalPairFitOptions", detail::directional_pair_option<&O::architecture>("architecture"),
        detail::directional_pair_option<Usize, &O::embedding_dim>("embedding_dim"),
        detail::directional_pair_option<Usize, &O::pair_bucket_count>("pair_bucket_count"),
        detail::directional_pair_option<Usize, &O::hidden_dim>("hidden_dim"),
        detail::directional_pair_option<Usize, &O::epochs>("epochs"),
        detail::directional_pair_option<&O::learning_rate>("learning_rate"),
        detail::directional_pair_option<&O::weight_decay>("weight_decay"),
        detail::directional_pair_option<&O::gradient_clip>("gradient_clip"),
        detail::directional_pair_option<Usize, &O::early_stopping_rounds>("early_stopping_rounds"),
        detail::directional_pair_option<U64, &O::seed>("seed"), detail::directional_pair_option<&O::loss>("loss"));
};

template <>
struct Codec<neural::DeepResponsePrediction> {
    using P = neural::DeepResponsePrediction;
    static constexpr auto record = json::record<P>(
        "DeepResponsePrediction", field("group_id", &P::group_id), field("candidate_id", &P::candidate_id),
        field("candidate_value", &P::candidate_value), field("response_score", &P::response_score),
        field("response_probability", &P::response_probability),
        field("calibrated_probability", &P::calibrated_probability));
};

template <>
struct Codec<neural::DeepEventPrediction> {
    using P = neural::DeepEventPrediction;
    static constexpr auto record = json::record<P>(
        "DeepEventPrediction", field("logit", &P::logit), field("probability", &P::probability),
        field("calibrated_probability", &P::calibrated_probability));
};

template <>
struct Codec<neural::DeepServiceResidualPrediction> {
    using P = neural::DeepServiceResidualPrediction;
    static constexpr auto record = json::record<P>(
        "DeepServiceResidualPrediction", field("prediction", &P::prediction),
        field("residual_mean", &P::residual_mean), field("lower_quantile", &P::lower_quantile),
        field("upper_quantile", &P::upper_quantile));
};

}  // namespace ferrolinde::json
