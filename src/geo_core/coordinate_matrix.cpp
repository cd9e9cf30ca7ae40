/*
 * Validates coordinate fields and converts them to and from JSON. Both `create` and `from_json`
 * pass through `validated`, so every matrix built here holds non-empty, equal-length, finite x and
 * y.
 */
#include "geo_core/coordinate_matrix.hpp"

#include <cmath>

#include "geo_core/contract_json.hpp"

namespace ferrolinde::geo_core {

namespace {

bool all_finite(const std::vector<double>& values) {
    for (const double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

}  // namespace

CoordinateMatrix CoordinateMatrix::create(std::vector<double> x, std::vector<double> y, std::optional<std::string> crs,
                                          std::optional<std::string> id_col) {
    return validated(Fields{std::move(x), std::move(y), std::move(crs), std::move(id_col)});
}

CoordinateMatrix CoordinateMatrix::validated(Fields fields) {
    // Two empty vectors fail here, as do unequal lengths such as 3 and 2.
    if (fields.x.empty() || fields.x.size() != fields.y.size()) {
        throw_invalid_input("x and y must have the same positive length");
    }
    if (!all_finite(fields.x) || !all_finite(fields.y)) throw_invalid_input("coordinates must be finite");
    return CoordinateMatrix(std::move(fields));
}

// Reader errors are thrown before any rule of `validated` is checked.
CoordinateMatrix CoordinateMatrix::from_json(std::string_view text) { return validated(read_json<Fields>(text)); }

std::string CoordinateMatrix::to_json() const { return write_json(fields_); }

}  // namespace ferrolinde::geo_core
