#pragma once

// The option enumerations of the neural panel forecaster and its future feature terms.
// Their JSON names are the variant names ("PiecewiseLinear", "SmoothL1"), matched byte for byte;
// the lower-case option texts of the Python constructor are parsed by the binding layer.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace ferrolinde::neural {

enum class NeuralPanelTrend : std::uint8_t { Off, PiecewiseLinear };
enum class NeuralPanelComponentMode : std::uint8_t { Additive, Multiplicative };
enum class NeuralPanelGlobalLocalMode : std::uint8_t { Global, Local, Glocal };
enum class NeuralPanelLoss : std::uint8_t { SmoothL1, Mse, Mae, Pinball };

// The cycle a seasonal feature follows: 24, 168 or 8766 hours, or a custom period in hours.
struct SeasonalityBasis {
    struct Daily {
        bool operator==(const Daily&) const = default;
    };
    struct Weekly {
        bool operator==(const Weekly&) const = default;
    };
    struct Yearly {
        bool operator==(const Yearly&) const = default;
    };
    struct Custom {
        double period = 0.0;
        bool operator==(const Custom&) const = default;
    };
    std::variant<Daily, Weekly, Yearly, Custom> kind;

    bool operator==(const SeasonalityBasis&) const = default;
};

// One feature whose value is known for any timestamp: a Fourier term, an event offset indicator or
// a future regressor.
struct FutureFeatureSpec {
    struct Seasonality {
        std::string name;  // "seasonality:{}:sin:{}" or "seasonality:{}:cos:{}"
        SeasonalityBasis basis;
        std::uint64_t harmonic = 0;  // from 1
        bool is_cosine = false;
        NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
        NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
        std::optional<std::string> condition_name;
        bool operator==(const Seasonality&) const = default;
    };
    struct Event {
        std::string name;  // "event:{}:{}" (event name, signed offset)
        NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
        NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
        bool operator==(const Event&) const = default;
    };
    struct Regressor {
        std::string name;  // the covariate name
        NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
        NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
        bool operator==(const Regressor&) const = default;
    };
    std::variant<Seasonality, Event, Regressor> kind;

    // Built from one of its kinds; a constructor rather than an aggregate so that the JSON reader can
    // make one from a decoded variant on compilers without parenthesised aggregate initialisation.
    FutureFeatureSpec() = default;
    template <class Kind>
        requires std::is_constructible_v<std::variant<Seasonality, Event, Regressor>, Kind&&>
    FutureFeatureSpec(Kind&& kind_value) : kind(std::forward<Kind>(kind_value)) {}

    const std::string& name() const;
    NeuralPanelComponentMode component_mode() const;
    NeuralPanelGlobalLocalMode global_local_mode() const;

    bool operator==(const FutureFeatureSpec&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::NeuralPanelTrend> {
    using T = neural::NeuralPanelTrend;
    static constexpr auto enumeration =
        json::enumeration<T>("NeuralPanelTrend", unit("Off", T::Off), unit("PiecewiseLinear", T::PiecewiseLinear));
};

template <>
struct Codec<neural::NeuralPanelComponentMode> {
    using T = neural::NeuralPanelComponentMode;
    static constexpr auto enumeration = json::enumeration<T>("NeuralPanelComponentMode", unit("Additive", T::Additive),
                                                             unit("Multiplicative", T::Multiplicative));
};

template <>
struct Codec<neural::NeuralPanelGlobalLocalMode> {
    using T = neural::NeuralPanelGlobalLocalMode;
    static constexpr auto enumeration = json::enumeration<T>(
        "NeuralPanelGlobalLocalMode", unit("Global", T::Global), unit("Local", T::Local), unit("Glocal", T::Glocal));
};

template <>
struct Codec<neural::NeuralPanelLoss> {
    using T = neural::NeuralPanelLoss;
    static constexpr auto enumeration =
        json::enumeration<T>("NeuralPanelLoss", unit("SmoothL1", T::SmoothL1), unit("Mse", T::Mse),
                             unit("Mae", T::Mae), unit("Pinball", T::Pinball));
};

template <>
struct Codec<neural::SeasonalityBasis::Custom> {
    using C = neural::SeasonalityBasis::Custom;
    static constexpr auto record = variant_record<C>("SeasonalityBasis::Custom", field("period", &C::period));
};

template <>
struct Codec<neural::SeasonalityBasis> {
    using B = neural::SeasonalityBasis;
    static constexpr auto enumeration =
        json::enumeration_in<B>("SeasonalityBasis", &B::kind, unit<B::Daily>("Daily"), unit<B::Weekly>("Weekly"),
                                unit<B::Yearly>("Yearly"), struct_variant<B::Custom>("Custom"));
};

// The absent condition is written as null and must be given in the array form (seven elements).
template <>
struct Codec<neural::FutureFeatureSpec::Seasonality> {
    using S = neural::FutureFeatureSpec::Seasonality;
    static constexpr auto record = variant_record<S>(
        "FutureFeatureSpec::Seasonality", field("name", &S::name), field("basis", &S::basis),
        field<U64>("harmonic", &S::harmonic), field("is_cosine", &S::is_cosine),
        field("component_mode", &S::component_mode), field("global_local_mode", &S::global_local_mode),
        field<Optional<Str>>("condition_name", &S::condition_name));
};

template <>
struct Codec<neural::FutureFeatureSpec::Event> {
    using S = neural::FutureFeatureSpec::Event;
    static constexpr auto record =
        variant_record<S>("FutureFeatureSpec::Event", field("name", &S::name),
                          field("component_mode", &S::component_mode), field("global_local_mode", &S::global_local_mode));
};

template <>
struct Codec<neural::FutureFeatureSpec::Regressor> {
    using S = neural::FutureFeatureSpec::Regressor;
    static constexpr auto record =
        variant_record<S>("FutureFeatureSpec::Regressor", field("name", &S::name),
                          field("component_mode", &S::component_mode), field("global_local_mode", &S::global_local_mode));
};

template <>
struct Codec<neural::FutureFeatureSpec> {
    using F = neural::FutureFeatureSpec;
    static constexpr auto enumeration = json::enumeration_in<F>(
        "FutureFeatureSpec", &F::kind, struct_variant<F::Seasonality>("Seasonality"),
        struct_variant<F::Event>("Event"), struct_variant<F::Regressor>("Regressor"));
};

}  // namespace ferrolinde::json
