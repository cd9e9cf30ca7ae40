/*
 * Serialises accelerator records to JSON text. Each record type has a `fields` overload that hands
 * a visitor every key and member in a fixed order, and that order is the output key order.
 * `FieldWriter` is the visitor that emits each pair into a shared `json::Writer`, picking the JSON
 * form from the member's C++ type. `write_record` wraps the fields in an object, and the
 * text-returning functions own the output string and call `finish` after the object is closed. The
 * capability listing is written by hand over a fixed list of backend names.
 */
#include "py/kit/backend_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace ferrolinde::py::kit {

namespace {

// One visitor per record lists its fields once, in declaration order; writing walks that list.
struct FieldWriter {
    // A reference, not owned; the visitor lives only for one `fields` call.
    json::Writer& writer;

    void operator()(std::string_view key, std::string_view value) const {
        writer.key(key);
        writer.string(value);
    }
    // An exact overload for std::string is needed: otherwise the string_view and optional<string>
    // overloads would both need a user-defined conversion, and the call would be ambiguous.
    void operator()(std::string_view key, const std::string& value) const { (*this)(key, std::string_view(value)); }
    void operator()(std::string_view key, std::uint64_t value) const {
        writer.key(key);
        writer.u64(value);
    }
    void operator()(std::string_view key, double value) const {
        writer.key(key);
        writer.f64(value);
    }
    void operator()(std::string_view key, bool value) const {
        writer.key(key);
        writer.boolean(value);
    }
    // An empty optional still writes its key, with a JSON null value.
    void operator()(std::string_view key, const std::optional<std::string>& value) const {
        writer.key(key);
        if (value) {
            writer.string(*value);
        } else {
            writer.null();
        }
    }
    // An empty list is written as `[]`.
    void operator()(std::string_view key, const std::vector<std::string>& values) const {
        writer.key(key);
        writer.begin_array();
        for (const std::string& value : values) writer.string(value);
        writer.end_array();
    }
};

template <class Visitor>
void fields(const accelerator::BackendSelection& selection, const Visitor& visit) {
    visit("requested", selection.requested);
    visit("selected", selection.selected);
    visit("available", selection.available);
}

// Keys appear in the order of these calls, which is the order `dispatch_report_json` produces.
template <class Visitor>
void fields(const accelerator::DispatchReport& report, const Visitor& visit) {
    visit("requested", report.requested);
    visit("selected", report.selected);
    visit("operation", report.operation);
    visit("len", report.len);
    visit("checksum", report.checksum);
    visit("expected_checksum", report.expected_checksum);
    visit("elapsed_ms", report.elapsed_ms);
    visit("accelerated", report.accelerated);
}

template <class Visitor>
void fields(const accelerator::WorkloadDecision& decision, const Visitor& visit) {
    visit("requested", decision.requested);
    visit("selected", decision.selected);
    visit("executed", decision.executed);
    visit("operation", decision.operation);
    visit("workload_size", decision.workload_size);
    visit("minimum_accelerated_size", decision.minimum_accelerated_size);
    visit("accelerated", decision.accelerated);
    visit("fallback_reason", decision.fallback_reason);
}

// Only an object is written, so this can be nested wherever the enclosing writer expects a value.
template <class Record>
void write_record(json::Writer& writer, const Record& record) {
    writer.begin_object();
    fields(record, FieldWriter{writer});
    writer.end_object();
}

// The writer appends into `text`; `finish` completes the document before the string is returned.
template <class Record>
std::string compact_text(const Record& record) {
    std::string text;
    json::Writer writer(text, json::Style::Compact);
    write_record(writer, record);
    writer.finish();
    return text;
}

// Entries are produced for exactly these six names in this order; an available backend whose name
// is not listed here does not appear.
constexpr std::array<std::string_view, 6> kListedBackends = {"cpu", "cuda", "rocm", "metal", "directml", "webgpu"};

}  // namespace

void write_backend_selection(json::Writer& writer, const accelerator::BackendSelection& selection) {
    write_record(writer, selection);
}

// Same as `compact_text`, except the caller picks the layout style.
std::string backend_selection_json(const accelerator::BackendSelection& selection, json::Style style) {
    std::string text;
    json::Writer writer(text, style);
    write_record(writer, selection);
    writer.finish();
    return text;
}

std::string dispatch_report_json(const accelerator::DispatchReport& report) { return compact_text(report); }

std::string workload_decision_json(const accelerator::WorkloadDecision& decision) { return compact_text(decision); }

std::string accelerator_capabilities_json(std::span<const std::string> available) {
    std::string text;
    json::Writer writer(text, json::Style::Compact);
    writer.begin_object();
    writer.key("backends");
    writer.begin_array();
    for (std::string_view backend : kListedBackends) {
        // An entry is a map, so its keys are written in ascending order.
        writer.begin_object();
        writer.key("available");
        // Exact string comparison against each available name.
        writer.boolean(std::find(available.begin(), available.end(), backend) != available.end());
        writer.key("backend");
        writer.string(backend);
        writer.key("operations");
        writer.begin_array();
        // A listed name the accelerator does not recognise gets an empty `operations` array.
        if (accelerator::is_known_backend_name(backend)) {
            // Each index from 0 to the count minus one is cast to the operation enum, so this
            // relies on the operations being numbered densely from zero.
            for (std::size_t index = 0; index < accelerator::accelerator_operation_count; ++index) {
                writer.string(accelerator::accelerator_operation_name(static_cast<accelerator::AcceleratorOperation>(index)));
            }
        }
        writer.end_array();
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    writer.finish();
    return text;
}

std::string accelerator_capabilities_json() {
    // The available backends are queried again on every call.
    const std::vector<std::string> available = accelerator::available_backends();
    return accelerator_capabilities_json(available);
}

}  // namespace ferrolinde::py::kit
