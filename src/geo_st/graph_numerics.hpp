#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

// Gauss-Jordan elimination with partial pivoting (earliest row among equal magnitudes) of an
// n x n system; returns the right-hand side transformed into the solution. A pivot below 1e-12 in
// magnitude skips its column, so a singular system still gives an answer in which the skipped
// columns are unresolved: the ridge read-outs add at least 1e-8 to the diagonal first.
std::vector<double> solve_dense_system(Rows matrix, std::vector<double> rhs);

// bias[i] + sum_k row[k] * weights[k * output_width + i] for every row. With a selection other
// than "cpu" and more than 16383 multiply-adds in all, the accelerator's dense layer runs it in
// 32-bit floats (its refusal is InvalidBackend); otherwise the rows are computed here in 64-bit
// floats, in order, over min(input_width, row length) inputs.
Rows graph_dense_forward(std::span<const std::vector<double>> rows, std::span<const double> weights,
                         std::span<const double> biases, std::size_t input_width, std::size_t output_width,
                         const ComputeBackendSelection* selection);

// (v - mean) / scale for every value, rows kept in shape.
Rows standardize_rows(std::span<const std::vector<double>> rows, double mean, double scale);

// Uniform values in [-scale, scale) from the 64-bit linear congruential stream
// state = state * 6364136223846793005 + 1442695040888963407, advanced before each draw; the top 53
// bits of the state give u in [0, 1). `state` carries on between calls.
Rows seeded_uniform_rows(std::size_t row_count, std::size_t column_count, std::uint64_t& state, double scale);

}  // namespace ferrolinde::geo_st
