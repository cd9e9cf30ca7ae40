/*
 * Reads and writes the JSON of the sequence forecasting records. Each record type gets a `Codec`
 * specialization listing its fields. Number fields use the local `Number` kind, which refuses
 * null, while `OptionalNumber` lets an absent value be null. Reader functions hand the whole text
 * to `json::from_text` for one type. Writer functions share `write_text`, a compact `Writer` with
 * the forecast exponent sign. The blend result is an exception: it is built as a generic
 * `json::Value` document.
 */
#include "codec/sequence_json.hpp"

#include <map>
#include <utility>

#include "core/forecasting/texts.hpp"
#include "json/json.hpp"

namespace ferrolinde::py::codec {

namespace {

// A number that must be given: the writers put null only where a value is absent or not finite,
// and a sequence input never holds either.
struct Number {
    using value_type = double;
    // A non-finite value is left to the writer's `f64`, which puts null for it.
    static void write(json::Writer& writer, double value) { writer.f64(value); }
    static double read(json::Reader& reader) {
        // Null is checked before the number read and refused with a type-mismatch message, raised
        // at the reader's current position. Any other token must then read as an f64.
        if (reader.take_null()) throw reader.error_here(json::invalid_type_error("null", "f64").detail());
        return reader.read_f64();
    }
};

using Numbers = json::List<Number>;
using OptionalNumber = json::Optional<Number>;
using NamedNumbers = json::Map<Number, std::map<std::string, double>>;

// A 2 × 2 covariance as [[aa, ar], [ra, rr]]; written only.
struct CovarianceKind {
    using value_type = core::StateCovariance;
    // An outer array holds one inner array per row, in row order. There is no `read`, so this kind
    // can only write.
    static void write(json::Writer& writer, const value_type& matrix) {
        writer.begin_array();
        for (const auto& row : matrix) {
            writer.begin_array();
            for (const double entry : row) writer.f64(entry);
            writer.end_array();
        }
        writer.end_array();
    }
};

}  // namespace

}  // namespace ferrolinde::py::codec

namespace ferrolinde::json {

using py::codec::CovarianceKind;
using py::codec::NamedNumbers;
using py::codec::Number;
using py::codec::Numbers;
using py::codec::OptionalNumber;

// `position` must be a number. The four `OptionalNumber` fields take a number or null, and
// `row_id` uses its type's default kind.
template <>
struct Codec<core::SequenceRow> {
    using R = core::SequenceRow;
    static constexpr auto record = json::record<R>(
        "SequenceRow", field("row_id", &R::row_id), field<Number>("position", &R::position),
        field<OptionalNumber>("target", &R::target), field<OptionalNumber>("reference_axis", &R::reference_axis),
        field<OptionalNumber>("reference_signal", &R::reference_signal),
        field<OptionalNumber>("auxiliary_rate", &R::auxiliary_rate));
};

template <>
struct Codec<core::SequenceSeries> {
    using R = core::SequenceSeries;
    static constexpr auto record =
        json::record<R>("SequenceSeries", field("series_id", &R::series_id), field("rows", &R::rows));
};

template <>
struct Codec<core::SequenceFrame> {
    using R = core::SequenceFrame;
    static constexpr auto record = json::record<R>("SequenceFrame", field("series", &R::series));
};

template <>
struct Codec<core::ReferenceSignal> {
    using R = core::ReferenceSignal;
    // Both lists use `Number`, so a null entry in either is refused.
    static constexpr auto record = json::record<R>("ReferenceSignal", field<Numbers>("axis", &R::axis),
                                                   field<Numbers>("signal", &R::signal));
};

template <>
struct Codec<core::SequenceStateSpaceConfig> {
    using R = core::SequenceStateSpaceConfig;
    // Only `rate_observation_variance` may be null; every other variance and sigma-point setting
    // is a required number.
    static constexpr auto record = json::record<R>(
        "SequenceStateSpaceConfig", field<Number>("initial_axis_variance", &R::initial_axis_variance),
        field<Number>("initial_rate_variance", &R::initial_rate_variance),
        field<Number>("axis_process_variance", &R::axis_process_variance),
        field<Number>("rate_process_variance", &R::rate_process_variance),
        field<Number>("signal_observation_variance", &R::signal_observation_variance),
        field<OptionalNumber>("rate_observation_variance", &R::rate_observation_variance),
        field<Number>("sigma_point_alpha", &R::sigma_point_alpha), field<Number>("sigma_point_beta", &R::sigma_point_beta),
        field<Number>("sigma_point_kappa", &R::sigma_point_kappa));
};

template <>
struct Codec<core::ReferencePathConfig> {
    using R = core::ReferencePathConfig;
    // `start_axis` is the one optional number here; the penalties and distribution settings are
    // all required.
    static constexpr auto record = json::record<R>(
        "ReferencePathConfig", field<Number>("emission_scale", &R::emission_scale),
        field<Number>("student_t_df", &R::student_t_df), field<Number>("transition_penalty", &R::transition_penalty),
        field<Number>("smoothness_penalty", &R::smoothness_penalty), field<OptionalNumber>("start_axis", &R::start_axis),
        field<Number>("start_penalty", &R::start_penalty));
};

template <>
struct Codec<core::SequenceCandidatePrediction> {
    using R = core::SequenceCandidatePrediction;
    static constexpr auto record = json::record<R>("SequenceCandidatePrediction", field("series_id", &R::series_id),
                                                   field("row_id", &R::row_id), field<Number>("value", &R::value));
};

template <>
struct Codec<core::SequenceCandidate> {
    using R = core::SequenceCandidate;
    static constexpr auto record =
        json::record<R>("SequenceCandidate", field("name", &R::name), field("predictions", &R::predictions));
};

template <>
struct Codec<core::SequenceGroupPrediction> {
    using R = core::SequenceGroupPrediction;
    static constexpr auto record = json::record<R>(
        "SequenceGroupPrediction", field("group_id", &R::group_id), field("row_id", &R::row_id),
        field<Number>("actual", &R::actual), field<Number>("prediction", &R::prediction));
};

template <>
struct Codec<core::SequenceOofFold> {
    using R = core::SequenceOofFold;
    static constexpr auto record = json::record<R>(
        "SequenceOofFold", field("validation_group_id", &R::validation_group_id),
        field("train_group_ids", &R::train_group_ids), field("actuals", &R::actuals),
        field("candidates", &R::candidates));
};

template <>
struct Codec<core::SequenceOofCandidateRow> {
    using R = core::SequenceOofCandidateRow;
    // `candidate_predictions` is an object from candidate name to number, read into a `std::map`.
    static constexpr auto record = json::record<R>(
        "SequenceOofCandidateRow", field("group_id", &R::group_id), field("row_id", &R::row_id),
        field<Number>("actual", &R::actual), field<NamedNumbers>("candidate_predictions", &R::candidate_predictions),
        field("train_group_ids", &R::train_group_ids));
};

template <>
struct Codec<core::StateSpacePoint> {
    using R = core::StateSpacePoint;
    // `covariance` goes through `CovarianceKind`, which only writes. `observed` and both
    // innovation fields may be null.
    static constexpr auto record = json::record<R>(
        "StateSpacePoint", field("row_id", &R::row_id), field<Number>("position", &R::position),
        field<OptionalNumber>("observed", &R::observed), field<Number>("predicted_axis", &R::predicted_axis),
        field<Number>("predicted_rate", &R::predicted_rate), field<Number>("predicted_signal", &R::predicted_signal),
        field<CovarianceKind>("covariance", &R::covariance), field<OptionalNumber>("innovation", &R::innovation),
        field<OptionalNumber>("innovation_variance", &R::innovation_variance));

};

template <>
struct Codec<core::StateSpacePathResult> {
    using R = core::StateSpacePathResult;
    static constexpr auto record = json::record<R>("StateSpacePathResult", field("points", &R::points),
                                                   field<Number>("log_likelihood", &R::log_likelihood));
};

template <>
struct Codec<core::ReferencePathPoint> {
    using R = core::ReferencePathPoint;
    static constexpr auto record =
        json::record<R>("ReferencePathPoint", field("row_id", &R::row_id), field<Number>("position", &R::position),
                        field<Number>("axis", &R::axis), field<Number>("signal", &R::signal));
};

template <>
struct Codec<core::ReferencePathResult> {
    using R = core::ReferencePathResult;
    static constexpr auto record = json::record<R>("ReferencePathResult", field("points", &R::points),
                                                   field<Number>("score", &R::score));
};

template <>
struct Codec<core::SequenceGroupErrorSummary> {
    using R = core::SequenceGroupErrorSummary;
    // `count` uses its type's default kind, while `rmse` and `mae` are required numbers.
    static constexpr auto record =
        json::record<R>("SequenceGroupErrorSummary", field("count", &R::count), field<Number>("rmse", &R::rmse),
                        field<Number>("mae", &R::mae));
};

}  // namespace ferrolinde::json

namespace ferrolinde::py::codec {

namespace {

// Decodes with the type's default kind: the `Codec` records above, or a list of them for the
// vector readers.
template <class T>
T read_text(std::string_view text) {
    return json::from_text<T>(text);
}

// `K` defaults to the type's own kind. `group_errors_json` and `sequence_blend_result_json` pass
// another `K` because their values are not coded by a record of their own.
template <class T, class K = json::DefaultKind<T>>
std::string write_text(const T& value) {
    std::string out;
    // Every writer in this file goes through here, so they all share the compact style and the
    // same exponent sign in numbers.
    json::Writer writer(out, json::Style::Compact, core::kForecastExponentSign);
    K::write(writer, value);
    return out;
}

}  // namespace

core::SequenceFrame read_sequence_frame(std::string_view text) { return read_text<core::SequenceFrame>(text); }
core::SequenceSeries read_sequence_series(std::string_view text) { return read_text<core::SequenceSeries>(text); }
core::ReferenceSignal read_reference_signal(std::string_view text) { return read_text<core::ReferenceSignal>(text); }
core::SequenceStateSpaceConfig read_state_space_config(std::string_view text) {
    return read_text<core::SequenceStateSpaceConfig>(text);
}
core::ReferencePathConfig read_reference_path_config(std::string_view text) {
    return read_text<core::ReferencePathConfig>(text);
}
core::SequenceOofFold read_oof_fold(std::string_view text) { return read_text<core::SequenceOofFold>(text); }
std::vector<core::SequenceCandidate> read_sequence_candidates(std::string_view text) {
    return read_text<std::vector<core::SequenceCandidate>>(text);
}
std::vector<core::SequenceCandidatePrediction> read_sequence_predictions(std::string_view text) {
    return read_text<std::vector<core::SequenceCandidatePrediction>>(text);
}
std::vector<core::SequenceGroupPrediction> read_group_predictions(std::string_view text) {
    return read_text<std::vector<core::SequenceGroupPrediction>>(text);
}
std::vector<core::SequenceOofCandidateRow> read_oof_candidate_rows(std::string_view text) {
    return read_text<std::vector<core::SequenceOofCandidateRow>>(text);
}
// Read as a `NamedNumbers` map, not a record, so any candidate names are accepted as keys.
core::BlendWeights read_blend_weights(std::string_view text) { return json::from_text<core::BlendWeights, NamedNumbers>(text); }

std::string state_space_path_json(const core::StateSpacePathResult& result) { return write_text(result); }
std::string reference_path_json(const core::ReferencePathResult& result) { return write_text(result); }
std::string group_errors_json(const core::SequenceGroupErrors& errors) {
    // Each map value is written with the `SequenceGroupErrorSummary` record, so every group's
    // entry has the same three fields.
    return write_text<core::SequenceGroupErrors, json::Map<json::RecordKind<core::SequenceGroupErrorSummary>,
                                                            core::SequenceGroupErrors>>(errors);
}
std::string oof_candidate_rows_json(const std::vector<core::SequenceOofCandidateRow>& rows) { return write_text(rows); }

std::string sequence_blend_result_json(const std::vector<core::SequenceCandidatePrediction>& predictions,
                                       const core::BlendWeights& weights) {
    // Each prediction adds exactly one row, so reserving `predictions.size()` avoids regrowth.
    json::Value::Array rows;
    rows.reserve(predictions.size());
    for (const core::SequenceCandidatePrediction& prediction : predictions) {
        json::Value::Object row;
        // Keys are inserted in this order, but the written order is the generic object's own.
        row.emplace("series_id", prediction.series_id);
        row.emplace("row_id", prediction.row_id);
        row.emplace("value", prediction.value);
        rows.emplace_back(std::move(row));
    }
    json::Value::Object weight_object;
    // Every weight becomes one number-valued key in the `weights` object.
    for (const auto& [name, weight] : weights) weight_object.emplace(name, weight);
    json::Value::Object document;
    document.emplace("weights", std::move(weight_object));
    document.emplace("predictions", std::move(rows));
    // Written through `write_text` with `ValueKind`, so numbers here are spelled as in the record
    // writers.
    return write_text<json::Value, json::ValueKind>(json::Value(std::move(document)));
}

}  // namespace ferrolinde::py::codec
