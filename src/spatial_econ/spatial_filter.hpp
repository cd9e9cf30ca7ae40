#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "geo_core/spatial_weights.hpp"
#include "spatial_econ/sparse_filter.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

// Half of the machine's memory: the most that the evaluations of one likelihood search may hold
// at once.
std::size_t memory_budget_bytes();

// Whether the automatic choice works on I - theta W densely: when W is at least a quarter full, a
// sparse factorisation would fill in to a dense one anyway.
bool prefers_dense(const geo_core::SpatialWeights& weights);

// The matrix I - theta W of one fit, held in the form chosen for it: dense (each use builds and
// factors an n x n matrix; refused above the dense limit with "spatial maximum likelihood with {}
// observations exceeds the dense limit {}") or through the exact sparse factorisations.
class SpatialFilter {
public:
    SpatialFilter(const geo_core::SpatialWeights& weights, FilterMethod method);

    bool dense() const noexcept { return sparse_ == nullptr; }
    std::size_t size() const noexcept { return n_; }

    // The memory one log-determinant holds while it runs.
    std::size_t evaluation_bytes() const noexcept;

    // ln |det(I - theta W)|: in the dense form by Gaussian elimination with partial pivoting (the
    // later row wins ties; singular below the likelihood's tolerance). The caller has checked theta.
    double log_abs_determinant(double theta) const;

    // The traces and sums of S = (I - theta W)^-1 for the effects; in the dense form S is built
    // column by column from one LU factorisation (singular below the inversion's tolerance), and
    // `single_rows`, when given, receives S row-major in single precision.
    EffectTerms effect_terms(double theta, std::vector<float>* single_rows = nullptr) const;

private:
    const geo_core::SpatialWeights& weights_;
    std::size_t n_;
    std::unique_ptr<SparseSpatialFilter> sparse_;
};

// The refusal of the dense form above the dense limit.
[[noreturn]] void throw_dense_limit(std::size_t observations);

}  // namespace ferrolinde::spatial_econ
