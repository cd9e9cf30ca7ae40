/*
 * Binds the piecewise model's types to the JSON codec machinery. Enumerations map each enumerator
 * to one written name, records list their fields in order, and two custom kinds cover horizon-step
 * maps and stored frames. An artifact nests the forecaster state, which nests the configuration
 * and the optional fitted state, which in turn nests per-series records, regressor statistics and
 * frames. Writing an artifact walks this tree top down, and reading rebuilds it bottom up.
 */
#pragma once

// The JSON form of the piecewise-linear seasonal model: its configuration (49 keys in declaration
// order, enumerations by variant name such as "Linear", optional settings as null, horizon-step
// maps as objects keyed by the step's decimal text) and the artifact that saves a whole model:
//
//   {"kind":"ferrolinde_piecewise_linear_seasonal","schema_version":1,
//    "model":{"config":{...},"fitted":null | {"frame","series","history_frame","anchor_timestamp_by_series"}}}
//
// written compactly, frames in their own JSON form. Readers take keys in any order (unknown keys
// skipped, a repeated key refused) or each record as an array of its fields; a non-finite number
// written as null reads back as NaN, and stored frames pass the frame checks again.

#include <cstdint>
#include <string>

#include "core/forecasting/frame_json.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"

namespace ferrolinde::core {

// from_artifact_json requires exactly this text. A saved model with any other kind is refused
// before its version is looked at.
inline constexpr std::string_view kPiecewiseArtifactKind = "ferrolinde_piecewise_linear_seasonal";
// Written into every artifact and compared for equality on reading, so a parsed artifact with
// version 0 or 2 is refused.
inline constexpr std::uint32_t kPiecewiseArtifactSchemaVersion = 1;

// The envelope around a saved model.
struct PiecewiseLinearSeasonalArtifact {
    std::string kind;
    // Stays 0 until it is read or set, and 0 never equals kPiecewiseArtifactSchemaVersion.
    std::uint32_t schema_version = 0;
    PiecewiseLinearSeasonalForecaster::State model;
};

// A map keyed by horizon step, written as an object whose keys are the steps' decimal texts; a
// key that is not a non-negative decimal integer is refused on reading.
template <class K>
struct StepMapKind {
    using value_type = std::map<std::uint64_t, typename K::value_type>;
    // The shape named in the type errors raised by both read paths.
    static constexpr json::Expected expected{"", "a map"};

    // std::map iterates in ascending key order, so steps {1, 2, 10} are written as "1", "2", "10",
    // which is numeric order and not text order.
    static void write(json::Writer& writer, const value_type& map) {
        writer.begin_object();
        for (const auto& [step, value] : map) {
            // std::to_string of an unsigned value gives plain digits with no sign or padding,
            // which parse_step reads back to the same step.
            writer.key(std::to_string(step));
            K::write(writer, value);
        }
        writer.end_object();
    }
    static value_type read(json::Reader& reader) {
        reader.begin_map(expected);
        value_type out;
        try {
            bool first = true;
            std::string_view key;
            while (reader.next_key(first, key)) {
                // The key is parsed before the colon and its value, so a bad key fails without its
                // value being read. Leading zeros are accepted: "007" reads as step 7.
                const std::uint64_t step = parse_step(key);
                reader.member_colon();
                // A repeated step, whether "7" twice or "7" and "07", keeps the last value instead
                // of being refused.
                out.insert_or_assign(step, K::read(reader));
            }
        } catch (const json::JsonError& error) {
            // Any JsonError from a key or a value goes through rethrow_in_container with the
            // object form and does not escape as raised.
            json::detail::rethrow_in_container(reader, json::Reader::Form::Object, error);
        }
        reader.end_container(json::Reader::Form::Object);
        return out;
    }
    // The path for an already parsed value: anything but an object is refused with the same
    // expected text, and repeated steps keep the last value as in the streaming reader.
    template <json::AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Object) throw json::detail::invalid_type_of(value, expected);
        value_type out;
        for (const auto& [key, element] : value.as_object()) out.insert_or_assign(parse_step(key), K::read(element));
        return out;
    }

private:
    // Forwards to parse_piecewise_step_key, so every instantiation shares one digit parser and one
    // error text.
    static std::uint64_t parse_step(std::string_view key);
};

// A stored frame (the frame codec, which runs the frame checks on reading).
struct PiecewiseFrameKind {
    using value_type = ForecastFrame;
    // Every operation delegates to Codec<ForecastFrame>, so a field declared with this kind reads
    // and writes exactly as a frame does elsewhere.
    static void write(json::Writer& writer, const ForecastFrame& frame) { json::Codec<ForecastFrame>::write(writer, frame); }
    static ForecastFrame read(json::Reader& reader) { return json::Codec<ForecastFrame>::read(reader); }
    template <json::AnyValue V>
    static ForecastFrame read(const V& value) {
        return json::Codec<ForecastFrame>::read(value);
    }
};

// The step of a step-map key: decimal digits only, within 64 bits.
std::uint64_t parse_piecewise_step_key(std::string_view key);

template <class K>
std::uint64_t StepMapKind<K>::parse_step(std::string_view key) {
    return parse_piecewise_step_key(key);
}

}  // namespace ferrolinde::core

namespace ferrolinde::json {

// Each unit pairs a written name with an enumerator, e.g. "Logistic" with E::Logistic. Renaming a
// unit changes the text of saved configurations and stops earlier texts from reading.
template <>
struct Codec<core::PiecewiseLinearGrowth> {
    using E = core::PiecewiseLinearGrowth;
    static constexpr auto enumeration = json::enumeration<E>("PiecewiseLinearGrowth", unit("Linear", E::Linear),
                                                             unit("Flat", E::Flat), unit("Logistic", E::Logistic));
};

template <>
struct Codec<core::PiecewiseLinearComponentMode> {
    using E = core::PiecewiseLinearComponentMode;
    static constexpr auto enumeration = json::enumeration<E>("PiecewiseLinearComponentMode", unit("Additive", E::Additive),
                                                             unit("Multiplicative", E::Multiplicative));
};

template <>
struct Codec<core::PiecewiseLinearFitLoss> {
    using E = core::PiecewiseLinearFitLoss;
    static constexpr auto enumeration =
        json::enumeration<E>("PiecewiseLinearFitLoss", unit("Squared", E::Squared), unit("Huber", E::Huber));
};

template <>
struct Codec<core::PiecewiseLinearRegressorStandardization> {
    using E = core::PiecewiseLinearRegressorStandardization;
    static constexpr auto enumeration =
        json::enumeration<E>("PiecewiseLinearRegressorStandardization", unit("None", E::None), unit("Auto", E::Auto));
};

template <>
struct Codec<core::PiecewiseLinearTrendUncertaintyPolicy> {
    using E = core::PiecewiseLinearTrendUncertaintyPolicy;
    static constexpr auto enumeration = json::enumeration<E>("PiecewiseLinearTrendUncertaintyPolicy",
                                                             unit("Normal", E::Normal), unit("Laplace", E::Laplace));
};

template <>
struct Codec<core::PiecewiseLinearEvent> {
    using R = core::PiecewiseLinearEvent;
    // The timestamp goes through TimestampKind instead of the default codec of its type.
    static constexpr auto record = json::record<R>(
        "PiecewiseLinearEvent", field("name", &R::name), field<core::TimestampKind>("timestamp", &R::timestamp),
        field("lower_window", &R::lower_window), field("upper_window", &R::upper_window));
};

template <>
struct Codec<core::PiecewiseLinearSeasonality> {
    using R = core::PiecewiseLinearSeasonality;
    static constexpr auto record = json::record<R>(
        "PiecewiseLinearSeasonality", field("name", &R::name), field("period_days", &R::period_days),
        field("fourier_order", &R::fourier_order), field("mode", &R::mode),
        field("condition_name", &R::condition_name), field("l2_regularization", &R::l2_regularization));
};

template <>
struct Codec<core::PiecewiseLinearSeasonalConfig> {
    using R = core::PiecewiseLinearSeasonalConfig;
    using StepMap = core::StepMapKind<F64>;
    // Field order here is the position order used when a configuration is read as an array, so
    // inserting or reordering fields shifts every later position in such texts. trend_adjustments
    // uses StepMap so its keys are horizon steps, and the by-series form wraps those step maps
    // under series names.
    static constexpr auto record = json::record<R>(
        "PiecewiseLinearSeasonalConfig", field("growth", &R::growth), field("component_mode", &R::component_mode),
        field("fit_loss", &R::fit_loss), field("huber_delta", &R::huber_delta),
        field("irls_iterations", &R::irls_iterations), field("changepoints", &R::changepoints),
        field("changepoint_range", &R::changepoint_range),
        field<List<core::TimestampKind>>("changepoint_timestamps", &R::changepoint_timestamps),
        field("yearly_fourier_order", &R::yearly_fourier_order), field("weekly_fourier_order", &R::weekly_fourier_order),
        field("daily_fourier_order", &R::daily_fourier_order),
        field("auto_yearly_seasonality", &R::auto_yearly_seasonality),
        field("auto_weekly_seasonality", &R::auto_weekly_seasonality),
        field("auto_daily_seasonality", &R::auto_daily_seasonality),
        field("custom_seasonalities", &R::custom_seasonalities),
        field("changepoint_l2_regularization", &R::changepoint_l2_regularization),
        field("changepoint_l1_regularization", &R::changepoint_l1_regularization),
        field("seasonality_l2_regularization", &R::seasonality_l2_regularization),
        field("yearly_l2_regularization", &R::yearly_l2_regularization),
        field("weekly_l2_regularization", &R::weekly_l2_regularization),
        field("daily_l2_regularization", &R::daily_l2_regularization),
        field("event_l2_regularization", &R::event_l2_regularization),
        field("regressor_l2_regularization", &R::regressor_l2_regularization),
        field("event_l2_regularization_by_name", &R::event_l2_regularization_by_name),
        field("regressor_l2_regularization_by_name", &R::regressor_l2_regularization_by_name),
        field("events", &R::events), field("event_mode", &R::event_mode), field("extra_regressors", &R::extra_regressors),
        field("regressor_modes", &R::regressor_modes),
        field("extra_regressor_monotonic_constraints", &R::extra_regressor_monotonic_constraints),
        field("regressor_standardization", &R::regressor_standardization),
        field("future_regressors", &R::future_regressors),
        field("future_regressors_by_series", &R::future_regressors_by_series),
        field<StepMap>("trend_adjustments", &R::trend_adjustments),
        field<Map<StepMap, core::PiecewiseNameMap<core::PiecewiseStepMultipliers>>>("trend_adjustments_by_series",
                                                                                   &R::trend_adjustments_by_series),
        field("residual_shock_window", &R::residual_shock_window),
        field("residual_shock_scale", &R::residual_shock_scale),
        field("residual_shock_decay", &R::residual_shock_decay), field("interval_levels", &R::interval_levels),
        field("quantile_levels", &R::quantile_levels), field("uncertainty_samples", &R::uncertainty_samples),
        field("trend_uncertainty_policy", &R::trend_uncertainty_policy),
        field("trend_uncertainty_scale", &R::trend_uncertainty_scale),
        field("coefficient_uncertainty_scale", &R::coefficient_uncertainty_scale),
        field<U64>("uncertainty_seed", &R::uncertainty_seed), field("cap", &R::cap), field("floor", &R::floor),
        field("cap_regressor", &R::cap_regressor), field("floor_regressor", &R::floor_regressor));
};

template <>
struct Codec<core::PiecewiseLinearRegressorStats> {
    using R = core::PiecewiseLinearRegressorStats;
    static constexpr auto record = json::record<R>("PiecewiseLinearRegressorStats", field("mean", &R::mean),
                                                   field("scale", &R::scale), field("standardized", &R::standardized));
};

template <>
struct Codec<core::FittedPiecewiseLinearSeasonalSeries> {
    using R = core::FittedPiecewiseLinearSeasonalSeries;
    // feature_count is written through U64 explicitly. The coefficient covariance and residuals
    // are stored with each series, so loading needs no refit.
    static constexpr auto record = json::record<R>(
        "FittedPiecewiseLinearSeasonalSeries", field<core::TimestampKind>("start_timestamp", &R::start_timestamp),
        field<core::TimestampKind>("last_timestamp", &R::last_timestamp),
        field("last_elapsed_days", &R::last_elapsed_days), field("changepoints", &R::changepoints),
        field("coefficients", &R::coefficients), field("coefficient_covariance", &R::coefficient_covariance),
        field<U64>("feature_count", &R::feature_count), field("residuals", &R::residuals),
        field("transformed_residual_scale", &R::transformed_residual_scale),
        field("trend_delta_scale", &R::trend_delta_scale), field("regressor_stats", &R::regressor_stats));
};

template <>
struct Codec<core::FittedPiecewiseLinearSeasonalState> {
    using R = core::FittedPiecewiseLinearSeasonalState;
    // Frames go through PiecewiseFrameKind, so stored frames use the frame codec. history_frame
    // and anchor_timestamp_by_series are the only fields here marked defaulted().
    static constexpr auto record = json::record<R>(
        "FittedPiecewiseLinearSeasonalState", field<core::PiecewiseFrameKind>("frame", &R::frame),
        field("series", &R::series),
        field<Optional<core::PiecewiseFrameKind>>("history_frame", &R::history_frame).defaulted(),
        field<Map<core::TimestampKind, core::PiecewiseNameMap<core::ForecastTimestamp>>>(
            "anchor_timestamp_by_series", &R::anchor_timestamp_by_series)
            .defaulted());
};

template <>
struct Codec<core::PiecewiseLinearSeasonalForecaster::State> {
    using R = core::PiecewiseLinearSeasonalForecaster::State;
    // fitted is empty for an unfitted model, so such a state saves only its configuration.
    static constexpr auto record =
        json::record<R>("PiecewiseLinearSeasonalForecaster", field("config", &R::config), field("fitted", &R::fitted));
};

template <>
struct Codec<core::PiecewiseLinearSeasonalArtifact> {
    using R = core::PiecewiseLinearSeasonalArtifact;
    // schema_version is written through U32. Its value and the kind are checked only by
    // from_artifact_json, after this record has been read.
    static constexpr auto record =
        json::record<R>("PiecewiseLinearSeasonalArtifact", field("kind", &R::kind),
                        field<U32>("schema_version", &R::schema_version), field("model", &R::model));
};

}  // namespace ferrolinde::json

namespace ferrolinde::core {

// A configuration as compact JSON text, and read back from a whole text (not validated; any
// refusal is CoreError::Serialization with the reader's message and position).
std::string piecewise_config_to_json(const PiecewiseLinearSeasonalConfig& config);
// Accepts any configuration that parses, including one the forecaster would later refuse.
PiecewiseLinearSeasonalConfig piecewise_config_from_json(std::string_view text);

}  // namespace ferrolinde::core
