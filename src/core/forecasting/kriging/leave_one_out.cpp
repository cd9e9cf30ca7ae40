/*
 * Leave-one-out kriging, run one of two ways depending on the configuration, plus a summary of the
 * result. With max_neighbors or max_distance set, each held-out observation gets its own
 * neighbourhood solve on the other observations. Otherwise the full kriging matrix is built once
 * and each held-out observation solves a sub-system cut from it. Both run one task per observation
 * through base::parallel_map, returning predictions in observation order with neighbour indices
 * counted in the caller's list. The diagnostics function summarises those predictions, and
 * kriging_series_forecast turns one kriged mean per series into flat forecast rows.
 */
#include "core/forecasting/kriging/leave_one_out.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core {
namespace {

// One observation per task: each task does a whole kriging solve, enough work to schedule on its
// own.
constexpr std::size_t kObservationGrain = 1;
// Lower bound on the variance used for z, so a zero variance gives a finite z instead of a
// division by zero.
constexpr double kVarianceFloor = 2.220446049250313e-16;
// Bound on |z| for counting an observation as inside the two-sided 95% interval.
constexpr double kNormal975 = 1.959963984540054;

std::vector<KrigingPrediction> neighborhood_leave_one_out(std::span<const KrigingObservation> observations,
                                                          const OrdinaryKrigingConfig& config) {
    const std::size_t n = observations.size();
    return base::parallel_map<KrigingPrediction>(n, kObservationGrain, [&](std::size_t held_out) {
        base::check_interrupt();
        std::vector<KrigingObservation> others;
        // n is at least 2 here because the public entry refuses fewer, so others is never empty.
        others.reserve(n - 1);
        for (std::size_t index = 0; index < n; ++index) {
            if (index != held_out) others.push_back(observations[index]);
        }
        const KrigingObservation& target = observations[held_out];
        KrigingPrediction prediction = kriging_predict_neighborhood(others, config, {target.x, target.y});
        for (std::size_t& index : prediction.neighbor_indices) {
            // The neighbourhood search numbers neighbours by their position in `others`, where
            // every index from held_out on is shifted down by one; adding one restores the
            // full-list index. Example with n = 5 and held_out = 2: others holds observations 0,
            // 1, 3, 4 at positions 0..3, so position 2 becomes 3 and position 1 stays 1.
            if (index >= held_out) index += 1;
        }
        return prediction;
    });
}

std::vector<KrigingPrediction> all_neighbor_leave_one_out(std::span<const KrigingObservation> observations,
                                                          const OrdinaryKrigingConfig& config,
                                                          const accelerator::BackendSelection& backend) {
    const std::size_t n = observations.size();
    const std::size_t terms = config.drift_term_count();
    // Built once and only read by the tasks below. Its first n rows and columns belong to the
    // observations and the next `terms` to the drift, as the position list below assumes.
    const DenseRows full = build_kriging_matrix(observations, config, backend);
    return base::parallel_map<KrigingPrediction>(n, kObservationGrain, [&](std::size_t held_out) {
        base::check_interrupt();
        std::vector<std::size_t> kept;
        kept.reserve(n - 1);
        for (std::size_t index = 0; index < n; ++index) {
            if (index != held_out) kept.push_back(index);
        }
        // Rows and columns of the kept observations, then the drift rows and columns.
        std::vector<std::size_t> positions = kept;
        // Example with n = 4, Ordinary drift and held_out = 1: positions are {0, 2, 3, 4}, so the
        // sub-matrix is 4 × 4 and drops row and column 1.
        for (std::size_t term = 0; term < terms; ++term) positions.push_back(n + term);
        DenseRows matrix(positions.size(), std::vector<double>(positions.size()));
        for (std::size_t row = 0; row < positions.size(); ++row) {
            for (std::size_t column = 0; column < positions.size(); ++column) {
                matrix[row][column] = full[positions[row]][positions[column]];
            }
        }
        const KrigingObservation& target = observations[held_out];
        std::vector<double> rhs;
        rhs.reserve(positions.size());
        // Row held_out of the full matrix already holds the semivariance between the held-out
        // point and each other observation, so the right-hand side needs no new variogram
        // evaluations.
        for (std::size_t index : kept) rhs.push_back(full[held_out][index]);
        for (std::size_t term = 0; term < terms; ++term) rhs.push_back(kriging_drift_basis(target.x, target.y, term));
        std::vector<KrigingObservation> used;
        used.reserve(kept.size());
        for (std::size_t index : kept) used.push_back(observations[index]);
        const LuFactorization factorization = factorize_kriging_matrix(std::move(matrix));
        const std::vector<double> solution = solve_kriging_system(factorization, rhs);
        // kept already holds full-list indices, so unlike the neighbourhood path no renumbering is
        // needed. used lists the observations in the same order as the first n − 1 entries of the
        // solution.
        return finish_kriging_prediction(used, config, rhs, solution, {target.x, target.y}, std::move(kept));
    });
}

}  // namespace

std::vector<KrigingPrediction> ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations,
                                                              const OrdinaryKrigingConfig& config,
                                                              std::string_view backend) {
    // The checks run in this order: configuration, observations, count, backend name. The backend
    // is resolved even for a neighbourhood configuration, which then never uses it.
    const OrdinaryKrigingConfig valid = config.validate();
    validate_kriging_observations(observations);
    const std::size_t n = observations.size();
    if (n < 2) throw_invalid_input("kriging leave-one-out requires at least two observations");
    const accelerator::BackendSelection selection = select_kriging_backend(backend);
    if (valid.is_neighborhood()) {
        return with_kriging_allocation_guard(n, [&] { return neighborhood_leave_one_out(observations, valid); });
    }
    // The size limit applies only to the all-neighbour path, which builds an (n + k)-square
    // matrix.
    check_all_neighbor_size(n);
    return with_kriging_allocation_guard(n, [&] { return all_neighbor_leave_one_out(observations, valid, selection); });
}

KrigingLeaveOneOutDiagnostics ordinary_kriging_leave_one_out_diagnostics(
    std::span<const KrigingObservation> observations, const OrdinaryKrigingConfig& config, std::string_view backend) {
    KrigingLeaveOneOutDiagnostics diagnostics;
    // Every refusal of the leave-one-out call propagates from here, so n is at least 2 below and
    // each division by count is defined.
    diagnostics.predictions = ordinary_kriging_leave_one_out(observations, config, backend);
    const std::size_t n = observations.size();
    double error_sum = 0.0;
    double abs_error_sum = 0.0;
    double squared_error_sum = 0.0;
    double z_sum = 0.0;
    double squared_z_sum = 0.0;
    double max_abs_z = 0.0;
    std::size_t covered = 0;
    double variance_sum = 0.0;
    for (std::size_t index = 0; index < n; ++index) {
        const KrigingPrediction& prediction = diagnostics.predictions[index];
        const double error = observations[index].value - prediction.mean;
        // std::max(NaN, floor) would keep the NaN; the floor applies to a NaN variance as well.
        const double variance = prediction.variance > kVarianceFloor ? prediction.variance : kVarianceFloor;
        const double z = error / std::sqrt(variance);
        error_sum += error;
        abs_error_sum += std::abs(error);
        squared_error_sum += error * error;
        z_sum += z;
        squared_z_sum += z * z;
        // A NaN z fails both comparisons, so it raises neither the maximum nor the covered count,
        // though it still enters the sums.
        if (std::abs(z) > max_abs_z) max_abs_z = std::abs(z);
        if (std::abs(z) <= kNormal975) covered += 1;
        // The raw variance is averaged here, not the floored one used for z.
        variance_sum += prediction.variance;
    }
    const double count = static_cast<double>(n);
    diagnostics.observation_count = n;
    diagnostics.mean_error = error_sum / count;
    diagnostics.mae = abs_error_sum / count;
    diagnostics.rmse = std::sqrt(squared_error_sum / count);
    diagnostics.mean_standardized_error = z_sum / count;
    diagnostics.rmse_standardized_error = std::sqrt(squared_z_sum / count);
    diagnostics.max_abs_standardized_error = max_abs_z;
    // Example: with 20 observations of which 19 have |z| ≤ 1.96, coverage is 19 / 20 = 0.95.
    diagnostics.interval_coverage_95 = static_cast<double>(covered) / count;
    diagnostics.average_variance = variance_sum / count;
    return diagnostics;
}

std::vector<ForecastPrediction> kriging_series_forecast(const ForecastFrame& frame, std::uint64_t horizon,
                                                        std::string_view series_id, double kriged_mean) {
    const auto rows = frame.rows_for_series(series_id);
    if (rows.empty()) throw_invalid_input("empty series history");
    const ForecastTimestamp last = rows.back()->timestamp;
    std::vector<ForecastPrediction> predictions;
    reserve_forecast_rows(predictions, 1, horizon);
    // Every step carries the same kriged_mean, so the forecast is flat; horizon 0 yields no rows.
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        check_interrupt_at_step(step);
        predictions.push_back(kriging_step_prediction(series_id, last, frame.frequency(), step, kriged_mean));
    }
    return predictions;
}

}  // namespace ferrolinde::core
