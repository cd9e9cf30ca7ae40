#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/graph_reports.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/config.hpp"
#include "geo_st/lsttn/fit_options.hpp"
#include "geo_st/lsttn/state.hpp"

namespace ferrolinde::geo_st::lsttn {

// The long-short graph transformer ("LSTTN" in its messages): the configuration and, once fitted,
// everything prediction needs. Fitted exactly when `trainable_state` is present. The fields are the
// model's record, in the order of its JSON form.
struct PaperGraphTransformerForecaster {
    PaperGraphTransformerConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;
    std::optional<CsrAdjacency> adjacency;  // the fitted frame's graph, row-normalised
    std::optional<TrainableGraphTransformerState> trainable_state;
    Rows history;                                  // the normalised input panel [time][node]
    std::optional<Rows> history_time_features;     // the time-of-day channel, when the frame had covariates
    std::optional<std::vector<std::string>> covariate_roles;
    std::vector<bool> owner_mask;
    std::uint64_t fit_activation_tape_bytes = 0;
    std::uint64_t fit_frozen_patch_cache_bytes = 0;
    double target_mean = 0.0;
    double target_scale = 1.0;

    bool operator==(const PaperGraphTransformerForecaster&) const = default;

    // Validates the configuration and builds the unfitted model.
    static PaperGraphTransformerForecaster create(PaperGraphTransformerConfig config);

    bool is_fitted() const noexcept { return trainable_state.has_value(); }
    std::string backend() const { return config.backend.selected; }

    // The plain fit: no checkpoint, no shared state, no identity, phase Both.
    void fit(const GraphTemporalFrame& frame);
    // Trains a fresh record and swaps it in only when every step succeeded, so a failed fit leaves
    // the model as it was.
    void fit_with_options(const GraphTemporalFrame& frame, FitOptions options);

    // Recursive forecast of `steps` rows of N values in target units.
    Rows predict(std::uint64_t steps) const;
    // The same, keeping the owned nodes of every row.
    Rows predict_owned(std::uint64_t steps) const;
    Rows predict_median(std::uint64_t steps) const { return predict(steps); }
    // (lookback, one-step-ahead fits of history rows lookback ... T - 1).
    std::pair<std::uint64_t, Rows> historical_fits() const;
    // Root mean squared error of a forecast of len(actual) steps.
    double score(const Rows& actual) const;

    // The profile's techniques; works fitted or not.
    GraphTransformerArchitectureReport architecture() const;
    // Bytes the fitted model holds or needed during its fit, 8 per stored number; NotFit before a
    // fit. `activation_tape_bytes` is the fit's estimate batch_size × lookback × nodes × hidden × 16,
    // not a measurement; sums and products saturate at 2^64 - 1.
    GraphTransformerMemoryTelemetry memory_telemetry() const;

    // Split-conformal intervals around the forecast of `steps` rows: per step, the radius is the
    // order statistic ceil((n + 1)(1 - alpha)) of the absolute calibration residuals of all origins
    // and nodes ([origin][step][node] arrays). Errors of `predict` come first.
    GraphTransformerConformalRadii predict_conformal(std::uint64_t steps, const std::vector<Rows>& calibration_actual,
                                                     const std::vector<Rows>& calibration_median,
                                                     double alpha) const;

    // Every shared segment, then every local range of the parameter vector, with its size and a
    // content hash; NotFit before a fit.
    std::vector<GraphTransformerParameterInventoryRow> parameter_inventory() const;
    // One row per adjacency entry of an owned target node: the structural weight, its two diffusion
    // normalisations, the learned adaptive score with its softmax over the row, and the forecast
    // head's sensitivity per horizon step; NotFit before a fit.
    std::vector<GraphTransformerEdgeDiagnostic> edge_diagnostics() const;

    // The record as compact JSON, after the compatibility check.
    std::string to_json() const;
    // Reads the record, then checks it whole before it can be used.
    static PaperGraphTransformerForecaster from_json(std::string_view text);

    // The state's sizes against the configuration and the stored panels, and the time-of-day rule.
    void check_artifact_compatibility() const;
};

}  // namespace ferrolinde::geo_st::lsttn
