/*
 * Turns coordinate triplets into spatial weights. It rejects non-square shapes, unequal lengths,
 * non-finite values and non-zero diagonal entries, drops explicit zeros, and optionally
 * row-standardises; geographic-core errors are rethrown as SpatialEconError.
 */
#include "spatial_econ/weights_from_triplets.hpp"

#include <cmath>

#include "geo_core/geo_core_error.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

geo_core::SpatialWeights spatial_weights_from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                                       std::vector<std::uint64_t> rows,
                                                       std::vector<std::uint64_t> cols, std::vector<double> values,
                                                       bool row_standardize) {
    if (n_rows != n_cols) throw_invalid_argument("spatial weights must be square");
    if (rows.size() != cols.size() || rows.size() != values.size()) {
        throw_invalid_argument("weights rows, cols, and values must have the same length");
    }
    std::vector<geo_core::WeightedEdge> edges;
    edges.reserve(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        const double value = values[index];
        if (!std::isfinite(value)) throw_invalid_argument("spatial weights must contain only finite values");
        // A zero on the diagonal is allowed and dropped with the other zeros; only a non-zero
        // self-weight is refused.
        if (rows[index] == cols[index] && value != 0.0) {
            throw_invalid_argument("spatial econometric weights must have a zero diagonal");
        }
        // Explicit zeros never reach from_edges.
        if (value == 0.0) continue;
        edges.push_back(geo_core::WeightedEdge{rows[index], cols[index], value});
    }
    try {
        geo_core::SpatialWeights weights = geo_core::SpatialWeights::from_edges(n_rows, edges, false);
        return row_standardize ? weights.row_normalize() : weights;
    } catch (const geo_core::GeoCoreError& error) {
        throw SpatialEconError::geo_core(error.message());
    }
}

}  // namespace ferrolinde::spatial_econ
