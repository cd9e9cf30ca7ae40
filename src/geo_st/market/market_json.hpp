/*
 * Maps the market forecaster's state, its configuration, the expert inputs and the output rows to
 * JSON through Codec specialisations of the codec library. Enumerations are stored as fixed
 * snake_case names and records as fields in the listed order, which is also the key order of the
 * written text. FixedArray adds exact-length numeric arrays. It reads them either from the token
 * stream or from an already parsed value tree, and the two paths report short and long arrays
 * through different errors. The forecaster record reuses the other record codecs for its nested
 * config, relationships, heads, calibration and labels.
 */
#pragma once

// The JSON forms of the market forecaster's records: the model text (compact, 32 keys), the
// expert records a market panel takes, and the rows of its views. One field list per record drives
// the writer and the reader.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/market/market_records.hpp"
#include "geo_st/market/market_rows.hpp"
#include "json/json.hpp"

namespace ferrolinde::geo_st::market_json {

// An array of exactly N values: fewer fail with "invalid length {n}, expected {Words}", more with
// "trailing characters".
template <class K, std::size_t N, const char* Words>
struct FixedArray {
    using value_type = std::array<typename K::value_type, N>;
    static constexpr json::Expected expected{"", Words};

    // Writes the N stored values in order; the length comes from the type, so nothing else is
    // written.
    static void write(json::Writer& writer, const value_type& values) {
        writer.begin_array();
        for (const auto& value : values) K::write(writer, value);
        writer.end_array();
    }
    static value_type read(json::Reader& reader) {
        reader.begin_list(expected);
        value_type out{};
        try {
            bool first = true;
            for (std::size_t index = 0; index < N; ++index) {
                // index is the number of elements already read, so a coordinate row with two
                // numbers fails with "invalid length 2, expected an array of length 4".
                if (!reader.next_element(first)) throw json::invalid_length_error(index, expected.text());
                out[index] = K::read(reader);
            }
        } catch (const json::JsonError& error) {
            // Errors from this short-array check and from element reads both leave through this
            // one path.
            json::detail::rethrow_in_container(reader, json::Reader::Form::Array, error);
        }
        // Reached only after exactly N elements have been read; any further element is left for
        // end_container to reject.
        reader.end_container(json::Reader::Form::Array);
        return out;
    }
    template <json::AnyValue V>
    static value_type read(const V& value) {
        // The value-tree path checks the type first, then compares the whole element count with N
        // before reading anything, so no partial result is built.
        if (value.type() != V::Type::Array) throw json::detail::invalid_type_of(value, expected);
        const auto& elements = value.as_array();
        if (elements.size() < N) throw json::invalid_length_error(elements.size(), expected.text());
        // Here an over-long array goes through too_many_elements with its actual count and N, not
        // through the stream path's end-of-container check.
        if (elements.size() > N) throw json::detail::too_many_elements<V>(elements.size(), N);
        value_type out{};
        for (std::size_t index = 0; index < N; ++index) out[index] = K::read(elements[index]);
        return out;
    }
};

// A pointer template argument must point at an object with static storage, which is why the words
// live in named constexpr arrays at namespace scope.
inline constexpr char kCoordinateWords[] = "an array of length 4";
inline constexpr char kEvidenceWords[] = "an array of length 3";
using CoordinateRow = FixedArray<json::F64, 4, kCoordinateWords>;
using EvidenceKind = FixedArray<json::F64, 3, kEvidenceWords>;

// Supplies the "backend" value when stored configuration text has no such key, so that text loads
// with the cpu backend.
inline std::string default_backend() { return "cpu"; }

}  // namespace ferrolinde::geo_st::market_json

namespace ferrolinde::json {

template <>
struct Codec<geo_st::ExpertShiftKind> {
    using E = geo_st::ExpertShiftKind;
    // The quoted names are the stored form: renaming one makes existing text with the old name
    // unreadable, while the C++ enumerator names can change freely.
    static constexpr auto enumeration =
        json::enumeration<E>("ExpertShiftKind", unit("market", E::Market), unit("local_or_mix", E::LocalOrMix),
                             unit("no_shift", E::NoShift));
};

template <>
struct Codec<geo_st::MarketRelationshipKind> {
    using E = geo_st::MarketRelationshipKind;
    static constexpr auto enumeration = json::enumeration<E>(
        "MarketRelationshipKind", unit("shared_origin", E::SharedOrigin),
        unit("shared_destination", E::SharedDestination), unit("reverse_lane", E::ReverseLane),
        unit("geographic", E::Geographic), unit("residual_correlation", E::ResidualCorrelation),
        unit("neural_kernel", E::NeuralKernel), unit("expert", E::Expert));
};

template <>
struct Codec<geo_st::MarketSupportKind> {
    using E = geo_st::MarketSupportKind;
    static constexpr auto enumeration =
        json::enumeration<E>("MarketSupportKind", unit("lane", E::Lane), unit("hierarchy", E::Hierarchy));
};

template <>
struct Codec<geo_st::ExpertRelationshipPrior> {
    using R = geo_st::ExpertRelationshipPrior;
    static constexpr auto record = json::record<R>(
        "ExpertRelationshipPrior", field("version", &R::version), field("source_lane_id", &R::source_lane_id),
        field("target_lane_id", &R::target_lane_id), field("allowed", &R::allowed), field("weight", &R::weight));
};

template <>
struct Codec<geo_st::ExpertEventLabel> {
    using R = geo_st::ExpertEventLabel;
    static constexpr auto record =
        json::record<R>("ExpertEventLabel", field("lane_id", &R::lane_id), field("timestamp", &R::timestamp),
                        field("shift", &R::shift), field("version", &R::version));
};

template <>
struct Codec<geo_st::MarketRelationship> {
    using R = geo_st::MarketRelationship;
    static constexpr auto record = json::record<R>(
        "MarketRelationship", field("source_lane_id", &R::source_lane_id),
        field("target_lane_id", &R::target_lane_id), field("weight", &R::weight),
        field("periodic_weights", &R::periodic_weights), field("kinds", &R::kinds));
};

template <>
struct Codec<geo_st::JointMarketHeads> {
    using R = geo_st::JointMarketHeads;
    static constexpr auto record = json::record<R>(
        "JointMarketHeads", field("primary_huber", &R::primary_huber), field("secondary_huber", &R::secondary_huber),
        field("primary_quantiles", &R::primary_quantiles), field("secondary_quantiles", &R::secondary_quantiles));
};

template <>
struct Codec<geo_st::ExpertShiftCalibration> {
    using R = geo_st::ExpertShiftCalibration;
    using Entry = Optional<geo_st::market_json::EvidenceKind>;
    // Each of the three shift kinds has its own optional entry, read with the exact three-number
    // EvidenceKind codec, so an entry with two or four numbers is rejected.
    static constexpr auto record = json::record<R>("ExpertShiftCalibration", field<Entry>("market", &R::market),
                                                   field<Entry>("local_or_mix", &R::local_or_mix),
                                                   field<Entry>("no_shift", &R::no_shift));
};

template <>
struct Codec<geo_st::MarketStructureConfig> {
    using R = geo_st::MarketStructureConfig;
    // backend is the only field given a default, falling back to default_backend when the key is
    // missing.
    static constexpr auto record = json::record<R>(
        "MarketStructureConfig", field("backend", &R::backend).defaulted(&geo_st::market_json::default_backend),
        field("top_k", &R::top_k), field("neural_hidden_dim", &R::neural_hidden_dim),
        field("neural_epochs", &R::neural_epochs), field("head_epochs", &R::head_epochs),
        field("head_learning_rate", &R::head_learning_rate), field("huber_delta", &R::huber_delta),
        field("quantile_levels", &R::quantile_levels), field("graph_strength", &R::graph_strength),
        field("local_strength", &R::local_strength), field("correlation_floor", &R::correlation_floor),
        field("shift_zscore", &R::shift_zscore), field("calibrate_intervals", &R::calibrate_intervals));
};

template <>
struct Codec<geo_st::MarketStructureForecaster> {
    using M = geo_st::MarketStructureForecaster;
    using Coordinates = List<geo_st::market_json::CoordinateRow>;
    // origin_ids, destination_ids and coordinates are the only fields marked defaulted. Coordinate
    // rows go through CoordinateRow, so every stored row must hold exactly four numbers. The 32
    // fields here are the model text's keys, in this order.
    static constexpr auto record = json::record<M>(
        "MarketStructureForecaster", field("config", &M::config), field("lane_ids", &M::lane_ids),
        field("origin_ids", &M::origin_ids).defaulted(), field("destination_ids", &M::destination_ids).defaulted(),
        field<Coordinates>("coordinates", &M::coordinates).defaulted(),
        field("hierarchy_groups", &M::hierarchy_groups), field("timestamps", &M::timestamps),
        field("frequency", &M::frequency), field("relationships", &M::relationships),
        field("target_names", &M::target_names), field("primary_means", &M::primary_means),
        field("secondary_means", &M::secondary_means), field("primary_scales", &M::primary_scales),
        field("primary_interval_radii", &M::primary_interval_radii),
        field("interval_calibration_multiplier", &M::interval_calibration_multiplier),
        field("secondary_scales", &M::secondary_scales), field("weekly_primary", &M::weekly_primary),
        field("weekly_secondary", &M::weekly_secondary),
        field("primary_calendar_weights", &M::primary_calendar_weights),
        field("secondary_calendar_weights", &M::secondary_calendar_weights),
        field("primary_history", &M::primary_history), field("primary_observed", &M::primary_observed),
        field("secondary_history", &M::secondary_history), field("calendar_width", &M::calendar_width),
        field("last_calendar", &M::last_calendar), field("mix_coefficients", &M::mix_coefficients),
        field("cross_target_couplings", &M::cross_target_couplings), field("last_mix", &M::last_mix),
        field("neural_embeddings", &M::neural_embeddings), field("joint_heads", &M::joint_heads),
        field("expert_shift_calibration", &M::expert_shift_calibration), field("expert_labels", &M::expert_labels));
};

// Field order here is the key order of each written forecast row.
template <>
struct Codec<geo_st::MarketForecastRow> {
    using R = geo_st::MarketForecastRow;
    static constexpr auto record = json::record<R>(
        "MarketForecastRow", field("lane_id", &R::lane_id), field("timestamp", &R::timestamp),
        field("horizon", &R::horizon), field("primary", &R::primary), field("primary_lower", &R::primary_lower),
        field("primary_upper", &R::primary_upper), field("secondary", &R::secondary));
};

template <>
struct Codec<geo_st::MarketWeeklyRollupRow> {
    using R = geo_st::MarketWeeklyRollupRow;
    static constexpr auto record = json::record<R>(
        "MarketWeeklyRollupRow", field("lane_id", &R::lane_id),
        field("week_start_timestamp", &R::week_start_timestamp), field("days", &R::days),
        field("primary", &R::primary), field("primary_lower", &R::primary_lower),
        field("primary_upper", &R::primary_upper), field("secondary", &R::secondary));
};

template <>
struct Codec<geo_st::MarketNowcastRow> {
    using R = geo_st::MarketNowcastRow;
    static constexpr auto record = json::record<R>(
        "MarketNowcastRow", field("lane_id", &R::lane_id), field("timestamp", &R::timestamp),
        field("observed_primary", &R::observed_primary), field("support", &R::support),
        field("smoothed_primary", &R::smoothed_primary), field("market_component", &R::market_component),
        field("local_or_mix_component", &R::local_or_mix_component),
        field("seasonal_component", &R::seasonal_component), field("residual_component", &R::residual_component),
        field("uncertainty", &R::uncertainty), field("shift", &R::shift),
        field("top_relationships", &R::top_relationships), field("expert_label", &R::expert_label));
};

}  // namespace ferrolinde::json
