#pragma once

// The JSON text arguments of the deep functions: candidate lists, constraint maps and numeric
// matrices, read whole (only white space may follow the value). Numbers must be JSON numbers:
// unlike the model files, whose writers put null in place of a non-finite float, these texts are
// written by callers, so a null is refused like any other non-number.

#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "neural/decision/decision_candidate.hpp"
#include "neural/operator/graph_neural_operator.hpp"

namespace ferrolinde::py::deep {

// A JSON number (integers converted), refusing null with the reader's invalid-type message.
struct StrictF64 {
    using value_type = double;
    static void write(json::Writer& writer, double value) { writer.f64(value); }
    static double read(json::Reader& reader) {
        if (reader.take_null()) throw reader.error_here(json::invalid_type_error("null", "f64").detail());
        return reader.read_f64();
    }
    template <json::AnyValue V>
    static double read(const V& value) {
        if (value.is_null()) throw json::invalid_type_error("null", "f64");
        return json::F64::read(value);
    }
};

// A JSON array of objects.
inline std::vector<neural::DecisionCandidate> parse_candidates(std::string_view text) {
    return json::from_text<std::vector<neural::DecisionCandidate>>(text);
}

// A JSON object whose values are all numbers.
inline neural::DecisionConstraints parse_constraints(std::string_view text) {
    return json::from_text<neural::DecisionConstraints, json::Map<StrictF64, neural::DecisionConstraints>>(text);
}

// A JSON array of arrays of numbers.
inline neural::FieldRows parse_matrix(std::string_view text) {
    return json::from_text<neural::FieldRows, json::List<json::List<StrictF64>>>(text);
}

}  // namespace ferrolinde::py::deep
