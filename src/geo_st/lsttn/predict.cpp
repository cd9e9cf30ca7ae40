// Forecasts of a fitted model: one direct multi-horizon block per forward pass over the newest
// lookback rows, blocks chained recursively, values de-normalised at the end. Nothing here writes
// to the model: the history and time features are extended on copies.

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "geo_st/forecast_checks.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/lsttn/forecast_window.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/patch_encoder.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/tape_size.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

using Profile = GraphTransformerProfile;

// Marked noreturn, so callers need no value or return statement after calling it.
[[noreturn]] void refuse(std::string_view message) { throw_invalid_frame(std::string(message)); }

const TrainableGraphTransformerState& fitted_state(const PaperGraphTransformerForecaster& model) {
    // Both a trainable state and an adjacency are required; a model missing either counts as not
    // fitted.
    if (!model.trainable_state || !model.adjacency) throw GeoStError::not_fit();
    const TrainableGraphTransformerState& state = *model.trainable_state;
    // Guards for a stored model that no fit produced: a zero horizon would never advance, and a
    // window needs `lookback` rows of history.
    const StateCheck check("LSTTN");
    if (state.horizons == 0 || model.horizon == 0) check.fail("horizon must be positive");
    if (model.history.size() < model.config.lookback) {
        // With lookback 12 the text reads "more than 11 rows", which is the same as the
        // at-least-12 size check.
        check.fail(fmt::format("history must hold more than {} rows", model.config.lookback - 1));
    }
    return state;
}

// The tape of one forecast window must fit the budget as a training tape must.
void check_forecast_tape(const PaperGraphTransformerForecaster& model, const TrainableGraphTransformerState& state) {
    // Mirrors the shape of the forward pass so the budget counts the same tape nodes that
    // lsttn_forward would record.
    TapeShape shape;
    shape.profile = model.config.profile;
    shape.nodes = state.nodes;
    shape.hidden = state.hidden;
    shape.horizons = state.horizons;
    shape.experts = state.experts;
    shape.graph_order = state.graph_order;
    shape.heads = state.attention_heads;
    shape.steps = model.config.lookback;
    shape.edges = model.adjacency->edge_count();
    shape.parameter_count = state.parameters.size();
    if (shape.profile == Profile::LongShortFusion) {
        shape.recent_window = state.recent_window;
        shape.periodicity = state.periodicity;
        shape.periodic_short_lag = state.periodic_short_lag;
        shape.self_loop_edges = self_loop_edge_count(*model.adjacency, state.nodes);
        // Matches the patch count that encode_node_patches derives for a window of lookback rows.
        shape.long_term_patches = model.config.lookback / patch_width(state.periodicity);
    }
    check_tape_budget(forward_tape_nodes(shape), default_tape_node_budget());
}

}  // namespace

Rows lsttn_forecast_windows(const TrainableGraphTransformerState& state, Profile profile,
                            std::span<const std::vector<double>> window, std::uint64_t lookback,
                            const CsrAdjacency& adjacency, std::uint64_t start, const ComputeBackendSelection& backend,
                            std::optional<std::span<const std::vector<double>>> time_features) {
    const bool long_short = profile == Profile::LongShortFusion;
    // Only long_short_fusion evaluates its forward pass on the accelerator.
    const bool accelerated = long_short && backend.selected != "cpu";
    // These states must outlive lsttn_forward, because input keeps only a pointer to them.
    LongTermStates patches;
    ForwardInput input;
    if (long_short) {
        patches = encode_frozen_patches(state, window.first(lookback), &backend);
        input.long_term_states = &patches;
    }
    input.profile = profile;
    input.window_rows = window;
    input.window_length = lookback;
    input.adjacency = &adjacency;
    input.origin_step = start;
    input.time_of_day_rows = time_features;
    // Values are deferred only on the accelerated path, where the recorded tape is then evaluated
    // off the CPU.
    input.defer_values = accelerated;
    const ForwardOutput output = lsttn_forward(state, input);
    Rows block(state.horizons, std::vector<double>(state.nodes));
    if (accelerated) {
        const ScalarGraphArrays graph = tape_to_scalar_graph(output.tape);
        std::vector<float> values;
        try {
            values = accelerator::dispatch_scalar_graph(backend.to_accelerator(), graph.initial_values, graph.opcodes,
                                                        graph.left, graph.right);
        } catch (const accelerator::AcceleratorError& error) {
            throw GeoStError::invalid_backend(error.message());
        }
        for (std::size_t step = 0; step < state.horizons; ++step) {
            for (std::size_t node = 0; node < state.nodes; ++node) {
                // predictions[node][step] is a tape index, and the scalar-graph result keeps that
                // indexing; at() throws if the index is out of range.
                block[step][node] = static_cast<double>(values.at(output.predictions[node][step]));
            }
        }
        return block;
    }
    for (std::size_t step = 0; step < state.horizons; ++step) {
        for (std::size_t node = 0; node < state.nodes; ++node) {
            block[step][node] = output.tape.value(output.predictions[node][step]);
        }
    }
    return block;
}

// Wraps a fraction of the day into [0, 1), for example 0.95 + 0.1 gives 0.05, and -0.2 gives 0.8.
double advance_time_of_day(double value, double step) {
    const double moved = value + step;
    double reduced = moved - std::trunc(moved);
    if (reduced < 0.0) reduced += 1.0;
    return reduced;
}

Rows PaperGraphTransformerForecaster::predict(std::uint64_t steps) const {
    // A zero step count is refused before the model's fitted state is checked.
    if (steps == 0) refuse(messages::kHorizonPositive);
    const TrainableGraphTransformerState& state = fitted_state(*this);
    // Both budgets are checked before any window is run, so an oversized request fails without
    // doing partial work.
    check_prediction_budget(steps, history.size(), state.nodes);
    check_forecast_tape(*this, state);

    const std::uint64_t lookback = config.lookback;
    const std::uint64_t block_rows = state.horizons;
    // The history is copied so that predicted rows can feed the next windows while the model
    // itself stays unchanged.
    Rows working = history;
    std::optional<Rows> features = history_time_features;
    // One step advances the time of day by 1/periodicity, for example 1/288.
    const double time_step = 1.0 / static_cast<double>(config.periodicity);
    working.reserve(working.size() + steps);
    Rows result;
    result.reserve(steps);
    while (result.size() < steps) {
        base::check_interrupt();
        const std::size_t end = working.size();
        // fitted_state guarantees that history holds at least lookback rows, and working only
        // grows, so this subtraction cannot underflow.
        const std::size_t start = end - lookback;
        std::optional<std::span<const std::vector<double>>> feature_slice;
        if (features) feature_slice = std::span<const std::vector<double>>(*features).subspan(start);
        const Rows block = lsttn_forecast_windows(state, config.profile,
                                                  std::span<const std::vector<double>>(working).subspan(start),
                                                  lookback, *adjacency, start, config.backend, feature_slice);
        // Every row of this block is offset from the same origin, which is the newest row before
        // the block.
        const std::vector<double> origin = working.back();
        const bool increments = config.profile != Profile::LongShortFusion;
        // The last block may be partial, for example 10 steps with 4 horizons are taken as 4, 4
        // and 2 rows.
        const std::uint64_t take = std::min<std::uint64_t>(steps - result.size(), block_rows);
        for (std::uint64_t row = 0; row < take; ++row) {
            std::vector<double> next = block[row];
            if (increments) {
                for (std::size_t node = 0; node < std::min(next.size(), origin.size()); ++node) next[node] += origin[node];
            }
            result.push_back(next);
            // Predicted rows join the working history, so the next window is built partly from
            // forecasts.
            working.push_back(std::move(next));
            if (features) {
                std::vector<double> advanced = features->back();
                // Each appended feature row advances the last one by a single step, keeping
                // features aligned row for row with working.
                for (double& value : advanced) value = advance_time_of_day(value, time_step);
                features->push_back(std::move(advanced));
            }
        }
    }
    // Rows are de-normalised only after the loop, so the windows remain on the normalised scale
    // throughout.
    for (auto& row : result) {
        for (double& value : row) value = value * target_scale + target_mean;
        require_finite_forecast(row, node_ids);
    }
    return result;
}

Rows PaperGraphTransformerForecaster::predict_owned(std::uint64_t steps) const {
    Rows rows = predict(steps);
    // The owner mask's length is checked against node_ids only after the full forecast has been
    // computed.
    if (owner_mask.size() != node_ids.size()) refuse(messages::kOwnerMask);
    for (auto& row : rows) {
        std::vector<double> owned;
        const std::size_t width = std::min(row.size(), owner_mask.size());
        for (std::size_t node = 0; node < width; ++node) {
            if (owner_mask[node]) owned.push_back(row[node]);
        }
        row = std::move(owned);
    }
    return rows;
}

// Produces one-step fits for every history row from index lookback onward, using only the first
// horizon row of each block, and returns lookback as the index of the first fitted row.
std::pair<std::uint64_t, Rows> PaperGraphTransformerForecaster::historical_fits() const {
    const TrainableGraphTransformerState& state = fitted_state(*this);
    const std::uint64_t lookback = config.lookback;
    const std::size_t rows = history.size();
    // When there is no room for a window, the result is empty and no tape check is made.
    if (lookback >= rows) return {lookback, {}};
    check_forecast_tape(*this, state);
    Rows fitted;
    fitted.reserve(rows - lookback);
    // For example, 15 rows with lookback 12 give ends 12, 13 and 14, so three fits, each
    // forecasting history[end].
    for (std::size_t end = lookback; end < rows; ++end) {
        base::check_interrupt();
        const std::size_t start = end - lookback;
        std::optional<std::span<const std::vector<double>>> feature_slice;
        if (history_time_features) {
            feature_slice = std::span<const std::vector<double>>(*history_time_features).subspan(start, lookback);
        }
        const Rows block = lsttn_forecast_windows(state, config.profile,
                                                  std::span<const std::vector<double>>(history).subspan(start, lookback),
                                                  lookback, *adjacency, start, config.backend, feature_slice);
        if (block.empty()) refuse(messages::kNoHistoricalHorizon);
        // The origin is the last row inside the window, which increments are added to.
        const std::vector<double>& origin = history[end - 1];
        const std::size_t width = std::min(origin.size(), block[0].size());
        // long_short_fusion forecasts values, the other profiles increments from the origin row.
        const bool increments = config.profile != Profile::LongShortFusion;
        std::vector<double> row(width);
        for (std::size_t node = 0; node < width; ++node) {
            const double value = increments ? block[0][node] + origin[node] : block[0][node];
            row[node] = value * target_scale + target_mean;
        }
        require_finite_forecast(row, node_ids);
        fitted.push_back(std::move(row));
    }
    return {lookback, std::move(fitted)};
}

double PaperGraphTransformerForecaster::score(const Rows& actual) const {
    if (actual.empty()) refuse(messages::kEmptyActual);
    // The forecast length is taken from actual, so the predictions continue from the end of
    // history.
    return forecast_rmse(predict(actual.size()), actual, messages::kRowWidths);
}

}  // namespace ferrolinde::geo_st::lsttn
