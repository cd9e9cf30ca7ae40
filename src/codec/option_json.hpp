/*
 * Maps configuration enums and loss settings to JSON and back, each through a `Codec`
 * specialization that the generic `json` reader and writer pick up by type. Plain enums are tables
 * of name-to-enumerator units. `LossConfig` picks its case by the `kind` member, and some of its
 * cases carry a config record. `SplitterKind` cases with data go through the two payload structs
 * above: writing copies the case's field into its payload, and reading builds the splitter from a
 * decoded payload through its factory.
 */
#pragma once

#include <cstdint>

#include "core/booster/config.hpp"
#include "core/loss/loss_config.hpp"
#include "core/objectives/objective.hpp"
#include "core/tree/split.hpp"
#include "json/json.hpp"

namespace ferrolinde::codec {

// Payloads of the SplitterKind variants with data.
struct AxisHistogramPayload {
    std::uint64_t bins = 0;
};
struct PeriodicSplitterPayload {
    // Filled from and returned to `SplitterKind::period` by the Periodic case lambdas below. It is
    // kept apart from `SplitterKind` so that only this case's field is in the record.
    double period = 0.0;
};

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<core::FuzzyKernel> {
    using K = core::FuzzyKernel;
    // "triangular" is an older name of the linear kernel: read, listed, never written.
    static constexpr auto enumeration = json::enumeration<K>(
        "FuzzyKernel", unit("Linear", K::Linear).alias("triangular"), unit("Gaussian", K::Gaussian),
        unit("Exponential", K::Exponential), unit("Bisquare", K::Bisquare), unit("Epanechnikov", K::Epanechnikov),
        unit("Tricube", K::Tricube));
};

// Each unit ties one JSON name to one enumerator, so the text read or written is exactly the
// quoted name.
template <>
struct Codec<core::LeafPredictorKind> {
    using K = core::LeafPredictorKind;
    static constexpr auto enumeration =
        json::enumeration<K>("LeafPredictorKind", unit("Constant", K::Constant), unit("Linear", K::Linear));
};

template <>
struct Codec<core::PredictionTransform> {
    using K = core::PredictionTransform;
    static constexpr auto enumeration =
        json::enumeration<K>("PredictionTransform", unit("Identity", K::Identity), unit("Expm1", K::Expm1));
};

template <>
struct Codec<core::ClassificationObjective> {
    using K = core::ClassificationObjective;
    static constexpr auto enumeration = json::enumeration<K>(
        "ClassificationObjective", unit("BinaryLogLoss", K::BinaryLogLoss), unit("MulticlassLogLoss", K::MulticlassLogLoss));
};

template <>
struct Codec<core::RankingObjective> {
    using K = core::RankingObjective;
    static constexpr auto enumeration =
        json::enumeration<K>("RankingObjective", unit("PairwiseLogit", K::PairwiseLogit), unit("LambdaRank", K::LambdaRank));
};

template <>
struct Codec<core::HuberLossConfig> {
    // `delta` is given no default, unlike `offset` in the LogL2 record below.
    static constexpr auto record =
        json::record<core::HuberLossConfig>("HuberLossConfig", field("delta", &core::HuberLossConfig::delta));
};

template <>
struct Codec<core::LogL2LossConfig> {
    // When `offset` is absent, it reads as 1.0. The unary `+` turns the captureless lambda into a
    // plain function pointer.
    static constexpr auto record = json::record<core::LogL2LossConfig>(
        "LogL2LossConfig", field("offset", &core::LogL2LossConfig::offset).defaulted(+[] { return 1.0; }));
};

template <>
struct Codec<core::QuantileLossConfig> {
    static constexpr auto record =
        json::record<core::QuantileLossConfig>("QuantileLossConfig", field("alpha", &core::QuantileLossConfig::alpha));
};

template <>
struct Codec<core::LossConfig> {
    using L = core::LossConfig;
    // The case is chosen by the `kind` member. L2 and L1 carry nothing, while Huber, LogL2 and
    // Quantile each carry the config record coded by the specializations above.
    static constexpr auto enumeration = json::enumeration_in<L>(
        "LossConfig", &L::kind, unit<L::L2>("L2"), unit<L::L1>("L1"), newtype_variant<core::HuberLossConfig>("Huber"),
        newtype_variant<core::LogL2LossConfig>("LogL2"), newtype_variant<core::QuantileLossConfig>("Quantile"));
};

template <>
struct Codec<codec::AxisHistogramPayload> {
    static constexpr auto record = variant_record<codec::AxisHistogramPayload>(
        "SplitterKind::AxisHistogram", field("bins", &codec::AxisHistogramPayload::bins));
};

template <>
struct Codec<codec::PeriodicSplitterPayload> {
    static constexpr auto record = variant_record<codec::PeriodicSplitterPayload>(
        "SplitterKind::Periodic", field("period", &codec::PeriodicSplitterPayload::period));
};

template <>
struct Codec<core::SplitterKind> {
    using S = core::SplitterKind;
    using Tag = S::Tag;
    // Each case has a test on the tag, since the tags all differ, exactly one case matches any
    // value. Unit cases add a constructor; data cases add one lambda that copies the field out
    // into the payload for writing and one that rebuilds the splitter from a read payload.
    static constexpr auto enumeration = json::enumeration<S>(
        "SplitterKind", unit_case<S>("Auto", +[](const S& s) { return s.is(Tag::Auto); }, +[] { return S::auto_(); }),
        unit_case<S>("Axis", +[](const S& s) { return s.is(Tag::Axis); }, +[] { return S::axis(); }),
        struct_case<S, codec::AxisHistogramPayload>(
            "AxisHistogram", +[](const S& s) { return s.is(Tag::AxisHistogram); },
            +[](const S& s) { return codec::AxisHistogramPayload{s.bins}; },
            +[](codec::AxisHistogramPayload&& p) { return S::axis_histogram(p.bins); }),
        unit_case<S>("Diagonal2D", +[](const S& s) { return s.is(Tag::Diagonal2D); }, +[] { return S::diagonal_2d(); }),
        unit_case<S>("Gaussian2D", +[](const S& s) { return s.is(Tag::Gaussian2D); }, +[] { return S::gaussian_2d(); }),
        struct_case<S, codec::PeriodicSplitterPayload>(
            "Periodic", +[](const S& s) { return s.is(Tag::Periodic); },
            +[](const S& s) { return codec::PeriodicSplitterPayload{s.period}; },
            +[](codec::PeriodicSplitterPayload&& p) { return S::periodic(p.period); }),
        unit_case<S>("SparseSet", +[](const S& s) { return s.is(Tag::SparseSet); }, +[] { return S::sparse_set(); }));
};

}  // namespace ferrolinde::json
