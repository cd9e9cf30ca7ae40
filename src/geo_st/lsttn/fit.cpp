// The fit driver: validates the frame against the configuration, normalises the targets, fixes the
// run's fingerprints, chooses and binds the starting state, then trains window by window. Every
// fitted field is built aside and swapped in at the end, so a failed fit leaves the model whole.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/division.hpp"
#include "geo_st/lsttn/fit_schedule.hpp"
#include "geo_st/lsttn/pretrain.hpp"
#include "geo_st/lsttn/fingerprint.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/saturating.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/lsttn/supervised.hpp"
#include "geo_st/lsttn/tape_size.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

using Profile = GraphTransformerProfile;

[[noreturn]] void refuse(std::string_view message) { throw_invalid_frame(std::string(message)); }

bool is_weekly(std::string_view frequency) {
    constexpr std::string_view kWeekly = "weekly";
    if (frequency.size() != kWeekly.size()) return false;
    for (std::size_t index = 0; index < frequency.size(); ++index) {
        char ch = frequency[index];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != kWeekly[index]) return false;
    }
    return true;
}

// Targets that are in the panel and not imputed: the ones the normalisation and the inputs read.
bool active_target(const GraphTemporalFrame& frame, std::size_t step, std::size_t node) {
    if (frame.target_mask() && !(*frame.target_mask())[step][node]) return false;
    return !(frame.imputed_mask() && (*frame.imputed_mask())[step][node]);
}

// The mean and population deviation of the active targets in time-major order; the deviation is
// floored at 1e-6, and a frame without active targets keeps (0, 1).
std::pair<double, double> computed_normalization(const GraphTemporalFrame& frame) {
    const Rows& target = frame.target();
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t step = 0; step < target.size(); ++step) {
        for (std::size_t node = 0; node < frame.node_count(); ++node) {
            if (!active_target(frame, step, node)) continue;
            sum += target[step][node];
            ++count;
        }
    }
    if (count == 0) return {0.0, 1.0};
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (std::size_t step = 0; step < target.size(); ++step) {
        for (std::size_t node = 0; node < frame.node_count(); ++node) {
            if (!active_target(frame, step, node)) continue;
            const double deviation = target[step][node] - mean;
            squares += deviation * deviation;
        }
    }
    const double deviation = std::sqrt(squares / static_cast<double>(count));
    return {mean, deviation > 1e-6 ? deviation : 1e-6};
}

bool finite_with_positive_scale(const std::pair<double, double>& normalization) {
    return std::isfinite(normalization.first) && std::isfinite(normalization.second) && normalization.second > 0.0;
}

// The normalisation in force: the base shared state's, the option's, or the frame's own. Every one
// must be finite with a positive scale; a frame whose values overflow the sums is refused too.
std::pair<double, double> fit_normalization(const GraphTemporalFrame& frame, const FitOptions& options) {
    if (options.base_shared_state) {
        const std::pair<double, double> shared{options.base_shared_state->target_mean,
                                               options.base_shared_state->target_scale};
        if (!finite_with_positive_scale(shared)) refuse(messages::kSharedNormalization);
        return shared;
    }
    if (options.normalization) {
        if (!finite_with_positive_scale(*options.normalization)) refuse(messages::kGlobalNormalization);
        return *options.normalization;
    }
    const std::pair<double, double> computed = computed_normalization(frame);
    if (!finite_with_positive_scale(computed)) refuse(messages::kGlobalNormalization);
    return computed;
}

void check_patch_geometry(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame) {
    const std::uint64_t lookback = config.lookback;
    const std::uint64_t width = patch_width(config.periodicity);
    const std::uint64_t base = std::max<std::uint64_t>(config.periodicity / width, 1);
    const std::uint64_t lag = is_weekly(frame.frequency()) ? base : 7 * base;
    if (lookback / width <= lag || lookback % width != 0) {
        throw_invalid_frame(fmt::format("LSTTN lookback must contain complete patches and exceed its seasonal lag: "
                                        "lookback={}, patch_width={}, seasonal_lag_patches={}",
                                        lookback, width, lag));
    }
}

// The time-of-day channel of the covariates, [time][node].
std::optional<Rows> time_features(const GraphTemporalFrame& frame) {
    if (!frame.covariates()) return std::nullopt;
    const auto& roles = frame.covariate_roles();
    std::optional<std::size_t> channel;
    if (roles) {
        for (std::size_t index = 0; index < roles->size() && !channel; ++index) {
            if ((*roles)[index] == "time_of_day") channel = index;
        }
    }
    if (!channel) refuse(messages::kTimeOfDayRole);
    const CovariateTensor& covariates = *frame.covariates();
    Rows features(covariates.times, std::vector<double>(covariates.nodes));
    for (std::size_t step = 0; step < covariates.times; ++step) {
        for (std::size_t node = 0; node < covariates.nodes; ++node) {
            features[step][node] = covariates.cell(step, node)[*channel];
        }
    }
    return features;
}

ComputeBackendSelection run_backend(const PaperGraphTransformerConfig& config, LsttnShardPhase phase) {
    if (phase != LsttnShardPhase::LocalAdaptation) return config.backend;
    return ComputeBackendSelection{"cpu", "cpu", config.backend.available};
}

// The starting state must have the run's dimensions, be bound to nothing or to this run's
// fingerprints, and hold vectors of its layout's length (a hand-edited checkpoint can carry the right
// identity with any state).
void check_starting_state(const TrainableGraphTransformerState& state, const StateDimensions& dims,
                          const RunFingerprints& fingerprints) {
    const auto matches = [](std::uint64_t stored, std::uint64_t fresh) { return stored == 0 || stored == fresh; };
    const bool dimensions = state.nodes == dims.nodes && state.hidden == dims.hidden &&
                            state.horizons == dims.horizons && state.attention_heads == dims.attention_heads &&
                            state.periodicity == dims.periodicity && state.recent_window == dims.recent_window &&
                            state.context_window == dims.context_window && state.experts == dims.experts &&
                            state.graph_order == dims.graph_order;
    if (!dimensions || !matches(state.architecture_fingerprint, fingerprints.architecture) ||
        !matches(state.backbone_fingerprint, fingerprints.backbone) ||
        !matches(state.shard_data_fingerprint, fingerprints.shard_data)) {
        refuse(messages::kIncompatibleState);
    }
    const std::uint64_t count = saturating_parameter_count(state.layout_dimensions());
    if (state.local_parameter_ranges || state.parameters.size() != count || state.first_moment.size() != count ||
        state.second_moment.size() != count) {
        StateCheck("LSTTN").fail(
            fmt::format("parameters, first_moment and second_moment must each hold {} values", count));
    }
    check_trainable_values(state);
}

}  // namespace

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::create(PaperGraphTransformerConfig config) {
    validate_config(config);
    PaperGraphTransformerForecaster model;
    model.config = std::move(config);
    return model;
}

void PaperGraphTransformerForecaster::fit(const GraphTemporalFrame& frame) { fit_with_options(frame, FitOptions{}); }

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::trained_with_options(const GraphTemporalFrame& frame,
                                                                                     FitOptions options) const {
    // The checkpoint is written first after a whole training step (or, for most profiles, at the
    // end): a path that can never be written would fail only after the training.
    if (options.checkpoint_path && options.checkpoint_path->empty()) refuse(messages::kEmptyFitCheckpointPath);
    frame.validate();
    const PaperGraphTransformerConfig& cfg = config;
    const std::uint64_t lookback = cfg.lookback;
    const std::uint64_t horizons = frame.horizon();
    const std::uint64_t steps = frame.time_count();
    const std::size_t nodes = frame.node_count();
    const bool long_short = cfg.profile == Profile::LongShortFusion;
    if (long_short) check_patch_geometry(cfg, frame);
    if (!(steps > lookback + horizons)) refuse(messages::kTargetLength);

    FitRun run;
    run.config = &cfg;
    run.frame = &frame;
    run.options = &options;
    const std::pair<double, double> normalization = fit_normalization(frame, options);
    const auto [mean, scale] = normalization;
    const double normalized_zero = -mean / scale;

    run.input_panel.assign(steps, std::vector<double>(nodes, normalized_zero));
    for (std::size_t step = 0; step < steps; ++step) {
        for (std::size_t node = 0; node < nodes; ++node) {
            if (active_target(frame, step, node)) {
                run.input_panel[step][node] = (frame.target()[step][node] - mean) / scale;
            }
        }
    }
    run.target_panel = run.input_panel;
    if (frame.owner_mask()) {
        for (auto& row : run.target_panel) {
            for (std::size_t node = 0; node < nodes; ++node) {
                if (!(*frame.owner_mask())[node]) row[node] = normalized_zero;
            }
        }
    }
    run.time_features = time_features(frame);

    run.adjacency = frame.adjacency().row_normalized();
    if (options.phase != LsttnShardPhase::Both && !options.identity) refuse(messages::kShardIdentity);
    run.backend = run_backend(cfg, options.phase);

    RunDescription description;
    description.config = &cfg;
    description.frame = &frame;
    description.phase = options.phase;
    description.identity = options.identity ? &*options.identity : nullptr;
    description.normalization = normalization;
    if (options.base_shared_state) {
        description.shared_state_fingerprint = lsttn_shared_state_fingerprint(*options.base_shared_state);
    }
    run.fingerprints = compute_run_fingerprints(description);

    // Every training step records one tape (per window, or per chunk of pretraining nodes); its size
    // is known before anything is allocated.
    const std::uint64_t short_lag = is_weekly(frame.frequency()) ? 1 : 0;
    run.tape_node_budget = options.tape_node_budget.value_or(default_tape_node_budget());
    check_tape_budget(training_tape_nodes(cfg, nodes, horizons, run.adjacency.edge_count(), short_lag),
                      run.tape_node_budget);
    const StateDimensions dimensions{nodes,          cfg.hidden_size, cfg.attention_heads, cfg.periodicity,
                                     cfg.recent_window, lookback,     horizons,            cfg.experts,
                                     cfg.graph_order};
    if (long_short) {
        const LayoutDimensions layout{nodes, cfg.hidden_size, horizons, cfg.experts, cfg.graph_order, cfg.periodicity,
                                      lookback};
        const std::uint64_t width = patch_width(cfg.periodicity);
        check_tape_budget(pretraining_tape_nodes(PretrainingTapeShape{
                              saturating_parameter_count(layout), cfg.hidden_size, cfg.attention_heads, width,
                              lookback / width, std::min<std::uint64_t>(kPretrainNodeChunk, nodes)}),
                          run.tape_node_budget);
    }

    // The first save of a checkpoint comes only after a whole training step: a path it would refuse
    // is refused now, before any training.
    if (options.checkpoint_path) check_atomic_target(*options.checkpoint_path);
    std::optional<LsttnTrainingCheckpoint> checkpoint;
    if (options.checkpoint_path && is_regular_file(*options.checkpoint_path)) {
        const RunFingerprints& f = run.fingerprints;
        checkpoint = load_lsttn_checkpoint(*options.checkpoint_path,
                                           CheckpointIdentity{f.architecture, f.backbone, f.shard_data, f.epoch});
    }
    if (checkpoint) {
        run.state = std::move(checkpoint->state);
    } else if (options.warm_state) {
        run.state = std::move(*options.warm_state);
    } else {
        run.state = init_trainable_state(dimensions);
    }
    TrainableGraphTransformerState& state = run.state;
    check_starting_state(state, dimensions, run.fingerprints);
    state.architecture_fingerprint = run.fingerprints.architecture;
    state.backbone_fingerprint = run.fingerprints.backbone;
    state.shard_data_fingerprint = run.fingerprints.shard_data;
    state.warm_start_policy_fingerprint = lsttn_warm_start_policy_fingerprint(description.identity);
    // A resumed round already holds the base it started from, trained further.
    if (!checkpoint && options.base_shared_state) state.apply_shared_state(*options.base_shared_state);
    state.segmented_update = options.phase != LsttnShardPhase::Both;
    state.shared_frozen = options.phase == LsttnShardPhase::LocalAdaptation;
    state.target_scale = scale;
    state.normalized_zero = normalized_zero;
    state.periodic_short_lag = short_lag;
    if (checkpoint) {
        run.pretraining_completed = checkpoint->pretraining_completed;
        run.supervised_completed = checkpoint->supervised_batches_completed;
    }

    if (cfg.profile == Profile::SpatialShiftGraphonMoE) {
        run.division = spatial_shift_graph_division(run.input_panel, cfg.periodicity, cfg.experts);
    }
    const bool pretrains = options.phase == LsttnShardPhase::Both || options.phase == LsttnShardPhase::Pretrain;
    if (long_short && pretrains) pretrain_long_history(run);
    if (options.phase != LsttnShardPhase::Pretrain) {
        if (long_short) {
            train_long_short_batches(run);
        } else {
            train_windows(run);
        }
    }

    // The estimate of the fit's activation tapes, 16 bytes per (batch window, step, node, unit).
    const Saturating tape_bytes = Saturating{cfg.batch_size} * Saturating{lookback} * Saturating{nodes} *
                                  Saturating{cfg.hidden_size} * Saturating{16};
    PaperGraphTransformerForecaster fitted;
    fitted.config = config;
    fitted.node_ids = frame.node_ids();
    fitted.frequency = frame.frequency();
    fitted.horizon = horizons;
    fitted.adjacency = std::move(run.adjacency);
    fitted.trainable_state = state;
    // The phase flags steer this run's updates only; the stored model equals its files without them.
    fitted.trainable_state->segmented_update = false;
    fitted.trainable_state->shared_frozen = false;
    fitted.history = std::move(run.input_panel);
    fitted.history_time_features = std::move(run.time_features);
    fitted.covariate_roles = frame.covariate_roles();
    fitted.owner_mask = frame.owner_mask() ? *frame.owner_mask() : std::vector<bool>(nodes, true);
    fitted.fit_activation_tape_bytes = tape_bytes.value;
    fitted.fit_frozen_patch_cache_bytes = (Saturating{4} * Saturating{run.frozen_cache_values}).value;
    fitted.target_mean = mean;
    fitted.target_scale = scale;
    // The final checkpoint is written before the model is handed over, so that a failed save leaves
    // the caller's model whole.
    base::check_interrupt();
    run.save_checkpoint(true);
    return fitted;
}

}  // namespace ferrolinde::geo_st::lsttn
