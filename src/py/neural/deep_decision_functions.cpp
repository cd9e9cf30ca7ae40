// The deep family's decision and operator functions: constrained decision selection, the
// choice-set report, the graph neural operator and its synthetic benchmark. Selection, the report
// and the benchmark run with the interpreter lock held; the operator forecast runs without it on
// owned copies of its arguments.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "neural/decision/choice_set.hpp"
#include "neural/decision/decision_selection.hpp"
#include "neural/operator/graph_neural_operator.hpp"
#include "neural/operator/operator_benchmark.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/json_arguments.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// Any sequence (not a str) of (int, int, float) tuples; a list in place of a tuple or a tuple of
// another length is a TypeError.
std::vector<neural::OperatorEdge> to_operator_edges(Borrowed object) {
    // Each element goes through the strict tuple converter in order: integer source, integer
    // target, float weight. A conversion error surfaces while the interpreter lock is still held.
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64, kit::to_f64))(object);
    std::vector<neural::OperatorEdge> edges;
    edges.reserve(tuples.size());
    // The structured binding follows tuple order into OperatorEdge's fields.
    for (const auto& [source, target, weight] : tuples) edges.push_back({source, target, weight});
    return edges;
}

// Every argument is read and both JSON texts are parsed before selection starts, so argument and
// parsing errors come first.
Owned deep_constrained_decision_select_value(Call& call) {
    const std::string candidates_json = call.get("candidates_json", kit::to_str);
    const std::string objective = call.get("objective", kit::to_str);
    const std::string constraints_json = call.get("constraints_json", kit::to_str);
    const std::string fallback = call.get("fallback", kit::to_str);
    // Accepts None, which the selection below replaces with a risk aversion of 0.0.
    const std::optional<double> risk_aversion = call.get("risk_aversion", kit::optional(kit::to_f64));
    const std::vector<neural::DecisionCandidate> candidates = deep::parse_candidates(candidates_json);
    const neural::DecisionConstraints constraints = deep::parse_constraints(constraints_json);
    const std::vector<neural::DecisionSelection> selections =
        neural::constrained_decision_select(candidates, objective, constraints, risk_aversion.value_or(0.0), fallback);
    // The selections are serialised with json::to_text, and that text is what to_py converts.
    return kit::to_py(json::to_text(selections));
}

// When the argument is omitted, temperature is 1.0, taken from the default in the registered
// parameter text.
Owned deep_choice_set_transformer_report_value(Call& call) {
    const std::string candidates_json = call.get("candidates_json", kit::to_str);
    const double temperature = call.get("temperature", kit::to_f64);
    const std::optional<std::string> monotone = call.get("monotone_candidate_value", kit::to_optional_str);
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);
    const std::vector<neural::DecisionCandidate> candidates = deep::parse_candidates(candidates_json);
    // The optional monotone name and backend are passed through unchanged, absent when None.
    return kit::to_py(neural::choice_set_transformer_report(candidates, temperature, monotone, backend));
}

// Converting the arguments and parsing the three matrices happen with the lock held. The lambda
// then captures only these locals by reference.
Owned deep_graph_neural_operator_predict_value(Call& call) {
    const std::string field_json = call.get("field_values_json", kit::to_str);
    const std::string coordinates_json = call.get("coordinates_json", kit::to_str);
    const std::vector<neural::OperatorEdge> edges = call.get("edges", to_operator_edges);
    const std::string exogenous_json = call.get("exogenous_fields_json", kit::to_str);
    const double smoothing = call.get("smoothing", kit::to_f64);
    const double coordinate_scale = call.get("coordinate_scale", kit::to_f64);
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);
    const neural::FieldRows field = deep::parse_matrix(field_json);
    const neural::FieldRows coordinates = deep::parse_matrix(coordinates_json);
    const neural::FieldRows exogenous = deep::parse_matrix(exogenous_json);
    // to_py is applied to the operator's result after without_gil has returned.
    return kit::to_py(kit::without_gil([&] {
        return neural::graph_neural_operator_predict(field, coordinates, edges, smoothing, coordinate_scale, exogenous,
                                                     backend);
    }));
}

// Registered without a parameter text, so the entry takes no Call.
Owned deep_neural_operator_synthetic_benchmark_value() {
    return kit::to_py(neural::neural_operator_synthetic_benchmark());
}

}  // namespace

void register_deep_decisions(kit::ModuleBuilder& module) {
    // Each parameter text gives both the Python signature and the defaults. Signature requires the
    // parameters without defaults to come first.
    module.function<deep_constrained_decision_select_value>(
        "deep_constrained_decision_select_value",
        "candidates_json, objective, constraints_json, fallback, risk_aversion=None");
    module.function<deep_choice_set_transformer_report_value>(
        "deep_choice_set_transformer_report_value",
        "candidates_json, temperature=1.0, monotone_candidate_value=None, backend=None");
    module.function<deep_graph_neural_operator_predict_value>(
        "deep_graph_neural_operator_predict_value",
        "field_values_json, coordinates_json, edges, exogenous_fields_json, smoothing, coordinate_scale, backend=None");
    module.function<deep_neural_operator_synthetic_benchmark_value>("deep_neural_operator_synthetic_benchmark_value");
}

}  // namespace ferrolinde::py
