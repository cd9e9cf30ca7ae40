#pragma once

// Leave-one-out kriging: every observation predicted from all the others at its own location, with
// its summary diagnostics, and the forecast rows of the kriging forecaster built from one kriged
// value per series.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/kriging/system.hpp"
#include "core/forecasting/prediction.hpp"

namespace ferrolinde::core {

struct KrigingLeaveOneOutDiagnostics {
    std::vector<KrigingPrediction> predictions;
    std::uint64_t observation_count = 0;
    double mean_error = 0.0;
    double mae = 0.0;
    double rmse = 0.0;
    double mean_standardized_error = 0.0;
    double rmse_standardized_error = 0.0;
    double max_abs_standardized_error = 0.0;
    double interval_coverage_95 = 0.0;
    double average_variance = 0.0;
};

// One prediction per observation in observation order, its neighbor_indices counted in the full
// list. A neighbourhood configuration solves each held-out observation by its own neighbourhood
// (the backend name only resolved); an all-neighbour one builds the full matrix once (accelerator
// gate on n × n) and factorises the (n − 1 + k)-square sub-system of each held-out observation,
// testing neither min_neighbors nor the drift count (too few observations surface as a singular
// system). All-neighbour sets above kMaxAllNeighborObservations are refused.
std::vector<KrigingPrediction> ordinary_kriging_leave_one_out(std::span<const KrigingObservation> observations,
                                                              const OrdinaryKrigingConfig& config,
                                                              std::string_view backend);

// The predictions and, with eᵢ = valueᵢ − meanᵢ and zᵢ = eᵢ / √max(varianceᵢ, 2^-52), the mean,
// absolute and root-mean-square errors, the same of z, the largest |z| (NaN ignored), the share of
// |z| ≤ 1.959963984540054 and the mean variance, each over n.
KrigingLeaveOneOutDiagnostics ordinary_kriging_leave_one_out_diagnostics(
    std::span<const KrigingObservation> observations, const OrdinaryKrigingConfig& config, std::string_view backend);

// The rows of `series_id` for steps 1..horizon after its last row in `frame`, model "kriging", all
// with mean `kriged_mean` ("empty series history" when the frame has no row of the series).
std::vector<ForecastPrediction> kriging_series_forecast(const ForecastFrame& frame, std::uint64_t horizon,
                                                        std::string_view series_id, double kriged_mean);

}  // namespace ferrolinde::core
