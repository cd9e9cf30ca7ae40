#pragma once

#include <cstdint>
#include <vector>

#include "geo_core/spatial_weights.hpp"

namespace ferrolinde::spatial_econ {

// The weights of the spatial regressions from (row, column, value) triplets: square, without
// self-weights or stored zeros, columns ascending, summed where a pair repeats, and row-normalised
// when `row_standardize` is set. Checks in order: "spatial weights must be square", "weights
// rows, cols, and values must have the same length", then per triplet "spatial weights must
// contain only finite values" and, for a non-zero value on the diagonal, "spatial econometric
// weights must have a zero diagonal" (zero values are dropped unchecked); the edge constructor's
// refusals come back as SpatialEconError::GeoCore.
geo_core::SpatialWeights spatial_weights_from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                                       std::vector<std::uint64_t> rows,
                                                       std::vector<std::uint64_t> cols, std::vector<double> values,
                                                       bool row_standardize);

}  // namespace ferrolinde::spatial_econ
