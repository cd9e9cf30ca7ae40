#pragma once

#include <cstddef>

#include "base/parallel.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

// Σ term(i) over [0, n) on the worker pool: each fixed chunk is folded in index order from
// negative zero and the chunk sums are added in chunk order, so the value never depends on the
// number of workers.
template <class Term>
double ordered_sum(std::size_t n, Term&& term) {
    return base::parallel_reduce_ordered<double>(
        n, kReductionGrain, -0.0,
        [&](std::size_t begin, std::size_t end) {
            double sum = -0.0;
            for (std::size_t index = begin; index < end; ++index) sum += term(index);
            return sum;
        },
        [](double total, double part) { return total + part; });
}

// The pinball loss of the residual u = actual - prediction at level q: q·u when the prediction is
// below the observation, (q - 1)·u above it. A zero residual gives +0.
inline double pinball(double q, double u) {
    const double loss = u >= 0.0 ? q * u : (q - 1.0) * u;
    return loss + 0.0;
}

}  // namespace ferrolinde::prob
