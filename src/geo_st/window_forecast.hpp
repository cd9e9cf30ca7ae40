#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "geo_st/diffusion_graph.hpp"
#include "geo_st/forecast_checks.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"

// The window forecasters (GraphWaveNet, STAEformer): the features of the last `lookback` rows of
// the standardised target, diffused over the graph, feed one ridge read-out per forecast step.
namespace ferrolinde::geo_st {

// The read-outs of every window of `z`: origin o reads rows o … o + lookback − 1, and step h
// learns row o + lookback + h. `window_features(window)` gives the N rows of `width` features of
// one window, node after node. len(z) must exceed lookback + steps − 1.
template <class WindowFeatures>
Rows fit_window_readouts(const Rows& z, std::size_t lookback, std::size_t steps, std::size_t nodes, std::size_t width,
                         double penalty, WindowFeatures&& window_features) {
    const std::size_t origins = z.size() - lookback - steps + 1;
    return fit_step_readouts(
        origins, steps, nodes, width, penalty,
        [&](std::size_t origin) {
            return Rows{window_features(std::span<const std::vector<double>>(z).subspan(origin, lookback))};
        },
        [&](std::size_t origin, std::size_t step) -> const std::vector<double>& { return z[origin + lookback + step]; });
}

// A window model's fit over `frame` (already validated, the configuration already checked): the
// target must be longer than lookback + horizon; `prepare(next, nodes)` runs the model's own size
// checks and sets its fixed parameters on the next state, which starts from the configuration;
// then every window of the standardised target, diffused over the row-normalised adjacency, feeds
// one ridge read-out per step through `window_features(next, window, graph)`, `width` features a
// node. Returns the trained state; `model` itself is only read.
template <class Model, class Prepare, class WindowFeatures>
Model fit_window_model(const Model& model, const GraphTemporalFrame& frame, std::size_t width, double ridge_floor,
                       Prepare&& prepare, WindowFeatures&& window_features) {
    const Rows& target = frame.target();
    const std::size_t steps = frame.horizon();
    const std::size_t lookback = model.config.lookback;
    if (target.size() <= saturating_sum(lookback, steps)) {
        throw_invalid_frame("target length must exceed lookback plus horizon");
    }
    const std::size_t nodes = frame.node_count();
    Model next;
    next.config = model.config;
    prepare(next, nodes);

    const TargetScaling scaling = target_scaling(target);
    const Rows z = standardized_history(target, scaling);
    CsrAdjacency normalized = frame.adjacency().row_normalized();
    const double penalty = ridge_penalty(next.config.ridge, ridge_floor);
    {
        const DiffusionGraph graph(normalized, next.config.backend);
        next.weights = fit_window_readouts(z, lookback, steps, nodes, width, penalty, [&](auto window) {
            return window_features(next, window, graph);
        });
    }
    require_finite_coefficients(next.weights);
    require_finite_coefficients(std::vector<double>{scaling.mean, scaling.scale});

    next.node_ids = frame.node_ids();
    next.frequency = frame.frequency();
    next.horizon = steps;
    next.adjacency = std::move(normalized);
    next.intercepts.assign(steps, 0.0);
    next.history = z;
    next.target_mean = scaling.mean;
    next.target_scale = scaling.scale;
    return next;
}

// A fitted window model's forecast of `steps` rows, after the horizon, fit and state checks: each
// step scores the features of the last lookback rows of the history, earlier forecasts appended,
// with that step's read-out (the last read-out past the fitted horizon), then undoes the
// standardisation. `window_features(window, graph)` gives a window's features over the model's
// adjacency.
template <class Model, class WindowFeatures>
Rows forecast_by_windows(const Model& model, std::uint64_t steps, WindowFeatures&& window_features) {
    check_prediction_horizon(steps);
    if (!model.is_fitted()) throw GeoStError::not_fit();
    model.check_state();
    const std::size_t lookback = model.config.lookback;
    check_prediction_budget(steps, model.history.size(), model.node_ids.size());

    Rows working = model.history;
    working.reserve(model.history.size() + steps);
    Rows forecasts;
    forecasts.reserve(steps);
    const DiffusionGraph graph(*model.adjacency, model.config.backend);
    for (std::uint64_t step = 0; step < steps; ++step) {
        base::check_interrupt();
        const auto window = std::span<const std::vector<double>>(working).last(lookback);
        const std::vector<double> features = window_features(window, graph);
        const std::size_t index = std::min<std::uint64_t>(step, model.weights.size() - 1);
        std::vector<double> scores =
            affine_readout(model.config.backend, features, model.weights[index], model.intercepts[index]);
        working.push_back(scores);
        for (double& score : scores) score = score * model.target_scale + model.target_mean;
        require_finite_forecast(scores, model.node_ids);
        forecasts.push_back(std::move(scores));
    }
    return forecasts;
}

// "prediction and actual rows must have the same width", the score's refusal of a row whose width
// differs from its forecast's.
inline constexpr std::string_view kScoreRowWidths = "prediction and actual rows must have the same width";

}  // namespace ferrolinde::geo_st
