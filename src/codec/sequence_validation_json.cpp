/*
 * Writes a sequence validation report as compact JSON text.
 */
#include "codec/sequence_validation_json.hpp"

namespace ferrolinde::py::codec {

std::string sequence_validation_json(const SequenceValidationReport& report) { return json::to_text(report); }

}  // namespace ferrolinde::py::codec
