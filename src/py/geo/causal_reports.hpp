#pragma once

// The JSON reports the geographic-experiment bindings own: the design summary, the spillover
// diagnostics, and the synthetic difference-in-differences summary with its backend fields. All
// three are indented by two spaces per level.

#include <span>
#include <string>

#include "accelerator/backend.hpp"
#include "geo_causal/design_summary.hpp"
#include "geo_causal/spillover.hpp"

namespace ferrolinde::py::geo_causal_reports {

std::string design_summary_report(const geo_causal::GeoCausalDesignSummary& summary);

// Each adjacent link is written as [treated unit id, control unit id], whichever way it points.
std::string spillover_report(const geo_causal::SpilloverDiagnostics& diagnostics,
                             std::span<const std::string> treated_units);

// The estimator's summary text with "backend_requested" and "backend_selected" added, every
// object's keys in ascending byte order.
std::string synthetic_did_report(const std::string& summary_json, const accelerator::BackendSelection& backend);

}  // namespace ferrolinde::py::geo_causal_reports
