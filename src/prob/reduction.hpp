#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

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

// Whether a value is neither NaN nor infinite, by its exponent bits (no branch, vectorisable).
inline bool finite_bits(double value) {
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    return (std::bit_cast<std::uint64_t>(value) & kExponent) != kExponent;
}

// Runs the ordered checks `checks`, which must throw: a single pass over the data found a problem
// and the checks name the first one in their fixed order.
template <class Checks>
[[noreturn]] void refuse_with(Checks&& checks) {
    checks();
    FL_ENSURE(false, "a fused pass found a problem that the ordered checks did not");
}

// The selection for the affine operation; when the option is refused, the ordered input checks run
// first so that an input problem is reported before the backend's.
template <class Checks>
accelerator::BackendSelection resolve_after_checks(const std::optional<std::string>& backend, Checks&& checks) {
    try {
        return resolve_score_backend(backend, accelerator::AcceleratorOperation::Affine);
    } catch (...) {
        checks();
        throw;
    }
}

// The pinball loss of the residual u = actual - prediction at level q: q·u when the prediction is
// below the observation, (q - 1)·u above it. A zero residual gives +0.
inline double pinball(double q, double u) {
    // The larger of the two products, without a branch (the residual's sign is unpredictable);
    // adding +0 turns a negative zero into +0.
    const double above = q * u;
    const double below = (q - 1.0) * u;
    return (above < below ? below : above) + 0.0;
}

}  // namespace ferrolinde::prob
