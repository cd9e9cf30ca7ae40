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
    // The record a fit with these options trains; this one is only read (the checkpoints the
    // options name are written as the training goes). The Python entries train with the
    // interpreter lock released and install the result only once the lock is back and no
    // interrupt is pending.
    PaperGraphTransformerForecaster trained_with_options(const GraphTemporalFrame& frame, FitOptions options) const;
    // Trains a fresh record and swaps it in only when every step succeeded, so a failed fit leaves
    // the model as it was.
    void fit_with_options(const GraphTemporalFrame& frame, FitOptions options) {
        *this = trained_with_options(frame, std::move(options));
    }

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
    // Reads the record, then checks it whole before it can be used. A compact shard-local state
    // is refused: it holds no shared segments, so only `load_shard_file` can complete it.
    static PaperGraphTransformerForecaster from_json(std::string_view text);
    // The same for a local-state text: a compact shard-local state is expanded first, with zeros
    // in its shared segments until a shared state is applied.
    static PaperGraphTransformerForecaster from_local_json(std::string_view text);

    // Model files. Every save runs the compatibility check first and replaces its file atomically
    // (a temporary file beside it, flushed and renamed over it; a special file is never
    // replaced): a failed save leaves the old file and no temporary file. Reads are whole files.
    //
    // The artifact: the record indented by two spaces. The folder must exist.
    void save_artifact_file(const std::string& path) const;
    static PaperGraphTransformerForecaster load_artifact_file(const std::string& path);
    // The local-state file: the record indented, its state reduced to the local ranges; NotFit
    // before a fit. The folder must exist.
    void save_local_file(const std::string& path) const;
    // A local-state file (or a full artifact) completed with a shared-state file: the shared
    // segments, the shared step count and, in the trainable state, the shared normalisation. The
    // forecaster keeps its own target_mean and target_scale, which its history was normalised with.
    static PaperGraphTransformerForecaster load_shard_file(const std::string& local_path,
                                                           const std::string& shared_state_path);
    // The shard pair: the compact local-state file, the compact shared-state file, then the commit
    // manifest that binds both by content hash, each written atomically with its missing folders
    // created. The manifest goes last: until it is replaced, the pair on disk reads as incomplete.
    void save_shard_pair_files(const std::string& local_path, const std::string& shared_path,
                               const std::string& manifest_path) const;
    // Reads each file once, checks the manifest's version and both content hashes against the
    // bytes read, loads the pair as `load_shard_file` does from those same bytes, then checks the
    // state's fingerprints and step counts against the manifest.
    static PaperGraphTransformerForecaster load_shard_pair_files(const std::string& local_path,
                                                                 const std::string& shared_path,
                                                                 const std::string& manifest_path);

    // Readies a shard-trained model to continue under a new identity with the same warm-start
    // policy (equipment category, target unit, node registry, shard policy): keeps the parameters,
    // zeroes both moments and the step counters and forgets the shard-data fingerprint. Changes
    // nothing unless it succeeds.
    void prepare_shard_warm_start(std::string_view identity_json);

    // The state's sizes against the configuration and the stored panels, and the time-of-day rule.
    void check_artifact_compatibility() const;
};

}  // namespace ferrolinde::geo_st::lsttn
