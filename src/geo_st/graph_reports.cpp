/*
 * Gives each graph transformer report record a JSON codec and writes it as one compact JSON
 * string. Each Codec specialization lists the record's fields in order with their JSON keys,
 * naming U64 or list wrappers where a field holds unsigned 64-bit integers. compact writes a
 * single record through json::append_text, and compact_rows wraps a span of records in one
 * top-level array through a Writer; each public function only picks which of the two helpers its
 * report goes through.
 */
#include "geo_st/graph_reports.hpp"

#include "json/json.hpp"

namespace ferrolinde::json {

// delay_counts is written as an array of two-integer arrays, each a delay paired with its count.
template <>
struct Codec<geo_st::EdgeDelaySensitivity> {
    using S = geo_st::EdgeDelaySensitivity;
    static constexpr auto record =
        json::record<S>("EdgeDelaySensitivity", field("graph_signal_coefficient", &S::graph_signal_coefficient),
                        field<List<Pair<U64, U64>>>("delay_counts", &S::delay_counts));
};

template <>
struct Codec<geo_st::GraphTransformerArchitectureReport> {
    using R = geo_st::GraphTransformerArchitectureReport;
    // graphon_expert_count is declared as U64; the text, list and flag fields take their codecs
    // from their own types.
    static constexpr auto record = json::record<R>(
        "GraphTransformerArchitectureReport", field("profile", &R::profile), field("components", &R::components),
        field<U64>("graphon_expert_count", &R::graphon_expert_count),
        field("direct_multi_horizon", &R::direct_multi_horizon),
        field("trainable_forecast_head", &R::trainable_forecast_head));
};

template <>
struct Codec<geo_st::ParameterOwnership> {
    // Ownership values are written as the strings "shared" and "local".
    static constexpr auto enumeration = json::enumeration<geo_st::ParameterOwnership>(
        "ParameterOwnership", json::unit("shared", geo_st::ParameterOwnership::Shared),
        json::unit("local", geo_st::ParameterOwnership::Local));
};

template <>
struct Codec<geo_st::GraphTransformerParameterInventoryRow> {
    using R = geo_st::GraphTransformerParameterInventoryRow;
    // shape is a list of U64, and both ownership fields go through the ParameterOwnership codec
    // above.
    static constexpr auto record = json::record<R>(
        "GraphTransformerParameterInventoryRow", field("name", &R::name), field<List<U64>>("shape", &R::shape),
        field<U64>("byte_size", &R::byte_size), field("ownership", &R::ownership),
        field("optimizer_ownership", &R::optimizer_ownership), field("hash", &R::hash),
        field("node_count_dependent", &R::node_count_dependent));
};

template <>
struct Codec<geo_st::GraphTransformerMemoryTelemetry> {
    using T = geo_st::GraphTransformerMemoryTelemetry;
    // Each byte count is written as U64, in the order the struct declares them, ending with
    // total_accounted_bytes.
    static constexpr auto record = json::record<T>(
        "GraphTransformerMemoryTelemetry", field<U64>("frame_storage_bytes", &T::frame_storage_bytes),
        field<U64>("parameter_bytes", &T::parameter_bytes),
        field<U64>("optimizer_moment_bytes", &T::optimizer_moment_bytes),
        field<U64>("activation_tape_bytes", &T::activation_tape_bytes),
        field<U64>("frozen_patch_cache_bytes", &T::frozen_patch_cache_bytes),
        field<U64>("graph_diffusion_workspace_bytes", &T::graph_diffusion_workspace_bytes),
        field<U64>("prediction_buffer_bytes", &T::prediction_buffer_bytes),
        field<U64>("total_accounted_bytes", &T::total_accounted_bytes));
};

template <>
struct Codec<geo_st::GraphTransformerEdgeDiagnostic> {
    using D = geo_st::GraphTransformerEdgeDiagnostic;
    // source and target are written as U64; horizon_sensitivity is written as a plain array of
    // numbers.
    static constexpr auto record = json::record<D>(
        "GraphTransformerEdgeDiagnostic", field<U64>("source", &D::source), field<U64>("target", &D::target),
        field("structural_prior", &D::structural_prior), field("forward_diffusion", &D::forward_diffusion),
        field("backward_diffusion", &D::backward_diffusion),
        field("learned_adaptive_contribution", &D::learned_adaptive_contribution),
        field("normalized_attention", &D::normalized_attention),
        field("horizon_sensitivity", &D::horizon_sensitivity));
};

template <>
struct Codec<geo_st::GraphTransformerConformalRadii> {
    using R = geo_st::GraphTransformerConformalRadii;
    // lower, median and upper are written as nested [step][node] arrays; only the count list needs
    // U64, while the radius and coverage lists keep their double codec.
    static constexpr auto record = json::record<R>(
        "GraphTransformerConformalRadii", field("lower", &R::lower), field("median", &R::median),
        field("upper", &R::upper), field("radius_by_horizon", &R::radius_by_horizon),
        field("calibration_coverage_by_horizon", &R::calibration_coverage_by_horizon),
        field<List<U64>>("calibration_count_by_horizon", &R::calibration_count_by_horizon));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

namespace {

template <class T>
std::string compact(const T& value) {
    std::string out;
    // 128 bytes is only a starting capacity; longer reports grow the string.
    out.reserve(128);
    json::append_text(out, value, json::Style::Compact);
    return out;
}

template <class Row>
std::string compact_rows(std::span<const Row> rows) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out, json::Style::Compact);
    writer.begin_array();
    // Rows are written as objects in span order, each through its record's codec.
    for (const Row& row : rows) json::RecordKind<Row>::write(writer, row);
    writer.end_array();
    return out;
}

}  // namespace

std::string edge_delay_sensitivity_json(const EdgeDelaySensitivity& sensitivity) { return compact(sensitivity); }

std::string architecture_report_json(const GraphTransformerArchitectureReport& report) { return compact(report); }

std::string parameter_inventory_json(std::span<const GraphTransformerParameterInventoryRow> rows) {
    return compact_rows(rows);
}

std::string memory_telemetry_json(const GraphTransformerMemoryTelemetry& telemetry) { return compact(telemetry); }

std::string edge_diagnostics_json(std::span<const GraphTransformerEdgeDiagnostic> rows) { return compact_rows(rows); }

std::string conformal_radii_json(const GraphTransformerConformalRadii& radii) { return compact(radii); }

}  // namespace ferrolinde::geo_st
