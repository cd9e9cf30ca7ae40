#pragma once

// The generalised least-squares reconciliation without the dense normal equations.
//
// With a diagonal W (ols, wls) the projection b = (S' W^-1 S)^-1 S' W^-1 y is computed on the tree
// itself. Read y_k = x_k + noise of variance v_k with the aggregates' true values the sums of their
// children's: an upward pass combines, for every aggregate, the estimate of its sum from its
// children (mean s_k, variance S_k, the children's own estimates added) with its own forecast
// (mean s_k + S_k / (v_k + S_k) (y_k - s_k), variance v_k S_k / (v_k + S_k)); the root's estimate
// is final, and a downward pass shares each aggregate's final value among its children in
// proportion to their variances (child c gets its estimate plus sigma_c^2 / S_k times the gap). The
// weights are ratios of positive sums and every step is a convex share, so the result is accurate
// to rounding of the forecasts whatever the spread of the variances, scales exactly with the
// inputs, never meets a singular system and costs O(n) per step.
//
// With the nodes split into aggregates (a of them) and bottom nodes (m), S = [A; I] and U' = [I, -A]
// spans the left null space of S. For a positive definite W the projection equals
// b = y_b - (W U)_b z with z = (U' W U)^-1 U' y, the multipliers of the aggregates' sum
// constraints; the tree passes give them too (z_k = (y_k - fitted_k) / v_k, computed without the
// division by v_k).
//
// min_trace with a shrinkage lambda in [0, 1) has W = lambda D + alpha X X' (D the sample variances,
// X the centred residuals, alpha = (1 - lambda) / (T - 1)), so U' W U = lambda B0 + alpha G G' with
// B0 = U' D U and G = U' X (a x T). With fewer aggregates than T the a x a system itself is solved
// (also unshrunk, where W itself is singular but U' W U need not be); otherwise, shrunk, a
// Woodbury correction of rank T - 1 whose small system is as well conditioned as G' B0^-1 G
// whatever lambda (B0^-1 from tree passes); unshrunk with a > T - 1 the system is singular.
// Neither forms an n x n matrix, and everything taken from the summing matrix comes from the tree,
// so a deep tree's long summing rows cost nothing here. Both small systems go through the
// reconciliation's solver and its condition test; the a x a one is also judged by how far the
// rounding left in G where an aggregate's residuals cancel against its children's could move its
// answer, estimated componentwise (residuals that add up like the hierarchy to the last digits
// leave only rounding in G, and then nothing can be trusted; on a deep tree the condition number
// alone would overstate that rounding's effect by orders of magnitude).
//
// Forecasts, variances and residuals are scaled by powers of two before use (exact), so that no sum
// or square overflows or underflows on the way; a result beyond the range of 64-bit floats is
// refused ("reconciled values overflow the range of 64-bit floats").

#include <cstddef>
#include <span>
#include <vector>

#include "core/forecasting/hierarchy.hpp"

namespace ferrolinde::core {

// The reconciled bottom values (m rows of H steps, row-major, row = bottom column) of ols or wls
// with one positive variance per node.
std::vector<double> project_weighted_on_tree(const ForecastHierarchy& hierarchy,
                                             const std::vector<std::vector<double>>& forecasts,
                                             std::span<const double> variances);

// The same for min_trace with validated residual rows (n rows of T >= 2 values) whose every node
// has a variance (see refuse_residuals_without_variance) and a shrinkage in [0, 1].
// "reconciliation normal equations are singular" when the small dense system cannot be trusted.
std::vector<double> project_min_trace_through_aggregates(const ForecastHierarchy& hierarchy,
                                                         const std::vector<std::vector<double>>& forecasts,
                                                         const std::vector<std::vector<double>>& residuals,
                                                         double shrinkage);

// A node whose centred residuals are all within rounding of zero has no variance, so every shrunk
// covariance is singular: "reconciliation normal equations are singular". Rounding here is
// 8 T eps times the largest magnitude of the node's residuals, so the test does not depend on
// their scale.
void refuse_residuals_without_variance(const std::vector<std::vector<double>>& residuals);

}  // namespace ferrolinde::core
