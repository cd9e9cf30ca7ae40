#pragma once

// The buffer rule of the buffered spatial split, for one fold: a training row stays only when its
// planar distance sqrt((x_i - x_t)^2 + (y_i - y_t)^2), in double precision, is strictly greater than
// the buffer for every test row t. Both paths below give exactly the rows that rule keeps.

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::geo_core {

struct PlanarPoints {
    std::span<const double> x;
    std::span<const double> y;
};

// The training rows (in their order) that lie farther than `buffer` (finite, not negative) from
// every test row, on the processor: the test rows are sorted by x once, and each training row is
// compared only with the test rows whose x-gap alone does not already exceed the buffer, found by
// bisection. Training rows run in parallel fixed chunks.
std::vector<std::uint64_t> buffered_training_rows(PlanarPoints points, std::span<const std::uint64_t> train,
                                                  std::span<const std::uint64_t> test, double buffer);

// The same decisions with the squared distances taken by the accelerator on `selection`: the
// coordinates are centred and scaled by a power of two in double precision, then narrowed to single
// precision; training rows still undecided by their x-gap are sent in tiles against all test rows,
// and every pair whose single-precision squared distance lies within the kernel's error bound (or
// within 1e-3 relative) of the buffer is recomputed in double precision. AcceleratorError from the
// kernel passes through.
std::vector<std::uint64_t> buffered_training_rows_accelerated(const accelerator::BackendSelection& selection,
                                                              PlanarPoints points,
                                                              std::span<const std::uint64_t> train,
                                                              std::span<const std::uint64_t> test, double buffer);

}  // namespace ferrolinde::geo_core
