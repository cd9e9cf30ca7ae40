/*
 * Runs the training loops of an LSTTN fit: masked-patch pretraining over lookback-long windows,
 * mini-batch supervised training for the long/short fusion profile, and one update per window for
 * the other profiles. Each loop drives a shared FitRun through the same cycle: begin_step, one
 * parameter update, end_step, advance the progress counter, then save a checkpoint. The flat step
 * index of every loop is compared with the counter a checkpoint restored, so a resumed fit skips
 * the steps it already holds. The long/short loop can precompute frozen patch encodings for every
 * window. It runs the windows of a batch in parallel with pooled workspaces and per-window
 * gradient rows, then sums them in a fixed order.
 */
#include "geo_st/lsttn/fit_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/adamw.hpp"
#include "geo_st/lsttn/patch_encoder.hpp"
#include "geo_st/lsttn/pretrain.hpp"
#include "geo_st/lsttn/saturating.hpp"
#include "geo_st/lsttn/supervised.hpp"
#include "geo_st/lsttn/tape_size.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

using Profile = GraphTransformerProfile;

// Rust-style fixed-point text of a loss, "NaN" and "inf" spelled out.
std::string loss_progress_text(double loss) {
    // NaN is tested first because std::isinf is false for it; fmt itself would print the lowercase
    // "nan".
    if (std::isnan(loss)) return "NaN";
    if (std::isinf(loss)) return loss > 0 ? "inf" : "-inf";
    return fmt::format("{:.8f}", loss);
}

// Gradient entries per task when the windows' gradients of a batch are summed.
constexpr std::size_t kReductionGrain = 4096;

// The epochs at which the long_short_fusion learning rate halves.
constexpr std::uint64_t kMilestones[] = {1, 18, 36, 54, 72};

// std::span::subspan requires start + length <= panel.size(). Pretraining starts stop at T - L.
// Supervised starts stop at T - L - H, so every window fits.
std::span<const std::vector<double>> rows_of(const Rows& panel, std::uint64_t start, std::uint64_t length) {
    return std::span<const std::vector<double>>(panel).subspan(start, length);
}

// Each milestone at or below the epoch halves the rate once. With base 0.001: epochs 0 gives
// 0.001, epochs 1–17 give 0.0005, epoch 18 gives 0.00025, and from epoch 72 on the rate is
// 0.001/32.
double scheduled_learning_rate(double base, std::uint64_t epoch) {
    double rate = base;
    for (const std::uint64_t milestone : kMilestones) {
        if (milestone <= epoch) rate *= 0.5;
    }
    return rate;
}

// 0, L, 2L, ... up to T - L, then T - L itself when the last multiple falls short of it.
std::vector<std::uint64_t> pretraining_starts(std::uint64_t steps, std::uint64_t lookback) {
    // Example with T=10, L=4: last=6, the loop yields 0 and 4, and 6 is appended, giving {0, 4,
    // 6}. The fit has already required T > L + H, so last does not underflow and the vector is
    // never empty.
    std::vector<std::uint64_t> starts;
    const std::uint64_t last = steps - lookback;
    for (std::uint64_t start = 0; start <= last; start += lookback) starts.push_back(start);
    if (starts.back() != last) starts.push_back(last);
    return starts;
}

// The parameters, moments of the frozen patch encoder, kept aside across an update.
struct FrozenEncoderCopy {
    // The values of both frozen ranges, concatenated in the order for_frozen_ranges visits them.
    std::vector<double> parameters;
    std::vector<double> first;
    std::vector<double> second;
};

// Calls visit with two half-open index ranges of the flat parameter vector, [layout[0], layout[8])
// and [layout[31], layout[45]). The copy and restore functions depend on this order staying the
// same.
template <class Visit>
void for_frozen_ranges(const LsttnParameterLayout& layout, Visit&& visit) {
    visit(layout[0], layout[8]);
    visit(layout[31], layout[45]);
}

FrozenEncoderCopy copy_frozen_encoder(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout) {
    FrozenEncoderCopy copy;
    // Appends each range in visit order, so restore_frozen_encoder can read the copy back with a
    // single running cursor.
    for_frozen_ranges(layout, [&](std::uint64_t begin, std::uint64_t end) {
        const auto b = static_cast<std::ptrdiff_t>(begin);
        const auto e = static_cast<std::ptrdiff_t>(end);
        copy.parameters.insert(copy.parameters.end(), state.parameters.begin() + b, state.parameters.begin() + e);
        copy.first.insert(copy.first.end(), state.first_moment.begin() + b, state.first_moment.begin() + e);
        copy.second.insert(copy.second.end(), state.second_moment.begin() + b, state.second_moment.begin() + e);
    });
    return copy;
}

void restore_frozen_encoder(TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                            const FrozenEncoderCopy& copy) {
    // The cursor runs across both ranges, matching the concatenation copy_frozen_encoder built.
    std::size_t at = 0;
    for_frozen_ranges(layout, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t index = begin; index < end; ++index, ++at) {
            state.parameters[index] = copy.parameters[at];
            state.first_moment[index] = copy.first[at];
            state.second_moment[index] = copy.second[at];
        }
    });
}

// The workspaces of the window workers of a fit. A task takes one for its window and gives it
// back, so there are never more than the windows that ran at once, and every worker records into
// memory that an earlier window already touched. Which workspace a window gets does not matter:
// each use starts by clearing it.
class WorkspaceShelf {
public:
    // A new workspace is allocated only when every existing one is taken, so the pool grows to the
    // peak number of simultaneous takers.
    std::unique_ptr<WindowWorkspace> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return std::make_unique<WindowWorkspace>();
        std::unique_ptr<WindowWorkspace> workspace = std::move(free_.back());
        free_.pop_back();
        return workspace;
    }

    void give_back(std::unique_ptr<WindowWorkspace> workspace) {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(workspace));
    }

private:
    // Guards free_, because the parallel_for workers take and return workspaces concurrently.
    std::mutex mutex_;
    std::vector<std::unique_ptr<WindowWorkspace>> free_;
};

}  // namespace

// Sizes the cache as windows × patches per window × nodes × hidden. For example, 100 windows, 24
// patches, 50 nodes and 64 hidden gives 7,680,000 values and 30,720,000 bytes at 4 bytes each. The
// cache is built only when the value count is at most kFrozenPatchCacheValues.
FrozenPatchCachePlan frozen_patch_cache_plan(std::uint64_t windows, std::uint64_t lookback, std::uint64_t patch_width,
                                             std::uint64_t nodes, std::uint64_t hidden) {
    FrozenPatchCachePlan plan;
    plan.values =
        (Saturating{windows} * Saturating{lookback / patch_width} * Saturating{nodes} * Saturating{hidden}).value;
    plan.bytes = (Saturating{4} * Saturating{plan.values}).value;
    plan.build = plan.values <= kFrozenPatchCacheValues;
    return plan;
}

// Bytes are shown in binary units: 30,720,000 bytes prints as 29.3 MiB, while a refused plan
// reports GiB.
std::string frozen_patch_cache_line(const FrozenPatchCachePlan& plan, std::uint64_t windows) {
    const double bytes = static_cast<double>(plan.bytes);
    if (plan.build) {
        return fmt::format("LSTTN caching frozen MST patch representations for {} supervised windows ({:.1f} MiB)\n",
                           windows, bytes / 1048576.0);
    }
    return fmt::format("LSTTN frozen MST cache would require {:.1f} GiB; using bounded per-window reconstruction\n",
                       bytes / 1073741824.0);
}

void FitRun::save_checkpoint(bool complete) const {
    // Without a checkpoint path every save is a no-op. The counters stored next to the state are
    // what a resumed fit uses to skip finished steps.
    if (!options->checkpoint_path) return;
    LsttnTrainingCheckpoint checkpoint;
    checkpoint.architecture_fingerprint = fingerprints.architecture;
    checkpoint.backbone_fingerprint = fingerprints.backbone;
    checkpoint.shard_data_fingerprint = fingerprints.shard_data;
    checkpoint.epoch_fingerprint = fingerprints.epoch;
    checkpoint.config_json = fingerprints.config_json;
    checkpoint.state = state;
    checkpoint.pretraining_completed = pretraining_completed;
    checkpoint.supervised_batches_completed = supervised_completed;
    checkpoint.complete = complete;
    save_lsttn_checkpoint(*options->checkpoint_path, checkpoint);
}

void FitRun::begin_step() {
    // The limit is checked before the increment. With limit 3, three steps run, and the fourth
    // call throws while steps_taken is still 3.
    base::check_interrupt();
    if (options->test_step_limit && steps_taken >= *options->test_step_limit) {
        throw_invalid_frame("LSTTN fit stopped at its test step limit");
    }
    ++steps_taken;
}

void FitRun::end_step() const {
    // Runs before the caller advances its counter and saves. A step that produced a non-finite
    // value therefore throws before it is checkpointed, so the saved file keeps the last finite
    // state.
    for (const std::vector<double>* values : {&state.parameters, &state.first_moment, &state.second_moment}) {
        if (!std::all_of(values->begin(), values->end(), [](double value) { return std::isfinite(value); })) {
            throw_invalid_frame("LSTTN fit produced non-finite parameters");
        }
    }
}

void pretrain_long_history(FitRun& run) {
    const PaperGraphTransformerConfig& config = *run.config;
    const std::uint64_t lookback = config.lookback;
    const std::vector<std::uint64_t> starts = pretraining_starts(run.input_panel.size(), lookback);
    // Pretraining gets a quarter of the configured epochs, at least one: 10 epochs gives 2, and 3
    // epochs gives 1.
    const std::uint64_t epochs = std::max<std::uint64_t>(config.epochs / 4, 1);
    const std::uint64_t windows = starts.size();
    const std::uint64_t total = epochs * windows;
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        for (std::uint64_t window = 0; window < windows; ++window) {
            // The flat step number across epochs. A restored pretraining_completed of 5 skips
            // indices 0 to 4.
            const std::uint64_t index = epoch * windows + window;
            if (index < run.pretraining_completed) continue;
            run.begin_step();
            lsttn_pretrain_masked_patches(run.state, rows_of(run.input_panel, starts[window], lookback), run.backend,
                                          config.learning_rate, config.weight_decay);
            run.end_step();
            run.pretraining_completed = index + 1;
            fmt::print(stderr, "LSTTN pretrain epoch {}/{} window {}/{} ({}/{})\n", epoch + 1, epochs, window + 1,
                       windows, run.pretraining_completed, total);
            // Saved after every pretraining window, so an interruption loses at most the window in
            // progress.
            run.save_checkpoint(false);
        }
    }
}

void train_long_short_batches(FitRun& run) {
    const PaperGraphTransformerConfig& config = *run.config;
    const GraphTemporalFrame& frame = *run.frame;
    TrainableGraphTransformerState& state = run.state;
    const std::uint64_t lookback = config.lookback;
    const std::uint64_t horizons = state.horizons;
    // Every start from 0 to T - L - H leaves room for L inputs and H targets. For example, T=100,
    // L=24, H=12 gives 65 windows, the last reading rows 64 to 99.
    const std::uint64_t windows = run.input_panel.size() - lookback - horizons + 1;
    std::vector<std::uint64_t> starts(windows);
    for (std::uint64_t start = 0; start < windows; ++start) starts[start] = start;

    const FrozenPatchCachePlan plan =
        frozen_patch_cache_plan(windows, lookback, patch_width(config.periodicity), state.nodes, state.hidden);
    fmt::print(stderr, "{}", frozen_patch_cache_line(plan, windows));
    std::optional<std::vector<LongTermStates>> cache;
    if (plan.build) {
        // Encoded once from the state as it stands before supervised training. This is consistent
        // only because the encoder ranges are restored after every update below.
        cache = base::parallel_map<LongTermStates>(windows, 1, [&](std::size_t start) {
            base::check_interrupt();
            return encode_frozen_patches(state, rows_of(run.input_panel, start, lookback), nullptr);
        });
        run.frozen_cache_values = plan.values;
    }

    WindowContext context;
    context.window_length = lookback;
    context.starts = starts;
    context.state = &state;
    context.history = run.input_panel;
    context.adjacency = &run.adjacency;
    context.targets = run.target_panel;
    context.masks = WindowMasks{frame.target_mask() ? &*frame.target_mask() : nullptr,
                                frame.imputed_mask() ? &*frame.imputed_mask() : nullptr,
                                frame.owner_mask() ? &*frame.owner_mask() : nullptr,
                                frame.target_weights() ? &*frame.target_weights() : nullptr};
    // A null cache makes each window rebuild its patch encodings itself, which is the bounded path
    // the log line announces.
    context.cache = cache ? &*cache : nullptr;
    if (run.time_features) context.time_of_day = std::span<const std::vector<double>>(*run.time_features);

    // Windows of a batch run in parallel, at most as many at once as the tape budget holds; their
    // results are summed in window order, so neither the worker count nor the grouping shows.
    const std::uint64_t tape_nodes = std::max<std::uint64_t>(
        training_tape_nodes(config, state.nodes, horizons, run.adjacency.edge_count(), state.periodic_short_lag), 1);
    // The divisor is floored at 1 to avoid division by zero. For example, a budget of 1,000,000
    // with tapes of 300,000 nodes gives 3 concurrent windows, capped at the batch size and never
    // below 1.
    const std::uint64_t concurrent =
        std::clamp<std::uint64_t>(run.tape_node_budget / tape_nodes, 1, std::max<std::uint64_t>(config.batch_size, 1));

    const LsttnParameterLayout layout = state.layout();
    const std::size_t parameter_count = state.parameters.size();
    const std::uint64_t batch_size = config.batch_size;
    // Ceiling division: 65 windows in batches of 8 gives 9 batches, the last holding one window.
    const std::uint64_t batches = (windows + batch_size - 1) / batch_size;
    const std::uint64_t total = batches * config.epochs;
    // One gradient row per window of a group, kept for the whole fit: the workers write their
    // windows' gradients into them and the fitting thread sums them in window order.
    const std::size_t slots = static_cast<std::size_t>(std::min(concurrent, std::min(batch_size, windows)));
    std::vector<std::vector<double>> window_gradients(slots, std::vector<double>(parameter_count, 0.0));
    std::vector<double> window_losses(slots, 0.0);
    WorkspaceShelf shelf;
    std::vector<double> gradient(parameter_count, 0.0);
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        const double learning_rate = scheduled_learning_rate(config.learning_rate, epoch);
        for (std::uint64_t batch = 0; batch < batches; ++batch) {
            // The flat batch number, compared with a restored supervised_completed.
            const std::uint64_t index = batches * epoch + batch;
            if (index < run.supervised_completed) continue;
            run.begin_step();
            const std::uint64_t first = batch * batch_size;
            const std::uint64_t count = std::min(batch_size, windows - first);
            std::fill(gradient.begin(), gradient.end(), 0.0);
            double loss = 0.0;
            // For example, count 8 with concurrent 3 gives groups starting at 0, 3 and 6, of sizes
            // 3, 3 and 2.
            for (std::uint64_t group = 0; group < count; group += concurrent) {
                const std::size_t size = static_cast<std::size_t>(std::min(concurrent, count - group));
                // Each offset writes only its own loss and gradient slot, so these writes need no
                // lock; only the shelf locks.
                base::parallel_for(size, 1, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t offset = begin; offset < end; ++offset) {
                        base::check_interrupt();
                        std::unique_ptr<WindowWorkspace> workspace = shelf.take();
                        window_losses[offset] = lsttn_window_loss_and_gradient(first + group + offset, context,
                                                                               *workspace, window_gradients[offset]);
                        shelf.give_back(std::move(workspace));
                    }
                });
                // Window order, one window after another, as a single worker would add them. Every
                // entry is its own sum, so the entries are split among the workers without changing a
                // bit of any of them.
                for (std::size_t offset = 0; offset < size; ++offset) loss += window_losses[offset];
                base::parallel_for(parameter_count, kReductionGrain, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t offset = 0; offset < size; ++offset) {
                        const std::vector<double>& window_gradient = window_gradients[offset];
                        for (std::size_t at = begin; at < end; ++at) gradient[at] += window_gradient[at];
                    }
                });
            }
            // Averages over the windows actually in this batch, so a final one-window batch
            // divides by 1.
            const double inverse = 1.0 / static_cast<double>(count);
            for (double& value : gradient) value *= inverse;
            loss *= inverse;
            // Zeroing happens before clipping, so the frozen and shared entries add nothing to the
            // clipped norm.
            zero_frozen_encoder_entries(layout, gradient);
            if (run.options->phase == LsttnShardPhase::LocalAdaptation) zero_shared_segment_entries(state, gradient);
            clip_gradient_norm(gradient);
            // The patch encoder is frozen after pretraining: its parameters and moments are kept as
            // the cache saw them (the whole-vector update would otherwise let them drift through the
            // weight decay, so that the cache, the stored model and a resumed run would disagree).
            std::optional<FrozenEncoderCopy> frozen;
            // The fit sets segmented_update only in shard phases, so this copy is taken only in a
            // plain fit with phase Both.
            if (!state.segmented_update) frozen = copy_frozen_encoder(state, layout);
            lsttn_adamw_step(state, gradient, run.backend, learning_rate, config.weight_decay);
            if (frozen) restore_frozen_encoder(state, layout, *frozen);
            run.end_step();
            run.supervised_completed = index + 1;
            fmt::print(stderr, "LSTTN supervised epoch {}/{} batch {}/{} ({}/{}) loss={}\n", epoch + 1, config.epochs,
                       batch + 1, batches, run.supervised_completed, total, loss_progress_text(loss));
            run.save_checkpoint(false);
        }
    }
}

// One update per window, for the profiles other than long/short fusion. The counter advances per
// window but is saved only at the end of each epoch, so an interrupted epoch resumes after the
// last completed epoch.
void train_windows(FitRun& run) {
    const PaperGraphTransformerConfig& config = *run.config;
    const GraphTemporalFrame& frame = *run.frame;
    TrainableGraphTransformerState& state = run.state;
    const std::uint64_t lookback = config.lookback;
    const std::uint64_t horizons = state.horizons;
    const std::size_t nodes = static_cast<std::size_t>(state.nodes);
    const WindowMasks masks{frame.target_mask() ? &*frame.target_mask() : nullptr,
                            frame.imputed_mask() ? &*frame.imputed_mask() : nullptr,
                            frame.owner_mask() ? &*frame.owner_mask() : nullptr, nullptr};
    const std::uint64_t windows = run.input_panel.size() - lookback - horizons + 1;
    Rows targets(horizons, std::vector<double>(nodes));
    BoolRows included(horizons, std::vector<bool>(nodes));
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        bool trained = false;
        for (std::uint64_t origin = 0; origin < windows; ++origin) {
            // A window a checkpoint already holds is not trained again.
            const std::uint64_t index = epoch * windows + origin;
            if (index < run.supervised_completed) continue;
            run.begin_step();
            // Each target is the change from the last input row. For example, a last input of 0.5
            // and a target of 0.8 gives 0.3.
            const std::vector<double>& last_input = run.input_panel[origin + lookback - 1];
            for (std::uint64_t step = 0; step < horizons; ++step) {
                const std::size_t row = origin + lookback + step;
                for (std::size_t node = 0; node < nodes; ++node) {
                    targets[step][node] = run.target_panel[row][node] - last_input[node];
                    // These masks carry no target weights, so only inclusion is read here.
                    included[step][node] = masks.included(row, node);
                }
            }
            const auto window = rows_of(run.input_panel, origin, lookback);
            if (config.profile == Profile::SpatialShiftGraphonMoE) {
                // This profile makes two half-rate updates per window: first without a held-out
                // environment, then holding out one environment from the division.
                const double half = config.learning_rate * 0.5;
                lsttn_supervised_train(state, config.profile, window, lookback, run.adjacency, half,
                                       config.weight_decay, targets, included, HeldOutEnvironment{}, origin,
                                       run.backend);
                // The environment is picked at the first target row, wrapping around. For example,
                // origin 10, lookback 24 and a division of size 7 picks entry 34 % 7 = 6.
                const std::uint64_t environment = run.division[(origin + lookback) % run.division.size()];
                lsttn_supervised_train(state, config.profile, window, lookback, run.adjacency, half,
                                       config.weight_decay, targets, included, HeldOutEnvironment{true, environment},
                                       origin, run.backend);
            } else {
                lsttn_supervised_train(state, config.profile, window, lookback, run.adjacency, config.learning_rate,
                                       config.weight_decay, targets, included, HeldOutEnvironment{}, origin,
                                       run.backend);
            }
            run.end_step();
            run.supervised_completed = index + 1;
            trained = true;
        }
        // An epoch whose windows were all skipped on resume writes no checkpoint.
        if (trained) run.save_checkpoint(false);
    }
}

}  // namespace ferrolinde::geo_st::lsttn
