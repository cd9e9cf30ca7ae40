#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "geo_st/backend_selection.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_temporal_frame.hpp"

// The closed-form read-outs shared by the graph forecasters: per forecast step, ridge normal
// equations accumulated one sample at a time, solved once, and applied through the accelerator's
// affine scores when forecasting.
namespace ferrolinde::geo_st {

// XᵀX and Xᵀy of a least-squares problem of `width` coefficients, accumulated sample by sample in
// the caller's order. Only the upper triangle is summed: x[k]·x[l] and x[l]·x[k] are the same
// product, so mirroring it before the solve gives the full matrix bit for bit at half the cost.
class NormalEquations {
public:
    explicit NormalEquations(std::size_t width);

    std::size_t width() const noexcept { return width_; }

    // Adds x·xᵀ and x·y; x holds `width` values.
    void add(const double* x, double y);

    // Adds `penalty` to the diagonal entries listed (every entry when none are), then solves with
    // `solve_dense_system`.
    std::vector<double> solve(double penalty, std::span<const std::size_t> penalised = {}) const;

private:
    std::size_t width_;
    std::vector<double> gram_;  // row-major, upper triangle filled
    std::vector<double> moment_;
};

// max(ridge, floor): a smaller ridge, a negative one and NaN all give the floor.
inline double ridge_penalty(double ridge, double floor) { return ridge > floor ? ridge : floor; }

// "prediction horizon must be positive" for 0.
void check_prediction_horizon(std::uint64_t steps);

// A fit that would store a coefficient that is not a number fails instead ("fit produced
// non-finite coefficients"): the forecasts of such a model could never be computed.
void require_finite_coefficients(std::span<const double> values);
void require_finite_coefficients(const Rows& rows);

// One read-out per forecast step, fitted as independent tasks of the pool and collected in step
// order. When tasks fail, the error of the lowest failing step is the one reported, so the outcome
// does not depend on the pool's size or scheduling.
template <class StepFit>
Rows fit_steps_in_parallel(std::size_t steps, StepFit&& fit_step) {
    Rows solutions(steps);
    std::vector<std::exception_ptr> failures(steps);
    base::parallel_for(steps, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t step = begin; step < end; ++step) {
            try {
                solutions[step] = fit_step(step);
            } catch (...) {
                failures[step] = std::current_exception();
            }
        }
    });
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return solutions;
}

// One forecast step's scores: `features` cut into rows of len(weights) values, each scored as
// Σ row[k]·weights[k] + intercept by the accelerator's affine operation on the backend that
// `prediction_backend_for_workload` picks for rows × width. The accelerator's refusal (non-finite
// inputs, widths that disagree) is InvalidBackend with its message.
std::vector<double> affine_readout(const ComputeBackendSelection& backend, std::span<const double> features,
                                   std::span<const double> weights, double intercept);

}  // namespace ferrolinde::geo_st
