#pragma once

// JSON forms of the accelerator's records as the binding layer returns and embeds them: the
// backend selection (keys "requested", "selected", "available"), the dispatch probe's report, the
// workload gate's decision, and the capability listing of every backend name.

#include <span>
#include <string>
#include <string_view>

#include "accelerator/backend.hpp"
#include "json/writer.hpp"

namespace ferrolinde::py::kit {

// Writes the selection as an object where the enclosing document expects a value; the writer's
// style (compact or indented) and depth decide the layout.
void write_backend_selection(json::Writer& writer, const accelerator::BackendSelection& selection);

// The selection alone as JSON text.
std::string backend_selection_json(const accelerator::BackendSelection& selection, json::Style style);

// Compact texts of the probe report and of the workload decision, fields in declaration order.
std::string dispatch_report_json(const accelerator::DispatchReport& report);
std::string workload_decision_json(const accelerator::WorkloadDecision& decision);

// {"backends":[...]}: one entry per backend name in the order cpu, cuda, rocm, metal, directml,
// webgpu, each with "available" (the name is among `available`), "backend" and "operations" (the
// fourteen operation names when the accelerator knows the name), keys in ascending order.
std::string accelerator_capabilities_json(std::span<const std::string> available);
std::string accelerator_capabilities_json();

}  // namespace ferrolinde::py::kit
