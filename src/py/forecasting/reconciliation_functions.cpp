// Hierarchy reconciliation and proportional total reconciliation. Float64 ndarrays of forecasts and
// residuals are read through their buffers. The hierarchy is built (and refused), with the
// interpreter lock released, before the method text is looked at; the method check raises its
// messages without the library prefix; the reconciliation runs with the lock released and reports
// the backend it ran on.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "core/forecasting/reconciliation.hpp"
#include "core/forecasting/texts.hpp"
#include "json/json.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using kit::Call;
using kit::Owned;

// (node id, parent id or None) pairs.
std::vector<core::HierarchyNode> to_hierarchy_nodes(kit::Borrowed object) {
    auto pairs = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_optional_str))(object);
    std::vector<core::HierarchyNode> nodes;
    nodes.reserve(pairs.size());
    for (auto& [id, parent] : pairs) nodes.push_back(core::HierarchyNode{std::move(id), std::move(parent)});
    return nodes;
}

struct MethodInputs {
    std::optional<std::vector<double>> variances;
    std::optional<core::ForecastRows> residuals;
    double shrinkage = 0.5;
    std::optional<std::uint64_t> level;
};

// The method with the inputs it needs; the inputs it does not use are dropped unexamined.
core::ReconciliationMethod reconciliation_method(const std::string& name, MethodInputs inputs) {
    const auto parsed = core::parse_reconciliation_method_name(name);
    if (!parsed) kit::throw_value_error("unsupported reconciliation method " + name);
    switch (*parsed) {
        case core::ReconciliationMethodName::BottomUp:
            return core::BottomUpReconciliation{};
        case core::ReconciliationMethodName::TopDown:
            return core::TopDownReconciliation{};
        case core::ReconciliationMethodName::MiddleOut:
            if (!inputs.level) kit::throw_value_error("middle_out reconciliation requires level");
            return core::MiddleOutReconciliation{*inputs.level};
        case core::ReconciliationMethodName::Ols:
            return core::OlsReconciliation{};
        case core::ReconciliationMethodName::Wls:
            if (!inputs.variances) kit::throw_value_error("wls reconciliation requires variances");
            return core::WlsReconciliation{std::move(*inputs.variances)};
        case core::ReconciliationMethodName::MinTrace:
            if (!inputs.residuals) kit::throw_value_error("min_trace reconciliation requires residuals");
            return core::MinTraceReconciliation{std::move(*inputs.residuals), inputs.shrinkage};
    }
    kit::throw_value_error("unsupported reconciliation method " + name);
}

// {"backend_requested", "backend_selected", "values"} written straight from the rows: a document of
// tens of thousands of numbers is not worth a tree of JSON values first. Formatting the numbers is
// most of the work, so each row's text is written on the pool and the rows are joined in their
// order; the text is the compact writer's, whatever the thread count.
std::string reconciliation_json(const accelerator::BackendSelection& backend, const core::ForecastRows& rows) {
    std::vector<std::string> row_texts(rows.size());
    base::parallel_for(rows.size(), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            row_texts[index].reserve(2 + rows[index].size() * (json::max_float_text + 1));
            json::Writer writer(row_texts[index], json::Style::Compact, core::kForecastExponentSign);
            writer.begin_array();
            for (const double value : rows[index]) writer.f64(value);
            writer.end_array();
            writer.finish();
        }
    });
    std::size_t size = 64 + backend.requested.size() + backend.selected.size() + rows.size();
    for (const std::string& text : row_texts) size += text.size();
    std::string out;
    out.reserve(size);
    out.append("{\"backend_requested\":");
    json::append_json_string(out, backend.requested);
    out.append(",\"backend_selected\":");
    json::append_json_string(out, backend.selected);
    out.append(",\"values\":[");
    for (std::size_t index = 0; index < row_texts.size(); ++index) {
        if (index > 0) out.push_back(',');
        out.append(row_texts[index]);
    }
    out.append("]}");
    return out;
}

Owned forecast_hierarchy_reconcile_value(Call& call) {
    std::vector<core::HierarchyNode> nodes = call.get("hierarchy", to_hierarchy_nodes);
    const core::ForecastRows forecasts = call.get("base_forecasts", kit::to_f64_rows);
    const std::string method_name = call.get("method", kit::to_str);
    MethodInputs inputs;
    inputs.variances = call.get("variances", kit::optional(kit::to_f64_list));
    inputs.residuals = call.get("residuals", kit::optional(kit::to_f64_rows));
    inputs.shrinkage = call.get("shrinkage", kit::to_f64);
    inputs.level = call.get("level", kit::optional(kit::to_u64));
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);

    // A deep hierarchy's summing rows take long to build: without the lock, and stopped by Ctrl-C.
    core::ForecastHierarchy hierarchy =
        kit::without_gil([&] { return core::ForecastHierarchy::create(std::move(nodes)); });
    core::ReconciliationMethod method = reconciliation_method(method_name, std::move(inputs));
    const std::string text = kit::without_gil([&] {
        const auto reconciler = core::HierarchyReconciler::create(std::move(hierarchy), std::move(method), backend);
        return reconciliation_json(reconciler.backend, core::reconcile_hierarchy(reconciler, forecasts));
    });
    return kit::to_py(text);
}

Owned forecast_proportional_total_reconciliation_value(Call& call) {
    const std::vector<double> base_values = call.get("base_values", kit::to_f64_list);
    const double target_total = call.get("target_total", kit::to_f64);
    const double gamma = call.get("gamma", kit::to_f64);
    return kit::to_py(
        kit::without_gil([&] { return core::proportional_total_reconciliation(base_values, target_total, gamma); }));
}

}  // namespace

void register_reconciliation_functions(kit::ModuleBuilder& module) {
    module.function<forecast_hierarchy_reconcile_value>(
        "forecast_hierarchy_reconcile_value",
        "hierarchy, base_forecasts, method=\"bottom_up\", variances=None, residuals=None, shrinkage=0.5, level=None, "
        "backend=None");
    module.function<forecast_proportional_total_reconciliation_value>("forecast_proportional_total_reconciliation_value",
                                                                      "base_values, target_total, gamma");
}

}  // namespace ferrolinde::py::forecasting
