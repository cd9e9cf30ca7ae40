/*
 * Trains, forecasts with and backtests the DCRNN graph forecaster. trained standardises the
 * target, draws encoder and recurrent weights from fixed seeds, normalises the graph and its
 * reverse, and runs the recurrent cell over the history to keep one state per origin. It then fits
 * one read-out per horizon step on teacher-forced unrolls from those states. predict replays the
 * stored history through the cell to rebuild the state, then feeds each clamped forecast back in
 * as the next input. backtest fits a fresh model on a prefix of the frame and scores the following
 * horizon rows.
 */
#include "geo_st/dcrnn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"

#include "geo_st/dcrnn_cell.hpp"
#include "geo_st/forecast_checks.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"

namespace ferrolinde::geo_st {

namespace {

// Both weight draws start from these fixed states on every fit, not from a seed that changes per
// run.
constexpr std::uint64_t kEncoderSeed = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kRecurrentSeed = 0xBF58476D1CE4E5B9ULL;
constexpr double kRidgeFloor = 1e-8;
// Beyond this many schedule points the mean is taken in closed form: summing 2^64 points one by
// one would hold a fit for centuries, and the even spacing makes the mean (start + end) / 2 anyway.
constexpr std::uint64_t kSummedSchedulePoints = std::uint64_t{1} << 26;

constexpr std::string_view kModel = "DCRNN";

// The configuration's rules, in the order the constructor reports them.
void check_config(const DcrnnConfig& config) {
    // The checks run in this order, so a config that breaks several rules reports the first.
    if (config.diffusion_steps == 0 || config.hidden_size == 0 || config.epochs == 0) {
        throw_invalid_frame("diffusion_steps, hidden_size, and epochs must be positive");
    }
    if (!(std::isfinite(config.learning_rate) && config.learning_rate > 0.0)) {
        throw_invalid_frame("learning_rate must be positive");
    }
    // The widths drive the F × F normal matrices and the Hs × P encoder.
    const std::uint64_t width = dcrnn_feature_width(config);
    check_value_budget(saturating_product({width, width}), "diffusion_steps or hidden_size");
}

std::vector<double> zeros(std::size_t count) { return std::vector<double>(count, 0.0); }

template <class RowList>
RowList first_rows(const RowList& rows, std::size_t count) {
    // At most count rows are taken, so a list shorter than count is copied whole instead of read
    // past.
    return RowList(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(count, rows.size())));
}

}  // namespace

std::uint64_t dcrnn_diffusion_width(const DcrnnConfig& config) {
    // 2 × diffusion_steps + 2: for example, diffusion_steps 2 gives 6.
    return saturating_sum(saturating_product({2, config.diffusion_steps}), 2);
}

std::uint64_t dcrnn_feature_width(const DcrnnConfig& config) {
    // hidden_size plus the diffusion width: hidden_size 16 with diffusion_steps 2 gives 22.
    return saturating_sum(config.hidden_size, dcrnn_diffusion_width(config));
}

// The mean of a linear schedule from start to end over epochs points, clamped to [0, 1]. For
// example, epochs 3, start 1 and end 0 give points 1, 0.5 and 0, so the mean is 0.5.
double dcrnn_teacher_forcing_ratio(const DcrnnConfig& config) {
    const std::uint64_t points = config.epochs;
    const double start = config.teacher_forcing_start;
    const double end = config.teacher_forcing_end;
    double ratio = 0.0;
    if (points == 0) {
        ratio = std::numeric_limits<double>::quiet_NaN();
    } else if (points == 1) {
        // A single point is the end value itself, which also avoids dividing by last = 0.
        ratio = end;
    } else if (points <= kSummedSchedulePoints) {
        const double span = end - start;
        const double last = static_cast<double>(points - 1);
        double sum = 0.0;
        for (std::uint64_t point = 0; point < points; ++point) {
            sum += (static_cast<double>(point) / last) * span + start;
        }
        ratio = sum / static_cast<double>(points);
    } else {
        ratio = (start + end) / 2.0;
    }
    // A NaN ratio from zero epochs fails both comparisons and is returned unchanged.
    if (ratio < 0.0) return 0.0;
    if (ratio > 1.0) return 1.0;
    return ratio;
}

DcrnnForecaster DcrnnForecaster::create(DcrnnConfig config) {
    check_config(config);
    DcrnnForecaster model;
    model.config = std::move(config);
    return model;
}

// Every one of these parts must be present; a partly filled model counts as unfitted.
bool DcrnnForecaster::is_fitted() const noexcept {
    return !weights.empty() && !history.empty() && !node_ids.empty() && !encoder_weights.empty() &&
           !recurrent_weights.empty() && adjacency.has_value() && reverse_adjacency.has_value();
}

void DcrnnForecaster::check_state() const {
    const StateCheck state(kModel);
    state.run([&] { check_config(config); });
    // An unfitted model has only its config checked, because the shape checks need the fitted
    // parts.
    if (!is_fitted()) return;
    const std::size_t nodes = node_ids.size();
    const std::uint64_t width = dcrnn_diffusion_width(config);
    const std::uint64_t units = config.hidden_size;
    state.adjacency(*adjacency, nodes, "adjacency");
    state.adjacency(*reverse_adjacency, nodes, "reverse_adjacency");
    state.readouts(horizon, weights, intercepts, dcrnn_feature_width(config));
    state.matrix(encoder_weights, units, width, "encoder_weights");
    state.matrix(recurrent_weights, units, units, "recurrent_weights");
    state.history(history, horizon, nodes);
    state.scaling(target_mean, target_scale);
}

DcrnnForecaster DcrnnForecaster::trained(const GraphTemporalFrame& frame) const {
    frame.validate();
    check_config(config);
    const Rows& target = frame.target();
    const std::size_t times = target.size();
    const std::size_t nodes = frame.node_count();
    const std::size_t steps = frame.horizon();
    const std::size_t units = config.hidden_size;
    const std::size_t width = dcrnn_diffusion_width(config);
    const std::size_t feature_width = dcrnn_feature_width(config);
    // The last origin's furthest target, z[origins - 1 + steps], is row times - 1, the final row.
    const std::size_t origins = times - steps;
    check_value_budget(saturating_product({origins, nodes, units}), "encoder state");
    check_value_budget(saturating_product({nodes, feature_width}), "read-out feature row");

    const TargetScaling scaling = target_scaling(target);
    const Rows z = standardized_history(target, scaling);

    DcrnnForecaster next;
    next.config = config;
    std::uint64_t encoder_state = kEncoderSeed;
    // The encoder is scaled by 1 / sqrt(width): width 6 gives about 0.408.
    next.encoder_weights = seeded_uniform_rows(units, width, encoder_state, 1.0 / std::sqrt(static_cast<double>(width)));
    std::uint64_t recurrent_state = kRecurrentSeed;
    next.recurrent_weights =
        seeded_uniform_rows(units, units, recurrent_state, 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(units, 1))));

    CsrAdjacency forward = frame.adjacency().row_normalized();
    CsrAdjacency reverse = forward.transpose_row_normalized(nodes);
    {
        // This block ends the graphs' lifetime before forward and reverse are moved into the model
        // below.
        const DcrnnGraphs graphs{DiffusionGraph(forward, next.config.backend),
                                 DiffusionGraph(reverse, next.config.backend)};

        // S[t]: the encoder's state after reading rows 0 … t.
        Rows states(origins);
        std::vector<double> hidden = zeros(nodes * units);
        for (std::size_t time = 0; time < origins; ++time) {
            base::check_interrupt();
            // The cell reads next, which already holds the fresh weights.
            hidden = dcrnn_cell_step(next, hidden, z[time], graphs);
            states[time] = hidden;
        }

        const double ratio = dcrnn_teacher_forcing_ratio(config);
        const double penalty = ridge_penalty(config.ridge, kRidgeFloor);
        // Step h trains on the features after h teacher-forced encoder steps from every origin,
        // each input blending the true next row into the previous input by the one ratio. The
        // unroll towards step h passes through the states of every earlier step, so one unroll
        // per origin yields the features of all steps.
        next.weights = fit_step_readouts(
            origins, steps, nodes, feature_width, penalty,
            [&](std::size_t origin) {
                Rows by_step;
                by_step.reserve(steps);
                // The unroll starts from the input the origin's state has already read.
                std::vector<double> input = z[origin];
                std::vector<double> state = states[origin];
                std::vector<double> blended;
                for (std::size_t step = 0; step < steps; ++step) {
                    by_step.push_back(dcrnn_readout_features(next, input, state, graphs));
                    // No cell step follows the last features, since no later target exists.
                    if (step + 1 == steps) break;
                    const std::vector<double>& truth = z[origin + step + 1];
                    // min keeps the blend within the shorter of the two rows.
                    const std::size_t count = std::min(input.size(), truth.size());
                    blended.resize(count);
                    for (std::size_t node = 0; node < count; ++node) {
                        // A ratio of 1 feeds the truth and 0 feeds the previous input again. For
                        // example, ratio 0.5 with input 2 and truth 4 gives 3.
                        blended[node] = input[node] * (1.0 - ratio) + truth[node] * ratio;
                    }
                    state = dcrnn_cell_step(next, state, blended, graphs);
                    // The swap makes blended the next input and reuses the old input's buffer.
                    input.swap(blended);
                }
                return by_step;
            },
            [&](std::size_t origin, std::size_t step) -> const std::vector<double>& { return z[origin + step + 1]; });
    }
    require_finite_coefficients(next.weights);
    require_finite_coefficients(std::vector<double>{scaling.mean, scaling.scale});

    // The intercepts are all zero; affine_readout still receives them in predict.
    next.intercepts = zeros(steps);
    next.node_ids = frame.node_ids();
    next.frequency = frame.frequency();
    next.horizon = steps;
    next.adjacency = std::move(forward);
    next.reverse_adjacency = std::move(reverse);
    // The standardised history is kept, so predict replays it and clamps against its range.
    next.history = z;
    next.target_mean = scaling.mean;
    next.target_scale = scaling.scale;
    return next;
}

Rows DcrnnForecaster::predict(std::uint64_t steps) const {
    check_prediction_horizon(steps);
    // Missing parts raise NotFit before check_state runs, so a partial model reports not-fitted
    // rather than a shape error.
    if (weights.empty() || !adjacency || !reverse_adjacency || history.empty()) throw GeoStError::not_fit();
    if (node_ids.empty() || encoder_weights.empty() || recurrent_weights.empty()) throw GeoStError::not_fit();
    check_state();
    const std::size_t nodes = node_ids.size();
    check_prediction_budget(steps, history.size(), nodes);

    std::vector<double> input = history.back();
    // The observed range of the standardised history, with NaN values ignored; forecasts are
    // clamped to it.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const auto& row : history) {
        for (const double value : row) {
            if (std::isnan(value)) continue;
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    const DcrnnGraphs graphs{DiffusionGraph(*adjacency, config.backend), DiffusionGraph(*reverse_adjacency, config.backend)};
    std::vector<double> hidden = zeros(nodes * config.hidden_size);
    // The state is rebuilt from zeros over the whole stored history before the first step.
    for (const auto& row : history) {
        base::check_interrupt();
        hidden = dcrnn_cell_step(*this, hidden, row, graphs);
    }

    Rows forecasts;
    forecasts.reserve(steps);
    for (std::uint64_t step = 0; step < steps; ++step) {
        base::check_interrupt();
        // Steps past the trained horizon reuse the last read-out: with 3 read-outs, step 5 uses
        // index 2.
        const std::size_t index = std::min<std::uint64_t>(step, weights.size() - 1);
        const std::vector<double> features = dcrnn_readout_features(*this, input, hidden, graphs);
        std::vector<double> scores = affine_readout(config.backend, features, weights[index], intercepts[index]);
        for (double& score : scores) {
            if (score < low) score = low;
            else if (score > high) score = high;
        }
        // The clamped scores, still standardised, drive the next cell step and become the next
        // input, before unscaling.
        hidden = dcrnn_cell_step(*this, hidden, scores, graphs);
        input = scores;
        // Scores are unscaled only for output.
        for (double& score : scores) score = score * target_scale + target_mean;
        require_finite_forecast(scores, node_ids);
        forecasts.push_back(std::move(scores));
    }
    return forecasts;
}

GraphBacktestDiagnostics DcrnnForecaster::backtest(const GraphTemporalFrame& frame, std::uint64_t train_size) const {
    const std::uint64_t times = frame.target().size();
    const std::uint64_t steps = frame.horizon();
    std::uint64_t needed = 0;
    // The sum is checked for overflow. For example, 10 rows with horizon 3 allow train_size 1 to
    // 7.
    if (train_size == 0 || __builtin_add_overflow(train_size, steps, &needed) || times < needed) {
        throw_invalid_frame("train_size must leave a full forecast horizon");
    }
    const std::size_t kept = train_size;
    GraphTemporalFrameParts parts;
    parts.node_ids = frame.node_ids();
    parts.timestamps.assign(frame.timestamps().begin(), frame.timestamps().begin() + static_cast<std::ptrdiff_t>(kept));
    parts.target.assign(frame.target().begin(), frame.target().begin() + static_cast<std::ptrdiff_t>(kept));
    parts.adjacency = frame.adjacency();
    parts.horizon = steps;
    parts.frequency = frame.frequency();
    parts.owner_mask = frame.owner_mask();
    parts.covariate_roles = frame.covariate_roles();
    // Every per-time table is cut to the kept rows.
    if (frame.target_mask()) parts.target_mask = first_rows(*frame.target_mask(), kept);
    if (frame.imputed_mask()) parts.imputed_mask = first_rows(*frame.imputed_mask(), kept);
    if (frame.target_weights()) parts.target_weights = first_rows(*frame.target_weights(), kept);
    if (frame.covariates()) {
        const CovariateTensor& full = *frame.covariates();
        // Only the leading cut.times × nodes × features values are kept, and never more than the
        // tensor holds.
        CovariateTensor cut{std::min(kept, full.times), full.nodes, full.features, {}};
        const std::size_t values = cut.times * cut.nodes * cut.features;
        cut.values.assign(full.values.begin(), full.values.begin() + static_cast<std::ptrdiff_t>(std::min(values, full.values.size())));
        parts.covariates = std::move(cut);
    }
    const GraphTemporalFrame training = GraphTemporalFrame::create(std::move(parts));

    // A fresh model from the same config is fitted, so this model is left untouched.
    DcrnnForecaster fresh = create(config);
    fresh.fit(training);
    const Rows forecast = fresh.predict(steps);
    // The actual rows are kept through kept + steps - 1, the rows right after the training prefix.
    const Rows actual(frame.target().begin() + static_cast<std::ptrdiff_t>(kept),
                      frame.target().begin() + static_cast<std::ptrdiff_t>(kept + steps));
    return graph_residual_report(forecast, actual, frame.node_ids(), frame.adjacency());
}

}  // namespace ferrolinde::geo_st
