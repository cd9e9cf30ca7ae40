#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "geo_core/spatial_weights.hpp"

namespace ferrolinde::spatial_econ {

// The traces and sums of S = (I - theta W)^-1 that the spatial effects need: tr S, the sum of all
// entries of S, tr SW and the sum of all entries of SW.
struct EffectTerms {
    double trace_s = 0.0;
    double sum_s = 0.0;
    double trace_sw = 0.0;
    double sum_sw = 0.0;
};

// I - theta W handled through exact sparse factorisations, for weights too large (or simply too
// sparse) to be worth a dense n x n matrix.
//
// When W is similar to a symmetric matrix through a positive diagonal D (d_i w_ij = d_j w_ji for
// every stored pair, as for row-standardised symmetric weights), I - theta W is similar to the
// symmetric I - theta M with m_ij = sqrt(w_ij w_ji), which is positive definite for every
// admissible theta and is factored as L D L' (fill-reducing order, elimination tree and factor
// pattern computed once; the numeric factorisation looks for a stop request every few
// milliseconds). Any other W is factored by Eigen's sparse LU with partial pivoting (column order
// computed once), which cannot be stopped midway: a stop request waits for the factorisation under
// way. Both give the exact log-determinant (to rounding); the effects come from a selected
// inversion of the L D L' factor (the entries of the inverse on the factor's pattern, which hold
// the diagonal and every stored pair of W), or, for the LU form, from solves against blocks of
// unit columns.
//
// The analysis of W is done once; every method is const and may run on many threads at once.
class SparseSpatialFilter {
public:
    explicit SparseSpatialFilter(const geo_core::SpatialWeights& weights);
    ~SparseSpatialFilter();
    SparseSpatialFilter(const SparseSpatialFilter&) = delete;
    SparseSpatialFilter& operator=(const SparseSpatialFilter&) = delete;

    std::size_t size() const noexcept;

    // Whether W was found similar to a symmetric matrix (the L D L' form is used).
    bool symmetric_form() const noexcept;

    // The bytes one factorisation holds while it runs (an estimate used to bound concurrency).
    std::size_t factorisation_bytes() const noexcept;

    // ln |det(I - theta W)|. A failed factorisation is SpatialEconError::SingularSystem.
    double log_abs_determinant(double theta) const;

    // y with (I - theta W) y = b.
    std::vector<double> solve(double theta, std::span<const double> b) const;

    EffectTerms effect_terms(double theta) const;

private:
    struct Analysis;
    std::unique_ptr<const Analysis> analysis_;
};

}  // namespace ferrolinde::spatial_econ
