#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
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

// Runs task(index) for every index in [0, count) on the pool. When tasks fail, the error of the
// lowest failing index is the one rethrown, so the outcome does not depend on the pool's size or
// its scheduling. Each task first checks for an interrupt, so a stopped call skips the tasks not
// yet started.
template <class Task>
void run_ordered_tasks(std::size_t count, Task&& task) {
    std::vector<std::exception_ptr> failures(count);
    base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            try {
                base::check_interrupt();
                task(index);
            } catch (...) {
                failures[index] = std::current_exception();
            }
        }
    });
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Feature values held at once while the read-outs are accumulated (32 MiB of 64-bit floats).
inline constexpr std::size_t kFeatureBlockValues = std::size_t{1} << 22;

// Fits one ridge read-out per forecast step over the training origins. `origin_features(origin)`
// gives the origin's feature rows (N rows of `width` values, node after node) for every step, one
// list per step, or a single list that every step shares; `target(origin, step)` gives the
// standardised row that step learns.
//
// Every step's normal equations add the origins in ascending order and, within an origin, the
// nodes in order, which is the sum a task per step walking all origins would make. Computing each
// origin's features once and handing them to every step saves recomputing them per step (for a
// recurrent encoder, re-unrolling every origin per step); the origins are taken in blocks so that
// the features held at once stay within `block_values` (kFeatureBlockValues unless a test asks). Feature blocks are computed in
// parallel over origins and accumulated in parallel over steps; the results do not depend on the
// number of workers.
template <class OriginFeatures, class Target>
Rows fit_step_readouts(std::size_t origins, std::size_t steps, std::size_t nodes, std::size_t width, double penalty,
                       OriginFeatures&& origin_features, Target&& target,
                       std::size_t block_values = kFeatureBlockValues) {
    std::vector<NormalEquations> equations(steps, NormalEquations(width));
    const std::size_t per_origin = std::max<std::size_t>(1, nodes * width * steps);
    const std::size_t block = std::clamp<std::size_t>(block_values / per_origin, 1, std::max<std::size_t>(origins, 1));
    std::vector<Rows> features(block);
    for (std::size_t start = 0; start < origins; start += block) {
        const std::size_t count = std::min(block, origins - start);
        run_ordered_tasks(count, [&](std::size_t index) { features[index] = origin_features(start + index); });
        run_ordered_tasks(steps, [&](std::size_t step) {
            NormalEquations& step_equations = equations[step];
            for (std::size_t index = 0; index < count; ++index) {
                base::check_interrupt();
                const Rows& by_step = features[index];
                const std::vector<double>& rows = by_step[by_step.size() == 1 ? 0 : step];
                const std::vector<double>& observed = target(start + index, step);
                for (std::size_t node = 0; node < nodes; ++node) step_equations.add(rows.data() + node * width, observed[node]);
            }
        });
    }
    Rows solutions(steps);
    run_ordered_tasks(steps, [&](std::size_t step) { solutions[step] = equations[step].solve(penalty); });
    return solutions;
}

// One forecast step's scores: `features` cut into rows of len(weights) values, each scored as
// Σ row[k]·weights[k] + intercept by the accelerator's affine operation on the backend that
// `prediction_backend_for_workload` picks for rows × width. The accelerator's refusal (non-finite
// inputs, widths that disagree) is InvalidBackend with its message.
std::vector<double> affine_readout(const ComputeBackendSelection& backend, std::span<const double> features,
                                   std::span<const double> weights, double intercept);

}  // namespace ferrolinde::geo_st
