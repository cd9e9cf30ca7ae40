#pragma once

// Shared conversions of array arguments into native rows, and of native rows back. Each checks
// its input in a fixed order and refuses it with a fixed message. Two- and three-dimensional
// arrays are accepted in C or Fortran order and always read in logical (row-major) order; other
// layouts are refused with TypeError "The given array is not contiguous".

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "py/kit/numpy.hpp"

namespace ferrolinde::json {
class Value;
}

namespace ferrolinde::py::kit {

inline constexpr std::string_view kNotContiguous = "The given array is not contiguous";

using Rows = std::vector<std::vector<double>>;
using BoolRows = std::vector<std::vector<bool>>;

struct CoordinatePair {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const CoordinatePair&) const = default;
};

// Origin latitude, origin longitude, destination latitude, destination longitude.
using LaneRow = std::array<double, 4>;

// A two-dimensional array as rows: ValueError "{name} must be two-dimensional", TypeError for a
// layout that is neither C nor Fortran contiguous, ValueError for an array without columns.
Rows array2_rows_f64(const ArrayView& array, std::string_view name);
BoolRows array2_rows_bool(const ArrayView& array, std::string_view name);

// A one-dimensional float array (targets, weights), copied: TypeError "{name} must be
// one-dimensional" for another dimensionality, TypeError for a layout that is not contiguous.
std::vector<double> array1_f64(const ArrayView& array, std::string_view name);

// A (n, 2) array as (x, y) pairs: ValueError "coords must be a two-column array with shape (n, 2)".
std::vector<CoordinatePair> coordinate_pairs_from_array(const ArrayView& array);

// Pairs from a contiguous row-major slice whose rows are `width` wide (first two values of each).
std::vector<CoordinatePair> collect_coordinate_pairs(std::span<const double> values, std::size_t width);

// Lane rows from a contiguous row-major slice of rows `width` (at least 4) wide; the first four
// values of each row are taken and a trailing short run is ignored.
std::vector<LaneRow> collect_lane_rows(std::span<const double> values, std::size_t width);

// A contiguous (time, node, covariate) array as [time][node][covariate], in logical order; the
// caller has checked the number of dimensions.
std::vector<Rows> covariate_blocks(const ArrayView& array);

// The numbers of a JSON array as floats (integers converted to the nearest float). The first
// element that is not a number refuses the whole list with the core library's invalid-input error
// "parameter {name} must contain only numbers".
std::vector<double> numeric_parameter_list(std::span<const json::Value> elements, std::string_view name);

// `rows` rows of `columns` row-major values each (a matrix without columns still has its rows,
// each empty).
Rows rows_from_row_major(std::span<const double> values, std::size_t rows, std::size_t columns);

// The elements of a contiguous array in logical (row-major) order, whatever its memory order.
std::vector<double> logical_f64(const ArrayView& array);

}  // namespace ferrolinde::py::kit
