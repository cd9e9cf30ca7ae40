#pragma once

// The generalised least-squares reconciliation computed through the aggregate system instead of
// the bottom one. With the nodes split into aggregates (a of them, the nodes with children) and
// bottom nodes (m), the summing matrix is S = [A; I] and U' = [I, -A] spans its left null space
// (U' S = 0). For a positive definite W the projection
//
//     b = (S' W^-1 S)^-1 S' W^-1 y
//
// equals y_b - (W U)_b (U' W U)^-1 U' y: the bottom forecasts minus the W-weighted share of the
// incoherence U' y = y_a - A y_b (the Woodbury identity applied to S' W^-1 S = W_b^-1 + A' W_a^-1 A
// for a diagonal W; the complementary projection I - S (S' W^-1 S)^-1 S' W^-1 = W U (U' W U)^-1 U'
// in general). The system solved is a x a instead of m x m, and the minimum-trace precision W^-1
// is never formed: W U comes from the centred residuals directly, since the shrunk covariance is
// X X' / (T - 1) scaled plus its own diagonal.
//
// The dense route (normal equations solved by elimination with the absolute 1e-12 pivot test)
// refuses some inputs as singular. The aggregate form is only taken when bounds computed from the
// data show that the dense route would accept the input; otherwise the caller runs the dense route,
// which then decides, so the refusals are the dense route's own.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/forecasting/hierarchy.hpp"

namespace ferrolinde::core {

// Whether an elimination with partial pivoting of an `order`-square matrix whose smallest singular
// value is at least `smallest` and whose entries are at most `largest` in magnitude keeps every
// pivot above the 1e-12 refusal threshold. In exact arithmetic every pivot is at least
// smallest / sqrt(order) (the trailing block left after each step is the inverse of a block of the
// matrix's inverse); the test asks for 16 times the threshold after allowing for rounding that
// moves each entry by order * eps * 1000 * largest (a growth of the entries up to 1000).
bool elimination_keeps_pivots(double smallest, double largest, std::size_t order);

// The reconciled bottom values (m rows of H steps, row-major, row = bottom column) of ols or wls
// with one positive variance per node, or nullopt when the aggregate form does not pay (a >= m),
// the hierarchy is not of the plain summing form, or the dense route might refuse the input.
std::optional<std::vector<double>> project_weighted_through_aggregates(const ForecastHierarchy& hierarchy,
                                                                       const std::vector<std::vector<double>>& forecasts,
                                                                       std::span<const double> variances);

// The same for min_trace with validated residual rows (n rows of T >= 2 values) and a shrinkage in
// [0, 1]. A shrinkage of 0 (an unshrunk covariance, singular whenever T <= n) is left to the
// dense route.
std::optional<std::vector<double>> project_min_trace_through_aggregates(const ForecastHierarchy& hierarchy,
                                                                        const std::vector<std::vector<double>>& forecasts,
                                                                        const std::vector<std::vector<double>>& residuals,
                                                                        double shrinkage);

}  // namespace ferrolinde::core
