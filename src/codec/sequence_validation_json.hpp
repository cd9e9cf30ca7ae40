#pragma once

// The per-series result of sequence validation as Python receives it from sequence_validate_value:
// {"series":[{"known_prefix_rows":..,"prediction_row_ids":[..],"series_id":".."}, ...]}, compact,
// the members of each row in ascending key order (which is their declaration order).

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace ferrolinde::py::codec {

struct SequenceValidationRow {
    std::uint64_t known_prefix_rows = 0;         // leading rows of the series that carry a target
    std::vector<std::string> prediction_row_ids;  // the row_id of every later row, in row order
    std::string series_id;
};

struct SequenceValidationReport {
    std::vector<SequenceValidationRow> series;  // one per series, in frame order
};

// The report as compact JSON text.
std::string sequence_validation_json(const SequenceValidationReport& report);

}  // namespace ferrolinde::py::codec

namespace ferrolinde::json {

template <>
struct Codec<py::codec::SequenceValidationRow> {
    using R = py::codec::SequenceValidationRow;
    static constexpr auto record =
        json::record<R>("SequenceValidationRow", field("known_prefix_rows", &R::known_prefix_rows),
                        field("prediction_row_ids", &R::prediction_row_ids), field("series_id", &R::series_id));
};

template <>
struct Codec<py::codec::SequenceValidationReport> {
    using R = py::codec::SequenceValidationReport;
    static constexpr auto record = json::record<R>("SequenceValidationReport", field("series", &R::series));
};

}  // namespace ferrolinde::json
