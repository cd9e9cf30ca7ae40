// The analysis of geographic experiments: synthetic difference-in-differences, its placebos, the
// experiment design summary, spillover diagnostics and the invariant-representation report. The
// panel is converted and validated with the interpreter lock held; the estimates run without it
// (the placebos spread over the worker pool), the spillover diagnostics keep it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geo_causal/design_summary.hpp"
#include "geo_causal/panel.hpp"
#include "geo_causal/representation_report.hpp"
#include "geo_causal/spillover.hpp"
#include "geo_causal/synthetic_did.hpp"
#include "py/families.hpp"
#include "py/geo/causal_reports.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// Given as the docstring of geo_causal_representation_report_value when it is registered; the
// other entries here are registered with their parameter list only.
constexpr std::string_view kRepresentationReportDoc =
    "Compare a ridge readout on raw and on region-invariant features for one held-out region.\n"
    "\n"
    "Returns the report as compact JSON. \"domain_adversarial_loss\" (and \"treatment_balance_penalty\",\n"
    "the same number) is always 0 up to rounding: it measures how far each region's mean of the\n"
    "invariant features lies from their overall mean, and the invariant features are built so that\n"
    "the two coincide.";

// --- Converters ---------------------------------------------------------------------------------

// (unit_id, time, outcome, treated, covariates, latitude, longitude, label)
geo_causal::GeoCausalRow to_causal_row(Borrowed object) {
    // Each of the eight items goes through its converter in order: covariates become a map from
    // name to float, and latitude, longitude and label may be None, which leaves the optional
    // empty.
    auto [unit_id, time, outcome, treated, covariates, latitude, longitude, label] =
        rows::strict_tuple_of(kit::to_str, kit::to_str, kit::to_f64, kit::to_bool, kit::dict_of(kit::to_str, kit::to_f64),
                              kit::optional(kit::to_f64), kit::optional(kit::to_f64), kit::optional(kit::to_str))(object);
    // The converted pieces are moved into the row field by field, so the strings and the covariate
    // map are moved rather than copied again.
    geo_causal::GeoCausalRow row;
    row.unit_id = std::move(unit_id);
    row.time = std::move(time);
    row.outcome = outcome;
    row.treated = treated;
    row.covariates = std::move(covariates);
    row.latitude = latitude;
    row.longitude = longitude;
    row.label = std::move(label);
    return row;
}

// (from_unit, to_unit, weight)
geo_causal::GeoCausalWeight to_unit_weight(Borrowed object) {
    auto [from_unit, to_unit, weight] = rows::strict_tuple_of(kit::to_str, kit::to_str, kit::to_f64)(object);
    return geo_causal::GeoCausalWeight{std::move(from_unit), std::move(to_unit), weight};
}

// Both the rows and the weights arrive as lists; list_of applies the single-item converter to each
// element and keeps list order.
std::vector<geo_causal::GeoCausalRow> to_causal_rows(Borrowed object) { return kit::list_of(to_causal_row)(object); }
std::vector<geo_causal::GeoCausalWeight> to_unit_weights(Borrowed object) { return kit::list_of(to_unit_weight)(object); }

// The panel arguments come first in every panel function.
struct PanelArguments {
    std::vector<geo_causal::GeoCausalRow> rows;
    std::vector<geo_causal::GeoCausalWeight> weights;

    // Rows are read from positional argument 0 and weights from 1; because rows is declared first,
    // a bad row is reported before any bad weight.
    explicit PanelArguments(Call& call) : rows(call.get(0, to_causal_rows)), weights(call.get(1, to_unit_weights)) {}

    // Moves both vectors into the panel and leaves the members moved-from, so each PanelArguments
    // builds one panel.
    geo_causal::GeoCausalPanel panel() { return geo_causal::GeoCausalPanel(std::move(rows), std::move(weights)); }
};

// Reads an optional backend name; None gives an empty optional, which is passed on unchanged to
// the library call.
std::optional<std::string> backend_argument(Call& call, std::size_t index) { return call.get(index, kit::to_optional_str); }

// --- Entries ------------------------------------------------------------------------------------

Owned geo_causal_design_summary(Call& call) {
    PanelArguments arguments(call);
    auto intervention_time = call.get(2, kit::to_str);
    const auto seed = call.get(3, kit::to_u64);
    const auto candidate_count = call.get(4, kit::to_u64);
    const auto placebo_n = call.get(5, kit::to_u64);
    const auto backend = backend_argument(call, 6);
    // Every argument is converted and the panel built before the lock is released, so conversion
    // and panel errors are raised with the interpreter lock held.
    geo_causal::GeoCausalPanel panel = arguments.panel();
    // The lambda computes the summary and renders it to text without the lock; the Python string
    // is made at the return, after without_gil has handed the text back.
    const std::string report = kit::without_gil([&] {
        const auto summary = geo_causal::design_summary({std::move(intervention_time), seed}, panel, candidate_count,
                                                        placebo_n, backend);
        return geo_causal_reports::design_summary_report(summary);
    });
    return kit::to_py(report);
}

Owned geo_causal_spatial_placebos(Call& call) {
    PanelArguments arguments(call);
    auto intervention_time = call.get(2, kit::to_str);
    const auto seed = call.get(3, kit::to_u64);
    const auto n = call.get(4, kit::to_u64);
    const auto backend = backend_argument(call, 5);
    geo_causal::GeoCausalPanel panel = arguments.panel();
    const std::vector<double> placebos = kit::without_gil(
        [&] { return geo_causal::spatial_placebos({std::move(intervention_time), seed}, std::move(panel), n, backend); });
    // The placebo values come back as a Python list of floats in the order the library returned
    // them.
    return kit::to_py(placebos);
}

Owned geo_causal_synthetic_did_summary(Call& call) {
    PanelArguments arguments(call);
    auto intervention_time = call.get(2, kit::to_str);
    const auto seed = call.get(3, kit::to_u64);
    const auto placebo_n = call.get(4, kit::to_u64);
    const auto backend = backend_argument(call, 5);
    geo_causal::GeoCausalPanel panel = arguments.panel();
    const std::string report = kit::without_gil([&] {
        geo_causal::SyntheticDIDEstimator estimator({std::move(intervention_time), seed}, backend);
        estimator.fit(std::move(panel));
        // A placebo_n of 0 skips the placebo pass, so the summary is produced from the fit alone;
        // otherwise the placebos run after fit and before summary_json.
        if (placebo_n != 0) estimator.placebo_estimates(placebo_n);
        // The estimator's JSON summary is reparsed and given the requested and selected backend
        // names before it is returned as text.
        return geo_causal_reports::synthetic_did_report(estimator.summary_json(), estimator.backend());
    });
    return kit::to_py(report);
}

// Light work over the links and the unit coordinates: it keeps the interpreter lock.
Owned geo_causal_spillover_diagnostics(Call& call) {
    PanelArguments arguments(call);
    const auto backend = backend_argument(call, 2);
    // The panel stays alive after the diagnostics because its treated units are read again when
    // the report is written.
    const geo_causal::GeoCausalPanel panel = arguments.panel();
    const auto diagnostics = geo_causal::spillover_diagnostics(panel, backend);
    // spillover_report binary-searches this list of treated units, so it relies on treated_units()
    // returning them in ascending order.
    return kit::to_py(geo_causal_reports::spillover_report(diagnostics, panel.treated_units()));
}

Owned geo_causal_representation_report_value(Call& call) {
    // The representation report takes plain lists rather than a panel, read from positions 0 to 4
    // in the order of its registered signature.
    const auto features = call.get(0, kit::to_f64_rows);
    const auto outcomes = call.get(1, kit::to_f64_list);
    const auto regions = call.get(2, kit::to_str_list);
    const auto heldout_region = call.get(3, kit::to_str);
    const auto backend = backend_argument(call, 4);
    // Only the report computation runs without the lock; the inputs were converted above and the
    // text becomes a Python string afterwards.
    const std::string report = kit::without_gil(
        [&] { return geo_causal::representation_report(features, outcomes, regions, heldout_region, backend); });
    return kit::to_py(report);
}

}  // namespace

// Each function is registered with its Python name and a signature text whose order matches the
// positional indices its entry reads; backend defaults to None in every one.
void register_geo_causal(kit::ModuleBuilder& module) {
    module.function<geo_causal_synthetic_did_summary>(
        "geo_causal_synthetic_did_summary", "rows, spatial_weights, intervention_time, seed, placebo_n, backend=None");
    module.function<geo_causal_design_summary>(
        "geo_causal_design_summary",
        "rows, spatial_weights, intervention_time, seed, candidate_count, placebo_n, backend=None");
    module.function<geo_causal_spatial_placebos>(
        "geo_causal_spatial_placebos", "rows, spatial_weights, intervention_time, seed, n, backend=None");
    module.function<geo_causal_spillover_diagnostics>("geo_causal_spillover_diagnostics",
                                                      "rows, spatial_weights, backend=None");
    module.function<geo_causal_representation_report_value>(
        "geo_causal_representation_report_value", "features, outcomes, regions, heldout_region, backend=None",
        kRepresentationReportDoc);
}

}  // namespace ferrolinde::py
