/*
 * Renders the geographic-experiment results as indented JSON text. The design summary and a
 * reshaped spillover record are written through json::Codec specialisations that map struct
 * members to JSON keys. The synthetic difference-in-differences summary is instead parsed from the
 * estimator's own text, given two backend keys and written back. Every writer runs inside writing,
 * which turns a json::JsonError into a geo_causal::GeoCausalError with the same message.
 */
#include "py/geo/causal_reports.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "geo_causal/geo_causal_error.hpp"
#include "json/json.hpp"

namespace ferrolinde::py::geo_causal_reports {

namespace {

// The spillover record as the report shows it: the links reduced to (treated, control) pairs.
struct SpilloverReport {
    // Filled by spillover_report from the diagnostics' links; the other members are copied over
    // unchanged.
    std::vector<std::pair<std::string, std::string>> adjacent_treated_control_pairs;
    std::optional<double> min_treated_control_distance;
    std::optional<double> mean_treated_control_distance;
    double treated_weight_exposure = 0.0;
    double control_weight_exposure = 0.0;
    std::vector<std::string> warnings;
};

// Runs the given writer and returns its text, so each report function shares one error
// translation.
template <class Write>
std::string writing(Write&& write) {
    try {
        return write();
    } catch (const json::JsonError& error) {
        // Only json::JsonError is translated; any other exception thrown by the writer passes
        // through as it is.
        throw geo_causal::GeoCausalError(error.message());
    }
}

}  // namespace

}  // namespace ferrolinde::py::geo_causal_reports

namespace ferrolinde::json {

template <>
struct Codec<geo_causal::GeoCausalDesignSummary> {
    using S = geo_causal::GeoCausalDesignSummary;
    // Each field pairs a JSON key with the member of the design summary it is written from.
    static constexpr auto record = json::record<S>("GeoCausalDesignSummary",
        json::field("candidate_test_geos", &S::candidate_test_geos),
        json::field("balance_score", &S::balance_score),
        json::field("estimated_detectable_lift", &S::estimated_detectable_lift),
        json::field("placebo_estimates", &S::placebo_estimates),
        json::field("assumptions", &S::assumptions),
        json::field("warnings", &S::warnings),
        json::field("metadata", &S::metadata));
};

template <>
struct Codec<py::geo_causal_reports::SpilloverReport> {
    using S = py::geo_causal_reports::SpilloverReport;
    // The record is named SpilloverDiagnostics, like the library's type, although it serialises
    // the reshaped SpilloverReport.
    static constexpr auto record = json::record<S>("SpilloverDiagnostics",
        json::field("adjacent_treated_control_pairs", &S::adjacent_treated_control_pairs),
        json::field("min_treated_control_distance", &S::min_treated_control_distance),
        json::field("mean_treated_control_distance", &S::mean_treated_control_distance),
        json::field("treated_weight_exposure", &S::treated_weight_exposure),
        json::field("control_weight_exposure", &S::control_weight_exposure),
        json::field("warnings", &S::warnings));
};

}  // namespace ferrolinde::json

namespace ferrolinde::py::geo_causal_reports {

std::string design_summary_report(const geo_causal::GeoCausalDesignSummary& summary) {
    return writing([&] { return json::to_text(summary, json::Style::Indented); });
}

std::string spillover_report(const geo_causal::SpilloverDiagnostics& diagnostics,
                             std::span<const std::string> treated_units) {
    SpilloverReport report;
    for (const geo_causal::GeoCausalWeight& link : diagnostics.adjacent_treated_control_pairs) {
        // std::binary_search needs treated_units sorted ascending. Example: a link from B to A
        // with treated units [A] finds no B, so the pair is written as (A, B).
        const bool from_treated = std::binary_search(treated_units.begin(), treated_units.end(), link.from_unit);
        if (from_treated) {
            report.adjacent_treated_control_pairs.emplace_back(link.from_unit, link.to_unit);
        } else {
            report.adjacent_treated_control_pairs.emplace_back(link.to_unit, link.from_unit);
        }
    }
    // The distances stay optional, so an absent distance is carried over as absent rather than as
    // a number.
    report.min_treated_control_distance = diagnostics.min_treated_control_distance;
    report.mean_treated_control_distance = diagnostics.mean_treated_control_distance;
    report.treated_weight_exposure = diagnostics.treated_weight_exposure;
    report.control_weight_exposure = diagnostics.control_weight_exposure;
    report.warnings = diagnostics.warnings;
    return writing([&] { return json::to_text(report, json::Style::Indented); });
}

std::string synthetic_did_report(const std::string& summary_json, const accelerator::BackendSelection& backend) {
    return writing([&] {
        json::Value report = json::parse(summary_json);
        // insert_or_assign replaces any backend_requested or backend_selected key already in the
        // summary instead of adding a second one.
        report.as_object().insert_or_assign("backend_requested", json::Value(backend.requested));
        report.as_object().insert_or_assign("backend_selected", json::Value(backend.selected));
        return json::to_text<json::Value, json::ValueKind>(report, json::Style::Indented);
    });
}

}  // namespace ferrolinde::py::geo_causal_reports
